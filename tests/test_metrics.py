"""/metrics: what a scrape says, parsed with prometheus_client's own parser,
the bound on hosts with labels, rendering off the loop, a port in use; and the
fleet options of the command line (--name, --summary, SIGUSR1, --metrics)."""

from __future__ import annotations

import asyncio
import logging
import math
import os
import queue
import random
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request
from collections.abc import Iterator
from typing import Any

import pytest
from prometheus_client.parser import text_string_to_metric_families
from websockets.asyncio.client import connect

from conftest import Collector, free_port, run, until
from test_cli import TIMEOUT, start_listen, velnor
from velnor import metrics, peer_commands
from velnor.client import BusinessPeerClient
from velnor.hosts import HOST_HEADER, HostRegistry
from velnor.metrics import EXPORT_BUCKETS, OTHER_HOSTS, LoopLag, MetricsExporter, fleet_snapshot
from velnor.peer import PeerPacket, serve_business_peer

DELAY = peer_commands.PEER_BINARY_SUBCMD_DELAY_METRIC
CUSTOM = peer_commands.PEER_BINARY_SUBCMD_CUSTOM_DATA

Samples = dict[tuple[str, tuple[tuple[str, str], ...]], float]


def parse(text: str) -> Samples:
    """Every sample of a scrape, by (name, sorted labels), read by prometheus_client's parser."""
    samples: Samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            key = (sample.name, tuple(sorted(sample.labels.items())))
            assert key not in samples, f"{key} twice"
            samples[key] = sample.value
    return samples


def value(samples: Samples, name: str, **labels: str) -> float:
    return samples[(name, tuple(sorted(labels.items())))]


async def scrape(port: int) -> str:
    def get() -> str:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=TIMEOUT) as response:
            assert response.status == 200
            body: bytes = response.read()
            return body.decode()

    return await asyncio.to_thread(get)


def marker(frame: int, stamp_ms: float) -> bytes:
    return b'{"event":"delay_metric","frame_count":%d,"timestamp_ms":%.3f}' % (frame, stamp_ms)


def test_a_scrape_shows_each_hosts_packets_bytes_bad_messages_connections_and_delays() -> None:
    async def main() -> Samples:
        handler = Collector()
        async with serve_business_peer(handler) as peer:
            exporter = MetricsExporter(peer.hosts)
            port = await exporter.start(0)
            try:
                for _ in range(2):  # a reconnect
                    async with BusinessPeerClient(peer.url, name="cam-1") as client:
                        for frame in range(4):
                            assert await client.notify_peer_delay_metric(frame)
                        assert await client.notify_peer_custom_data("hello")
                async with connect(peer.url, additional_headers=[(HOST_HEADER, "noisy")]) as ws:
                    await ws.send("text")
                    await ws.send(b"\x00" * 20)
                    await ws.send(b"\x5a\x5b\xd3\x1f\x00\x00\x00\x05\x07\x00\x02ok")
                    await handler.wait_for(11)
                    await until(lambda: peer.hosts.hosts["cam-1"].connections_open == 0)
                    return parse(await scrape(port))
            finally:
                await exporter.close()

    samples = run(main())
    assert value(samples, "velnor_packets_total", host="cam-1", kind="delay_metric") == 8
    assert value(samples, "velnor_packets_total", host="cam-1", kind="custom_data") == 2
    assert value(samples, "velnor_bytes_total", host="cam-1", kind="custom_data") == 2 * (11 + 5)
    assert value(samples, "velnor_packets_total", host="noisy", kind="custom_data") == 1
    assert value(samples, "velnor_bad_messages_total", host="noisy", reason="text") == 1
    assert value(samples, "velnor_bad_messages_total", host="noisy", reason="header") == 1
    assert value(samples, "velnor_connections_total", host="cam-1") == 2
    assert value(samples, "velnor_reconnects_total", host="cam-1") == 1
    assert value(samples, "velnor_connections_open", host="cam-1") == 0
    assert value(samples, "velnor_connections_open", host="noisy") == 1
    assert value(samples, "velnor_delay_seconds_count", host="cam-1") == 8
    assert value(samples, "velnor_delay_seconds_bucket", host="cam-1", le="+Inf") == 8
    assert value(samples, "velnor_delay_seconds_count", host="noisy") == 0
    assert value(samples, "velnor_delay_not_comparable_total", host="cam-1") == 0
    assert 0 <= value(samples, "velnor_delay_seconds_sum", host="cam-1") < 8 * 5
    assert value(samples, "velnor_hosts") == 2
    assert value(samples, "velnor_hosts_other") == 0
    assert value(samples, "velnor_loop_lag_seconds") >= 0
    # Nothing was forgotten, so the other hosts count nothing.
    assert not any(k[0] == "velnor_packets_total" and ("host", OTHER_HOSTS) in k[1] for k in samples)


