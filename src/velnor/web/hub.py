"""What the page shows, kept in bounded memory: the hub between a peer and its viewers.

A `Hub` is the peer's `ConnectionWatcher`: each host (the name the peer
gives a connection: the host's own name, else its socket address) has one
row, which a reconnect continues.  Each connection gets a handler that
counts its packets, keeps the latest of each kind in a ring buffer
(the history a viewer sees when it opens the page later) and queues them
for the viewers before handing the packet on.  Every `flush_interval` the
queued packets go to each viewer as one binary feed message, and the
counters as one JSON text message: every host's row, with its delay
statistics over the last 10 s when the hub has the peer's `HostRegistry`.

Nothing a viewer does can slow the peer: a packet costs the hub a fixed
amount of work whether or not anybody watches, each viewer has a bounded
queue of its own, and what does not fit is dropped for that viewer and
counted.  A viewer whose queue has not moved for `stall_timeout` seconds
is closed.

A binary feed message is a run of records, each::

    offset  size  field
    0       8     receive time, ms since the Unix epoch, IEEE 754 double, big-endian
    8       4     connection id, big-endian (named in the counters message)
    12      4     packet size, big-endian
    16      size  the packet, as the peer received it
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import struct
import time
from collections import OrderedDict, defaultdict, deque
from collections.abc import Awaitable, Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

from velnor._log import logger
from velnor.hosts import HostRegistry
from velnor.peer import HEADER, KIND_NAMES, PacketHandler, PeerPacket

__all__ = ["Hub", "HubLimits", "Viewer"]

#: Record header and packet header in one: receive time, connection id,
#: packet size, then the packet's own header, payload length, code, data length.
_RECORD = struct.Struct(">dII4sIBH")
RECORD_HEADER_SIZE = 16
_UNKNOWN = -1  # the history ring of every code that is not ours


@dataclass(frozen=True)
class HubLimits:
    """Every bound of the hub, with its default."""

    #: Packets kept for late viewers, per kind (custom_data, delay_metric,
    #: performance_stats, and every other code together).
    history_packets: tuple[int, int, int, int] = (200, 2000, 1000, 100)
    #: Bytes of packets kept for late viewers, per kind.
    history_bytes: int = 1 << 20
    #: Bytes of packets queued for the viewers between two flushes; the rest
    #: of a burst is not forwarded (counted as dropped for every viewer).
    batch_bytes: int = 1 << 20
    #: Bytes waiting for one viewer beyond the history it joined with; more
    #: is dropped for it (and counted in its counters).
    viewer_queue_bytes: int = 4 << 20
    #: Seconds a viewer's queue may stand still before the viewer is closed.
    stall_timeout: float = 10.0
    #: Hosts with no connection left whose rows are still shown (a fleet's
    #: hosts that went down stay in view).
    closed_connections: int = 256
    #: Seconds between two flushes to the viewers.
    flush_interval: float = 0.1
    #: Seconds between two counters messages (they name every connection).
    counters_interval: float = 0.5


#: The window of the delay statistics in the counters message, in seconds.
DELAY_WINDOW = 10.0


@dataclass
class _Connection:
    """One host's row: every connection of one name, from its first on."""

    id: int
    name: str
    opened_ms: float  # the connection open now, or the last one
    closed_ms: float | None = None  # when its last connection ended; None while one is open
    counts: defaultdict[int, int] = field(default_factory=lambda: defaultdict(int))  # by subcommand code
    bytes: int = 0
    last_ms: float | None = None
    open_count: int = 1  # connections open now
    connections: int = 1  # since the first
    #: The worker (from 1) its last connection opened on; None in a single process.
    worker: int | None = None
    #: The delays of a host closed for longer than the window: they no longer change.
    quiet_delay: dict[str, Any] | None = None

    def summary(self, hosts: HostRegistry | None) -> dict[str, Any]:
        kinds = dict.fromkeys([*KIND_NAMES.values(), "unknown"], 0)
        for code, count in self.counts.items():
            kinds[KIND_NAMES.get(code, "unknown")] += count
        summary: dict[str, Any] = {
            "id": self.id,
            "name": self.name,
            "open": self.closed_ms is None,
            "opened_ms": self.opened_ms,
            "closed_ms": self.closed_ms,
            "last_ms": self.last_ms,
            "counts": kinds,
            "bytes": self.bytes,
            "reconnects": self.connections - 1,
            "worker": self.worker,
            "delay": None,
        }
        host = None if hosts is None else hosts.get(self.name)
        if self.quiet_delay is not None:
            summary["delay"] = self.quiet_delay
        elif host is not None and hosts is not None:
            d = host.delay.summary(DELAY_WINDOW, hosts.clock())
            summary["delay"] = {
                "count": d.count,
                "p50_ms": d.p50_ms,
                "p95_ms": d.p95_ms,
                "p99_ms": d.p99_ms,
                "max_ms": d.max_ms,
                "fps": d.frames_per_second,
                "not_comparable": d.not_comparable,
            }
            if host.closed_at is not None and host.closed_at < hosts.clock() - DELAY_WINDOW - 1:
                self.quiet_delay = summary["delay"]  # read once more after its last second left the window
        return summary


