"""The business peer's side of the binary channel: decoding packets and serving.

A packet is one binary WebSocket message::

    offset  size  field
    0       4     header 5A 5B D3 1F
    4       4     payload length, big-endian: data length + 3
    8       1     subcommand code
    9       2     data length n, big-endian
    11      n     data: UTF-8 text, at most 65535 bytes

`decode_packet` checks every field against the others and against the size of
the message; `serve_business_peer` runs a WebSocket server that decodes each
message it receives and hands the packet to a callback.

The server bounds what a client can make it do: it holds at most
`max_connections` connections at once (a connection over the limit is
dropped as soon as it is accepted), logs the first few bad messages of each
connection and then only a count, and closes a connection that sends
`max_bad_messages` bad messages in a row.  What waits per connection is at
most one socket read's worth of frames, and a compressed message is
inflated only when its turn comes, never past the largest packet.
"""

from __future__ import annotations

import asyncio
import inspect
import resource
import struct
import zlib
from collections import deque
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping, Sequence
from contextlib import asynccontextmanager
from dataclasses import dataclass, field
from typing import Any, Protocol

from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.exceptions import ConnectionClosedOK, PayloadTooBig, ProtocolError
from websockets.extensions.base import Extension, ServerExtensionFactory
from websockets.extensions.permessage_deflate import PerMessageDeflate, ServerPerMessageDeflateFactory
from websockets.frames import CTRL_OPCODES, CloseCode, Frame, Opcode

from velnor import peer_commands
from velnor._log import logger
from velnor.hosts import HOST_HEADER, Host, HostRegistry, host_name_problem

__all__ = [
    "HEADER",
    "KIND_NAMES",
    "MAX_DATA_SIZE",
    "MAX_PACKET_SIZE",
    "MIN_PACKET_SIZE",
    "BusinessPeer",
    "ConnectionWatcher",
    "PacketError",
    "PacketHandler",
    "PeerPacket",
    "decode_packet",
    "default_max_connections",
    "kind_name",
    "serve_business_peer",
]

HEADER = b"\x5a\x5b\xd3\x1f"
MAX_DATA_SIZE = 0xFFFF
#: header (4) + payload length (4) + subcommand (1) + data length (2)
MIN_PACKET_SIZE = 11
MAX_PACKET_SIZE = MIN_PACKET_SIZE + MAX_DATA_SIZE

#: The kind of notification each subcommand code stands for.  Other codes
#: (such as the clipboard's) travel on the same channel but are not ours.
KIND_NAMES: Mapping[int, str] = {
    peer_commands.PEER_BINARY_SUBCMD_CUSTOM_DATA: "custom_data",
    peer_commands.PEER_BINARY_SUBCMD_DELAY_METRIC: "delay_metric",
    peer_commands.PEER_BINARY_SUBCMD_PERFORMANCE_STATS: "performance_stats",
}


def kind_name(subcmd: int) -> str:
    """The kind name of `subcmd`, or "unknown" for a code that is not ours."""
    return KIND_NAMES.get(subcmd, "unknown")


class PacketError(ValueError):
    """A message that is not a well-formed packet; the message says why.

    `reason` names the kind of fault in one word: "short", "header",
    "long", "payload_length" or "data_length".
    """

    def __init__(self, message: str, reason: str = "malformed") -> None:
        super().__init__(message)
        self.reason = reason


@dataclass(frozen=True, slots=True)
class PeerPacket:
    """One decoded packet: its subcommand code and its raw data bytes.

    `host` is the name of the host that sent it, as the peer knows it (see
    `velnor.hosts`): the name from the handshake, else the socket address;
    "" for a packet decoded outside a peer.  It takes no part in equality.
    """

    subcmd: int
    data: bytes
    host: str = field(default="", compare=False)

    @property
    def text(self) -> str:
        """The data as text; raises UnicodeDecodeError if it is not UTF-8."""
        return self.data.decode("utf-8", "strict")

    @property
    def kind(self) -> str:
        """The kind name of the subcommand code (see `kind_name`)."""
        return kind_name(self.subcmd)


