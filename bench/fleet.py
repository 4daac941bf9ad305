"""What the fleet's bookkeeping costs the peer: per packet, and under scrapes.

    .venv/bin/python bench/fleet.py [--quick] [--only cost,scrape]

- cost: CPU per packet of what the peer does for every packet of a host
  (`HostRegistry.handler`: counting by kind, and for a delay marker parsing
  it and counting its delay in `DelayStats`), against calling the handler
  bare; `DelayStats.add` alone and prometheus_client's `Histogram.observe`
  (with and without `.labels()`) side by side, in the same rounds.
- scrape: a peer in this process with `MetricsExporter` on, 1,000 named
  hosts in another process sending delay markers at a paced rate (4 a
  second each), and phases without and with a scrape of /metrics every
  second (by a third process), taking turns: the packets received a
  second, the peer's CPU per packet and the markers' delay (p50, p99) in
  each phase, and the time a scrape takes.

Nothing here is asserted; the tests hold the behaviour, this script gives
the figures.
"""

from __future__ import annotations

import argparse
import asyncio
import math
import resource
import statistics
import subprocess
import sys
import textwrap
import time
from typing import Any

from velnor import peer_commands
from velnor.delay import DelayStats
from velnor.hosts import HostRegistry
from velnor.peer import PeerPacket, decode_packet, serve_business_peer

DELAY = peer_commands.PEER_BINARY_SUBCMD_DELAY_METRIC
CUSTOM = peer_commands.PEER_BINARY_SUBCMD_CUSTOM_DATA


def _packet(code: int, data: bytes) -> bytes:
    return (
        b"\x5a\x5b\xd3\x1f" + (len(data) + 3).to_bytes(4, "big") + bytes([code]) + len(data).to_bytes(2, "big") + data
    )


# -- cost ---------------------------------------------------------------------------


def cost(quick: bool) -> None:
    n = 20_000 if quick else 200_000
    rounds = 3 if quick else 9
    now_ms = time.time() * 1000
    marker = decode_packet(
        _packet(DELAY, b'{"event":"delay_metric","frame_count":12,"timestamp_ms":%d}' % (now_ms - 20))
    )
    custom = decode_packet(_packet(CUSTOM, b"0123456789abcdef"))

    def noop(packet: PeerPacket) -> None:
        return None

    registry = HostRegistry()
    host = registry.opened("bench", True)
    counted = registry.handler(host, noop)
    stats = DelayStats(time.monotonic())
    cases: dict[str, Any] = {}

    def loop_of(call: Any, arg: Any) -> Any:
        def run() -> None:
            for _ in range(n):
                call(arg)

        return run

    cases["bare handler"] = loop_of(noop, custom)
    cases["counted, custom_data"] = loop_of(counted, custom)
    cases["counted, delay marker"] = loop_of(counted, marker)

    def stats_add() -> None:
        add = stats.add
        mono = time.monotonic
        for i in range(n):
            add(20.0 + (i & 63), i, mono())

    cases["DelayStats.add alone"] = stats_add
    try:
        import prometheus_client
    except ImportError:  # pragma: no cover - the metrics extra is not installed
        prometheus_client = None  # type: ignore[assignment]
    if prometheus_client is not None:
        reg = prometheus_client.CollectorRegistry()
        hist = prometheus_client.Histogram("d", "d", registry=reg)
        labelled = prometheus_client.Histogram("e", "e", ["host"], registry=reg)

        def observe() -> None:
            o = hist.observe
            for i in range(n):
                o(0.020 + (i & 63) / 1000)

        def observe_labels() -> None:
            for i in range(n):
                labelled.labels("bench").observe(0.020 + (i & 63) / 1000)

        cases["prometheus_client Histogram.observe"] = observe
        cases["prometheus_client .labels().observe"] = observe_labels
    results: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(rounds):  # interleaved
        for name, case in cases.items():
            started = time.process_time()
            case()
            results[name].append((time.process_time() - started) / n * 1e6)
    bare = statistics.median(results["bare handler"])
    print(f"cost: CPU per packet, median of {rounds} interleaved rounds of {n:,} packets")
    for name, samples in results.items():
        median = statistics.median(samples)
        extra = "" if name == "bare handler" or not name.startswith("counted") else f"  (+{median - bare:.3f} µs)"
        print(f"  {name:<40} {median:7.3f} µs{extra}")


# -- scrape -------------------------------------------------------------------------

SENDER = textwrap.dedent(
    """
    import asyncio, random, sys, time
    from velnor.client import BusinessPeerClient

    url, hosts, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])

    async def host(i, start, end):
        async with BusinessPeerClient(url, name=f"host-{i}") as client:
            await asyncio.sleep(max(0.0, start - time.monotonic()) + random.random() / rate)
            frame = 0
            next_at = time.monotonic()
            while next_at < end:
                await client.notify_peer_delay_metric(frame)
                frame += 1
                next_at += 1 / rate
                await asyncio.sleep(max(0.0, next_at - time.monotonic()))

    async def main():
        start = time.monotonic() + 2 + hosts / 500  # every host connected first
        end = start + seconds
        await asyncio.gather(*(host(i, start, end) for i in range(hosts)))

    asyncio.run(main())
    """
)