class Clock:
    def __init__(self) -> None:
        self.now = 5000.0

    def __call__(self) -> float:
        return self.now


def exported(registry: HostRegistry, max_hosts: int = 1000) -> Samples:
    """The samples a scrape of `registry` gives."""

    async def main() -> Samples:
        exporter = MetricsExporter(registry, max_hosts)
        try:
            return parse(await scrape(await exporter.start(0)))
        finally:
            await exporter.close()

    return run(main())


def test_the_histogram_counts_each_delay_under_the_first_bound_above_it() -> None:
    clock = Clock()
    registry = HostRegistry(clock=clock)
    host = registry.opened("h", True)
    handle = registry.handler(host, lambda p: None)
    delays_ms = [0.3, 0.7, 3.0, 30.0, 30.0, 700.0, 4_000.0, 200_000.0, -50.0, 4_000_000.0]
    for frame, delay in enumerate(delays_ms):
        handle(PeerPacket(DELAY, marker(frame, clock.now * 1000 - delay)))
    samples = exported(registry)
    comparable = [d for d in delays_ms if 0 <= d <= 3_600_000]
    for bound in EXPORT_BUCKETS:
        want = sum(1 for d in comparable if d / 1000 <= bound)
        assert value(samples, "velnor_delay_seconds_bucket", host="h", le=repr(bound)) == want, bound
    assert value(samples, "velnor_delay_seconds_count", host="h") == len(comparable)
    assert value(samples, "velnor_delay_seconds_sum", host="h") == pytest.approx(sum(comparable) / 1000, abs=0.01)
    assert value(samples, "velnor_delay_not_comparable_total", host="h") == 2


def test_no_bucket_counts_a_delay_above_its_bound_and_none_misses_one_4_percent_under_it() -> None:
    clock = Clock()
    registry = HostRegistry(clock=clock)
    host = registry.opened("h", True)
    handle = registry.handler(host, lambda p: None)
    rng = random.Random(7)
    delays_ms = [math.exp(rng.uniform(math.log(0.1), math.log(3_600_000))) for _ in range(3000)]
    # right above and right under each bound: the cases that tell a bound's side
    delays_ms += [b * 1000 * f for b in EXPORT_BUCKETS[:-1] for f in (1.001, 0.999)]
    for frame, delay in enumerate(delays_ms):
        handle(PeerPacket(DELAY, marker(frame, clock.now * 1000 - delay)))
    samples = exported(registry)
    for bound in EXPORT_BUCKETS:
        got = value(samples, "velnor_delay_seconds_bucket", host="h", le=repr(bound))
        at_most = sum(1 for d in delays_ms if d <= bound * 1000 + 1e-6)
        at_least = sum(1 for d in delays_ms if d <= bound * 1000 / 1.04)
        assert at_least <= got <= at_most, bound


