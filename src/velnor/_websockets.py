"""Every detail of websockets below its documented asyncio API that velnor
relies on, named once, each with a guard (is it there?) and a behaviour
check (does it still do what velnor relies on?).

The client writes its packets beneath websockets' asyncio ``send``: it
frames them itself, or through the sans-I/O protocol the connection holds,
and writes them to the transport.  Without every one of `CLIENT_INTERNALS`
working, the client sends every message with websockets' own ``send``
(slower, same bytes).  The peer takes the frames websockets parsed from
``ServerConnection.process_event``; without it working, the peer refuses
to start (it would otherwise lose every packet without a word).

The checks run without any I/O (the client runs them once per process): they frame into a
protocol object that never sees a socket.
"""

from __future__ import annotations

import inspect
import os
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import websockets.frames
from websockets.asyncio.server import ServerConnection
from websockets.client import ClientProtocol
from websockets.protocol import OPEN
from websockets.uri import parse_uri

try:
    from websockets.client import process_exception as _process_exception
except ImportError:  # pragma: no cover - websockets 17.0 has it only in its asyncio client
    from websockets.asyncio.client import process_exception as _process_exception  # type: ignore[attr-defined]

#: websockets' masking (its C speedup where built), which its frames use.
_apply_mask: Callable[[bytes, bytes], bytes] | None = getattr(websockets.frames, "apply_mask", None)

__all__ = [
    "CLIENT_INTERNALS",
    "PEER_INTERNALS",
    "Internal",
    "client_missing",
    "frame_binary",
    "peer_missing",
    "process_exception",
    "version",
]

#: websockets' own test of whether a failed connection attempt is worth
#: retrying (None) or not (the exception to raise).
process_exception: Callable[[Exception], Exception | None] = _process_exception


def version() -> str:
    from websockets.version import version as installed

    return installed


@dataclass(frozen=True)
class Internal:
    """One detail of websockets: `name` says where it is, `check` returns
    None while it does what velnor relies on, else what is wrong."""

    name: str
    check: Callable[[], str | None]

    def problem(self) -> str | None:
        try:
            return self.check()
        except Exception as exc:  # a check that cannot run is a check that failed
            return f"{self.name}: {type(exc).__name__}: {exc}"


def _open_protocol() -> ClientProtocol:
    """A client protocol in the OPEN state, with no socket under it."""
    protocol = ClientProtocol(parse_uri("ws://127.0.0.1/"))
    protocol.state = OPEN
    return protocol


def _unmask(frame: bytes) -> tuple[bytes, bytes]:
    """(header without the mask bit and key, unmasked payload) of one client frame."""
    length = frame[1] & 0x7F
    start = 2 + {126: 2, 127: 8}.get(length, 0)
    mask, data = frame[start : start + 4], frame[start + 4 :]
    head = bytes((frame[0], frame[1] & 0x7F)) + frame[2:start]
    return head, bytes(_apply_mask(data, mask)) if _apply_mask else b""


def _check_send_binary() -> str | None:
    protocol = _open_protocol()
    protocol.send_binary(b"velnor")
    writes = protocol.data_to_send()
    if len(writes) != 1 or _unmask(writes[0]) != (b"\x82\x06", b"velnor"):
        return "Protocol.send_binary does not queue one masked binary frame for data_to_send"
    if protocol.data_to_send():
        return "Protocol.data_to_send does not empty what it returned"
    return None


def _check_extensions() -> str | None:
    protocol = _open_protocol()
    if getattr(protocol, "extensions", None) != []:
        return "Protocol.extensions is not the list of negotiated extensions"
    return None


def _check_apply_mask() -> str | None:
    if _apply_mask is None:
        return "websockets.frames has no apply_mask"
    if bytes(_apply_mask(b"\x00\x01\x02\x03\x04", b"\x01\x02\x03\x04")) != b"\x01\x03\x01\x07\x05":
        return "websockets.frames.apply_mask does not XOR with the repeated mask"
    return None


def _check_own_frames() -> str | None:
    protocol = _open_protocol()
    for size in (0, 125, 126, 65535, 65536):
        data = bytes(range(256)) * (size // 256) + bytes(size % 256)
        protocol.send_binary(data)
        if [_unmask(frame_binary(data))] != [_unmask(w) for w in protocol.data_to_send()]:
            return f"a frame of {size} bytes is not what websockets' send_binary writes"
    return None


def _check_process_exception() -> str | None:
    from websockets.exceptions import InvalidStatus

    if process_exception(ConnectionRefusedError()) is not None:
        return "process_exception does not retry a refused connection"
    if not isinstance(process_exception(InvalidStatus(_response(403))), InvalidStatus):
        return "process_exception does not give up on a refused handshake"
    return None


def _response(status: int) -> Any:
    from websockets.datastructures import Headers
    from websockets.http11 import Response

    return Response(status, "", Headers())


def _check_process_event() -> str | None:
    method = getattr(ServerConnection, "process_event", None)
    if not callable(method):
        return "ServerConnection has no process_event"
    if list(inspect.signature(method).parameters) != ["self", "event"]:
        return "ServerConnection.process_event does not take one event"
    return None


#: What the client's direct write needs.
CLIENT_INTERNALS: tuple[Internal, ...] = (
    Internal("Protocol.send_binary", _check_send_binary),
    Internal("Protocol.extensions", _check_extensions),
    Internal("frames.apply_mask", _check_apply_mask),
    Internal("client frames", _check_own_frames),
    Internal("client.process_exception", _check_process_exception),
)
#: What the peer's reader needs.
PEER_INTERNALS: tuple[Internal, ...] = (Internal("ServerConnection.process_event", _check_process_event),)


def _first_problem(internals: tuple[Internal, ...]) -> str | None:
    for internal in internals:
        problem = internal.problem()
        if problem is not None:
            return problem
    return None


def client_missing() -> str | None:
    """What of CLIENT_INTERNALS does not work on this websockets, else None."""
    return _first_problem(CLIENT_INTERNALS)


def peer_missing() -> str | None:
    """What of PEER_INTERNALS does not work on this websockets, else None."""
    return _first_problem(PEER_INTERNALS)


# -- the client's own frames ---------------------------------------------------------

#: Random bytes for masking keys, drawn from the system's generator in
#: blocks: RFC 6455 asks for unpredictable keys, not one system call each.
_MASK_BLOCK = 4096
_masks = b""
_mask_at = _MASK_BLOCK


def frame_binary(data: bytes) -> bytes:
    """One final, masked binary frame of `data`, as a client writes it on a
    connection without extensions (what websockets' send_binary and
    data_to_send give)."""
    global _masks, _mask_at
    if _mask_at >= _MASK_BLOCK:
        _masks, _mask_at = os.urandom(_MASK_BLOCK), 0
    mask = _masks[_mask_at : _mask_at + 4]
    _mask_at += 4
    n = len(data)
    if n < 126:
        head = bytes((0x82, 0x80 | n))
    elif n < 65536:
        head = bytes((0x82, 0xFE, n >> 8, n & 0xFF))
    else:
        head = b"\x82\xff" + n.to_bytes(8, "big")
    assert _apply_mask is not None
    return head + mask + _apply_mask(data, mask)
