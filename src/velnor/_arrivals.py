"""What arrives, as taps see it: each packet with the host that sent it.

A tap is called with the host's name and the packet before the packet goes
on to its handler; the workers' report to their parent and the forwarding
downstream are taps.  A tap returns nothing and never waits: it queues what
it needs and hands it over at the end of the loop's turn.
"""

from __future__ import annotations

import struct
from collections.abc import Callable, Sequence

from velnor.peer import HEADER, ConnectionWatcher, PacketHandler, PeerPacket

#: Called with the host's name and each packet it sends.
Tap = Callable[[str, PeerPacket], None]

_FIELDS = struct.Struct(">4sIBH")
_pack_fields = _FIELDS.pack


def packet_bytes(packet: PeerPacket) -> bytes:
    """The packet as it came on the wire (decode_packet gives it back)."""
    data = packet.data
    size = len(data)
    return _pack_fields(HEADER, size + 3, packet.subcmd, size) + data


class TapWatcher:
    """A connection watcher that shows each packet to `taps` before its handler.

    The handler is the one `inner.opened(name)` returns, or `handler`
    without an `inner` watcher; `inner.closed` is called as the peer calls
    this one's.
    """

    def __init__(self, handler: PacketHandler, taps: Sequence[Tap], inner: ConnectionWatcher | None = None) -> None:
        self._handler = handler
        self._taps = tuple(taps)
        self._inner = inner

    def opened(self, name: str) -> PacketHandler:
        handler = self._handler if self._inner is None else self._inner.opened(name)  # CAUTION: runs the caller's code
        taps = self._taps

        def handle(packet: PeerPacket) -> object:
            for tap in taps:
                tap(name, packet)
            return handler(packet)  # CAUTION: runs the caller's code

        return handle

    def closed(self, name: str) -> None:
        if self._inner is not None:
            self._inner.closed(name)
