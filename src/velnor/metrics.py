"""/metrics in Prometheus' text format for a peer's hosts, rendered in a process of its own.

`MetricsExporter` serves a `HostRegistry` through prometheus_client (the
``metrics`` extra).  prometheus_client's HTTP server runs in a child
process (``python -m velnor.metrics``); each scrape there asks the peer for
a `FleetSnapshot` over a pipe, and the peer's event loop answers with plain
copies of the counters, taken `SNAPSHOT_STEP` hosts per turn of the loop so
that no host waits long.  Rendering 1,000 hosts' series takes a tenth of a
second or more: in the child it holds neither the loop nor the peer's GIL.
A scrape that gets no snapshot within `SNAPSHOT_TIMEOUT` seconds (a loop
held still) fails with HTTP 500 and the next one starts afresh.

Series, each labelled by ``host``:

- ``velnor_delay_seconds`` (histogram): the delay of each marker since the
  host was first seen, in `EXPORT_BUCKETS`;
- ``velnor_delay_not_comparable_total``: delays below zero or above one hour;
- ``velnor_packets_total`` and ``velnor_bytes_total``, also by ``kind``;
- ``velnor_bad_messages_total``, also by ``reason``;
- ``velnor_connections_open``, ``velnor_connections_total``,
  ``velnor_reconnects_total``;

and for the process ``velnor_loop_lag_seconds`` (how late the event loop ran
a timer, the most over the checks since the last scrape), ``velnor_hosts``
and ``velnor_hosts_other``.  At most `max_hosts` hosts get a label of their
own (the first ones seen); the others, and the hosts the registry has
forgotten, are added up under ``host="_other"``, so the series stay bounded
however many hosts come and go.
"""

from __future__ import annotations

import asyncio
import marshal
import os
import select
import struct
import sys
import threading
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import IO, Any

from velnor._log import logger
from velnor.delay import BUCKET_COUNT, bucket_bounds
from velnor.hosts import Host, HostRegistry
from velnor.peer import kind_name

__all__ = [
    "DEFAULT_METRICS_HOSTS",
    "EXPORT_BUCKETS",
    "OTHER_HOSTS",
    "FleetSnapshot",
    "HostSnapshot",
    "LoopLag",
    "MetricsExporter",
    "fleet_snapshot",
]

#: Hosts with a label of their own, by default.
DEFAULT_METRICS_HOSTS = 1000
#: The label of every host past the bound.
OTHER_HOSTS = "_other"
#: The histogram's upper bounds, in seconds.  A fine bucket counts under the
#: first bound at or above its upper edge, so a count at a bound may miss
#: delays within 4% under it.
EXPORT_BUCKETS: tuple[float, ...] = (
    0.0005,
    0.001,
    0.0025,
    0.005,
    0.01,
    0.025,
    0.05,
    0.1,
    0.25,
    0.5,
    1.0,
    2.5,
    5.0,
    10.0,
    30.0,
    60.0,
    300.0,
    3600.0,
)
#: Hosts copied in one turn of the event loop while a snapshot is taken.
SNAPSHOT_STEP = 25
#: Seconds a scrape waits for the loop's snapshot before it fails.
SNAPSHOT_TIMEOUT = 10.0
#: Seconds between two looks at the event loop's lag.
LAG_INTERVAL = 0.25
#: Seconds the metrics process may take to start listening.
START_TIMEOUT = 30.0
SERVER_ENDED = "business peer: the metrics server ended (exit status %s); /metrics is not served any more"
_REPLY = struct.Struct(">QQ")  # length of the snapshot, number of the request it answers


def _export_slot(index: int) -> int:
    """The export bucket a fine bucket counts under (len(EXPORT_BUCKETS) for none but +Inf)."""
    upper_s = bucket_bounds(index)[1] / 1000.0
    for slot, bound in enumerate(EXPORT_BUCKETS):
        if upper_s <= bound * (1 + 1e-9):
            return slot
    return len(EXPORT_BUCKETS)


_EXPORT_SLOTS = [_export_slot(i) for i in range(BUCKET_COUNT)]