#: One packet as the hub keeps it: (number, receive time in ms, connection id,
#: packet, size as a feed record).  It is framed as a feed record only when a
#: viewer is to get it.
_Record = tuple[int, float, int, PeerPacket, int]


def _frame(records: list[_Record]) -> bytes:
    """One feed message holding `records`."""
    pack = _RECORD.pack
    parts = []
    for _, received, conn, packet, _ in records:
        data = packet.data
        size = len(data)
        parts.append(pack(received, conn, size + 11, HEADER, size + 3, packet.subcmd, size))
        parts.append(data)
    return b"".join(parts)


class _Ring:
    """The latest records of one kind, at most `count` of them and `size` bytes
    (counted as feed records).  The hub appends to `records` itself, as
    `Hub.opened` shows, and calls `trim` when `bytes` passes `size`."""

    def __init__(self, count: int, size: int) -> None:
        self.records: deque[_Record] = deque(maxlen=count)
        self.size = size
        self.bytes = 0

    def trim(self) -> None:
        records = self.records
        while self.bytes > self.size and len(records) > 1:
            self.bytes -= records.popleft()[4]


class Viewer:
    """One page's feed: a bounded queue of messages and the task that sends them.

    `send` is the connection's send coroutine function; the hub never awaits
    it, only the viewer's own task does, one message at a time.
    """

    def __init__(self, send: Callable[[str | bytes], Awaitable[None]], abort: Callable[[], None]) -> None:
        self._send = send
        self._abort = abort
        # Each message with whether it came under a bound (False for the
        # hello, the first counters and the history a viewer joins with).
        self._queue: deque[tuple[str | bytes, bool]] = deque()
        self._ready = asyncio.Event()
        self.queued_bytes = 0  # every message waiting
        self._unbounded_bytes = 0  # of those, the ones queued without a bound
        self.dropped = 0  # packets not sent to this viewer
        self.closed = False
        self._moved = asyncio.get_running_loop().time()

    def put(self, message: str | bytes, bound: int | None, packets: int = 0) -> bool:
        """Queue `message` unless that would pass `bound` bytes; False (and
        `packets` counted as dropped) when it does not fit.  What was queued
        without a bound (None: the history a viewer joins with) does not
        count against a bound."""
        if self.closed:
            return False
        bounded = bound is not None
        if bound is not None and self._queue and self.queued_bytes - self._unbounded_bytes + len(message) > bound:
            self.dropped += packets
            return False
        self._queue.append((message, bounded))
        self.queued_bytes += len(message)
        if not bounded:
            self._unbounded_bytes += len(message)
        self._ready.set()
        return True

    def stalled(self, now: float, timeout: float) -> bool:
        """True when messages wait and none has gone out for `timeout` seconds."""
        return bool(self._queue) and now - self._moved > timeout

    def close(self) -> None:
        """Stop sending and drop the connection at once: a viewer that does not
        read would not answer a closing handshake either."""
        if not self.closed:
            self.closed = True
            self._queue.clear()
            self.queued_bytes = self._unbounded_bytes = 0
            self._ready.set()
            self._abort()

    async def run(self) -> None:
        """Send the queued messages in order until the viewer is closed."""
        loop = asyncio.get_running_loop()
        while not self.closed:
            if not self._queue:
                self._ready.clear()
                await self._ready.wait()
                continue
            message, bounded = self._queue[0]
            self._moved = loop.time()
            await self._send(message)  # waits while the connection's write buffer is full
            self._moved = loop.time()
            if self.closed:
                break
            self._queue.popleft()
            self.queued_bytes -= len(message)
            if not bounded:
                self._unbounded_bytes -= len(message)