@pytest.mark.parametrize("max_hosts", [0, 2, 5, 7])
def test_hosts_past_the_bound_and_forgotten_ones_are_added_up_under_one_label(max_hosts: int) -> None:
    clock = Clock()
    registry = HostRegistry(max_hosts=6, clock=clock)
    for i in range(8):  # two of them are forgotten, their counts kept in `forgotten`
        host = registry.opened(f"h{i}", True)
        handle = registry.handler(host, lambda p: None)
        for frame in range(i + 1):
            handle(PeerPacket(DELAY, marker(frame, clock.now * 1000 - 10)))
        registry.closed(host)
    samples = exported(registry, max_hosts)
    kept = [h.name for h in registry]
    assert kept == [f"h{i}" for i in range(2, 8)]
    labelled = {dict(k[1])["host"] for k in samples if k[0] == "velnor_connections_total"}
    assert labelled == {*kept[:max_hosts], OTHER_HOSTS}
    per_host = {
        name: value(samples, "velnor_packets_total", host=name, kind="delay_metric") for name in kept[:max_hosts]
    }
    other = value(samples, "velnor_packets_total", host=OTHER_HOSTS, kind="delay_metric")
    # Nothing is lost: every packet of the eight hosts is in exactly one series.
    assert sum(per_host.values()) + other == sum(range(1, 9))
    assert value(samples, "velnor_delay_seconds_count", host=OTHER_HOSTS) == other
    assert value(samples, "velnor_hosts_other") == max(0, 6 - max_hosts)
    assert value(samples, "velnor_connections_total", host=OTHER_HOSTS) == 8 - min(max_hosts, 6)


def test_other_adds_up_every_series_of_the_hosts_it_stands_for() -> None:
    """Scraped with every host labelled, then with one: each series of `_other`
    is the sum of the hosts that lost their label and of the forgotten ones."""
    clock = Clock()
    registry = HostRegistry(max_hosts=4, clock=clock)
    for i in range(6):  # h0 and h1 are forgotten as h4 and h5 come
        for connection in range(1 if i < 2 else 2):
            host = registry.opened(f"h{i}", True)
            handle = registry.handler(host, lambda p: None)
            handle(PeerPacket(DELAY, marker(i, clock.now * 1000 - 20 * (i + 1))))
            handle(PeerPacket(DELAY, marker(i, clock.now * 1000 + 50)))  # stamped in the future
            handle(PeerPacket(CUSTOM, b"x" * i))
            handle(PeerPacket(0x42, b"?"))
            host.count_bad("text")
            if not (i == 5 and connection == 1):
                registry.closed(host)
    full, limited = exported(registry), exported(registry, 1)
    labelled = ["h3", "h4", "h5", OTHER_HOSTS]  # h2 keeps its label in both
    sums: dict[tuple[str, tuple[tuple[str, str], ...]], float] = {}
    for (name, labels), v in full.items():
        rest = tuple(item for item in labels if item[0] != "host")
        if dict(labels).get("host") in labelled:
            sums[(name, rest)] = sums.get((name, rest), 0) + v
    other = {
        (name, tuple(item for item in labels if item[0] != "host")): v
        for (name, labels), v in limited.items()
        if dict(labels).get("host") == OTHER_HOSTS
    }
    assert other == pytest.approx(sums)
    for series, labels in [
        ("velnor_bytes_total", {"kind": "custom_data"}),
        ("velnor_packets_total", {"kind": "code_66"}),  # a code that is not ours, by its number
        ("velnor_bad_messages_total", {"reason": "text"}),
        ("velnor_delay_not_comparable_total", {}),
        ("velnor_delay_seconds_sum", {}),
        ("velnor_connections_open", {}),
        ("velnor_reconnects_total", {}),
    ]:
        assert value(limited, series, host=OTHER_HOSTS, **labels) > 0, series
    # The forgotten hosts connected once each: no reconnect between them.
    assert value(full, "velnor_reconnects_total", host=OTHER_HOSTS) == 0
    assert value(full, "velnor_connections_total", host=OTHER_HOSTS) == 2