#: header, payload length, subcommand, data length: the fixed fields in front of the data
_FIELDS = struct.Struct(">4sIBH")
_unpack_fields = _FIELDS.unpack_from
# A packet is made without the frozen dataclass's __init__, which costs more
# than the rest of decoding; the slots are set through their descriptors.
_new_packet_object = object.__new__
_set_subcmd: Callable[[PeerPacket, int], None] = vars(PeerPacket)["subcmd"].__set__
_set_data: Callable[[PeerPacket, bytes], None] = vars(PeerPacket)["data"].__set__
_set_host: Callable[[PeerPacket, str], None] = vars(PeerPacket)["host"].__set__


def decode_packet(data: bytes | bytearray | memoryview, host: str = "") -> PeerPacket:
    """Decode one packet; raise PacketError if it is malformed in any way.

    `data` must be bytes-like (bytes, bytearray, memoryview or another
    object with the buffer interface); anything else raises TypeError.
    `host` becomes the packet's `host`.
    """
    if type(data) is not bytes:
        try:
            view = memoryview(data)
        except TypeError:
            raise TypeError(f"decode_packet() needs a bytes-like object, not {type(data).__name__}") from None
        data = view.tobytes()
    try:
        header, payload_len, subcmd, data_len = _unpack_fields(data)
    except struct.error:  # shorter than the fixed fields
        pass
    else:
        # The data length is at most 65535, so a packet that passes is at most 65546 bytes.
        if len(data) == data_len + MIN_PACKET_SIZE and payload_len == data_len + 3 and header == HEADER:
            packet = _new_packet_object(PeerPacket)
            _set_subcmd(packet, subcmd)
            _set_data(packet, data[MIN_PACKET_SIZE:])
            _set_host(packet, host)
            return packet
    raise PacketError(*_what_is_wrong(data))


def _what_is_wrong(data: bytes) -> tuple[str, str]:
    """Why `data` is not a packet, and that reason's name: the first field, in packet order, that disagrees."""
    size = len(data)
    if size < MIN_PACKET_SIZE:
        return f"packet too short: {size} bytes, a packet has at least {MIN_PACKET_SIZE}", "short"
    header, payload_len, _, data_len = _unpack_fields(data)
    if header != HEADER:
        return f"wrong header {header.hex(' ')}, expected {HEADER.hex(' ')}", "header"
    if size > MAX_PACKET_SIZE:
        return (
            f"packet too long: {size} bytes carry {size - MIN_PACKET_SIZE} data bytes, "
            f"at most {MAX_DATA_SIZE} are allowed"
        ), "long"
    if payload_len != size - 8:
        return (
            f"payload length field says {payload_len} but the packet carries {size - 8} payload bytes",
            "payload_length",
        )
    # Every other field agrees, so this one does not (decode_packet checked them all).
    return (
        f"data length field says {data_len} but the payload length field says {payload_len} "
        f"(that is {payload_len - 3} data bytes)"
    ), "data_length"


#: Called with each decoded packet; may be a plain function or a coroutine function.
PacketHandler = Callable[[PeerPacket], Awaitable[object] | object]


class ConnectionWatcher(Protocol):
    """Told when each connection of a peer opens and closes.

    `opened` is called once for each accepted connection, with its name
    ("host:port" of the client), before its first packet is read; the
    handler it returns gets that connection's packets, in order, instead of
    the peer's own `handler`.  `closed` is called once when that connection
    ends, however it ends.
    """

    def opened(self, name: str) -> PacketHandler: ...

    def closed(self, name: str) -> None: ...