SCRAPER = textwrap.dedent(
    """
    import sys, time, urllib.request
    url, seconds = sys.argv[1], float(sys.argv[2])
    end = time.monotonic() + seconds
    took = []
    while time.monotonic() < end:
        started = time.monotonic()
        with urllib.request.urlopen(url, timeout=30) as response:
            size = len(response.read())
        took.append(time.monotonic() - started)
        time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
    took.sort()
    print(len(took), size, took[len(took) // 2], took[-1])
    """
)


def scrape(quick: bool) -> None:
    hosts = 200 if quick else 1000
    rate = 4.0
    phase = 4.0 if quick else 15.0
    phases = 2 if quick else 6  # without, with, without, with, ...
    asyncio.run(_scrape(hosts, rate, phase, phases))


async def _scrape(hosts: int, rate: float, phase: float, phases: int) -> None:
    from velnor.metrics import MetricsExporter

    delays: list[float] = []
    clock = time.time

    def handler(packet: PeerPacket) -> None:
        if packet.subcmd == DELAY:
            data = packet.data
            delays.append(clock() * 1000 - int(data[data.rindex(b":") + 1 : -1]))

    registry = HostRegistry()
    async with serve_business_peer(handler, max_connections=hosts + 10, hosts=registry) as peer:
        exporter = MetricsExporter(registry)
        port = await exporter.start(0)
        total = phase * phases
        sender = await asyncio.create_subprocess_exec(
            sys.executable, "-c", SENDER, peer.url, str(hosts), str(rate), str(total + 8)
        )
        while sum(h.connections_open for h in registry) < hosts:
            await asyncio.sleep(0.1)
        await asyncio.sleep(2 + hosts / 500)  # until the sending starts
        await asyncio.sleep(3.0)  # a warm-up, not measured
        rows = []
        for index in range(phases):
            scraping = index % 2 == 1
            scraper = None
            if scraping:
                scraper = await asyncio.create_subprocess_exec(
                    sys.executable,
                    "-c",
                    SCRAPER,
                    f"http://127.0.0.1:{port}/metrics",
                    str(phase - 0.5),
                    stdout=subprocess.PIPE,
                )
            delays.clear()
            cpu = resource.getrusage(resource.RUSAGE_SELF)
            started = time.monotonic()
            await asyncio.sleep(phase)
            elapsed = time.monotonic() - started
            used = resource.getrusage(resource.RUSAGE_SELF)
            seconds = (used.ru_utime - cpu.ru_utime) + (used.ru_stime - cpu.ru_stime)
            got = sorted(delays)
            scrape_note = ""
            if scraper is not None:
                out, _ = await scraper.communicate()
                count, size, median, worst = out.decode().split()
                scrape_note = f"{count} scrapes of {int(size) / 1e6:.2f} MB, {float(median) * 1000:.0f} ms median, {float(worst) * 1000:.0f} ms max"
            rows.append(
                (
                    scraping,
                    len(got) / elapsed,
                    seconds / max(1, len(got)) * 1e6,
                    _rank(got, 0.5),
                    _rank(got, 0.99),
                    scrape_note,
                )
            )
        sender.terminate()
        await sender.wait()
        await exporter.close()
    print(f"scrape: {hosts} named hosts, {rate:g} markers/s each, phases of {phase:g} s taking turns")
    print(f"  {'phase':<16} {'packets/s':>10} {'CPU/packet':>11} {'p50 delay':>10} {'p99 delay':>10}")
    for scraping, per_s, cpu_us, p50, p99, note in rows:
        name = "scrape every 1 s" if scraping else "no scrape"
        print(f"  {name:<16} {per_s:10.0f} {cpu_us:9.1f} µs {p50:8.2f} ms {p99:8.2f} ms  {note}")
    for scraping in (False, True):
        chosen = [r for r in rows if r[0] is scraping]
        rows_summary = [statistics.mean(r[i] for r in chosen) for i in (1, 3, 4)]
        if scraping:
            with_ = rows_summary
        else:
            without = rows_summary
    print(
        "  with scrapes against without: packets/s {:+.1f}%, p50 {:+.1f}%, p99 {:+.1f}%".format(
            *[(w - o) / o * 100 for w, o in zip(with_, without, strict=True)]
        )
    )


def _rank(ordered: list[float], rank: float) -> float:
    if not ordered:
        return math.nan
    return ordered[max(0, math.ceil(rank * len(ordered)) - 1)]


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small counts, to prove it works")
    parser.add_argument("--only", default="cost,scrape", help="comma-separated: cost, scrape")
    args = parser.parse_args(argv)
    wanted = args.only.split(",")
    if "cost" in wanted:
        cost(args.quick)
    if "scrape" in wanted:
        scrape(args.quick)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
