"""Make docs/web_page.png: the live page of `velnor listen --web` under real traffic.

    ./dev python docs/web_page.py

Starts `velnor listen --web` on free loopback ports, sends a few seconds of
notifications from four named `BusinessPeerClient`s (custom texts, 30 delay
markers a second from two screencasts, statistics twice a second), has
one screencast reconnect, picks three hosts in the fleet table and has
headless Chromium take the picture.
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
        BusinessPeerClient(url, name="checkout-page", compression=None) as page,
        BusinessPeerClient(url, name="screencast-1", compression=None) as screencast,
        BusinessPeerClient(url, name="screencast-2", compression=None) as other,
        BusinessPeerClient(url, name="stats-agent", compression=None) as stats,
    ):
        texts = [
            "hello from velnor",
            '{"event":"click","target":"#buy"}',
            "<script>alert('shown as text, never run')</script>",
            "naïve café, Zürich, ½ €, 🚀",
            "x" * 300,
        ]
        started = time.monotonic()
        frame = 0
        tick = 0
        shot: asyncio.Future[None] | None = None
        while (elapsed := time.monotonic() - started) < SECONDS:
            if shot is None and elapsed > SECONDS - 1:  # while the traffic flows
                shot = asyncio.get_running_loop().run_in_executor(None, shoot)
            if tick == 60:  # screencast-2 drops and comes back: the same row
                await other.close()
                await other.connect()
            await screencast.notify_peer_delay_metric(frame)
            await other.notify_peer_delay_metric(frame)
            frame += 1
            if tick % 15 == 0:
                p50 = 16 + 3 * math.sin(elapsed)
                await stats.notify_peer_performance_stats(
                    {"p50_ms": round(p50, 1), "p95_ms": round(p50 * 2.1, 1), "samples": 1700 + tick}
                )
            if tick % 12 == 0:
                await page.notify_peer_custom_data(texts[(tick // 12) % len(texts)])
            tick += 1
            await asyncio.sleep(1 / 30)
        assert shot is not None
        await shot


PICK = """
const rows = Array.from(document.querySelectorAll('#connections tbody tr'));
const row = (name) => rows.find((tr) => tr.children[0].textContent === name);
row('screencast-1')?.click();
for (const name of ['stats-agent', 'checkout-page']) {
  row(name)?.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));
}
"""


def main() -> int:
    listen, url, page_url = start_listen_web()
    driver = None
    try:
        driver = start_chromium(1400, 1760)
        driver.get(page_url)
        out = ROOT / "docs" / "web_page.png"

        def shoot() -> None:
            time.sleep(0.3)
            driver.save_screenshot(str(out))

        def pick_then_shoot() -> None:
            driver.execute_script(PICK)
            shoot()

        asyncio.run(traffic(url, pick_then_shoot))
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