class BusinessPeer:
    """A running business peer, as yielded by `serve_business_peer`."""

    def __init__(self, server: Server, host: str, hosts: HostRegistry | None = None) -> None:
        self.server = server
        self.host = host
        #: The hosts that connected, with their counters and delay statistics.
        self.hosts = HostRegistry() if hosts is None else hosts
        # With port 0 every socket gets its own port; the first one is reported.
        self.port: int = server.sockets[0].getsockname()[1]

    @property
    def url(self) -> str:
        """The ws:// URL a client connects to."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"ws://{host}:{self.port}"

    async def close(self) -> None:
        """Stop listening and close every connection (code 1001). Idempotent."""
        self.server.close()
        await self.server.wait_closed()


#: Logged when a handshake names its host badly; the client gets HTTP 400 with the reason.
REFUSED_NAME = "business peer: refused the handshake from %s: %s"
MANY_NAMES = f"more than one {HOST_HEADER} header"


def _name_problem(request: Any) -> str | None:
    """Why the handshake `request` does not name its host well, or None (a good name, or none)."""
    names = request.headers.get_all(HOST_HEADER)
    if not names:
        return None
    if len(names) > 1:
        return MANY_NAMES
    return host_name_problem(names[0])


def _host_of(connection: ServerConnection) -> tuple[str, bool]:
    """The connection's host name and whether it named itself (else its socket address)."""
    request = connection.request
    if request is not None:
        names = request.headers.get_all(HOST_HEADER)
        if len(names) == 1:  # checked at the handshake
            return names[0], True
    return _peer_name(connection), False


def _peer_name(connection: ServerConnection) -> str:
    try:
        address = connection.remote_address
    except Exception:  # the transport may already be gone
        return "?"
    if isinstance(address, tuple) and len(address) >= 2:
        return f"{address[0]}:{address[1]}"
    return str(address)


SKIPPED_TEXT = "business peer: skipped a text message from %s; packets are binary"
SKIPPED_MALFORMED = "business peer: skipped a malformed packet from %s: %s"
#: Bad messages of one connection that are logged one by one; after them
#: only their count is logged, when the connection ends.
WARN_FIRST_BAD = 5
#: Bad messages in a row after which a connection is closed (code 1008).
DEFAULT_MAX_BAD_MESSAGES = 100
CLOSE_REASON_BAD = "too many malformed messages"
NO_PROCESS_EVENT = (
    "websockets %s has no ServerConnection.process_event, which the peer reads its frames from; "
    "velnor needs websockets>=17,<18"
)
#: What `serve_business_peer` does with clients that offer permessage-deflate:
#: accept it, so that a client on a slow link can have it.  It is the
#: client's choice: inflating costs the peer 1.5x the CPU of a plain 16-byte
#: packet and 3x at 64 KiB (deflating costs the client more), and a
#: client that does not offer it (compression=None) sends plain frames.
#: The inflating is bounded either way (see _ReaderInflated).
DEFAULT_COMPRESSION: str | None = "deflate"
#: Seconds between two log lines about refused connections.
REFUSAL_LOG_INTERVAL = 10.0


def _open_file_limit() -> int | None:
    try:
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (OSError, ValueError):  # pragma: no cover - no limit to read
        return None
    return None if soft == resource.RLIM_INFINITY else soft


