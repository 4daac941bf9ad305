"""/metrics in Prometheus' text format for a peer's hosts, rendered off the event loop.

`MetricsExporter` serves a `HostRegistry` through prometheus_client (the
``metrics`` extra).  prometheus_client's HTTP server runs in threads of its
own; each scrape asks the event loop for a `FleetSnapshot` (plain copies of
the counters, taken a few dozen hosts per turn of the loop so that no host
waits long) and renders it in the server's thread.  The loop never renders,
and a scrape costs the loop only the copying.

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
import threading
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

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
SNAPSHOT_STEP = 50
#: Seconds a scrape waits for the loop's snapshot before it fails.
SNAPSHOT_TIMEOUT = 10.0
#: Seconds between two looks at the event loop's lag.
LAG_INTERVAL = 0.25
RENDERED_ON_LOOP = "the metrics are rendered off the event loop; call MetricsExporter.render from another thread"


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
    delay_counts: list[int] = field(default_factory=lambda: [0] * BUCKET_COUNT)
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
            host.delay.counts(None),
            total,
            apart,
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
        for index, n in enumerate(other.delay_counts):
            if n:
                counts[index] += n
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


async def fleet_snapshot(registry: HostRegistry, max_hosts: int, loop_lag: float = 0.0) -> FleetSnapshot:
    """Copy the counters of `registry`'s hosts, `SNAPSHOT_STEP` hosts per turn of the loop.

    The first `max_hosts` hosts get snapshots of their own; the others and
    the registry's forgotten hosts are added up under `OTHER_HOSTS`.
    """
    hosts = list(registry.hosts.values())
    own: list[HostSnapshot] = []
    other = HostSnapshot(OTHER_HOSTS)
    forgotten = registry.forgotten
    other.add(HostSnapshot.of(forgotten))
    other.reconnects = 0  # the forgotten hosts' connections are not reconnects of one host
    for start in range(0, len(hosts), SNAPSHOT_STEP):
        if start:
            await asyncio.sleep(0)  # the other hosts' packets go first
        for position, host in enumerate(hosts[start : start + SNAPSHOT_STEP], start):
            snapshot = HostSnapshot.of(host)
            if position < max_hosts:
                own.append(snapshot)
            else:
                other.add(snapshot)
    return FleetSnapshot(own, other, len(hosts), max(0, len(hosts) - max_hosts), loop_lag)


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


class _Collector:
    """prometheus_client's collector: one snapshot from the loop per scrape, rendered in the caller's thread."""

    def __init__(self, exporter: MetricsExporter) -> None:
        self.exporter = exporter

    def collect(self) -> Iterator[Any]:
        return iter(self.exporter.families(self.exporter.snapshot()))


class MetricsExporter:
    """Serves `registry`'s hosts at /metrics; see the module docstring.

    Made on the event loop that runs the peer (it takes the running loop).
    `max_hosts` bounds the hosts with a label of their own.
    """

    def __init__(self, registry: HostRegistry, max_hosts: int = DEFAULT_METRICS_HOSTS) -> None:
        if max_hosts < 0:
            raise ValueError("max_hosts must not be negative")
        # Imported here: prometheus_client is an optional extra.
        import prometheus_client

        self.hosts = registry
        self.max_hosts = max_hosts
        self.lag = LoopLag()
        self._loop = asyncio.get_running_loop()
        self._loop_thread = threading.get_ident()
        self.registry = prometheus_client.CollectorRegistry(auto_describe=False)
        self.registry.register(_Collector(self))
        self._server: Any = None
        self.port: int | None = None

    def start(self, port: int, host: str = "127.0.0.1") -> int:
        """Serve /metrics on `host`:`port` (0: a free port) and return the port; OSError if it cannot listen."""
        import prometheus_client

        server, _ = prometheus_client.start_http_server(port, addr=host, registry=self.registry)
        self._server = server
        self.port = server.server_address[1]
        self.lag.start()
        return self.port

    def close(self) -> None:
        """Stop serving.  Idempotent."""
        self.lag.stop()
        server, self._server = self._server, None
        if server is not None:
            server.shutdown()
            server.server_close()

    def snapshot(self) -> FleetSnapshot:
        """The loop's snapshot of every host; called from a thread other than the loop's."""
        if threading.get_ident() == self._loop_thread:
            raise RuntimeError(RENDERED_ON_LOOP)
        future = asyncio.run_coroutine_threadsafe(
            fleet_snapshot(self.hosts, self.max_hosts, self.lag.take()), self._loop
        )
        try:
            return future.result(SNAPSHOT_TIMEOUT)
        except TimeoutError:
            future.cancel()
            raise

    def render(self) -> bytes:
        """The text format of every series now; called from a thread other than the loop's."""
        import prometheus_client

        return prometheus_client.generate_latest(self.registry)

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
            for index, n in enumerate(host.delay_counts):
                if n:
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