class Hub:
    """The peer's connection watcher and the viewers' source; see the module docstring.

    `forward` gets every packet after the hub has seen it (the printing of
    `velnor listen`); what it returns is what the peer awaits.  `hosts`,
    the peer's registry, gives each row its delay statistics.
    """

    def __init__(
        self,
        forward: PacketHandler | None = None,
        limits: HubLimits | None = None,
        clock: Callable[[], float] = time.time,
        hosts: HostRegistry | None = None,
    ) -> None:
        self.limits = limits or HubLimits()
        self._forward = forward
        self._clock = clock
        self.hosts = hosts
        self._open: dict[str, _Connection] = {}  # by host name
        self._closed: OrderedDict[str, _Connection] = OrderedDict()  # closed longest ago first
        self._next_id = 1
        self.received = 0  # packets, over all connections; also each record's number
        counts = self.limits.history_packets
        self._rings = {
            code: _Ring(count, self.limits.history_bytes)
            for code, count in zip([*KIND_NAMES, _UNKNOWN], counts, strict=True)
        }
        self._pending: list[_Record] = []
        self._pending_bytes = 0
        self.viewers: set[Viewer] = set()
        self._counters_sent = -float("inf")
        self.shed = 0  # packets of bursts too big to forward, dropped for every viewer
        self.viewers_closed = 0  # viewers closed for not reading

    # -- the peer's side ---------------------------------------------------

    def opened(self, name: str) -> PacketHandler:
        return self.opened_on_worker(name, None)

    def opened_on_worker(self, name: str, worker: int | None) -> PacketHandler:
        """`opened` for a connection that worker `worker` (from 1) accepted.

        The host's row shows the worker of its latest connection; `opened`
        is this with None, for a peer that is one process.
        """
        now_ms = self._clock() * 1000
        conn = self._open.get(name)
        if conn is not None:  # one more connection of an open host
            conn.open_count += 1
            conn.connections += 1
        elif (conn := self._closed.pop(name, None)) is not None:  # a reconnect continues the row
            conn.quiet_delay = None
            conn.open_count = 1
            conn.connections += 1
            conn.opened_ms = now_ms
            conn.closed_ms = None
            self._open[name] = conn
        else:
            conn = _Connection(self._next_id, name, now_ms)
            self._next_id += 1
            self._open[name] = conn
        conn.worker = worker
        forward = self._forward
        rings = self._rings
        unknown = rings[_UNKNOWN]
        clock = self._clock
        counts = conn.counts
        conn_id = conn.id
        batch_bytes = self.limits.batch_bytes
        pending = self._pending  # the same list for the hub's whole life

        def handle(packet: PeerPacket) -> object:
            # Once per packet, watched or not: keep the work fixed and small.
            subcmd = packet.subcmd
            size = len(packet.data) + RECORD_HEADER_SIZE + 11
            now = clock() * 1000
            self.received += 1
            record = (self.received, now, conn_id, packet, size)
            counts[subcmd] += 1
            conn.bytes += size - RECORD_HEADER_SIZE - 11
            conn.last_ms = now
            ring = rings.get(subcmd, unknown)
            records = ring.records
            if len(records) == records.maxlen:
                ring.bytes -= records[0][4]  # the append below drops it
            records.append(record)
            ring.bytes += size
            if ring.bytes > ring.size:
                ring.trim()
            if self.viewers:
                if self._pending_bytes + size <= batch_bytes:
                    pending.append(record)
                    self._pending_bytes += size
                else:
                    self.shed += 1
            return None if forward is None else forward(packet)  # CAUTION: runs the caller's code

        return handle

    def closed(self, name: str) -> None:
        conn = self._open.get(name)
        if conn is None:
            return
        conn.open_count -= 1
        if conn.open_count == 0:
            del self._open[name]
            conn.closed_ms = self._clock() * 1000
            self._closed[name] = conn
            while len(self._closed) > self.limits.closed_connections:
                self._closed.popitem(last=False)

    # -- the viewers' side -------------------------------------------------

    def counters(self) -> str:
        """The counters message (JSON text) without the viewer's own drops."""
        hosts = self.hosts
        connections = [c.summary(hosts) for c in (*self._closed.values(), *self._open.values())]
        return json.dumps(
            {
                "connections": connections,
                "shed": self.shed,
                "viewers": len(self.viewers),
                "viewers_closed": self.viewers_closed,
                "now_ms": self._clock() * 1000,
            },
            separators=(",", ":"),
        )

    def _counters_for(self, viewer: Viewer, common: str) -> str:
        return f'{{"type":"counters","dropped":{viewer.dropped},{common[1:]}'

    def history(self) -> Iterator[bytes]:
        """The kept records of every kind in the order they arrived, as feed
        messages of at most `batch_bytes` bytes each."""
        records = sorted((r for ring in self._rings.values() for r in ring.records), key=lambda r: r[0])
        chunk: list[_Record] = []
        size = 0
        for record in records:
            if chunk and size + record[4] > self.limits.batch_bytes:
                yield _frame(chunk)
                chunk, size = [], 0
            chunk.append(record)
            size += record[4]
        if chunk:
            yield _frame(chunk)

    def join(self, viewer: Viewer) -> None:
        """Start feeding `viewer`: a hello, the counters and the history first.

        What is queued for the other viewers goes out to them first, so the
        history holds every packet the new viewer will not get live.
        """
        self._deliver(asyncio.get_running_loop().time())
        hello = {"type": "hello", "limits": {"history_packets": list(self.limits.history_packets)}}
        viewer.put(json.dumps(hello, separators=(",", ":")), None)
        viewer.put(self._counters_for(viewer, self.counters()), None)
        for message in self.history():  # bounded by the history limits, not the queue's
            viewer.put(message, None)
        self.viewers.add(viewer)

    def leave(self, viewer: Viewer) -> None:
        self.viewers.discard(viewer)

    def flush(self, now: float) -> None:
        """Hand what arrived since the last flush to every viewer, and the
        counters when `counters_interval` has passed; close the viewers that
        have stalled.  `now` is loop time."""
        self._deliver(now)
        if now - self._counters_sent < self.limits.counters_interval:
            return
        self._counters_sent = now
        common = self.counters()
        bound = self.limits.viewer_queue_bytes
        for viewer in self.viewers:
            viewer.put(self._counters_for(viewer, common), bound)

    def _deliver(self, now: float) -> None:
        batch = _frame(self._pending) if self._pending else None
        packets = len(self._pending)
        self._pending.clear()
        self._pending_bytes = 0
        bound = self.limits.viewer_queue_bytes
        for viewer in list(self.viewers):
            if viewer.stalled(now, self.limits.stall_timeout):
                logger.warning("web page: closing a viewer that has read nothing for %.0f s", self.limits.stall_timeout)
                self.viewers_closed += 1
                self.leave(viewer)
                viewer.close()
                continue
            if batch is not None:
                viewer.put(batch, bound, packets)

    async def run(self) -> None:
        """Flush every `flush_interval` seconds until cancelled."""
        loop = asyncio.get_running_loop()
        while True:
            await asyncio.sleep(self.limits.flush_interval)
            try:
                self.flush(loop.time())
            except Exception:  # pragma: no cover - a bug here must not end the page
                logger.exception("web page: flushing to the viewers failed")

    @contextlib.asynccontextmanager
    async def running(self) -> Any:
        task = asyncio.create_task(self.run(), name="velnor web hub")
        try:
            yield self
        finally:
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task
