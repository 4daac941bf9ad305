"""The business peer's frame reader: whole binary frames decoded in one pass, the rest left to websockets.

websockets parses every frame with a generator and makes a `Frame` of it
before the peer sees its packet; for a peer that mostly receives small
binary messages that costs more than all the rest of its work.  Here a
`FrameScanner` owns the buffer the connection reads into and walks the
frames in it: a whole, masked, unfragmented binary frame without reserved
bits and within the size limit is unmasked and decoded at once (a
`PeerPacket`, or the text saying why it is not one, as `decode_packet`
words it).  Any other frame (ping, pong, close, text, a fragment, a
compressed or malformed frame) stops the scan and goes to websockets'
protocol as its exact bytes, at a frame boundary, so websockets answers,
closes or fails the connection exactly as if it had parsed the whole
stream itself.

Two scanners have the same interface: `velnor._wire.FrameScanner` (C++)
and `PyFrameScanner` below, for an interpreter without the native module.
`FrameRouter` is the plain-object driver between a scanner, websockets'
protocol and the reader: bytes in, packets and library bytes out; it does
no I/O.

The details of websockets this relies on, beyond its public API, are named
and checked in velnor._websockets (`SCANNING_INTERNALS`); without them the
peer reads through websockets alone.
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Collection
from typing import TYPE_CHECKING, Any, Protocol

from websockets.protocol import State

from velnor import _websockets
from velnor._log import logger

if TYPE_CHECKING:
    from velnor.peer import PeerPacket

__all__ = [
    "MAX_HEADER_SIZE",
    "READ_SIZE",
    "FrameRouter",
    "PyFrameScanner",
    "RouterProtocol",
    "Scanner",
    "connection_router",
    "library_supports_scanning",
    "native_scanner_type",
    "new_packet_scanner",
    "read_through",
]

#: The largest frame header: 2 bytes, 8 of extended length, 4 of mask.
MAX_HEADER_SIZE = 14
#: What one read may bring on top of the largest frame waiting in the buffer.
READ_SIZE = 256 * 1024
#: The debug line of a websockets on which the scanner is not used.
SCANNING_OFF_LINE = "websockets %s: %s; the peer reads through websockets alone"
#: The most a scanner is made to wait for: its buffer is this plus READ_SIZE.
MAX_MAX_SIZE = 1 << 24

_FIN_BINARY = 0x82
_MASK_BIT = 0x80
_OP_CONT, _OP_TEXT, _OP_BINARY = 0x0, 0x1, 0x2
_END_OF_REQUEST = b"\r\n\r\n"

#: One scanned item: a packet, the text saying why a binary message is not
#: one, or (last in a scan only) the bytes of a frame for websockets.
Item = Any


class Scanner(Protocol):
    """What `FrameRouter` needs of a frame scanner (both scanners have it)."""

    @property
    def pending(self) -> int: ...

    @property
    def fragmented(self) -> bool: ...

    @property
    def raw(self) -> bool: ...

    @property
    def max_size(self) -> int: ...

    @property
    def free(self) -> int: ...

    def get_buffer(self, sizehint: int, /) -> memoryview: ...

    def buffer_updated(self, nbytes: int, /) -> None: ...

    def feed(self, data: bytes | bytearray | memoryview, /) -> None: ...

    def scan(self) -> list[Item]: ...

    def take(self, n: int = -1, /) -> bytes: ...


class PyFrameScanner:
    """The frame scanner in Python: the same behaviour as `velnor._wire.FrameScanner`.

    `packet_type` is the packet class, `subcmd` and `data` its slots
    (member descriptors), `max_size` the largest frame payload decoded or
    waited for; see the module's docstring for what a scan returns.
    """

    def __init__(self, packet_type: type, subcmd: Any, data: Any, max_size: int = 11 + 0xFFFF) -> None:
        from velnor.peer import PacketError, decode_packet  # the peer imports this module

        if not isinstance(packet_type, type):
            raise TypeError(f"packet_type must be a type, not {type(packet_type).__name__}")
        for what, slot in (("subcmd", subcmd), ("data", data)):
            if type(slot).__name__ != "member_descriptor" or getattr(slot, "__objclass__", None) is not packet_type:
                raise TypeError(
                    f"{what} must be a slot of packet_type (a member descriptor), not {type(slot).__name__}"
                )
        if not 0 <= max_size <= MAX_MAX_SIZE:
            raise ValueError(f"max_size must be from 0 to {MAX_MAX_SIZE}, not {max_size}")
        self._decode = decode_packet
        self._error = PacketError
        self.max_size = max_size
        self._buf = bytearray(max_size + MAX_HEADER_SIZE + READ_SIZE)
        self._view = memoryview(self._buf)
        self._start = self._end = 0
        self.fragmented = False
        self.raw = False

    @property
    def pending(self) -> int:
        """Bytes received and not scanned yet."""
        return self._end - self._start

    @property
    def free(self) -> int:
        """Bytes that fit in the buffer now (what get_buffer() or feed() can take)."""
        return len(self._buf) - self._end + self._start

    def _compact(self) -> None:
        if self._start:
            pending = self._end - self._start
            self._buf[:pending] = self._buf[self._start : self._end]
            self._start, self._end = 0, pending

    def get_buffer(self, sizehint: int, /) -> memoryview:
        """A writable view of the free end of the buffer."""
        self._compact()
        if self._end == len(self._buf):
            raise BufferError(f"the frame scanner's buffer is full: {self.pending} bytes wait to be scanned")
        return self._view[self._end :]

    def buffer_updated(self, nbytes: int, /) -> None:
        """`nbytes` were written into the view get_buffer() gave."""
        free = len(self._buf) - self._end
        if not 0 <= nbytes <= free:
            raise ValueError(f"buffer_updated({nbytes}): the buffer offered {free} bytes")
        self._end += nbytes

    def feed(self, data: bytes | bytearray | memoryview, /) -> None:
        """Copy `data` into the buffer (at most what is free)."""
        self._compact()
        size = memoryview(data).nbytes
        free = len(self._buf) - self._end
        if size > free:
            raise ValueError(f"feed(): {size} bytes do not fit, {free} are free")
        self._buf[self._end : self._end + size] = data
        self._end += size

    def take(self, n: int = -1, /) -> bytes:
        """Remove and return up to `n` bytes not scanned yet (all when `n` < 0)."""
        stop = self._end if n < 0 else min(self._end, self._start + n)
        taken = bytes(self._buf[self._start : stop])
        self._start = stop
        return taken

    def scan(self) -> list[Item]:
        """The packets (or fault texts) of the whole frames received, in order, up
        to the first frame handed back as bytes (the last item, if any)."""
        buf = self._buf
        items: list[Item] = []
        while (avail := self._end - self._start) > 0:
            start = self._start
            if self.raw:
                items.append(self.take())
                break
            if avail < 2:
                break
            first, second = buf[start], buf[start + 1]
            length, size = second & 0x7F, 2
            if length == 126:
                size = 4
                if avail < size:
                    break
                length = int.from_bytes(buf[start + 2 : start + 4])
            elif length == 127:
                size = 10
                if avail < size:
                    break
                length = int.from_bytes(buf[start + 2 : start + 10])
            if length > self.max_size:
                self.raw = True  # websockets refuses it as soon as it reads the length
                continue
            masked = second & _MASK_BIT
            mask_at = start + size
            if masked:
                size += 4
            total = size + length
            if avail < total:
                break
            if first == _FIN_BINARY and masked and not self.fragmented:
                payload = _unmask(buf[start + size : start + total], buf[mask_at : mask_at + 4])
                try:
                    items.append(self._decode(payload))
                except self._error as exc:
                    items.append(str(exc))
                self._start = start + total
                continue
            opcode, fin = first & 0x0F, first & 0x80
            items.append(bytes(buf[start : start + total]))
            if opcode in (_OP_TEXT, _OP_BINARY):
                self.fragmented = not fin
            elif opcode == _OP_CONT and fin:
                self.fragmented = False
            self._start = start + total
            break
        return items


def _unmask(data: bytearray, mask: bytearray) -> bytes:
    if not data:
        return b""
    key = int.from_bytes((bytes(mask) * (len(data) // 4 + 1))[: len(data)])
    return (int.from_bytes(data) ^ key).to_bytes(len(data))


def native_scanner_type() -> type | None:
    """`velnor._wire.FrameScanner`, or None when the native module cannot be imported."""
    try:
        from velnor._wire import FrameScanner
    except ImportError:
        return None
    scanner_type: type = FrameScanner
    return scanner_type


def library_supports_scanning(protocol: Any) -> bool:
    """Whether websockets, and its `protocol` of one connection, have what the
    router relies on (velnor._websockets.SCANNING_INTERNALS, checked once)."""
    global _scanning_problem
    if _scanning_problem is None:
        _scanning_problem = _websockets.scanning_missing() or ""
        if _scanning_problem:
            logger.debug(SCANNING_OFF_LINE, _websockets.version(), _scanning_problem)
    return not _scanning_problem and _websockets.protocol_can_be_scanned(protocol)


#: What of websockets the scanner lacks ("" for nothing), once looked at.
_scanning_problem: str | None = None


def _deflate_decode() -> Any:
    from websockets.extensions.permessage_deflate import PerMessageDeflate

    return PerMessageDeflate.decode


def leaves_plain_frames_alone(extensions: list[Any], transparent: Collection[Any]) -> bool:
    """Whether every extension in `extensions` passes a whole binary frame without reserved bits as it is:
    its class's `decode` is one of `transparent` and no instance replaced it."""
    return all("decode" not in getattr(e, "__dict__", ()) and type(e).decode in transparent for e in extensions)


