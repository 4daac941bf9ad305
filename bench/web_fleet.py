"""The live page with a fleet: its frame time and JS heap in Chromium under 200 busy hosts.

    ./dev python bench/web_fleet.py [--hosts 200] [--rate 30] [--seconds 300] [--quick]

Starts `velnor listen --web` on free loopback ports, opens the page in
headless Chromium (Debian's chromium and chromium-driver) and connects
`--hosts` named hosts, each sending `--rate` delay markers a second (about
10 ms late), a statistics packet a second and a custom text every two
seconds, for `--seconds` seconds (`--quick`: 30).  The page measures the
time between its animation frames with requestAnimationFrame; Chromium's
own metrics give the JS heap.

Printed: the markers a second that actually went out, the frame time
(p50, p95, max, in ms) over the last 30 s, the JS heap used at 60 s and at
the end, and the page's DOM nodes at the end.  Nothing is asserted.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

from websockets.asyncio.client import connect

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from _browser import start_chromium  # noqa: E402
from conftest import free_port  # noqa: E402

FRAMES = """
window.benchFrames = [];
let last = performance.now();
const tick = (now) => { window.benchFrames.push([now, now - last]); last = now; requestAnimationFrame(tick); };
requestAnimationFrame(tick);
"""


def packet(code: int, data: bytes) -> bytes:
    return (
        b"\x5a\x5b\xd3\x1f" + (len(data) + 3).to_bytes(4, "big") + bytes([code]) + len(data).to_bytes(2, "big") + data
    )


async def host(url: str, name: str, rate: float, until: float, sent: list[int]) -> None:
    async with connect(url, compression=None, additional_headers={"X-Velnor-Host": name}) as ws:
        frame = 0
        tick = 1 / rate
        next_at = time.monotonic()
        while (now := time.monotonic()) < until:
            late = 8 + (hash(name) % 7) + (frame % 5)
            marker = {"event": "delay_metric", "frame_count": frame, "timestamp_ms": time.time() * 1000 - late}
            await ws.send(packet(0x08, json.dumps(marker).encode()))
            sent[0] += 1
            if frame % int(rate) == 0:
                stats = {"p50_ms": 10 + frame % 7, "p95_ms": 20 + frame % 11, "samples": frame}
                await ws.send(packet(0x09, json.dumps(stats).encode()))
            if frame % int(2 * rate) == 0:
                await ws.send(packet(0x07, f"{name}: frame {frame}".encode()))
            frame += 1
            next_at += tick
            await asyncio.sleep(max(0.0, next_at - now))


def heap_mib(driver: Any) -> float:
    metrics = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
    used = next(m["value"] for m in metrics if m["name"] == "JSHeapUsedSize")
    return float(used) / (1 << 20)


async def run(args: argparse.Namespace) -> None:
    port, web = free_port(), free_port()
    listen = subprocess.Popen(
        [sys.executable, "-m", "velnor", "listen", "--port", str(port), "--web", str(web)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    driver = None
    try:
        assert listen.stderr is not None
        listen.stderr.readline()
        listen.stderr.readline()
        driver = start_chromium(1400, 1000)
        driver.execute_cdp_cmd("Performance.enable", {})
        driver.get(f"http://127.0.0.1:{web}/")
        driver.execute_script(FRAMES)
        started = time.monotonic()
        until = started + args.seconds
        sent = [0]
        url = f"ws://127.0.0.1:{port}"
        hosts = [asyncio.create_task(host(url, f"host-{i:03d}", args.rate, until, sent)) for i in range(args.hosts)]
        heap_60 = None
        while time.monotonic() < until - 2:  # measured while every host still sends
            await asyncio.sleep(1)
            if heap_60 is None and time.monotonic() - started >= 60:
                heap_60 = await asyncio.to_thread(heap_mib, driver)
        elapsed = time.monotonic() - started
        frames = await asyncio.to_thread(driver.execute_script, "return window.benchFrames;")
        end = frames[-1][0]
        recent = sorted(d for t, d in frames if t > end - 30_000)
        heap_end = await asyncio.to_thread(heap_mib, driver)
        nodes = await asyncio.to_thread(driver.execute_script, "return document.getElementsByTagName('*').length;")
        rows = await asyncio.to_thread(
            driver.execute_script, "return document.querySelectorAll('#connections tbody tr').length;"
        )
        sent_at_end = sent[0]
        await asyncio.gather(*hosts)
        p95 = recent[int(0.95 * (len(recent) - 1))]
        print(
            f"hosts {args.hosts} x {args.rate} markers/s for {elapsed:.0f} s: {sent_at_end / elapsed:.0f} markers/s sent"
        )
        print(
            f"frame time over the last 30 s: p50 {statistics.median(recent):.1f} ms, p95 {p95:.1f} ms, "
            f"max {recent[-1]:.1f} ms ({len(recent)} frames)"
        )
        at_60 = "-" if heap_60 is None else f"{heap_60:.1f} MiB"
        print(f"JS heap used: {at_60} at 60 s, {heap_end:.1f} MiB at the end; DOM nodes {nodes}; fleet rows {rows}")
    finally:
        if driver is not None:
            driver.quit()
        listen.terminate()
        listen.wait(10)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hosts", type=int, default=200)
    parser.add_argument("--rate", type=float, default=30.0, help="delay markers a second per host")
    parser.add_argument("--seconds", type=float, default=300.0)
    parser.add_argument("--quick", action="store_true", help="30 s instead of --seconds")
    args = parser.parse_args()
    if args.quick:
        args.seconds = 30.0
    asyncio.run(run(args))


if __name__ == "__main__":
    main()
