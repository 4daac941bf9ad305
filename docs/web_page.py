"""Make docs/web_page.png: the live page of `velnor listen --web` under real traffic.

    ./dev python docs/web_page.py

Starts `velnor listen --web` on free loopback ports, sends a few seconds of
notifications from three `BusinessPeerClient`s (custom texts, 30 delay
markers a second, statistics twice a second) and has headless Chromium
take the picture.
"""

from __future__ import annotations

import asyncio
import math
import sys
import time
from collections.abc import Callable
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from _browser import console_errors, start_chromium  # noqa: E402
from _web import start_listen_web  # noqa: E402
from velnor.client import BusinessPeerClient  # noqa: E402

SECONDS = 6.0


async def traffic(url: str, shoot: Callable[[], None]) -> None:
    async with (
        BusinessPeerClient(url, compression=None) as page,
        BusinessPeerClient(url, compression=None) as screencast,
        BusinessPeerClient(url, compression=None) as stats,
    ):
        texts = [
            "hello from velnor",
            '{"event":"click","target":"#buy"}',
            "<script>alert('shown as text, never run')</script>",
            "naïve café, Zürich, ½ €",
            "x" * 300,
        ]
        started = time.monotonic()
        frame = 0
        tick = 0
        shot: asyncio.Future[None] | None = None
        while (elapsed := time.monotonic() - started) < SECONDS:
            if shot is None and elapsed > SECONDS - 1:  # while the traffic flows
                shot = asyncio.get_running_loop().run_in_executor(None, shoot)
            await screencast.notify_peer_delay_metric(frame)
            frame += 1
            if tick % 15 == 0:
                p50 = 16 + 3 * math.sin(elapsed)
                await stats.notify_peer_performance_stats(
                    {"p50_ms": round(p50, 1), "p95_ms": round(p50 * 2.1, 1), "max_ms": round(p50 * 3.4, 1)}
                )
            if tick % 12 == 0:
                await page.notify_peer_custom_data(texts[(tick // 12) % len(texts)])
            tick += 1
            await asyncio.sleep(1 / 30)
        assert shot is not None
        await shot


def main() -> int:
    listen, url, page_url = start_listen_web()
    driver = None
    try:
        driver = start_chromium(1400, 1760)
        driver.get(page_url)
        out = ROOT / "docs" / "web_page.png"
        asyncio.run(traffic(url, lambda: driver.save_screenshot(str(out))))
        errors = console_errors(driver)
        print(f"wrote {out.relative_to(ROOT)}; console errors: {errors or 'none'}")
        return 1 if errors else 0
    finally:
        if driver is not None:
            driver.quit()
        listen.terminate()
        listen.wait(10)


if __name__ == "__main__":
    sys.exit(main())