class FrameRouter:
    """Routes the bytes one server connection receives: a plain object, no I/O.

    The request and every frame the scanner hands back go to
    `to_library` (websockets' own path, in order, at frame boundaries);
    the packets and fault texts of the frames the scanner decoded go to
    `deliver`, a list at a time, always before the library bytes that
    followed them.  Once websockets has stopped parsing (`eof_sent`), all
    that arrives goes to it as it is.
    """

    def __init__(
        self,
        scanner: Scanner,
        protocol: Any,
        to_library: Callable[[bytes], object],
        deliver: Callable[[list[Item]], object],
        *,
        in_request: bool = True,
        scanning: bool = True,
        transparent: Collection[Any] = (),
    ) -> None:
        self.scanner = scanner
        self.protocol = protocol
        self.to_library = to_library
        self.deliver = deliver
        self.in_request = in_request
        self.scanning = scanning  # False: every byte goes to websockets, read into the same buffer
        #: the `decode` of each extension known to leave plain frames alone
        self.transparent = frozenset((_deflate_decode(), *transparent))
        self.extensions: object = None  # the list of extensions last checked
        self.reads = 0  # reads routed so far: the reader counts its work per read
        self.settled = False  # the handshake is over and scanning is decided
        self.tail = b""  # the last bytes of the request so far, where its end may start
        self.get_buffer = scanner.get_buffer
        #: What a loop reads into: the native scanner offers itself, no view made per read.
        self.offer: Callable[[int], Any] = getattr(scanner, "offer", scanner.get_buffer)
        #: Called once the handshake is over and scanning is decided (`settled`).
        self.on_settled: Callable[[], object] | None = None
        # What the loop calls on every read: the native scanner's route(),
        # which hands a lone packet to the reader's handler itself when the
        # reader says it may (see _Reader) and everything else to
        # buffer_updated; else buffer_updated.
        route_to = getattr(scanner, "route_to", None) if scanning else None
        #: Whether `read` is the scanner's own route().
        self.routes = route_to is not None
        self.read: Callable[[int], object] = self.buffer_updated
        if route_to is not None:
            route_to(self.buffer_updated, protocol)
            self.read = scanner.route  # type: ignore[attr-defined]

    def buffer_updated(self, nbytes: int) -> None:
        """`nbytes` arrived in the view `get_buffer` gave (0: they were fed): route them.

        The loop calls this on every read, so it does the routing itself.
        """
        scanner = self.scanner
        scanner.buffer_updated(nbytes)
        self.reads += 1
        if not self.settled and self.settle():
            return
        # The packets of whole frames, and each frame websockets must see, in order.
        protocol = self.protocol
        while True:
            if protocol.eof_sent:
                rest = scanner.take()  # websockets discards it
                if rest:
                    self.to_library(rest)
                return
            items = scanner.scan()
            if not items:
                return
            if type(items[-1]) is not bytes:
                self.deliver(items)
                return
            frame = items.pop()
            if items:
                self.deliver(items)
            self.to_library(frame)  # CAUTION: websockets' events run the peer's code

    def data_received(self, data: bytes) -> None:
        """The same for bytes that arrived elsewhere (a loop that hands over
        bytes, such as uvloop with a protocol that is also a plain one; a test)."""
        scanner = self.scanner
        if len(data) <= scanner.free:  # a read always fits, after routing
            scanner.feed(data)
            self.buffer_updated(0)
            return
        view = memoryview(data)
        while view:
            step = min(len(view), scanner.free)
            if not step:  # routing always leaves room for a read; a held view can take it
                raise BufferError("the frame scanner's buffer is full")
            scanner.feed(view[:step])
            view = view[step:]
            self.buffer_updated(0)

    def settle(self) -> bool:
        """Until the handshake is over: True when the bytes that arrived were
        all handed to websockets (the request, or no scanning)."""
        extensions = self.protocol.extensions
        if extensions is not self.extensions and self.scanning:  # agreed in the handshake, once
            self.extensions = extensions
            self.scanning = leaves_plain_frames_alone(extensions, self.transparent)
        if not self.scanning:
            self.to_library(self.scanner.take())
            return True
        if self.in_request:
            self.request()
        elif self.protocol.state is not State.CONNECTING:  # the extensions are final
            self.settled = True
            if self.on_settled is not None:
                self.on_settled()  # CAUTION: runs the reader's code
        return False

    def request(self) -> None:
        data = self.scanner.take()
        joined = self.tail + data
        at = joined.find(_END_OF_REQUEST)
        if at < 0:
            self.tail = joined[-3:]
            self.to_library(data)
            return
        cut = at + len(_END_OF_REQUEST) - len(self.tail)
        self.in_request, self.tail = False, b""
        self.scanner.feed(data[cut:])
        self.to_library(data[:cut])  # CAUTION: websockets' events run the peer's code

    def eof(self) -> None:
        """The stream ended: what waits for the rest of its frame goes to websockets, whose turn the end is."""
        self.buffer_updated(0)
        rest = self.scanner.take()
        if rest:
            self.to_library(rest)