def default_accept_batch() -> int:
    """How many connections asyncio accepts in one go (`backlog`): an eighth of
    the open-file limit, 1 to 100.

    The connections of one batch hold descriptors before the limit can
    refuse them; running out of descriptors in accept() makes asyncio log
    an error for every attempt left in the batch, many times a second.
    """
    soft = _open_file_limit()
    return 100 if soft is None else max(1, min(100, soft // 8))


def default_max_connections() -> int:
    """Half the process's open-file limit, at most 1024 and at least 1.

    Each connection holds one descriptor; the other half is left for the
    listening sockets, the logs and whatever else the process opens, so a
    flood of connections is refused by the peer instead of failing accept().
    """
    soft = _open_file_limit()
    return 1024 if soft is None else max(1, min(1024, soft // 2))


class _ConnectionLimit:
    """Counts the open TCP connections of one server and refuses those over `limit`.

    It counts from accept() on, before the WebSocket handshake, because a
    client that connects and never sends a request holds a descriptor too.
    """

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.open = 0
        self.refused = 0  # since the last log line about refusals
        self.last_log = -REFUSAL_LOG_INTERVAL

    def admit(self) -> bool:
        if self.open < self.limit:
            self.open += 1
            return True
        self.refused += 1
        now = asyncio.get_running_loop().time()
        if now - self.last_log >= REFUSAL_LOG_INTERVAL:
            logger.warning(
                "business peer: refused %d connection(s): already holding %d, the limit",
                self.refused,
                self.limit,
            )
            self.refused = 0
            self.last_log = now
        return False

    def release(self) -> None:
        self.open -= 1

    def connection_class(self, base: type[ServerConnection]) -> type[ServerConnection]:
        limit = self

        class LimitedConnection(base):  # type: ignore[valid-type,misc]
            admitted = False

            def connection_made(self, transport: asyncio.BaseTransport) -> None:
                super().connection_made(transport)
                self.reader = _Reader(self)
                self.admitted = limit.admit()
                if not self.admitted:
                    # The handshake sees the lost connection and returns at once.
                    self.transport.abort()

            def connection_lost(self, exc: Exception | None) -> None:
                if self.admitted:
                    self.admitted = False
                    limit.release()
                super().connection_lost(exc)

            # websockets hands each frame it parsed to process_event (the one
            # detail of its asyncio layer relied on here; websockets is pinned
            # to 17.x).  Data frames go to the connection's reader instead of
            # the queue behind recv(): see _Reader.
            def process_event(self, event: Any) -> None:
                if isinstance(event, Frame) and event.opcode in _DATA_OPCODES:
                    self.reader.feed(event)
                else:
                    super().process_event(event)

        return LimitedConnection


class _BadMessages:
    """The bad messages of one connection: a few logged, the rest counted (for its host too, by reason)."""

    def __init__(self, name: str, close_after: int | None, host: Host | None = None) -> None:
        self.name = name
        self.close_after = close_after
        self.host = host
        self.total = 0
        self.in_a_row = 0

    def skip(self, reason: str, fmt: str, *args: object) -> bool:
        """Log or count one bad message; True when the connection should be closed."""
        if self.host is not None:
            self.host.count_bad(reason)
        self.total += 1
        self.in_a_row += 1
        if self.total <= WARN_FIRST_BAD:
            logger.warning(fmt, *args)
            if self.total == WARN_FIRST_BAD:
                logger.warning("business peer: further bad messages from %s are only counted", self.name)
        return self.close_after is not None and self.in_a_row >= self.close_after

    def good(self) -> None:
        self.in_a_row = 0

    def summary(self) -> None:
        if self.total > WARN_FIRST_BAD:
            logger.warning(
                "business peer: %s sent %d bad messages in all, %d of them not logged",
                self.name,
                self.total,
                self.total - WARN_FIRST_BAD,
            )


# -- compressed messages ------------------------------------------------------------

#: Inflated bytes after which a connection's reader lets the event loop run
#: other work: a few of the largest packets.
INFLATE_STEP = 4 * MAX_PACKET_SIZE
#: Messages after which a connection's reader lets the event loop run other
#: work, however small they are.
YIELD_EVERY = 256
CLOSE_REASON_TOO_BIG = "message too big"
CLOSE_REASON_CORRUPT = "decompression failed"

_PLAIN, _DEFLATED_BINARY, _DEFLATED_TEXT = range(3)
_EMPTY_BLOCK = b"\x00\x00\xff\xff"


class _ReaderInflated(PerMessageDeflate):
    """permessage-deflate whose messages the connection's reader inflates, one at a time.

    websockets inflates each frame as it parses it, and it parses every
    frame that one read from the socket holds before anything can stop it:
    one read of highly compressed packets inflates to hundreds of megabytes
    at once, however small each message is.  Here `decode` leaves a
    compressed message as it came and notes it in `pending`; the reader
    inflates each message when it takes it (`inflate`, bounded by the
    largest packet) and lets the event loop run every `INFLATE_STEP` bytes.
    What waits meanwhile is the compressed form: `max_size` per message,
    and no more than one socket read, since the reader stops reading from
    the socket while frames wait (see _Reader).
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        #: One entry per data message parsed and not yet taken by the reader, in order.
        self.pending: deque[int] = deque()

    def decode(self, frame: Frame, *, max_size: int | None = None) -> Frame:
        # Control and continuation frames pass as they are; a reserved bit
        # set on them is refused by websockets' own checks after this.
        if frame.opcode in CTRL_OPCODES or frame.opcode is Opcode.CONT:
            return frame
        if not frame.rsv1:
            self.pending.append(_PLAIN)
            return frame
        self.pending.append(_DEFLATED_TEXT if frame.opcode is Opcode.TEXT else _DEFLATED_BINARY)
        # Compressed bytes are not text: the message stays bytes until inflated.
        # (Made directly: dataclasses.replace costs three times as much.)
        return Frame(Opcode.BINARY, frame.data, frame.fin, False, frame.rsv2, frame.rsv3)

    def inflate(self, data: bytes) -> bytes:
        """The whole message `data` inflated.

        Raises PayloadTooBig past the largest packet (nothing more than one
        byte over it is inflated), ProtocolError when the data is not deflate.
        """
        if self.remote_no_context_takeover:
            self.decoder = zlib.decompressobj(wbits=-self.remote_max_window_bits)
        try:
            inflated = self.decoder.decompress(data + _EMPTY_BLOCK, MAX_PACKET_SIZE + 1)
        except zlib.error as exc:
            raise ProtocolError(CLOSE_REASON_CORRUPT) from exc
        if len(inflated) > MAX_PACKET_SIZE:
            raise PayloadTooBig(None, MAX_PACKET_SIZE)
        return inflated


class _ReaderInflatedFactory(ServerPerMessageDeflateFactory):
    """Negotiates permessage-deflate as websockets does, for a `_ReaderInflated` extension."""

    def process_request_params(
        self, params: Sequence[Any], accepted_extensions: Sequence[Extension]
    ) -> tuple[list[Any], PerMessageDeflate]:
        response, agreed = super().process_request_params(params, accepted_extensions)
        return response, _ReaderInflated(
            agreed.remote_no_context_takeover,
            agreed.local_no_context_takeover,
            agreed.remote_max_window_bits,
            agreed.local_max_window_bits,
            agreed.compress_settings,
        )


def _deflate_extensions(extensions: Sequence[ServerExtensionFactory] | None) -> list[ServerExtensionFactory]:
    """`extensions` with permessage-deflate inflated by the reader, unless they name one already."""
    extensions = list(extensions or ())
    if not any(factory.name == ServerPerMessageDeflateFactory.name for factory in extensions):
        # websockets' own settings for compression="deflate"
        extensions.append(
            _ReaderInflatedFactory(
                server_max_window_bits=12, client_max_window_bits=12, compress_settings={"memLevel": 5}
            )
        )
    return extensions


def _reader_inflated(connection: ServerConnection) -> _ReaderInflated | None:
    for extension in connection.protocol.extensions:
        if isinstance(extension, _ReaderInflated):
            return extension
    return None


def _is_awaitable(result: object) -> bool:
    # What collections.abc.Awaitable looks for, without the ABC machinery.
    return getattr(type(result), "__await__", None) is not None


_DATA_OPCODES = frozenset((Opcode.TEXT, Opcode.BINARY, Opcode.CONT))
_PacketResult = tuple[Awaitable[object], str]  # what the handler returned to await, the packet's kind


class _Reader:
    """Takes the data frames of one connection, in order, and hands their packets to its handler.

    websockets' own path (a queue that recv() reads, one coroutine step per
    message) costs more than the rest of the peer's work on a small packet,
    so the frames come here straight from the parser, and a packet is
    decoded and handed over at once, within the read that brought it.
    Frames wait in `frames` (and reading from the socket pauses) while the
    handler's awaitable runs, before `start`, and once one turn of the loop
    has handled `YIELD_EVERY` messages or inflated `INFLATE_STEP` bytes;
    then a task of its own goes on with them, letting the loop run other
    work between steps.  So what waits is at most what one read brought.
    """

    def __init__(self, connection: ServerConnection) -> None:
        self.connection = connection
        self.frames: deque[Frame] = deque()
        self.handler: PacketHandler | None = None  # until start()
        self.takes_await = False
        self.bad: _BadMessages | None = None
        self.deflated: _ReaderInflated | None = None
        self.host = ""  # the name packets carry
        self.first: Opcode | None = None  # of the fragmented message being put together
        self.parts: list[bytes] = []
        self.task: asyncio.Task[None] | None = None  # goes on with `frames`
        self.closing: asyncio.Task[None] | None = None
        self.paused = False
        self.messages = self.inflated = 0  # in this turn of the event loop
        self.turn_counted = False  # new_turn() is due to reset them

    def start(self, handler: PacketHandler, bad: _BadMessages, host: str = "") -> None:
        self.handler = handler
        self.host = host
        # Decided once: a coroutine function's result is awaited as it is;
        # any other handler's result only when it is awaitable.
        self.takes_await = inspect.iscoroutinefunction(handler)
        self.bad = bad
        self.deflated = _reader_inflated(self.connection)
        self.go_on(None)

    async def finished(self) -> None:
        """Wait until the connection has closed and every packet it brought was handled."""
        await self.connection.wait_closed()
        if self.closing is not None:
            await self.closing
        while self.task is not None:  # the frames that came before the end
            await asyncio.shield(self.task)

    def stop(self) -> None:
        if self.task is not None:
            self.task.cancel()

    def feed(self, frame: Frame) -> None:
        if self.closing is not None:
            return  # closing: what still arrives is dropped
        self.frames.append(frame)
        if self.task is None and self.handler is not None:
            self.go_on(None)
        else:
            self.pause()

    def go_on(self, waiting: _PacketResult | None) -> None:
        """Handle waiting frames now, as far as this turn of the loop allows; the rest in a task."""
        if waiting is None:
            waiting = self.take_frames()
        if waiting is not None or self.frames:
            self.pause()
            self.task = asyncio.get_running_loop().create_task(self.drain(waiting))
        elif self.paused:
            self.paused = False
            self.connection.transport.resume_reading()

    def take_frames(self) -> _PacketResult | None:
        frames = self.frames
        while frames and self.closing is None:
            if self.messages >= YIELD_EVERY or self.inflated >= INFLATE_STEP:
                return None
            if not self.turn_counted:
                self.turn_counted = True
                asyncio.get_running_loop().call_soon(self.new_turn)
            waiting = self.take(frames.popleft())
            if waiting is not None:
                return waiting
        return None

    def new_turn(self) -> None:
        self.messages = self.inflated = 0
        self.turn_counted = False

    async def drain(self, waiting: _PacketResult | None) -> None:
        try:
            while self.closing is None:
                if waiting is not None:
                    awaitable, kind = waiting
                    try:
                        await awaitable
                    except asyncio.CancelledError:
                        if asyncio.current_task().cancelling():  # type: ignore[union-attr]
                            raise  # this connection is being torn down
                        # Something else cancelled what the handler gave to wait for.
                        logger.exception("business peer: packet handler failed on %s packet", kind)
                    except Exception:
                        logger.exception("business peer: packet handler failed on %s packet", kind)
                else:
                    await asyncio.sleep(0)  # a turn of the loop for the others
                    self.new_turn()
                waiting = self.take_frames()
                if waiting is None and not self.frames:
                    break
        finally:
            self.task = None
        if self.closing is None:
            self.go_on(None)

    def pause(self) -> None:
        if not self.paused:
            self.paused = True
            self.connection.transport.pause_reading()

    def take(self, frame: Frame) -> _PacketResult | None:
        """One frame: a whole message is handled; a fragment is kept until its message is whole."""
        opcode = frame.opcode
        if opcode is Opcode.CONT:
            # websockets refuses a continuation frame that continues nothing.
            self.parts.append(frame.data)  # type: ignore[arg-type]
            if not frame.fin:
                return None
            assert self.first is not None
            opcode, data = self.first, b"".join(self.parts)
            self.first, self.parts = None, []
        elif not frame.fin:
            self.first, self.parts = opcode, [frame.data]  # type: ignore[list-item]
            return None
        else:
            data = frame.data  # type: ignore[assignment]
        return self.message(opcode, data)

    def message(self, opcode: Opcode, data: bytes) -> _PacketResult | None:
        bad = self.bad
        assert bad is not None and self.handler is not None
        self.messages += 1
        deflated = self.deflated
        if deflated is not None and (how := deflated.pending.popleft()) != _PLAIN:
            try:
                data = deflated.inflate(data)
            except PayloadTooBig:
                if bad.host is not None:
                    bad.host.count_bad("inflated_too_big")
                logger.warning(
                    "business peer: closing the connection from %s: a message inflates past the largest packet",
                    bad.name,
                )
                self.close(CloseCode.MESSAGE_TOO_BIG, CLOSE_REASON_TOO_BIG)
                return None
            except ProtocolError:
                if bad.host is not None:
                    bad.host.count_bad("inflate_failed")
                logger.warning("business peer: closing the connection from %s: a message does not inflate", bad.name)
                self.close(CloseCode.PROTOCOL_ERROR, CLOSE_REASON_CORRUPT)
                return None
            self.inflated += len(data)
            if how == _DEFLATED_TEXT:
                opcode = Opcode.TEXT
        if opcode is Opcode.BINARY:
            try:
                packet = decode_packet(data, self.host)
            except PacketError as exc:
                close = bad.skip(exc.reason, SKIPPED_MALFORMED, bad.name, exc)
            else:
                if bad.in_a_row:
                    bad.good()
                try:
                    result = self.handler(packet)  # CAUTION: runs the caller's code
                except Exception:
                    logger.exception("business peer: packet handler failed on %s packet", packet.kind)
                    return None
                if self.takes_await or (result is not None and _is_awaitable(result)):
                    return result, packet.kind  # type: ignore[return-value]
                return None
        else:
            close = bad.skip("text", SKIPPED_TEXT, bad.name)
        if close:
            logger.warning(
                "business peer: closing the connection from %s after %d bad messages in a row",
                bad.name,
                bad.in_a_row,
            )
            self.close(CloseCode.POLICY_VIOLATION, CLOSE_REASON_BAD)
        return None

    def close(self, code: CloseCode, reason: str) -> None:
        self.frames.clear()
        self.closing = asyncio.get_running_loop().create_task(self.connection.close(code, reason))
        if self.paused:  # the client's answer to the close must be read
            self.paused = False
            self.connection.transport.resume_reading()


@asynccontextmanager
async def serve_business_peer(
    handler: PacketHandler,
    host: str = "127.0.0.1",
    port: int = 0,
    *,
    max_connections: int | None = None,
    max_bad_messages: int | None = DEFAULT_MAX_BAD_MESSAGES,
    watcher: ConnectionWatcher | None = None,
    compression: str | None = DEFAULT_COMPRESSION,
    hosts: HostRegistry | None = None,
    **options: Any,
) -> AsyncIterator[BusinessPeer]:
    """Run a business peer on `host`:`port` for the duration of the block.

    `handler` is called with every packet, in the order the connection
    delivers them; an async handler is awaited before the next message is
    read.  A text message or an undecodable binary message is skipped and
    the connection stays up; the first few of each connection are logged
    as warnings, the rest only counted (one line when the connection ends).
    `max_bad_messages` bad messages in a row close the connection (code
    1008); None never closes it.  An exception from the handler is logged
    and the connection stays up as well.  Messages larger than the largest
    packet close the connection (code 1009).

    With a `watcher`, each connection's packets go to the handler that
    `watcher.opened(name)` returns for it, and `watcher.closed(name)` is
    called when it ends (see `ConnectionWatcher`).  An exception from
    `opened` is logged and that connection's packets go to `handler`; one
    from `closed` is logged.

    A client names its host in the handshake (see `velnor.hosts`); a bad
    name is refused with HTTP 400 and the rule in the body.  Each packet's
    `host` is that name, else the client's socket address, and `hosts` (a
    `HostRegistry` of the peer's own unless one is given; `BusinessPeer.hosts`)
    counts every host's packets, bad messages by reason, connections and
    delay statistics, across reconnects.  The watcher's `opened` and
    `closed` get the same name.

    `compression` is "deflate" (the default: permessage-deflate when a
    client offers it) or None (plain frames, whatever clients offer).  A compressed message is inflated when its
    turn comes, never further than the largest packet (a message that
    inflates past it closes the connection, code 1009), and the event
    loop runs other work every few packets' worth, so a flood of highly
    compressed packets holds neither memory nor the loop.

    At most `max_connections` connections are held at once (default:
    `default_max_connections()`); one over the limit is closed as soon as it
    is accepted, and the refusals are logged at most once per 10 seconds.
    Connections are accepted `default_accept_batch()` at a time (the
    `backlog` option), so a flood cannot exhaust the descriptors in accept().
    Further `options` go to `websockets.asyncio.server.serve`; its
    `open_timeout` (10 s) drops a client that never completes the handshake.
    """
    if not callable(getattr(ServerConnection, "process_event", None)):
        # Without it the reader would never see a frame: every packet would
        # be lost without a word.  Refuse to start instead.
        from websockets.version import version

        raise RuntimeError(NO_PROCESS_EVENT % version)
    if max_connections is None:
        max_connections = default_max_connections()
    if max_connections < 1:
        raise ValueError("max_connections must be at least 1")
    if max_bad_messages is not None and max_bad_messages < 1:
        raise ValueError("max_bad_messages must be at least 1, or None")
    if compression == "deflate":
        options["extensions"] = _deflate_extensions(options.get("extensions"))
    elif compression is not None:
        raise ValueError(f"unsupported compression: {compression}")
    limit = _ConnectionLimit(max_connections)
    registry = HostRegistry() if hosts is None else hosts
    process_request = options.pop("process_request", None)

    def check_name(connection: ServerConnection, request: Any) -> Any:
        problem = _name_problem(request)
        if problem is not None:
            logger.warning(REFUSED_NAME, _peer_name(connection), problem)
            return connection.respond(400, problem + "\n")
        return None if process_request is None else process_request(connection, request)  # CAUTION: caller's code

    async def connection_handler(connection: ServerConnection) -> None:
        name, named = _host_of(connection)
        logger.debug("business peer: connection from %s", name if not named else f"{name} ({_peer_name(connection)})")
        host = registry.opened(name, named)
        bad = _BadMessages(name, max_bad_messages, host)
        own_handler = handler
        watched = False
        if watcher is not None:
            try:
                own_handler = watcher.opened(name)  # CAUTION: runs the caller's code
                watched = True
            except Exception:
                logger.exception("business peer: connection watcher failed on the connection from %s", name)
        reader: _Reader = connection.reader  # type: ignore[attr-defined]
        try:
            reader.start(registry.handler(host, own_handler), bad, name)
            await reader.finished()
        finally:
            reader.stop()
            registry.closed(host)
            bad.summary()
            if watched:
                try:
                    watcher.closed(name)  # type: ignore[union-attr]
                except Exception:
                    logger.exception("business peer: connection watcher failed on the end of %s", name)
        if isinstance(connection.protocol.close_exc, ConnectionClosedOK):
            logger.debug("business peer: connection from %s closed", name)
        else:
            logger.debug("business peer: connection from %s lost: %s", name, connection.protocol.close_exc)

    options["create_connection"] = limit.connection_class(options.get("create_connection") or ServerConnection)
    options.setdefault("backlog", default_accept_batch())
    options["process_request"] = check_name
    async with serve(connection_handler, host, port, max_size=MAX_PACKET_SIZE, compression=None, **options) as server:
        peer = BusinessPeer(server, host, registry)
        try:
            yield peer
        finally:
            await peer.close()
