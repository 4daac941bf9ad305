"""The business peer's side of the binary channel: decoding packets and serving.

A packet is one binary WebSocket message:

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
import sys
import zlib
from collections import deque
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping, Sequence
from contextlib import asynccontextmanager
from dataclasses import dataclass, field
from typing import Any, Protocol

from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.exceptions import ConnectionClosed, ConnectionClosedOK, PayloadTooBig, ProtocolError
from websockets.extensions.base import Extension, ServerExtensionFactory
from websockets.extensions.permessage_deflate import PerMessageDeflate, ServerPerMessageDeflateFactory
from websockets.frames import CTRL_OPCODES, CloseCode, Frame, Opcode

from velnor import _frames, _websockets, peer_commands
from velnor._log import logger
from velnor.hosts import HOST_HEADER, Counting, Host, HostRegistry, host_name_problem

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


#: The reason's name for each text `_what_is_wrong` gives, by how the text opens.
_REASONS_BY_OPENING = (
    ("packet too short", "short"),
    ("wrong header", "header"),
    ("packet too long", "long"),
    ("payload length field", "payload_length"),
    ("data length field", "data_length"),
)


def _malformed_reason(text: str) -> str:
    """The reason's name of a text saying why a message is not a packet (as the frame scanner gives it)."""
    for opening, reason in _REASONS_BY_OPENING:
        if text.startswith(opening):
            return reason
    return "malformed"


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

    def __init__(
        self,
        server: Server,
        host: str,
        hosts: HostRegistry | None = None,
        *,
        on_close: Callable[[], None] | None = None,
    ) -> None:
        self.server = server
        self.host = host
        #: The hosts that connected, with their counters and delay statistics.
        self.hosts = HostRegistry() if hosts is None else hosts
        self._on_close = on_close
        # With port 0 every socket gets its own port; the first one is reported.
        self.port: int = server.sockets[0].getsockname()[1]

    @property
    def url(self) -> str:
        """The ws:// URL a client connects to."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"ws://{host}:{self.port}"

    async def close(self) -> None:
        """Stop listening and close every connection (code 1001). Idempotent.

        A handler still running on a closed connection gets the peer's
        `handler_grace` seconds, counted from here, and is then cancelled.
        """
        self.server.close()
        if self._on_close is not None:
            self._on_close()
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
CLOSE_REASON_NOT_UTF8 = "invalid UTF-8"
NOT_UTF8 = "business peer: closing the connection from %s: a text message is not UTF-8 (from byte %d on)"
#: Why the peer does not start on a websockets whose details it needs fail their check.
WEBSOCKETS_LACKS = (
    "websockets %s: %s; the peer cannot read frames or keep connections alive; velnor needs websockets>=17,<18"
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


HANDLER_FAILED = "business peer: packet handler failed on %s packet"
HANDLER_FAILED_AGAIN = (
    "business peer: packet handler failed on %d more packet(s) (counted, logged at most every %s s); the last: %s"
)
#: Seconds between two log lines about a failing handler.
FAILURE_LOG_INTERVAL = 10.0


class _FailureLog:
    """The packet handler's exceptions: the first logged with its traceback, the rest counted.

    `failed` says whether to log one with its traceback: the first one, and
    the first after `interval` seconds without a failure.  Those in between
    are counted, and `report` gives their count once `interval` seconds
    have passed since the last line, so a handler that fails on every
    packet costs one line per interval.  Times are the event loop's.
    """

    __slots__ = ("interval", "last", "latest", "unlogged")

    def __init__(self, interval: float) -> None:
        self.interval = interval
        self.last: float | None = None  # when the last line was logged
        self.unlogged = 0
        self.latest = ""  # the last failure counted, in words

    def failed(self, now: float, what: str) -> bool:
        """One failure, described by `what`; True when it is to be logged with its traceback."""
        if self.last is None or (not self.unlogged and now - self.last >= self.interval):
            self.last = now
            return True
        self.unlogged += 1
        self.latest = what
        return False

    def due(self) -> float | None:
        """When `report` has a count to give, or None when nothing is counted."""
        return None if not self.unlogged or self.last is None else self.last + self.interval

    def report(self, now: float, *, final: bool = False) -> int:
        """The failures counted and not reported, when due at `now` (any time with `final`); 0 otherwise."""
        due = self.due()
        if due is None or (now < due and not final):
            return 0
        count, self.unlogged, self.last = self.unlogged, 0, now
        return count


@dataclass(slots=True)
class _Settings:
    """What every connection of one peer shares."""

    failures: _FailureLog
    max_fragments: int = 0
    handler_grace: float = 0.0
    #: Done once the peer has been stopping for `handler_grace` seconds.
    grace_over: asyncio.Future[None] | None = None
    grace_timer: asyncio.TimerHandle | None = None

    report_timer: asyncio.TimerHandle | None = None

    def report_failures_later(self) -> None:
        due = self.failures.due()
        if self.report_timer is None and due is not None:
            loop = asyncio.get_running_loop()
            self.report_timer = loop.call_at(due, self.report_failures)

    def report_failures(self, *, final: bool = False) -> None:
        self.report_timer = None
        failures = self.failures
        count = failures.report(asyncio.get_running_loop().time(), final=final)
        if count:
            logger.error(HANDLER_FAILED_AGAIN, count, failures.interval, failures.latest)
        if not final:
            self.report_failures_later()

    def stopping(self) -> None:
        """The peer is stopping: the handlers get `handler_grace` seconds from now to return."""
        if self.grace_over is not None and self.grace_timer is None:
            self.grace_timer = asyncio.get_running_loop().call_later(self.handler_grace, _set_done, self.grace_over)


def _set_done(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_result(None)


class _ReadingClock:
    """How long a connection has spent reading from its socket, as against holding its reads back.

    The reader stops reading while the handler holds it (see _Reader); what
    the client sends then, a pong included, waits in the socket.  The peer's
    keepalive measures a client's silence in reading time only, so a slow
    handler never counts against the client.  Times are the event loop's.
    """

    __slots__ = ("held", "held_since")

    def __init__(self) -> None:
        self.held = 0.0  # seconds held before held_since
        self.held_since: float | None = None

    @property
    def holding(self) -> bool:
        return self.held_since is not None

    def hold(self, now: float) -> None:
        if self.held_since is None:
            self.held_since = now

    def release(self, now: float) -> None:
        if self.held_since is not None:
            self.held += now - self.held_since
            self.held_since = None

    def reading_time(self, now: float) -> float:
        """Seconds up to `now` not spent holding: differences of two readings are what counts."""
        held = self.held if self.held_since is None else self.held + now - self.held_since
        return now - held


HANDLER_CANCELLED = (
    "business peer: cancelled the packet handler on the connection from %s: it did not return within %s s "
    "of the stop; %d frame(s) that waited for it are dropped"
)
HANDLER_IGNORED_CANCEL = (
    "business peer: the packet handler on the connection from %s ignored the cancel for %s s; the peer stops without it"
)
#: Seconds a packet handler still running when the peer stops gets to return before it is cancelled.
DEFAULT_HANDLER_GRACE = 5.0

#: The log line of a keepalive ping that got no pong in time.
KEEPALIVE_TIMEOUT = (
    "business peer: closing the connection from %s: no pong within %s s of reading after a keepalive ping"
)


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

    def connection_class(self, base: type[ServerConnection], settings: _Settings) -> type[ServerConnection]:
        limit = self

        # Reads go into the frame scanner's buffer (a BufferedProtocol), and
        # whole binary frames are decoded there; the rest reaches websockets'
        # data_received at frame boundaries (see velnor._frames).
        class LimitedConnection(base, asyncio.BufferedProtocol):  # type: ignore[valid-type,misc]
            admitted = False

            def connection_made(self, transport: asyncio.BaseTransport) -> None:
                super().connection_made(transport)
                self.reader = _Reader(self, settings)
                reader = self.reader
                router = _frames.connection_router(
                    self.protocol, PeerPacket, super().data_received, reader.feed_all, _PLAIN_FRAMES_ALONE
                )
                # What one read brings is handled within YIELD_EVERY messages
                # before the loop gets a turn; the count starts with each read.
                reader.router = router
                self.router = router
                # Bound once: the loop calls these on every read.
                self.get_buffer = router.offer  # type: ignore[method-assign,assignment]
                self.buffer_updated = router.read  # type: ignore[method-assign,assignment]
                # The transport reads into the router's buffer on every loop,
                # through a protocol that is only a buffered one.
                _frames.read_through(self.transport, router, self)
                self.admitted = limit.admit()
                if not self.admitted:
                    # The handshake sees the lost connection and returns at once.
                    self.transport.abort()

            def connection_lost(self, exc: Exception | None) -> None:
                if self.admitted:
                    self.admitted = False
                    limit.release()
                super().connection_lost(exc)

            # A transport that cannot change its protocol stays with this
            # one; if it does not read into get_buffer() it hands over bytes.
            def data_received(self, data: bytes) -> None:
                self.router.data_received(data)

            def eof_received(self) -> None:
                self.router.eof()  # a frame cut short is websockets' to judge
                super().eof_received()

            # websockets hands each frame it parsed to process_event (checked
            # in velnor._websockets).  Data frames go to the connection's
            # reader instead of the queue behind recv(): see _Reader.
            def process_event(self, event: Any) -> None:
                if isinstance(event, Frame) and event.opcode in _DATA_OPCODES:
                    self.reader.feed(event)
                else:
                    super().process_event(event)

            # websockets' keepalive (its details checked in velnor._websockets)
            # with the wait for a pong counted in reading time: see _ReadingClock.
            async def keepalive(self) -> None:
                interval, timeout = self.ping_interval, self.ping_timeout
                assert interval is not None
                reader: _Reader = self.reader
                latency = 0.0
                try:
                    while True:
                        await asyncio.sleep(max(0.0, interval - latency))
                        pong = await self.ping()
                        if timeout is None:
                            continue
                        latency = await reader.wait_pong(pong, timeout)
                        if latency < 0:
                            logger.warning(KEEPALIVE_TIMEOUT, _peer_name(self), timeout)
                            async with self.send_context():
                                self.protocol.fail(CloseCode.INTERNAL_ERROR, "keepalive ping timeout")
                            return  # connection_lost() cancels this task first
                except ConnectionClosed:
                    pass  # the connection ended while a ping was on its way: nothing to keep alive
                except Exception:
                    logger.exception("business peer: keepalive ping failed on %s", _peer_name(self))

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


# -- fragmented messages ------------------------------------------------------------

#: Frames one message may come in, by default: the largest packet in 64-byte pieces.
DEFAULT_MAX_FRAGMENTS = 1024
CLOSE_REASON_FRAGMENTS = "too many fragments"
TOO_MANY_FRAGMENTS = "business peer: closing the connection from %s: a message comes in more than %d fragments"


class _TooManyFragments(Exception):
    """A message has come in more frames than the limit allows."""


class _Fragments:
    """Puts the one fragmented message of a connection together, from at most `limit` frames.

    An empty continuation frame adds no byte, so the limit on the size of
    a message never stops a stream of them; this limit does, as soon as a
    frame that is not the last would make the message longer than `limit`.
    """

    __slots__ = ("first", "limit", "parts")

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.first: Opcode | None = None  # of the message being put together
        self.parts: list[bytes] = []

    def add(self, frame: Frame) -> tuple[Opcode, bytes] | None:
        """The whole message once `frame` ends it, None until then.

        Raises _TooManyFragments when `frame` is the `limit`-th of its
        message and not its last.  The frames come in an order the parser
        checked: a first frame, continuation frames, one with `fin`.
        """
        if frame.opcode is Opcode.CONT:
            assert self.first is not None  # the parser refuses a continuation of nothing
            self.parts.append(frame.data)  # type: ignore[arg-type]
        else:
            self.first, self.parts = frame.opcode, [frame.data]  # type: ignore[list-item]
        if frame.fin:
            assert self.first is not None
            whole = (self.first, b"".join(self.parts))
            self.first, self.parts = None, []
            return whole
        if len(self.parts) >= self.limit:
            self.first, self.parts = None, []
            raise _TooManyFragments(self.limit)
        return None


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


#: The extensions' `decode` that leave a plain frame as it is (the scanner
#: decodes those frames without them): the reader's own permessage-deflate
#: only counts a plain message, and the reader counts its scanned packets apart.
_PLAIN_FRAMES_ALONE = (_ReaderInflated.decode,)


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
    handler's awaitable runs, before `start`, and once the frames of one read
    have made `YIELD_EVERY` messages or inflated `INFLATE_STEP` bytes;
    then a task of its own goes on with them, letting the loop run other
    work between steps.  So what waits is at most what one read brought.

    While nothing waits (no task, no frames, not paused, not closing, no bad
    message in a row), the native scanner delivers a read that brings one
    whole packet itself, counted for its host and handed to the handler
    with no Python in between (`refresh` tells it when it may); what the
    handler returns, and an exception it raises, come back here
    (`handled_directly`, `failed_directly`).
    """

    #: Whose read count (`reads`) starts the count of messages handled per read.
    router: _frames.FrameRouter

    def __init__(self, connection: ServerConnection, settings: _Settings) -> None:
        self.connection = connection
        self.settings = settings
        self.clock = _ReadingClock()
        self.released: asyncio.Future[None] | None = None  # while paused: done when reading resumes
        self.frames: deque[Frame | PeerPacket | str] = deque()
        self.handler: PacketHandler | None = None  # until start()
        self.takes_await = False
        self.bad: _BadMessages | None = None
        self.deflated: _ReaderInflated | None = None
        self.host = ""  # the name packets carry
        self.fragments = _Fragments(settings.max_fragments)
        self.task: asyncio.Task[None] | None = None  # goes on with `frames`
        self.closing: asyncio.Task[None] | None = None
        self.paused = False
        # Handled since read number `turn` of the router arrived, or since the loop last ran others.
        self.messages = self.inflated = 0
        self.turn = 0
        self.route: Any = None  # the native scanner, once it may deliver lone packets

    def start(
        self, handler: PacketHandler, bad: _BadMessages, host: str = "", counting: Counting | None = None
    ) -> None:
        """Packets go to `handler` from now on; `counting` is the same handler in
        parts, for the native scanner's own delivery (see `Counting`)."""
        self.handler = handler
        self.host = host
        # Decided once: a coroutine function's result is awaited as it is;
        # any other handler's result only when it is awaitable.
        self.takes_await = inspect.iscoroutinefunction(handler)
        self.bad = bad
        self.deflated = _reader_inflated(self.connection)
        router = getattr(self, "router", None)
        if router is not None and router.routes:
            scanner = router.scanner
            parts: dict[str, Any] = {}
            if counting is not None and counting.handler is handler:
                parts = {
                    "handler": counting.forward,
                    "packets": counting.packets,
                    "sizes": counting.sizes,
                    "slow_subcmd": counting.slow_subcmd,
                    "slow_handler": handler,
                }
            else:
                parts = {"handler": handler}
            scanner.deliver_to(
                host_slot=vars(PeerPacket)["host"],
                host=host,
                on_result=self.handled_directly,
                on_failure=self.failed_directly,
                **parts,
            )
            self.route = scanner
            router.on_settled = self.refresh
        self.go_on(None)
        self.refresh()

    def refresh(self) -> None:
        """Tell the native scanner whether it may hand the next lone packet to the handler itself."""
        route = self.route
        if route is not None:
            bad = self.bad
            route.ready = (
                self.router.settled
                and self.closing is None
                and self.task is None
                and not self.paused
                and not self.frames
                and bad is not None
                and not bad.in_a_row
            )

    def handled_directly(self, result: object, packet: PeerPacket) -> None:
        """What the handler returned for a packet the native scanner delivered (not None)."""
        self.turn = self.router.reads  # as for a lone packet in feed_all()
        self.messages, self.inflated = 1, 0
        waiting = (result, packet.kind) if self.takes_await or _is_awaitable(result) else None
        if waiting is not None or self.paused:
            self.go_on(waiting)  # type: ignore[arg-type]

    def failed_directly(self, packet: PeerPacket) -> None:
        """The handler raised on a packet the native scanner delivered: the exception is being handled."""
        self.handler_failed(packet.kind)

    async def finished(self, name: str) -> None:
        """Wait until the connection has closed and every packet it brought was handled.

        Once the peer has been stopping for its grace period, a handler
        still running is cancelled, and this returns whether or not it stops.
        """
        await self.connection.wait_closed()
        if self.closing is not None:
            await self.closing
        grace_over = self.settings.grace_over
        assert grace_over is not None
        while (task := self.task) is not None:  # the frames that came before the end
            await asyncio.wait((task, grace_over), return_when=asyncio.FIRST_COMPLETED)
            if task.done():
                continue
            grace = self.settings.handler_grace
            logger.warning(HANDLER_CANCELLED, name, grace, len(self.frames))
            self.frames.clear()
            task.cancel()
            await asyncio.wait((task,), timeout=grace)
            if not task.done():
                logger.error(HANDLER_IGNORED_CANCEL, name, grace)
            return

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

    def feed_all(self, items: list[PeerPacket | str]) -> None:
        """Packets the frame scanner decoded, in order (a text for a binary message that is not one)."""
        if self.closing is not None:
            return  # closing: what still arrives is dropped
        if self.task is not None or self.handler is None:
            self.frames.extend(items)
            self.pause()
        elif len(items) == 1 and (reads := self.router.reads) != self.turn:
            # The first packet of a read, alone (the usual shape when packets
            # come paced): nothing waits (no task, so `frames` is empty), so
            # it goes to the handler at once, without the queue.
            self.turn = reads
            self.messages, self.inflated = 1, 0
            waiting = self.handle(items[0])
            if waiting is not None or self.paused:
                self.go_on(waiting)
        else:
            self.frames.extend(items)
            self.go_on(None)

    def go_on(self, waiting: _PacketResult | None) -> None:
        """Handle waiting frames now, as far as this turn of the loop allows; the rest in a task."""
        if waiting is None:
            waiting = self.take_frames()
        if waiting is not None or self.frames:
            self.pause()
            self.task = asyncio.get_running_loop().create_task(self.drain(waiting))
        elif self.paused:
            self.resume()

    def take_frames(self) -> _PacketResult | None:
        if (reads := self.router.reads) != self.turn:  # a new read: its count starts
            self.turn = reads
            self.new_turn()
        frames = self.frames
        while frames and self.closing is None:
            if self.messages >= YIELD_EVERY or self.inflated >= INFLATE_STEP:
                return None
            item = frames.popleft()
            if type(item) is Frame:
                waiting = self.take(item)
            else:  # decoded by the frame scanner
                self.messages += 1
                waiting = self.handle(item)  # type: ignore[arg-type]
            if waiting is not None:
                return waiting
        return None

    def new_turn(self) -> None:
        self.messages = self.inflated = 0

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
                        self.handler_failed(kind)
                    except Exception:
                        self.handler_failed(kind)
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
            self.refresh()

    def handler_failed(self, kind: str) -> None:
        """Log the handler's exception being handled, as `_FailureLog` allows."""
        failures = self.settings.failures
        now = asyncio.get_running_loop().time()
        assert self.bad is not None
        exc = sys.exception()
        if failures.failed(now, f"{exc!r} on a {kind} packet from {self.bad.name}"):
            logger.exception(HANDLER_FAILED, kind)
        else:
            self.settings.report_failures_later()

    def pause(self) -> None:
        if not self.paused:
            self.paused = True
            self.refresh()
            self.connection.transport.pause_reading()
            loop = asyncio.get_running_loop()
            self.clock.hold(loop.time())

    def resume(self) -> None:
        if self.paused:
            self.paused = False
            self.refresh()
            self.connection.transport.resume_reading()
            self.clock.release(asyncio.get_running_loop().time())
            if self.released is not None:
                if not self.released.done():
                    self.released.set_result(None)
                self.released = None

    async def wait_pong(self, pong: asyncio.Future[float], timeout: float) -> float:
        """The latency `pong` completes with, or -1.0 once `timeout` seconds of reading went by without it."""
        loop = asyncio.get_running_loop()
        clock = self.clock
        start = clock.reading_time(loop.time())
        while not pong.done():
            if clock.holding:
                if self.released is None:
                    self.released = loop.create_future()
                await asyncio.wait((pong, self.released), return_when=asyncio.FIRST_COMPLETED)
            else:
                left = timeout - (clock.reading_time(loop.time()) - start)
                if left <= 0:
                    return -1.0
                await asyncio.wait((pong,), timeout=left)
        return pong.result()

    def take(self, frame: Frame) -> _PacketResult | None:
        """One frame: a whole message is handled; a fragment is kept until its message is whole."""
        if frame.fin and frame.opcode is not Opcode.CONT:
            return self.message(frame.opcode, frame.data)  # type: ignore[arg-type]
        try:
            whole = self.fragments.add(frame)
        except _TooManyFragments:
            assert self.bad is not None
            logger.warning(TOO_MANY_FRAGMENTS, self.bad.name, self.fragments.limit)
            self.close(CloseCode.POLICY_VIOLATION, CLOSE_REASON_FRAGMENTS)
            return None
        return None if whole is None else self.message(*whole)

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
                item: PeerPacket | str = decode_packet(data)
            except PacketError as exc:
                item = str(exc)
            return self.handle(item)
        try:
            data.decode()
        except UnicodeDecodeError as exc:
            logger.warning(NOT_UTF8, bad.name, exc.start)
            self.close(CloseCode.INVALID_DATA, CLOSE_REASON_NOT_UTF8)
            return None
        if bad.skip("text", SKIPPED_TEXT, bad.name):
            self.too_many_bad()
        self.refresh()
        return None

    def handle(self, item: PeerPacket | str) -> _PacketResult | None:
        """A packet goes to the handler; a text (why a binary message is not a packet) is logged."""
        bad = self.bad
        assert bad is not None and self.handler is not None
        if type(item) is str:
            if bad.skip(_malformed_reason(item), SKIPPED_MALFORMED, bad.name, item):
                self.too_many_bad()
            self.refresh()
            return None
        packet: PeerPacket = item  # type: ignore[assignment]
        _set_host(packet, self.host)  # the frame scanner makes packets without it
        if bad.in_a_row:
            bad.good()
            self.refresh()
        try:
            result = self.handler(packet)  # CAUTION: runs the caller's code
        except Exception:
            self.handler_failed(packet.kind)
            return None
        if self.takes_await or (result is not None and _is_awaitable(result)):
            return result, packet.kind  # type: ignore[return-value]
        return None

    def too_many_bad(self) -> None:
        bad = self.bad
        assert bad is not None
        logger.warning(
            "business peer: closing the connection from %s after %d bad messages in a row",
            bad.name,
            bad.in_a_row,
        )
        self.close(CloseCode.POLICY_VIOLATION, CLOSE_REASON_BAD)

    def close(self, code: CloseCode, reason: str) -> None:
        self.frames.clear()
        self.closing = asyncio.get_running_loop().create_task(self.connection.close(code, reason))
        self.refresh()
        self.resume()  # the client's answer to the close must be read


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
    handler_grace: float = DEFAULT_HANDLER_GRACE,
    max_fragments: int = DEFAULT_MAX_FRAGMENTS,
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
    (see below) and the connection stays up as well.  Messages larger than the largest
    packet close the connection (code 1009), and so does a message in more
    than `max_fragments` frames (default 1024; code 1008), whatever their
    size.  A text message that is not UTF-8 closes it too (code 1007).
    The first exception from the handler is logged with its traceback;
    after it the failures are counted, one line at most every 10 seconds
    with their count and the last one, and a traceback again only after
    10 seconds without a failure.

    Stopping the peer (leaving the block, or `BusinessPeer.close`) closes
    every connection; the packets each one had read still reach the
    handler.  A handler that has not returned `handler_grace` seconds after
    the stop (default 5) is cancelled and a warning logged; one that goes
    on after the cancel is left behind after another `handler_grace`
    seconds (an error is logged), so the block is always left.  Closing a
    connection whose handler holds it takes up to `close_timeout` (10 s):
    the client's answer to the close waits behind the frames not read.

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
    missing = _websockets.peer_missing()
    if missing is not None:
        # Without it the reader would never see a frame, or a dead
        # connection would be kept: refuse to start instead.
        raise RuntimeError(WEBSOCKETS_LACKS % (_websockets.version(), missing))
    if max_connections is None:
        max_connections = default_max_connections()
    if max_connections < 1:
        raise ValueError("max_connections must be at least 1")
    if max_bad_messages is not None and max_bad_messages < 1:
        raise ValueError("max_bad_messages must be at least 1, or None")
    if max_fragments < 1:
        raise ValueError("max_fragments must be at least 1")
    if not handler_grace >= 0:
        raise ValueError("handler_grace must be a number of seconds, 0 or more")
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
            counting = registry.counting(host, own_handler)
            counted = registry.handler(host, own_handler) if counting is None else counting.handler
            reader.start(counted, bad, name, counting)
            await reader.finished(name)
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

    settings = _Settings(
        _FailureLog(FAILURE_LOG_INTERVAL),
        max_fragments=max_fragments,
        handler_grace=handler_grace,
        grace_over=asyncio.get_running_loop().create_future(),
    )
    options["create_connection"] = limit.connection_class(
        options.get("create_connection") or ServerConnection, settings
    )
    options.setdefault("backlog", default_accept_batch())
    options["process_request"] = check_name
    async with serve(connection_handler, host, port, max_size=MAX_PACKET_SIZE, compression=None, **options) as server:
        peer = BusinessPeer(server, host, registry, on_close=settings.stopping)
        try:
            yield peer
        finally:
            try:
                await peer.close()
            finally:
                for timer in (settings.grace_timer, settings.report_timer):
                    if timer is not None:
                        timer.cancel()
                settings.report_failures(final=True)
