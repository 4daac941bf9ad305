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
"""

from __future__ import annotations

from collections.abc import AsyncIterator, Awaitable, Callable, Mapping
from contextlib import asynccontextmanager
from dataclasses import dataclass
from typing import Any

from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.exceptions import ConnectionClosedError

from velnor import peer_commands
from velnor._log import logger

__all__ = [
    "HEADER",
    "KIND_NAMES",
    "MAX_DATA_SIZE",
    "MAX_PACKET_SIZE",
    "MIN_PACKET_SIZE",
    "BusinessPeer",
    "PacketError",
    "PacketHandler",
    "PeerPacket",
    "decode_packet",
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


def decode_packet(data: bytes) -> PeerPacket:
    """Decode one packet; raise PacketError if it is malformed in any way."""
    data = bytes(data)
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


@asynccontextmanager
async def serve_business_peer(
    handler: PacketHandler, host: str = "127.0.0.1", port: int = 0, **options: Any
) -> AsyncIterator[BusinessPeer]:
    """Run a business peer on `host`:`port` for the duration of the block.

    `handler` is called with every packet, in the order the connection
    delivers them; an async handler is awaited before the next message is
    read.  A text message or an undecodable binary message is logged as a
    warning and skipped, and the connection stays up.  An exception from the
    handler is logged and the connection stays up as well.  Messages larger
    than the largest packet close the connection (code 1009).  Further
    `options` go to `websockets.asyncio.server.serve`.
    """

    async def connection_handler(connection: ServerConnection) -> None:
        name = _peer_name(connection)
        logger.debug("business peer: connection from %s", name)
        try:
            await read_packets(connection, name)
        except ConnectionClosedError as exc:
            logger.debug("business peer: connection from %s lost: %s", name, exc)
        else:
            logger.debug("business peer: connection from %s closed", name)

    async def read_packets(connection: ServerConnection, name: str) -> None:
        async for message in connection:
            if isinstance(message, str):
                logger.warning("business peer: skipped a text message from %s; packets are binary", name)
                continue
            try:
                packet = decode_packet(message)
            except PacketError as exc:
                logger.warning("business peer: skipped a malformed packet from %s: %s", name, exc)
                continue
            try:
                result = handler(packet)
                if isinstance(result, Awaitable):
                    await result
            except Exception:
                logger.exception("business peer: packet handler failed on %s packet", packet.kind)

    async with serve(connection_handler, host, port, max_size=MAX_PACKET_SIZE, **options) as server:
        peer = BusinessPeer(server, host)
        try:
            yield peer
        finally:
            await peer.close()