class RouterProtocol(asyncio.BufferedProtocol):
    """The protocol a connection's transport talks to once its router is in place.

    A WebSocket connection is also a plain `asyncio.Protocol`, and a loop may
    then hand it each read as new bytes (uvloop does) instead of reading into
    `get_buffer()`.  This object is only a buffered protocol, so every loop
    reads straight into the scanner's buffer: `get_buffer` (the router's
    `offer`) and `buffer_updated` are the router's own (bound once, looked up by the loop
    once or per read; `buffer_updated` is the router's `read`), and the rest
    of what a transport calls goes to the connection as it is.
    """

    __slots__ = ("buffer_updated", "connection", "get_buffer")

    def __init__(self, router: FrameRouter, connection: asyncio.BaseProtocol) -> None:
        self.get_buffer = router.offer  # type: ignore[method-assign,assignment]
        self.buffer_updated = router.read  # type: ignore[method-assign,assignment]
        self.connection: Any = connection

    def eof_received(self) -> bool | None:
        result: bool | None = self.connection.eof_received()
        return result

    def connection_lost(self, exc: Exception | None) -> None:
        self.connection.connection_lost(exc)

    def pause_writing(self) -> None:
        self.connection.pause_writing()

    def resume_writing(self) -> None:
        self.connection.resume_writing()