@dataclass(slots=True)
class HostSnapshot:
    """Copies of one host's counters (or of several added up)."""

    name: str
    packets: dict[int, int] = field(default_factory=dict)
    bytes: dict[int, int] = field(default_factory=dict)
    bad: dict[str, int] = field(default_factory=dict)
    connections_open: int = 0
    connections_total: int = 0
    reconnects: int = 0
    #: Counts of the fine buckets (see velnor.delay) above 0, by bucket.
    delay_counts: dict[int, int] = field(default_factory=dict)
    delay_sum_ms: float = 0.0
    not_comparable: int = 0

    @classmethod
    def of(cls, host: Host) -> HostSnapshot:
        _, total, apart = host.delay.total()
        return cls(
            host.name,
            dict(host.packets),
            dict(host.bytes),
            dict(host.bad),
            host.connections_open,
            host.connections_total,
            host.reconnects,
            host.delay.sparse_counts(),
            total,
            apart,
        )

    def fields(self) -> tuple[Any, ...]:
        """The fields in order, as they are (dataclasses.astuple would copy every dict deeply)."""
        return (
            self.name,
            self.packets,
            self.bytes,
            self.bad,
            self.connections_open,
            self.connections_total,
            self.reconnects,
            self.delay_counts,
            self.delay_sum_ms,
            self.not_comparable,
        )

    def add(self, other: HostSnapshot) -> None:
        for mine, theirs in ((self.packets, other.packets), (self.bytes, other.bytes)):
            for code, n in theirs.items():
                mine[code] = mine.get(code, 0) + n
        for reason, n in other.bad.items():
            self.bad[reason] = self.bad.get(reason, 0) + n
        self.connections_open += other.connections_open
        self.connections_total += other.connections_total
        self.reconnects += other.reconnects
        counts = self.delay_counts
        for index, n in other.delay_counts.items():
            counts[index] = counts.get(index, 0) + n
        self.delay_sum_ms += other.delay_sum_ms
        self.not_comparable += other.not_comparable


@dataclass(slots=True)
class FleetSnapshot:
    """Every host's counters as the loop copied them: `hosts` with labels of their own, the rest in `other`."""

    hosts: list[HostSnapshot]
    other: HostSnapshot
    hosts_known: int
    hosts_other: int
    loop_lag: float

    def dumps(self) -> bytes:
        """The snapshot as bytes for the metrics process (`loads` reads them back)."""
        return _dumps([marshal.dumps([h.fields() for h in self.hosts])], self)

    @classmethod
    def loads(cls, data: bytes) -> FleetSnapshot:
        chunks, other, known, past, lag = marshal.loads(data)
        hosts = [HostSnapshot(*fields) for chunk in chunks for fields in marshal.loads(chunk)]
        return cls(hosts, HostSnapshot(*other), known, past, lag)


def _dumps(chunks: list[bytes], snapshot: FleetSnapshot) -> bytes:
    return marshal.dumps(
        (chunks, snapshot.other.fields(), snapshot.hosts_known, snapshot.hosts_other, snapshot.loop_lag)
    )


async def fleet_snapshot(registry: HostRegistry, max_hosts: int, loop_lag: float = 0.0) -> FleetSnapshot:
    """Copy the counters of `registry`'s hosts, `SNAPSHOT_STEP` hosts per turn of the loop.

    The first `max_hosts` hosts get snapshots of their own; the others and
    the registry's forgotten hosts are added up under `OTHER_HOSTS`.
    """
    snapshot, _ = await _snapshot(registry, max_hosts, loop_lag, False)
    return snapshot


async def fleet_snapshot_bytes(registry: HostRegistry, max_hosts: int, loop_lag: float = 0.0) -> bytes:
    """`fleet_snapshot(...).dumps()`, each step's hosts turned into bytes in that step."""
    snapshot, chunks = await _snapshot(registry, max_hosts, loop_lag, True)
    return _dumps(chunks, snapshot)


async def _snapshot(
    registry: HostRegistry, max_hosts: int, loop_lag: float, as_bytes: bool
) -> tuple[FleetSnapshot, list[bytes]]:
    chunks: list[bytes] = []
    hosts = list(registry.hosts.values())
    own: list[HostSnapshot] = []
    other = HostSnapshot(OTHER_HOSTS)
    forgotten = registry.forgotten
    other.add(HostSnapshot.of(forgotten))
    other.reconnects = 0  # the forgotten hosts' connections are not reconnects of one host
    for start in range(0, len(hosts), SNAPSHOT_STEP):
        if start:
            await asyncio.sleep(0)  # the other hosts' packets go first
        step: list[HostSnapshot] = []
        for position, host in enumerate(hosts[start : start + SNAPSHOT_STEP], start):
            snapshot = HostSnapshot.of(host)
            if position < max_hosts:
                step.append(snapshot)
            else:
                other.add(snapshot)
        if as_bytes:
            chunks.append(marshal.dumps([h.fields() for h in step]))
        else:
            own += step
    return FleetSnapshot(own, other, len(hosts), max(0, len(hosts) - max_hosts), loop_lag), chunks