def test_by_default_the_first_1000_hosts_have_labels_of_their_own() -> None:
    registry = HostRegistry()
    for i in range(1001):
        registry.opened(f"h{i}", True)

    async def main() -> Samples:
        exporter = MetricsExporter(registry)
        try:
            return parse(await scrape(await exporter.start(0)))
        finally:
            await exporter.close()

    samples = run(main())
    assert value(samples, "velnor_hosts") == 1001 and value(samples, "velnor_hosts_other") == 1
    assert value(samples, "velnor_connections_open", host="h999") == 1
    assert ("velnor_connections_open", (("host", "h1000"),)) not in samples
    assert value(samples, "velnor_connections_open", host=OTHER_HOSTS) == 1


def test_a_snapshot_lets_the_loop_run_between_steps() -> None:
    registry = HostRegistry()
    for i in range(4 * metrics.SNAPSHOT_STEP + 1):
        registry.opened(f"h{i}", True)

    async def main() -> int:
        turns = 0
        done = False

        async def ticker() -> None:
            nonlocal turns
            while not done:
                turns += 1
                await asyncio.sleep(0)

        task = asyncio.create_task(ticker())
        await asyncio.sleep(0)
        before = turns
        snapshot = await fleet_snapshot(registry, 1000)
        during = turns - before
        done = True
        await task
        assert [h.name for h in snapshot.hosts] == [h.name for h in registry]
        return during

    assert run(main()) >= 4  # one turn for the others after each step


def test_a_snapshot_survives_the_trip_to_the_metrics_process() -> None:
    clock = Clock()
    registry = HostRegistry(clock=clock)
    host = registry.opened("h", True)
    handle = registry.handler(host, lambda p: None)
    handle(PeerPacket(DELAY, marker(1, clock.now * 1000 - 12.5)))
    handle(PeerPacket(0x42, b"?"))
    host.count_bad("text")

    async def main() -> Any:
        return await fleet_snapshot(registry, 1000, loop_lag=0.25)

    snapshot = run(main())
    assert metrics.FleetSnapshot.loads(snapshot.dumps()) == snapshot
    (copied,) = snapshot.hosts
    assert copied.packets == {DELAY: 1, 0x42: 1} and copied.bad == {"text": 1}
    assert copied.delay_sum_ms == pytest.approx(12.5, abs=0.01)


def test_a_stalled_loop_fails_the_scrape_in_bounded_time_and_the_next_one_works() -> None:
    async def main() -> tuple[int, float, str]:
        registry = HostRegistry()
        registry.opened("h", True)
        exporter = MetricsExporter(registry, snapshot_timeout=0.2)
        port = await exporter.start(0)
        try:

            def get() -> tuple[int, float]:
                started = time.monotonic()
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=TIMEOUT)
                except urllib.error.HTTPError as exc:
                    return exc.code, time.monotonic() - started
                return 200, time.monotonic() - started

            results: list[tuple[int, float]] = []
            stalled = threading.Thread(target=lambda: results.append(get()))
            stalled.start()
            time.sleep(1.0)  # the loop holds still from before the scrape: no snapshot can be taken
            await asyncio.to_thread(stalled.join, TIMEOUT)
            ((status, took),) = results
            await asyncio.sleep(0.3)  # the loop answers the scrape that gave up, late
            registry.opened("later", True)
            return status, took, await scrape(port)
        finally:
            await exporter.close()

    status, took, after = run(main())
    assert status == 500
    assert took < 5
    # The next scrape gets its own snapshot, not the late answer to the one that gave up.
    assert value(parse(after), "velnor_connections_open", host="later") == 1


def test_scrapes_at_once_each_get_a_whole_snapshot() -> None:
    registry = HostRegistry()
    for i in range(300):  # twelve steps of the loop for each snapshot
        registry.opened(f"h{i}", True)

    async def main() -> list[Samples]:
        exporter = MetricsExporter(registry, snapshot_timeout=5)
        port = await exporter.start(0)
        try:
            return [parse(text) for text in await asyncio.gather(*(scrape(port) for _ in range(8)))]
        finally:
            await exporter.close()

    for samples in run(main()):
        assert value(samples, "velnor_hosts") == 300
        assert sum(v for (name, _), v in samples.items() if name == "velnor_connections_open") == 300