def read_through(transport: asyncio.BaseTransport, router: FrameRouter, connection: asyncio.BaseProtocol) -> bool:
    """Put a `RouterProtocol` of `router` between `transport` and `connection`.

    False when the transport cannot change its protocol: the connection then
    stays the transport's protocol, and it must route what it is given itself.
    """
    try:
        transport.set_protocol(RouterProtocol(router, connection))
    except NotImplementedError:
        return False
    return True


def new_packet_scanner(packet_type: type[PeerPacket], max_size: int, *, native: bool = True) -> Scanner:
    """A scanner of `packet_type` packets: the native one when it can be imported and `native` is true."""
    slots = vars(packet_type)
    cls = native_scanner_type() if native else None
    scanner: Scanner = (cls or PyFrameScanner)(packet_type, slots["subcmd"], slots["data"], max_size)
    return scanner


def connection_router(
    protocol: Any,
    packet_type: type[PeerPacket],
    to_library: Callable[[bytes], object],
    deliver: Callable[[list[Item]], object],
    transparent: Collection[Any] = (),
) -> FrameRouter:
    """The router of one server connection whose websockets protocol is `protocol`.

    It scans when websockets has the details the scanner relies on and
    otherwise only reads into the scanner's buffer and hands every byte on.
    """
    scanning = library_supports_scanning(protocol)
    max_size = protocol.max_message_size if scanning else MAX_MAX_SIZE
    scanner = new_packet_scanner(packet_type, max_size)
    return FrameRouter(scanner, protocol, to_library, deliver, scanning=scanning, transparent=transparent)
