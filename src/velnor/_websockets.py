"""Every detail of websockets below its documented asyncio API that velnor
relies on, named once, each with a guard (is it there?) and a behaviour
check (does it still do what velnor relies on?).  They come in three
groups, by who needs them and what happens without them.

The client (`CLIENT_INTERNALS`) writes its packets beneath websockets'
asyncio ``send``: it frames them itself, or through the sans-I/O protocol
the connection holds, and writes them to the transport.  Without every one
of them working, the client sends every message with websockets' own
``send`` (slower, same bytes):

- ``Protocol.send_binary`` and ``Protocol.data_to_send``: a message framed
  by websockets' protocol, taken as bytes to write.
- ``Protocol.extensions``: whether the connection agreed an extension that
  would change the frame (only then does websockets frame it).
- ``frames.apply_mask``: websockets' masking (its C speedup where built).
- the client's own frames: byte for byte what ``send_binary`` writes.
- ``client.process_exception``: websockets' own test of whether a failed
  connection attempt is worth retrying.
- ``Connection.send_data``: where websockets writes what its protocol
  queued (its send, pings, pongs, the close frame, from ``send_context``);
  the client writes the frames of the current turn first.

The peer (`PEER_INTERNALS`) cannot work without these, and refuses to
start when one fails its check (it would otherwise lose every packet, or
keep a dead connection, without a word):

- ``ServerConnection.process_event``: the hook that gets every frame
  websockets parsed; the peer's reader takes the data frames from it.
- ``Connection.ping_interval`` and ``Connection.ping_timeout``: the
  keepalive settings, as given to the connection.
- ``Connection.keepalive``: the task websockets starts to ping; the peer
  replaces it with one that counts the wait for a pong in reading time.
- ``Connection.ping`` and ``Connection.send_context``: how that task pings,
  and writes the close when a pong never comes.
- ``Protocol.fail``: closes a connection with a code and reason (1011,
  "keepalive ping timeout").

The peer's frame scanner (`SCANNING_INTERNALS`, see velnor._frames)
decodes whole binary frames before websockets parses them.  Without every
one of these working the peer reads through websockets alone (slower, the
same packets):

- ``Protocol.eof_sent``: True once the server side stopped parsing frames
  (it closed, failed the connection or refused the handshake); from then on
  websockets discards what arrives, so everything goes to it unscanned.
- ``Protocol.max_message_size``: the limit websockets applies to a frame;
  the scanner applies the same one, so an oversized frame is websockets' to
  refuse.
- ``ServerProtocol.parse`` reads the request up to its empty line and goes
  straight on to frames: the bytes after the request's first blank line
  are frames, so the scanner takes over there at a frame boundary.
- ``Protocol.extensions``: the extensions agreed in the handshake; a frame
  is scanned only while each of them would leave it alone.
- ``Connection.data_received`` and ``Connection.eof_received``: how bytes
  reach websockets' protocol (and its answers go out, and its events reach
  ``process_event``), and how the stream ends.

The checks do no I/O: they frame into, and feed, protocol objects that
never see a socket (the connection's settings are read from one built on
an event loop of its own).  The client runs its checks once per process,
the peer its own each time it starts.
"""

from __future__ import annotations

import asyncio
import inspect
import os
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

import websockets.frames
from websockets.asyncio.connection import Connection
from websockets.asyncio.server import ServerConnection
from websockets.client import ClientProtocol
from websockets.protocol import OPEN
from websockets.server import ServerProtocol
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
    "SCANNING_INTERNALS",
    "Internal",
    "client_missing",
    "frame_binary",
    "peer_missing",
    "process_exception",
    "protocol_can_be_scanned",
    "scanning_missing",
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


def _takes(owner: type, name: str, parameters: list[str], coroutine: bool) -> str | None:
    """What is wrong with method `name` of `owner` (its parameters and kind), else None."""
    method = getattr(owner, name, None)
    if not callable(method):
        return f"{owner.__name__} has no {name}"
    if list(inspect.signature(method).parameters)[: len(parameters)] != parameters:
        return f"{owner.__name__}.{name} does not take ({', '.join(parameters[1:])})"
    if inspect.iscoroutinefunction(method) != coroutine:
        return f"{owner.__name__}.{name} is {'not ' if coroutine else ''}a coroutine function"
    return None


def _check_keepalive_settings() -> str | None:
    async def build() -> tuple[object, object]:
        connection = ServerConnection(ServerProtocol(), None, ping_interval=1.5, ping_timeout=2.5)  # type: ignore[arg-type]
        return getattr(connection, "ping_interval", None), getattr(connection, "ping_timeout", None)

    # A loop of its own, in a thread of its own: the caller's loop may be running.
    with ThreadPoolExecutor(1) as pool:
        settings = pool.submit(asyncio.run, build()).result(timeout=10)
    if settings != (1.5, 2.5):
        return "Connection.ping_interval and ping_timeout are not the keepalive settings it was given"
    return None


def _check_keepalive() -> str | None:
    return _takes(Connection, "keepalive", ["self"], coroutine=True) or _takes(
        Connection, "start_keepalive", ["self"], coroutine=False
    )


def _check_ping() -> str | None:
    return _takes(Connection, "ping", ["self", "data"], coroutine=True)


def _check_send_context() -> str | None:
    method = getattr(Connection, "send_context", None)
    if not callable(method):
        return "Connection has no send_context"
    # An async context manager: a function wrapping an async generator.
    if not inspect.isasyncgenfunction(getattr(method, "__wrapped__", None)):
        return "Connection.send_context is not an async context manager"
    return None