class LoopLag:
    """Looks at how late the event loop runs a timer every `interval` seconds;
    `take` gives the most since the last `take`, in seconds."""

    def __init__(self, interval: float = LAG_INTERVAL) -> None:
        self.interval = interval
        self.last = 0.0
        self.most = 0.0
        self._task: asyncio.Task[None] | None = None

    def start(self) -> None:
        self._task = asyncio.get_running_loop().create_task(self._run())

    def stop(self) -> None:
        if self._task is not None:
            self._task.cancel()

    async def _run(self) -> None:
        loop = asyncio.get_running_loop()
        while True:
            before = loop.time()
            await asyncio.sleep(self.interval)
            self.last = max(0.0, loop.time() - before - self.interval)
            self.most = max(self.most, self.last)

    def take(self) -> float:
        most, self.most = max(self.most, self.last), 0.0
        return most


class MetricsExporter:
    """Serves `registry`'s hosts at /metrics from a process of its own; see the module docstring.

    `max_hosts` bounds the hosts with a label of their own.  `start` and
    `close` run on the event loop that runs the peer.
    """

    def __init__(
        self,
        registry: HostRegistry,
        max_hosts: int = DEFAULT_METRICS_HOSTS,
        snapshot_timeout: float = SNAPSHOT_TIMEOUT,
    ) -> None:
        if max_hosts < 0:
            raise ValueError("max_hosts must not be negative")
        self.hosts = registry
        self.max_hosts = max_hosts
        self.snapshot_timeout = snapshot_timeout
        self.lag = LoopLag()
        self.port: int | None = None
        self._process: asyncio.subprocess.Process | None = None
        self._answering: asyncio.Task[None] | None = None
        self._closing = False

    @property
    def pid(self) -> int | None:
        """The metrics process's id while it runs."""
        return None if self._process is None else self._process.pid

    async def start(self, port: int, host: str = "127.0.0.1") -> int:
        """Serve /metrics on `host`:`port` (0: a free port) and return the port.

        OSError, saying why, if it cannot listen there or prometheus_client
        is missing.
        """
        process = await asyncio.create_subprocess_exec(
            sys.executable,
            "-m",
            "velnor.metrics",
            host,
            str(port),
            repr(self.snapshot_timeout),
            stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE,
            # A Ctrl-C or a SIGTERM sent to the whole process group is the
            # peer's to handle: it ends this process itself, in close().  The
            # process ends on its own when its standard input does.
            start_new_session=True,
        )
        assert process.stdout is not None
        try:
            async with asyncio.timeout(START_TIMEOUT):
                first = (await process.stdout.readline()).decode("utf-8", "replace").strip()
        except TimeoutError:
            first = "error the metrics process did not start in time"
        word, _, rest = first.partition(" ")
        if word != "ready":
            process.kill()
            await process.wait()
            raise OSError(rest or f"the metrics process ended (exit status {process.returncode})")
        self._process = process
        self.port = int(rest)
        self.lag.start()
        self._answering = asyncio.get_running_loop().create_task(self._answer(process))
        return self.port

    async def close(self) -> None:
        """Stop serving and end the metrics process.  Idempotent."""
        self._closing = True
        self.lag.stop()
        process, self._process = self._process, None
        if process is None:
            return
        if process.returncode is None:
            process.terminate()
        await process.wait()
        if self._answering is not None:
            self._answering.cancel()
            await asyncio.gather(self._answering, return_exceptions=True)

    async def _answer(self, process: asyncio.subprocess.Process) -> None:
        """Answer each of the metrics process's requests with a snapshot."""
        assert process.stdout is not None and process.stdin is not None
        try:
            while line := await process.stdout.readline():
                word, _, number = line.decode("ascii", "replace").strip().partition(" ")
                if word != "snapshot" or not number.isdigit():
                    continue
                data = await fleet_snapshot_bytes(self.hosts, self.max_hosts, self.lag.take())
                process.stdin.write(_REPLY.pack(len(data), int(number)) + data)
                await process.stdin.drain()
        except (ConnectionError, BrokenPipeError):
            pass
        if not self._closing:
            logger.warning(SERVER_ENDED, await process.wait())

    @staticmethod
    def families(snapshot: FleetSnapshot) -> list[Any]:
        """prometheus_client's metric families for `snapshot`."""
        from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, HistogramMetricFamily

        delay = HistogramMetricFamily(
            "velnor_delay_seconds",
            "Delay of the delay markers: receive wall time minus their timestamp.",
            labels=["host"],
        )
        apart = CounterMetricFamily(
            "velnor_delay_not_comparable",
            "Delay markers below zero or above one hour: the clocks cannot be compared.",
            labels=["host"],
        )
        packets = CounterMetricFamily("velnor_packets", "Packets received, by kind.", labels=["host", "kind"])
        sizes = CounterMetricFamily("velnor_bytes", "Bytes of the packets received, by kind.", labels=["host", "kind"])
        bad = CounterMetricFamily("velnor_bad_messages", "Bad messages, by reason.", labels=["host", "reason"])
        open_ = GaugeMetricFamily("velnor_connections_open", "Connections open.", labels=["host"])
        total = CounterMetricFamily("velnor_connections", "Connections accepted.", labels=["host"])
        reconnects = CounterMetricFamily(
            "velnor_reconnects", "Connections of a host after its first one.", labels=["host"]
        )
        bounds = [repr(bound) for bound in EXPORT_BUCKETS]
        for host in [*snapshot.hosts, snapshot.other]:
            name = host.name
            buckets = [0] * (len(EXPORT_BUCKETS) + 1)
            for index, n in host.delay_counts.items():
                buckets[_EXPORT_SLOTS[index]] += n
            cumulative: list[tuple[str, float]] = []
            running = 0
            for bound, n in zip([*bounds, "+Inf"], buckets, strict=True):
                running += n
                cumulative.append((bound, running))
            delay.add_metric([name], cumulative, sum_value=host.delay_sum_ms / 1000.0)
            apart.add_metric([name], host.not_comparable)
            for code, n in sorted(host.packets.items()):
                packets.add_metric([name, _kind(code)], n)
            for code, n in sorted(host.bytes.items()):
                sizes.add_metric([name, _kind(code)], n)
            for reason, n in sorted(host.bad.items()):
                bad.add_metric([name, reason], n)
            open_.add_metric([name], host.connections_open)
            total.add_metric([name], host.connections_total)
            reconnects.add_metric([name], host.reconnects)
        fleet = [
            GaugeMetricFamily("velnor_hosts", "Hosts the peer knows.", value=snapshot.hosts_known),
            GaugeMetricFamily(
                "velnor_hosts_other", f'Hosts counted under host="{OTHER_HOSTS}".', value=snapshot.hosts_other
            ),
            GaugeMetricFamily(
                "velnor_loop_lag_seconds",
                "How late the event loop ran a timer, the most since the last scrape.",
                value=snapshot.loop_lag,
            ),
        ]
        return [delay, apart, packets, sizes, bad, open_, total, reconnects, *fleet]


