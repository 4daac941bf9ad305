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
`max_bad_messages` bad messages in a row.
"""

from __future__ import annotations

import asyncio
import resource
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping
from contextlib import asynccontextmanager
from dataclasses import dataclass
from typing import Any, Protocol

from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.exceptions import ConnectionClosedError
from websockets.frames import CloseCode

from velnor import peer_commands
from velnor._log import logger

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
    """A message that is not a well-formed packet; the message says why."""


@dataclass(frozen=True, slots=True)
class PeerPacket:
    """One decoded packet: its subcommand code and its raw data bytes."""

    subcmd: int
    data: bytes

    @property
    def text(self) -> str:
        """The data as text; raises UnicodeDecodeError if it is not UTF-8."""
        return self.data.decode("utf-8", "strict")

    @property
    def kind(self) -> str:
        """The kind name of the subcommand code (see `kind_name`)."""
        return kind_name(self.subcmd)


def decode_packet(data: bytes | bytearray | memoryview) -> PeerPacket:
    """Decode one packet; raise PacketError if it is malformed in any way.

    `data` must be bytes-like (bytes, bytearray, memoryview or another
    object with the buffer interface); anything else raises TypeError.
    """
    if type(data) is not bytes:
        try:
            view = memoryview(data)
        except TypeError:
            raise TypeError(f"decode_packet() needs a bytes-like object, not {type(data).__name__}") from None
        data = view.tobytes()
    size = len(data)
    if size < MIN_PACKET_SIZE:
        raise PacketError(f"packet too short: {size} bytes, a packet has at least {MIN_PACKET_SIZE}")
    if data[:4] != HEADER:
        raise PacketError(f"wrong header {data[:4].hex(' ')}, expected {HEADER.hex(' ')}")
    if size > MAX_PACKET_SIZE:
        raise PacketError(
            f"packet too long: {size} bytes carry {size - MIN_PACKET_SIZE} data bytes, "
            f"at most {MAX_DATA_SIZE} are allowed"
        )
    payload_len = int.from_bytes(data[4:8], "big")
    if payload_len != size - 8:
        raise PacketError(f"payload length field says {payload_len} but the packet carries {size - 8} payload bytes")
    data_len = int.from_bytes(data[9:11], "big")
    if data_len + 3 != payload_len:
        raise PacketError(
            f"data length field says {data_len} but the payload length field says {payload_len} "
            f"(that is {payload_len - 3} data bytes)"
        )
    return PeerPacket(subcmd=data[8], data=data[MIN_PACKET_SIZE:])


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

    def __init__(self, server: Server, host: str) -> None:
        self.server = server
        self.host = host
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
                self.admitted = limit.admit()
                if not self.admitted:
                    # The handshake sees the lost connection and returns at once.
                    self.transport.abort()

            def connection_lost(self, exc: Exception | None) -> None:
                if self.admitted:
                    self.admitted = False
                    limit.release()
                super().connection_lost(exc)

        return LimitedConnection


class _BadMessages:
    """The bad messages of one connection: a few logged, the rest counted."""

    def __init__(self, name: str, close_after: int | None) -> None:
        self.name = name
        self.close_after = close_after
        self.total = 0
        self.in_a_row = 0

    def skip(self, fmt: str, *args: object) -> bool:
        """Log or count one bad message; True when the connection should be closed."""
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


async def _close_for_bad_messages(connection: ServerConnection, bad: _BadMessages) -> None:
    logger.warning(
        "business peer: closing the connection from %s after %d bad messages in a row", bad.name, bad.in_a_row
    )
    # Keep reading while the handshake runs, or the frames the client sent
    # before it saw the close fill the receive queue, reading pauses and its
    # close reply is never read.
    closing = asyncio.create_task(connection.close(CloseCode.POLICY_VIOLATION, CLOSE_REASON_BAD))
    try:
        async for _ in connection:
            pass
    finally:
        await closing


@asynccontextmanager
async def serve_business_peer(
    handler: PacketHandler,
    host: str = "127.0.0.1",
    port: int = 0,
    *,
    max_connections: int | None = None,
    max_bad_messages: int | None = DEFAULT_MAX_BAD_MESSAGES,
    watcher: ConnectionWatcher | None = None,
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

    At most `max_connections` connections are held at once (default:
    `default_max_connections()`); one over the limit is closed as soon as it
    is accepted, and the refusals are logged at most once per 10 seconds.
    Connections are accepted `default_accept_batch()` at a time (the
    `backlog` option), so a flood cannot exhaust the descriptors in accept().
    Further `options` go to `websockets.asyncio.server.serve`; its
    `open_timeout` (10 s) drops a client that never completes the handshake.
    """
    if max_connections is None:
        max_connections = default_max_connections()
    if max_connections < 1:
        raise ValueError("max_connections must be at least 1")
    if max_bad_messages is not None and max_bad_messages < 1:
        raise ValueError("max_bad_messages must be at least 1, or None")
    limit = _ConnectionLimit(max_connections)

    async def connection_handler(connection: ServerConnection) -> None:
        name = _peer_name(connection)
        logger.debug("business peer: connection from %s", name)
        bad = _BadMessages(name, max_bad_messages)
        own_handler = handler
        watched = False
        if watcher is not None:
            try:
                own_handler = watcher.opened(name)  # CAUTION: runs the caller's code
                watched = True
            except Exception:
                logger.exception("business peer: connection watcher failed on the connection from %s", name)
        try:
            await read_packets(connection, bad, own_handler)
        except ConnectionClosedError as exc:
            logger.debug("business peer: connection from %s lost: %s", name, exc)
        else:
            logger.debug("business peer: connection from %s closed", name)
        finally:
            bad.summary()
            if watched:
                try:
                    watcher.closed(name)  # type: ignore[union-attr]
                except Exception:
                    logger.exception("business peer: connection watcher failed on the end of %s", name)

    async def read_packets(connection: ServerConnection, bad: _BadMessages, handler: PacketHandler) -> None:
        async for message in connection:
            if isinstance(message, str):
                close = bad.skip(SKIPPED_TEXT, bad.name)
            else:
                try:
                    packet = decode_packet(message)
                except PacketError as exc:
                    close = bad.skip(SKIPPED_MALFORMED, bad.name, exc)
                else:
                    bad.good()
                    await deliver(handler, packet)
                    continue
            if close:
                await _close_for_bad_messages(connection, bad)
                return

    async def deliver(handler: PacketHandler, packet: PeerPacket) -> None:
        try:
            result = handler(packet)  # CAUTION: runs the caller's code
            if isinstance(result, Awaitable):
                await result
        except Exception:
            logger.exception("business peer: packet handler failed on %s packet", packet.kind)

    options["create_connection"] = limit.connection_class(options.get("create_connection") or ServerConnection)
    options.setdefault("backlog", default_accept_batch())
    async with serve(connection_handler, host, port, max_size=MAX_PACKET_SIZE, **options) as server:
        peer = BusinessPeer(server, host)
        try:
            yield peer
        finally:
            await peer.close()