def test_the_loop_lag_is_measured() -> None:
    async def main() -> float:
        exporter = MetricsExporter(HostRegistry())
        exporter.lag.interval = 0.01
        port = await exporter.start(0)
        try:
            await asyncio.sleep(0.05)
            time.sleep(0.3)  # a stall of the loop
            await asyncio.sleep(0.05)
            return value(parse(await scrape(port)), "velnor_loop_lag_seconds")
        finally:
            await exporter.close()

    assert run(main()) >= 0.2


def test_an_idle_loop_shows_no_lag() -> None:
    """What is measured is how late the timer ran, not how long it was set for."""

    async def main() -> float:
        lag = LoopLag(interval=0.5)
        lag.start()
        await asyncio.sleep(1.1)  # two looks at the loop, with nothing in its way
        lag.stop()
        return lag.take()

    assert 0 <= run(main()) < 0.45  # the interval itself would be 0.5


def test_a_metrics_server_that_dies_is_said_so_and_the_peer_goes_on(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.WARNING, logger="velnor")

    async def main() -> None:
        handler = Collector()
        async with serve_business_peer(handler) as peer:
            exporter = MetricsExporter(peer.hosts)
            await exporter.start(0)
            assert exporter.pid is not None and exporter.pid != os.getpid()
            os.kill(exporter.pid, signal.SIGKILL)
            await until(lambda: any("metrics server ended" in r.getMessage() for r in caplog.records))
            async with BusinessPeerClient(peer.url, name="after") as client:
                assert await client.notify_peer_custom_data("still here")
            await handler.wait_for(1)
            await exporter.close()

    run(main())


def test_closing_the_exporter_ends_its_process_and_frees_the_port() -> None:
    async def main() -> None:
        exporter = MetricsExporter(HostRegistry())
        port = await exporter.start(0)
        pid = exporter.pid
        await exporter.close()
        await exporter.close()  # idempotent
        # Nothing of it is left running on the loop either.
        assert asyncio.all_tasks() == {asyncio.current_task()}
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)  # type: ignore[arg-type]
        with socket.socket() as again:
            again.bind(("127.0.0.1", port))

    run(main())


def test_a_metrics_port_in_use_is_an_os_error() -> None:
    async def main() -> None:
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            exporter = MetricsExporter(HostRegistry())
            with pytest.raises(OSError, match="Address already in use"):
                await exporter.start(taken.getsockname()[1])
            assert exporter.pid is None
            await exporter.close()

    run(main())


# -- the command line ---------------------------------------------------------


def test_listen_with_a_metrics_port_in_use_exits_1_saying_so() -> None:
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = velnor("listen", "--port", str(free_port()), "--metrics", str(port))
    assert result.returncode == 1
    assert f"velnor: error: the metrics cannot listen on 127.0.0.1:{port}:" in result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize(
    ("args", "problem"),
    [
        (["send", "--url", "ws://127.0.0.1:1", "--name", "bad name", "custom", "x"], "1 to 64 characters"),
        (["send", "--url", "ws://127.0.0.1:1", "--name", "", "custom", "x"], "empty host name"),
        (["send", "--url", "ws://127.0.0.1:1", "--name", "a" * 65, "custom", "x"], "too long"),
        (["listen", "--metrics-hosts", "-1"], "must not be negative"),
        (["listen", "--summary", "0"], "must be positive"),
        (["listen", "--metrics-host", "0.0.0.0"], "--metrics-host needs --metrics PORT"),
    ],
)
def test_bad_fleet_arguments_exit_2_naming_the_rule(args: list[str], problem: str) -> None:
    result = velnor(*args)
    assert result.returncode == 2
    assert problem in result.stderr
    assert "Traceback" not in result.stderr


