"""Forwarding what arrives to a Redis stream, batched, bounded, never in the hosts' way.

`RedisForwarder.tap` is shown every packet with the name of its host.  It
queues the packet and returns; at the end of the loop's turn the turn's
packets join a bounded queue, and a task of its own appends them to the
stream with XADD, everything queued meanwhile as one entry.  When Redis is
slower than the hosts, or away, what does not fit the queue is dropped and
counted (and logged), the task connects again every `retry` seconds, and
the hosts' connections never wait for it.

An entry of the stream has three fields, each with one item per packet, in
the order the packets arrived:

``packets``
    the packets as they came, concatenated: each one says its own length
    (the payload length at bytes 4..8, big-endian, plus 8), so
    `split_packets` and `velnor.peer.decode_packet` read them back;
``hosts``
    the name of each packet's host, one per line (UTF-8, "\\n" between);
``received``
    when each packet was received, seconds since the epoch as decimal
    text, one per line (the packets of one turn of the loop share one).

`read_entry` decodes an entry into (host, received, packet) triples.

A forwarder goes in front of a peer's handler as a connection watcher::

    forwarder = RedisForwarder(parse_target("redis://127.0.0.1:6379/packets"))
    watcher = TapWatcher(handler, [forwarder.tap])
    async with forwarder.running(), serve_business_peer(handler, watcher=watcher):
        ...
"""

from __future__ import annotations

import asyncio
import contextlib
import struct
import time
import urllib.parse
from collections import deque
from collections.abc import AsyncIterator, Iterator, Mapping
from dataclasses import dataclass
from typing import Any

from velnor._arrivals import TapWatcher, packet_bytes
from velnor._log import logger
from velnor.peer import PeerPacket, decode_packet

__all__ = [
    "DEFAULT_ENTRY_PACKETS",
    "DEFAULT_MAX_BYTES",
    "DEFAULT_MAX_PACKETS",
    "RedisForwarder",
    "RedisTarget",
    "TapWatcher",
    "parse_target",
    "read_entry",
    "split_packets",
]

#: Packets that may wait for Redis; past this a turn's packets are dropped and counted.
DEFAULT_MAX_PACKETS = 1_000_000
#: Bytes that waiting packets may hold, the other bound of the queue: each
#: packet counts its length and PACKET_OVERHEAD (its object and its place
#: in the lists), so this bounds the memory of the queue.
DEFAULT_MAX_BYTES = 64 * 1024 * 1024
PACKET_OVERHEAD = 64
#: Packets in one entry at most (an entry is also kept under 4 MiB).
DEFAULT_ENTRY_PACKETS = 10_000
ENTRY_BYTES = 4 * 1024 * 1024
#: Entries sent in one round trip to Redis (a pipeline of XADDs).
PIPELINE = 8
#: Seconds between two attempts to reach Redis.
DEFAULT_RETRY = 1.0
#: Seconds to connect, and to wait for one XADD's answer.
CONNECT_TIMEOUT = 2.0
COMMAND_TIMEOUT = 5.0
#: Seconds given at the end to append what still waits.
CLOSE_TIMEOUT = 2.0

UNREACHABLE = (
    "forwarding: cannot reach Redis at %s: %s; what arrives is queued (at most %d packets), "
    "the rest dropped and counted, and it is tried again every %g s"
)
REFUSED = (
    "forwarding: Redis at %s refuses the entries: %s; what arrives is queued (at most %d packets), "
    "the rest dropped and counted, and it is tried again every %g s"
)
BACK = "forwarding: Redis at %s answers again; %d packets dropped so far"
DROPPED = "forwarding to %s dropped %d packets (Redis slower than the hosts, or away)"
BAD_TARGET = "not a Redis stream target: {url!r} ({why}); the form is redis://HOST:PORT/STREAM"
NO_CLIENT = "forwarding to Redis needs the redis package: pip install 'velnor[redis]'"

_LENGTH = struct.Struct(">I")


