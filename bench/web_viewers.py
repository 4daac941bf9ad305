"""What the live page costs the peer, and what a viewer that stops reading costs it.

    ./dev python bench/web_viewers.py [--packets 200000] [--rounds 5] [--size 16]

The peer runs in a process of its own, in one of four setups, the setups
taking turns round after round:

- plain: `serve_business_peer` with a handler that counts;
- hub: the same with the page's `Hub` as its watcher and the page served,
  nobody watching;
- viewer: the same with one viewer (a process of its own) reading the feed;
- stalled: the same with one viewer that stopped reading.

A client in this process sends `--packets` prebuilt packets of `--size`
data bytes as fast as it can.  Printed per setup: the peer's CPU time per
packet (median of the rounds) and its ratio to plain, the packets a second
the peer took, and the peer's peak resident memory.  When the client, not
the peer, sets the pace, the peer's CPU per packet moves with how many
messages each read brings, so the last line also gives the hub's handler
alone against a bare one.  Nothing is asserted.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

from websockets.asyncio.client import connect

SETUPS = ("plain", "hub", "viewer", "stalled")
HERE = Path(__file__).resolve()


def frame(size: int) -> bytes:
    data = b"x" * size
    return b"\x5a\x5b\xd3\x1f" + (size + 3).to_bytes(4, "big") + b"\x07" + size.to_bytes(2, "big") + data


async def peer_main(setup: str, packets: int) -> None:
    from velnor.peer import serve_business_peer
    from velnor.web import Hub, serve_page

    got = 0
    done = asyncio.Event()
    started = 0.0

    def count(_: object) -> None:
        nonlocal got, started
        if got == 0:
            started = time.process_time()
        got += 1
        if got == packets:
            done.set()

    hub = Hub(forward=count)
    async with serve_page(hub) as page:
        watcher = None if setup == "plain" else hub
        async with serve_business_peer(count, watcher=watcher, compression=None) as peer:
            print(json.dumps({"peer": peer.url, "page": page.port}), flush=True)
            await done.wait()
            cpu = time.process_time() - started
            peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            dropped = sum(v.dropped for v in hub.viewers)
            print(json.dumps({"cpu": cpu, "peak_kib": peak_kib, "dropped": dropped + hub.shed}), flush=True)
            await until_stdin_closes()


async def until_stdin_closes() -> None:
    """Wait until the driver closes our stdin (or dies): no process outlives the run."""
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


async def viewer_main(port: int, stalled: bool) -> None:
    async with connect(f"ws://127.0.0.1:{port}/feed", origin=f"http://127.0.0.1:{port}", max_size=None) as ws:
        print("ready", flush=True)
        if stalled:
            ws.transport.pause_reading()
            await until_stdin_closes()
            return
        async for _ in ws:
            pass


async def send(url: str, packets: int, size: int) -> float:
    data = frame(size)
    async with connect(url, compression=None) as ws:
        started = time.perf_counter()
        for _ in range(packets):
            await ws.send(data)
        return time.perf_counter() - started


def one_round(setup: str, packets: int, size: int) -> dict[str, float]:
    peer = subprocess.Popen(
        [sys.executable, str(HERE), "--peer", setup, "--packets", str(packets)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    viewer = None
    try:
        assert peer.stdout is not None
        where = json.loads(peer.stdout.readline())
        if setup in ("viewer", "stalled"):
            viewer = subprocess.Popen(
                [sys.executable, str(HERE), "--viewer", setup, "--port", str(where["page"])],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                text=True,
            )
            assert viewer.stdout is not None and viewer.stdout.readline() == "ready\n"
        wall_start = time.perf_counter()
        asyncio.run(send(where["peer"], packets, size))
        result = json.loads(peer.stdout.readline())
        result["rate"] = packets / (time.perf_counter() - wall_start)
        return result
    finally:
        for proc in (viewer, peer):
            if proc is not None:
                proc.terminate()
                proc.wait(10)


def isolated(rounds: int, calls: int = 200_000) -> None:
    """The hub's handler alone against a bare one, in this process, taking turns."""
    import timeit

    from velnor.peer import PeerPacket
    from velnor.web import Hub

    async def measure() -> tuple[float, float]:
        def bare(_: object) -> None:
            return None

        hub = Hub(forward=bare)
        handle = hub.opened("127.0.0.1:1")
        packet = PeerPacket(0x07, b"x" * 16)
        hub_times, bare_times = [], []
        for _ in range(rounds):
            hub_times.append(timeit.timeit(lambda: handle(packet), number=calls) / calls)
            bare_times.append(timeit.timeit(lambda: bare(packet), number=calls) / calls)
        return statistics.median(hub_times), statistics.median(bare_times)

    hub_s, bare_s = asyncio.run(measure())
    print(f"the hub's handler alone: {hub_s * 1e6:.2f} µs a packet, a bare handler {bare_s * 1e6:.2f} µs")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--packets", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size", type=int, default=16)
    parser.add_argument("--peer", choices=SETUPS)
    parser.add_argument("--viewer", choices=("viewer", "stalled"))
    parser.add_argument("--port", type=int)
    args = parser.parse_args()
    if args.peer:
        asyncio.run(peer_main(args.peer, args.packets))
        return 0
    if args.viewer:
        asyncio.run(viewer_main(args.port, args.viewer == "stalled"))
        return 0

    results: dict[str, list[dict[str, float]]] = {s: [] for s in SETUPS}
    for n in range(args.rounds):
        # Side by side: each round runs every setup once, starting with another each time.
        for setup in SETUPS[n % len(SETUPS) :] + SETUPS[: n % len(SETUPS)]:
            results[setup].append(one_round(setup, args.packets, args.size))
    print(f"{args.packets} packets of {args.size} data bytes, {args.rounds} rounds; medians, and the ratio")
    print("to plain taken round by round (lowest and highest in brackets)")
    print(f"{'setup':<8} {'peer CPU/packet':>16} {'vs plain':>22} {'packets/s':>10} {'peak RSS':>9} {'dropped':>8}")
    for setup, runs in results.items():
        cpu = statistics.median(r["cpu"] for r in runs) / args.packets
        ratios = [r["cpu"] / p["cpu"] for r, p in zip(runs, results["plain"], strict=True)]
        spread = f"{statistics.median(ratios):.2f}x [{min(ratios):.2f}, {max(ratios):.2f}]"
        rate = statistics.median(r["rate"] for r in runs)
        peak = max(r["peak_kib"] for r in runs) / 1024
        dropped = statistics.median(r["dropped"] for r in runs)
        print(f"{setup:<8} {cpu * 1e6:>13.2f} µs {spread:>22} {rate:>10.0f} {peak:>6.0f} MiB {dropped:>8.0f}")
    isolated(args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