def _check_fail() -> str | None:
    protocol = ServerProtocol()
    protocol.state = OPEN
    protocol.fail(1011, "keepalive ping timeout")
    writes = protocol.data_to_send()
    if writes[:1] != [b"\x88\x18\x03\xf3keepalive ping timeout"]:
        return "Protocol.fail does not write a close frame with its code and reason"
    return None


def _request(key: str = "dGhlIHNhbXBsZSBub25jZQ==") -> bytes:
    return (
        b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: " + key.encode() + b"\r\nSec-WebSocket-Version: 13\r\n\r\n"
    )


def _check_eof_sent() -> str | None:
    protocol = ServerProtocol()
    if getattr(protocol, "eof_sent", None) is not False:
        return "Protocol.eof_sent is not False on a new connection"
    protocol.state = OPEN
    protocol.fail(1011, "")
    if protocol.eof_sent is not True:
        return "Protocol.eof_sent is not True once the server failed the connection"
    return None


def _check_max_message_size() -> str | None:
    if getattr(ServerProtocol(max_size=1234), "max_message_size", None) != 1234:
        return "Protocol.max_message_size is not the max_size it was given"
    return None


def _check_server_extensions() -> str | None:
    if getattr(ServerProtocol(), "extensions", None) != []:
        return "Protocol.extensions is not the list of negotiated extensions"
    return None


def _check_frames_after_request() -> str | None:
    protocol = ServerProtocol()
    protocol.receive_data(_request() + b"\x82\x86\x00\x00\x00\x00velnor")
    events = protocol.events_received()
    kinds = [type(event).__name__ for event in events]
    if kinds != ["Request", "Frame"] or getattr(events[1], "data", None) != b"velnor":
        return "ServerProtocol.parse does not read frames right after the request"
    return None


def _check_data_received() -> str | None:
    return _takes(Connection, "data_received", ["self", "data"], coroutine=False) or _takes(
        Connection, "eof_received", ["self"], coroutine=False
    )


class _Recording:
    """A transport that keeps what is written to it."""

    def __init__(self) -> None:
        self.writes: list[bytes] = []

    def write(self, data: bytes) -> None:
        self.writes.append(bytes(data))

    def writelines(self, data: list[bytes]) -> None:
        self.writes.extend(bytes(d) for d in data)

    def is_closing(self) -> bool:
        return False


def _check_send_data() -> str | None:
    problem = _takes(Connection, "send_data", ["self"], coroutine=False)
    if problem is not None:
        return problem
    context: Any = getattr(Connection.send_context, "__wrapped__", None)
    if "send_data" not in getattr(getattr(context, "__code__", None), "co_names", ()):
        return "Connection.send_context does not write through send_data"

    async def written() -> bytes:
        connection = ServerConnection(ServerProtocol(), None)  # type: ignore[arg-type]
        connection.transport = _Recording()  # type: ignore[assignment]
        connection.protocol.state = OPEN
        connection.protocol.send_binary(b"velnor")
        connection.send_data()
        return b"".join(connection.transport.writes)  # type: ignore[attr-defined]

    with ThreadPoolExecutor(1) as pool:
        if pool.submit(asyncio.run, written()).result(timeout=10) != b"\x82\x06velnor":
            return "Connection.send_data does not write what the protocol queued"
    return None


#: What the client's direct write needs.
CLIENT_INTERNALS: tuple[Internal, ...] = (
    Internal("Protocol.send_binary", _check_send_binary),
    Internal("Protocol.extensions", _check_extensions),
    Internal("frames.apply_mask", _check_apply_mask),
    Internal("client frames", _check_own_frames),
    Internal("client.process_exception", _check_process_exception),
    Internal("Connection.send_data", _check_send_data),
)
#: What the peer cannot start without: its reader's frame hook and its keepalive.
PEER_INTERNALS: tuple[Internal, ...] = (
    Internal("ServerConnection.process_event", _check_process_event),
    Internal("Connection.ping_interval/ping_timeout", _check_keepalive_settings),
    Internal("Connection.keepalive", _check_keepalive),
    Internal("Connection.ping", _check_ping),
    Internal("Connection.send_context", _check_send_context),
    Internal("Protocol.fail", _check_fail),
)
#: What the peer's frame scanner needs; without it the peer reads through websockets alone.
SCANNING_INTERNALS: tuple[Internal, ...] = (
    Internal("Protocol.eof_sent", _check_eof_sent),
    Internal("Protocol.max_message_size", _check_max_message_size),
    Internal("ServerProtocol.extensions", _check_server_extensions),
    Internal("ServerProtocol.parse", _check_frames_after_request),
    Internal("Connection.data_received/eof_received", _check_data_received),
)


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


def scanning_missing() -> str | None:
    """What of SCANNING_INTERNALS does not work on this websockets, else None."""
    return _first_problem(SCANNING_INTERNALS)


def protocol_can_be_scanned(protocol: Any) -> bool:
    """Whether one connection's `protocol` carries the state the scanner reads
    (`eof_sent`, `max_message_size`, `extensions`) with the types it reads."""
    return (
        isinstance(getattr(protocol, "eof_sent", None), bool)
        and isinstance(getattr(protocol, "max_message_size", None), int)
        and isinstance(getattr(protocol, "extensions", None), list)
    )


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