class ErrLines:
    """The lines `proc` writes on stderr, read by a thread of their own."""

    def __init__(self, proc: subprocess.Popen[str]) -> None:
        self.lines: queue.Queue[str] = queue.Queue()
        self.stream = proc.stderr
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        assert self.stream is not None
        for line in self.stream:
            self.lines.put(line)
        self.lines.put("")

    def next_with(self, prefix: str) -> str:
        """The next line that starts with `prefix`, within TIMEOUT."""
        deadline = time.monotonic() + TIMEOUT
        while (left := deadline - time.monotonic()) > 0:
            line = self.lines.get(timeout=left)
            assert line, f"listen ended before a line starting with {prefix!r}"
            if line.startswith(prefix):
                return line
        raise AssertionError(f"no line starting with {prefix!r}")


@pytest.fixture
def fleet_listener() -> Iterator[tuple[subprocess.Popen[str], str, int]]:
    metrics_port = free_port()
    proc, url = start_listen("--metrics", str(metrics_port), "--summary", "0.3")
    yield proc, url, metrics_port
    proc.kill()
    proc.communicate()


def test_send_names_its_host_and_listen_summarises_and_exports_it(
    fleet_listener: tuple[subprocess.Popen[str], str, int],
) -> None:
    proc, url, metrics_port = fleet_listener
    for _ in range(2):
        result = velnor("send", "--url", url, "--name", "cam-7", "delay", "3")
        assert (result.returncode, result.stdout) == (0, "True\n")
    line = ErrLines(proc).next_with("velnor: summary host=cam-7 open=0 connections=2 packets=2")
    assert "delay all: n=2 " in line and "not_comparable=0" in line
    with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=TIMEOUT) as response:
        samples = parse(response.read().decode())
    assert value(samples, "velnor_reconnects_total", host="cam-7") == 1
    assert value(samples, "velnor_delay_seconds_count", host="cam-7") == 2
    proc.send_signal(signal.SIGINT)
    assert proc.wait(TIMEOUT) == 0


def test_sigusr1_prints_the_summary_on_demand() -> None:
    proc, url = start_listen()
    err_lines = ErrLines(proc)
    try:
        assert velnor("send", "--url", url, "--name", "cam-8", "custom", "x").returncode == 0
        # The summary of a host is there as soon as its packet was printed.
        assert proc.stdout is not None
        proc.stdout.readline()
        proc.send_signal(signal.SIGUSR1)
        line = err_lines.next_with("velnor: summary host=cam-8 ")
        assert " connections=1 packets=1 bad=0; delay 10s: n=0 " in line
    finally:
        proc.send_signal(signal.SIGINT)
        returncode = proc.wait(TIMEOUT)
    assert returncode == 0


def test_a_ctrl_c_to_the_whole_process_group_is_for_listen_alone_to_handle() -> None:
    """A terminal's Ctrl-C reaches every process of its group: the metrics
    process must leave it to listen, which ends it itself, quietly."""
    metrics_port = free_port()
    proc, _ = start_listen("--metrics", str(metrics_port), preexec_fn=os.setsid)
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=TIMEOUT) as response:
            assert response.status == 200
        os.killpg(proc.pid, signal.SIGINT)
        _, err = proc.communicate(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert "Traceback" not in err and "metrics server ended" not in err, err


def test_the_metrics_process_ends_when_the_peer_is_killed_outright() -> None:
    metrics_port = free_port()
    proc, _ = start_listen("--metrics", str(metrics_port))
    with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=TIMEOUT) as response:
        assert response.status == 200
    proc.kill()  # no chance to close anything
    proc.communicate(timeout=TIMEOUT)
    deadline = time.monotonic() + TIMEOUT
    while True:  # the port is free again once the metrics process has gone
        with socket.socket() as probe:
            # The scrape's own connection may linger in TIME_WAIT on that port;
            # only a socket still listening there keeps the bind from working.
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("127.0.0.1", metrics_port))
                break
            except OSError:
                assert time.monotonic() < deadline, "the metrics process outlived its peer"
                time.sleep(0.1)