def _kind(code: int) -> str:
    name = kind_name(code)
    return name if name != "unknown" else f"code_{code}"


# -- the metrics process ------------------------------------------------------------


class _Remote:
    """prometheus_client's collector in the metrics process: one snapshot from the peer per scrape."""

    def __init__(self, requests: IO[bytes], replies: int, timeout: float) -> None:
        self.requests = requests
        self.replies = replies
        self.timeout = timeout
        self.lock = threading.Lock()  # one request at a time on the pipe
        self.number = 0
        self.buffer = b""

    def collect(self) -> Iterator[Any]:
        with self.lock:
            self.number += 1
            self.requests.write(b"snapshot %d\n" % self.number)
            self.requests.flush()
            deadline = _monotonic() + self.timeout
            while True:
                header = self._read(_REPLY.size, deadline)
                size, number = _REPLY.unpack(header)
                data = self._read(size, deadline)
                if number == self.number:  # else the late answer to a scrape that gave up
                    break
        return iter(MetricsExporter.families(FleetSnapshot.loads(data)))

    def _read(self, size: int, deadline: float) -> bytes:
        while len(self.buffer) < size:
            left = deadline - _monotonic()
            if left <= 0 or not select.select([self.replies], [], [], left)[0]:
                raise TimeoutError("the peer gave no snapshot in time")
            chunk = os.read(self.replies, 1 << 16)
            if not chunk:  # the peer has gone
                os._exit(0)
            self.buffer += chunk
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data


def _monotonic() -> float:
    import time

    return time.monotonic()


def _serve(host: str, port: int, timeout: float) -> int:
    """The metrics process: serve /metrics until the peer goes away."""
    out = sys.stdout.buffer
    try:
        import prometheus_client
    except ImportError as exc:
        out.write(f"error prometheus_client is not installed (the metrics extra): {exc}\n".encode())
        out.flush()
        return 1
    registry = prometheus_client.CollectorRegistry(auto_describe=False)
    registry.register(_Remote(out, sys.stdin.fileno(), timeout))
    try:
        server, _ = prometheus_client.start_http_server(port, addr=host, registry=registry)
    except OSError as exc:
        out.write(f"error {exc}\n".encode())
        out.flush()
        return 1
    out.write(b"ready %d\n" % server.server_address[1])
    out.flush()
    parent = os.getppid()
    while os.getppid() == parent:  # a peer killed outright never closes the pipe's other end for us
        threading.Event().wait(1.0)
    return 0


if __name__ == "__main__":
    sys.exit(_serve(sys.argv[1], int(sys.argv[2]), float(sys.argv[3])))