@dataclass(frozen=True)
class RedisTarget:
    """Where entries go: a stream on a Redis server."""

    host: str
    port: int
    stream: str
    db: int = 0
    #: With a maxlen, XADD trims the stream to about that many entries.
    maxlen: int | None = None

    def __str__(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"redis://{host}:{self.port}/{self.stream}"


def parse_target(url: str) -> RedisTarget:
    """``redis://HOST[:PORT]/STREAM[?maxlen=N&db=N]``; raises ValueError naming what is wrong."""
    try:
        parts = urllib.parse.urlsplit(url)
        port = parts.port or 6379
    except ValueError as exc:
        raise ValueError(BAD_TARGET.format(url=url, why=exc)) from None
    if parts.scheme != "redis":
        raise ValueError(BAD_TARGET.format(url=url, why="the scheme must be redis"))
    if not parts.hostname:
        raise ValueError(BAD_TARGET.format(url=url, why="no host"))
    stream = urllib.parse.unquote(parts.path[1:])
    if not stream or "/" in stream:
        raise ValueError(BAD_TARGET.format(url=url, why="the path must be the stream's name"))
    query = urllib.parse.parse_qs(parts.query)
    options: dict[str, int] = {}
    for key, values in query.items():
        if key not in ("maxlen", "db"):
            raise ValueError(BAD_TARGET.format(url=url, why=f"unknown option {key!r}"))
        if not values[-1].isdigit() or (key == "maxlen" and int(values[-1]) < 1):
            raise ValueError(BAD_TARGET.format(url=url, why=f"{key} must be a positive whole number"))
        options[key] = int(values[-1])
    return RedisTarget(parts.hostname, port, stream, options.get("db", 0), options.get("maxlen"))


def split_packets(data: bytes) -> Iterator[bytes]:
    """The packets of an entry's ``packets`` field, one by one; raises ValueError
    when the field ends inside a packet."""
    offset = 0
    size = len(data)
    while offset < size:
        if offset + 8 > size:
            raise ValueError(f"a packet cut short at byte {offset}")
        end = offset + 8 + _LENGTH.unpack_from(data, offset + 4)[0]
        if end > size:
            raise ValueError(f"a packet of {end - offset} bytes cut short at byte {offset}")
        yield data[offset:end]
        offset = end


def read_entry(fields: Mapping[bytes, bytes]) -> list[tuple[str, float, PeerPacket]]:
    """The (host, received, packet) triples of one entry, as XREAD returns its fields."""
    packets = [decode_packet(raw) for raw in split_packets(fields[b"packets"])]
    hosts = fields[b"hosts"].decode("utf-8", "surrogateescape").split("\n") if packets else []
    received = [float(t) for t in fields[b"received"].split(b"\n")] if packets else []
    if not len(hosts) == len(received) == len(packets):
        raise ValueError(f"{len(packets)} packets, {len(hosts)} hosts and {len(received)} times in one entry")
    return list(zip(hosts, received, packets, strict=True))


def _fitting(packets: list[bytes], size: int) -> int:
    """How many of the first `packets` fit in `size` bytes (each with its
    PACKET_OVERHEAD); at least one, so that an entry always takes a packet."""
    used = 0
    for count, raw in enumerate(packets):
        used += len(raw) + PACKET_OVERHEAD
        if used > size:
            return max(1, count)
    return len(packets)


class _Turn:
    """The packets of one turn of the loop."""

    __slots__ = ("hosts", "packets", "received", "size")

    def __init__(self) -> None:
        self.hosts: list[str] = []
        self.packets: list[bytes] = []
        self.size = 0
        self.received = ""


class RedisForwarder:
    """Appends what `tap` is shown to a Redis stream; see the module docstring.

    Run it with ``async with forwarder.running():``; `tap` may be called
    before (what it queues waits for the task) and after (it is dropped and
    counted).  `dropped` counts the packets dropped, `forwarded` those
    appended, `entries` the entries appended.
    """

    def __init__(
        self,
        target: RedisTarget,
        *,
        max_packets: int = DEFAULT_MAX_PACKETS,
        max_bytes: int = DEFAULT_MAX_BYTES,
        entry_packets: int = DEFAULT_ENTRY_PACKETS,
        retry: float = DEFAULT_RETRY,
    ) -> None:
        if max_packets < 1 or max_bytes < 1 or entry_packets < 1:
            raise ValueError("max_packets, max_bytes and entry_packets must be at least 1")
        if not retry > 0:
            raise ValueError("retry must be positive")
        self.target = target
        self.max_packets = max_packets
        self.max_bytes = max_bytes
        self.entry_packets = entry_packets
        self.retry = retry
        self.dropped = 0
        self.forwarded = 0
        self.entries = 0
        self._queue: deque[_Turn] = deque()
        self._queued_packets = 0
        self._queued_bytes = 0
        self._turn = _Turn()
        self._scheduled = False
        self._wake: asyncio.Event | None = None
        self._closed = False
        self._loop: asyncio.AbstractEventLoop | None = None
        self._client: Any = None
        self._reachable = True

    # -- the hosts' side: never waits -----------------------------------------

    def tap(self, name: str, packet: PeerPacket) -> None:
        """Queue `packet` from host `name` for the end of this turn of the loop."""
        raw = packet_bytes(packet)
        turn = self._turn
        turn.hosts.append(name)
        turn.packets.append(raw)
        turn.size += len(raw) + PACKET_OVERHEAD
        if not self._scheduled:
            self._scheduled = True
            if self._loop is None:
                self._loop = asyncio.get_running_loop()
            self._loop.call_soon(self._end_turn)

    def _end_turn(self) -> None:
        self._scheduled = False
        turn, self._turn = self._turn, _Turn()
        count = len(turn.packets)
        if not count:
            return
        if (
            self._closed
            or self._queued_packets + count > self.max_packets
            or self._queued_bytes + turn.size > self.max_bytes
        ):
            self.dropped += count
            return
        turn.received = "%.6f" % time.time()
        self._queue.append(turn)
        self._queued_packets += count
        self._queued_bytes += turn.size
        if self._wake is not None:
            self._wake.set()

    @property
    def queued(self) -> int:
        """Packets waiting for Redis."""
        return self._queued_packets + len(self._turn.packets)

    def dropped_message(self) -> str:
        return DROPPED % (self.target, self.dropped)

    # -- the task that talks to Redis ---------------------------------------

    def _entry(self) -> tuple[dict[str, bytes], int, int, list[_Turn]]:
        """Fields of the next entry from the queued turns, and the turns it takes."""
        taken: list[_Turn] = []
        packets = size = 0
        while self._queue:
            turn = self._queue[0]
            if taken and size + turn.size > ENTRY_BYTES:
                break
            room = self.entry_packets - packets
            if room <= 0:
                break
            if not taken and turn.size > ENTRY_BYTES:  # a turn too big for one entry on its own
                room = min(room, _fitting(turn.packets, ENTRY_BYTES))
            if len(turn.packets) > room:  # the front of the turn goes, the rest waits
                turn = self._split(room)
                taken.append(turn)
                packets += len(turn.packets)
                size += turn.size
                break
            taken.append(self._queue.popleft())
            packets += len(turn.packets)
            size += turn.size
        hosts: list[str] = []
        received: list[str] = []
        raw: list[bytes] = []
        for turn in taken:
            hosts += turn.hosts
            received += [turn.received] * len(turn.packets)
            raw += turn.packets
        fields = {
            "packets": b"".join(raw),
            "hosts": "\n".join(hosts).encode("utf-8", "surrogateescape"),
            "received": "\n".join(received).encode("ascii"),
        }
        return fields, packets, size, taken

    def _split(self, count: int) -> _Turn:
        """The first `count` packets of the first queued turn, taken off it."""
        rest = self._queue[0]
        front = _Turn()
        front.hosts, rest.hosts = rest.hosts[:count], rest.hosts[count:]
        front.packets, rest.packets = rest.packets[:count], rest.packets[count:]
        front.size = sum(map(len, front.packets)) + PACKET_OVERHEAD * count
        rest.size -= front.size
        front.received = rest.received
        return front

    async def _connect(self) -> Any:
        import redis.asyncio as redis_asyncio
        from redis.asyncio.retry import Retry
        from redis.backoff import NoBackoff

        # No retries inside the client: the forwarder's own loop tries again
        # every `retry` seconds, and says so once.
        client = redis_asyncio.Redis(
            host=self.target.host,
            port=self.target.port,
            db=self.target.db,
            socket_connect_timeout=CONNECT_TIMEOUT,
            socket_timeout=COMMAND_TIMEOUT,
            retry=Retry(NoBackoff(), 0),
        )
        try:
            await client.ping()
        except BaseException:
            await client.aclose()
            raise
        return client

    async def _append(self) -> None:
        """Append everything queued, up to PIPELINE entries a round trip."""
        while self._queue:
            if self._client is None:
                self._client = await self._connect()
            pipe = self._client.pipeline(transaction=False)
            taken: list[_Turn] = []
            packets = size = entries = 0
            while self._queue and entries < PIPELINE:
                fields, count, bytes_, turns = self._entry()
                pipe.xadd(
                    self.target.stream, fields, maxlen=self.target.maxlen, approximate=self.target.maxlen is not None
                )
                taken += turns
                packets += count
                size += bytes_
                entries += 1
            try:
                await pipe.execute()
            except BaseException:
                # Not appended, or not known to be: tried again (at least once).
                self._queue.extendleft(reversed(taken))
                raise
            self._queued_packets -= packets
            self._queued_bytes -= size
            self.forwarded += packets
            self.entries += entries

    async def _run(self) -> None:
        import redis.exceptions

        assert self._wake is not None
        while True:
            await self._wake.wait()
            self._wake.clear()
            try:
                await self._append()
            except (OSError, TimeoutError, redis.exceptions.RedisError) as exc:
                await self._drop_client()
                if self._reachable:
                    self._reachable = False
                    # An error answer (a key of another type, a full memory) is not a dead link.
                    refused = isinstance(exc, redis.exceptions.ResponseError)
                    logger.warning(REFUSED if refused else UNREACHABLE, self.target, exc, self.max_packets, self.retry)
                await asyncio.sleep(self.retry)
                self._wake.set()
                continue
            if not self._reachable:
                self._reachable = True
                logger.warning(BACK, self.target, self.dropped)

    async def _drop_client(self) -> None:
        client, self._client = self._client, None
        if client is not None:
            with contextlib.suppress(Exception):
                await client.aclose()

    @contextlib.asynccontextmanager
    async def running(self) -> AsyncIterator[RedisForwarder]:
        """Forward for the duration of the block; at its end, append what waits
        for at most CLOSE_TIMEOUT seconds and count the rest as dropped."""
        try:
            import redis  # noqa: F401
        except ImportError:
            raise RuntimeError(NO_CLIENT) from None
        self._loop = asyncio.get_running_loop()
        self._wake = asyncio.Event()
        if self._queue:
            self._wake.set()
        task = asyncio.create_task(self._run())
        try:
            yield self
        finally:
            self._end_turn()
            self._closed = True
            if self._reachable and self._queue:
                deadline = self._loop.time() + CLOSE_TIMEOUT
                while self._queue and self._reachable and self._loop.time() < deadline:
                    self._wake.set()
                    await asyncio.sleep(0.01)
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task
            self.dropped += self._queued_packets
            self._queue.clear()
            self._queued_packets = self._queued_bytes = 0
            await self._drop_client()
            if self.dropped:
                logger.warning("%s", self.dropped_message())
