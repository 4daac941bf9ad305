"""The live page in a real browser: headless Chromium against `velnor listen --web` over loopback.

Skipped where no Chromium is installed, failed instead on CI (CI=true),
where .ci/browser.sh installs it.  After every test the console must hold
no error (a Content-Security-Policy violation is one).
"""

from __future__ import annotations

import asyncio
import http.server
import json
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from websockets.sync.client import connect

import _browser
from _browser import console_errors, require_browser, start_chromium
from _web import (
    CASES,
    RUN_CASES,
    check_against_python,
    corpus_bytes,
    encode,
    random_packets,
    start_listen_web,
)
from conftest import packet
from velnor.web import Hub, serve_page

WAIT = 15  # seconds the page may take to show something


@pytest.mark.parametrize(("ci", "outcome"), [("true", pytest.fail.Exception), ("", pytest.skip.Exception)])
def test_no_browser_skips_here_and_fails_on_ci(
    monkeypatch: pytest.MonkeyPatch, ci: str, outcome: type[BaseException]
) -> None:
    monkeypatch.setattr(_browser, "CHROMIUM", Path("/nonexistent/chromium"))
    monkeypatch.setattr(_browser.shutil, "which", lambda name: None)
    monkeypatch.setenv("CI", ci)
    with pytest.raises(outcome, match="chromium"):
        require_browser()


@pytest.fixture(scope="module")
def driver() -> Iterator[Any]:
    require_browser()
    chromium = start_chromium()
    yield chromium
    chromium.quit()


@pytest.fixture(scope="module")
def listening() -> Iterator[tuple[str, str]]:
    """`velnor listen --web` for the whole module: (peer URL, page URL)."""
    require_browser()
    proc, url, page_url = start_listen_web()
    yield url, page_url
    proc.terminate()
    proc.wait(10)


@pytest.fixture
def page(driver: Any, listening: tuple[str, str]) -> Iterator[Any]:
    """The page freshly opened; after the test its console must be clean."""
    driver.get(listening[1])
    wait_for(driver, "document.getElementById('status').textContent === 'live'")
    yield driver
    assert console_errors(driver) == []


def wait_for(driver: Any, condition: str, *args: Any) -> Any:
    """Wait until the JavaScript expression `condition` is truthy; return its value."""
    from selenium.webdriver.support.wait import WebDriverWait

    return WebDriverWait(driver, WAIT, poll_frequency=0.05).until(
        lambda d: d.execute_script(f"return ({condition});", *args)
    )


def send(url: str, *packets: bytes) -> None:
    with connect(url, compression=None, open_timeout=10) as ws:
        for p in packets:
            ws.send(p)


def custom(text: str) -> bytes:
    return packet(0x07, text.encode())


def marker(frame_count: int, timestamp_ms: float) -> bytes:
    text = json.dumps({"event": "delay_metric", "frame_count": frame_count, "timestamp_ms": int(timestamp_ms)})
    return packet(0x08, text.encode())


CELL_TEXTS = "Array.from(document.querySelectorAll('#packets td.text'), (td) => td.textContent)"


def test_the_page_shows_the_history_then_live_packets_without_a_reload(driver: Any, listening: tuple[str, str]) -> None:
    url, page_url = listening
    send(url, *(custom(f"history {i}") for i in range(3)))
    time.sleep(0.3)  # the peer has them before the page opens
    driver.get(page_url)
    wait_for(driver, f"{CELL_TEXTS}.includes('history 2')")
    driver.execute_script("window.notReloaded = true;")
    send(url, custom("live one"), custom("live two"))
    wait_for(driver, f"{CELL_TEXTS}.includes('live two')")
    assert driver.execute_script("return window.notReloaded === true;")
    # A table per connection, newest first.
    tables = driver.execute_script(
        "return Array.from(document.querySelectorAll('#packets section'),"
        " (s) => Array.from(s.querySelectorAll('td.text'), (td) => td.textContent));"
    )
    assert ["history 2", "history 1", "history 0"] in tables
    assert ["live two", "live one"] in tables
    counts = wait_for(
        driver,
        "Array.from(document.querySelectorAll('#connections tbody tr'), (tr) => tr.children[2].textContent)"
        ".filter((n) => n !== '0').sort().join(' ') === '2 3' && true",
    )
    assert counts
    assert console_errors(driver) == []


HOSTILE = [
    '<img src=x onerror="window.pwned = 1">',
    "<script>window.pwned = 2</script>",
    "<b>bold</b> &amp; <!-- comment -->",
    '"><svg onload="window.pwned = 3">',
]


def test_markup_in_a_text_is_shown_as_text_and_never_run(page: Any, listening: tuple[str, str]) -> None:
    send(listening[0], *(custom(text) for text in HOSTILE))
    texts = wait_for(page, f"{CELL_TEXTS}.includes({json.dumps(HOSTILE[-1])}) && {CELL_TEXTS}")
    assert set(HOSTILE) <= set(texts)
    assert page.execute_script("return window.pwned;") is None
    assert (
        page.execute_script(
            "return document.querySelectorAll('#packets img, #packets script, #packets b, #packets svg').length;"
        )
        == 0
    )
    # Only the copy cell holds an element, its one button; every other cell is text alone.
    assert page.execute_script(
        "return Array.from(document.querySelectorAll('#packets td')).every((td) => td.classList.contains('copy-cell')"
        " ? td.children.length === 1 && td.children[0].tagName === 'BUTTON' : td.children.length === 0);"
    )


def colour_pixels(driver: Any, canvas: str) -> int:
    """Pixels of the canvas at CSS selector `canvas` in a series colour (saturated:
    the grid, the axes and the texts are greys)."""
    return int(
        driver.execute_script(
            """
            const c = document.querySelector(arguments[0]);
            if (!c) return 0;
            const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
            let n = 0;
            for (let i = 0; i < d.length; i += 4) {
              if (d[i + 3] > 128 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) n++;
            }
            return n;
            """,
            canvas,
        )
    )


def test_the_charts_are_drawn_and_incomparable_clocks_noted(page: Any, listening: tuple[str, str]) -> None:
    url = listening[0]
    canvases = ("#delay-chart", "#fps-chart", "#stats-charts figure[data-member='p50_ms'] canvas")
    before = {name: colour_pixels(page, name) for name in canvases}
    with connect(url, compression=None) as ws:
        for i in range(40):
            now = time.time() * 1000
            ws.send(marker(i * 2, now - 20 - (i % 5)))  # 20-24 ms late, 2 frames per marker
            if i % 4 == 0:
                ws.send(
                    packet(0x09, json.dumps({"p50_ms": 10 + i, "p95_ms": 30 + i, "nested": {"max_ms": 90}}).encode())
                )
            time.sleep(0.02)
    for name in canvases:
        deadline = time.monotonic() + WAIT
        while colour_pixels(page, name) < before[name] + 200 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert colour_pixels(page, name) >= before[name] + 200, f"{name} draws no line"
    assert page.execute_script("return document.getElementById('delay-note').hidden;")
    # A marker stamped by a clock three hours ahead cannot be compared.
    send(url, marker(100, time.time() * 1000 + 3 * 3600 * 1000))
    note = wait_for(
        page, "!document.getElementById('delay-note').hidden && document.getElementById('delay-note').textContent"
    )
    assert "could not be compared" in note and "ahead" in note


def test_the_browser_decoder_agrees_with_python(page: Any) -> None:
    cases = corpus_bytes() + random_packets(1000, seed=5)
    results = page.execute_async_script(
        f"""
        const done = arguments[arguments.length - 1];
        import("/decoder.js")
          .then((decoder) => ({RUN_CASES})(decoder, arguments[0]))
          .then(done, (error) => done(String(error)));
        """,
        encode(cases),
    )
    assert isinstance(results, list), results
    names = [c["name"] for c in CASES] + [f"random {i}" for i in range(1000)]
    check_against_python(results, cases, names)


class _OtherSite(http.server.BaseHTTPRequestHandler):
    def do_GET(self) -> None:
        body = b"<!doctype html><title>another site</title>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args: Any) -> None:
        pass


def test_a_page_of_another_origin_cannot_read_the_feed(driver: Any, listening: tuple[str, str]) -> None:
    require_browser()
    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _OtherSite)
    threading.Thread(target=other.serve_forever, daemon=True).start()
    try:
        driver.get(f"http://127.0.0.1:{other.server_address[1]}/")
        feed = listening[1].replace("http://", "ws://") + "feed"
        seen = driver.execute_async_script(
            """
            const done = arguments[arguments.length - 1];
            const seen = { opened: false, messages: 0 };
            const ws = new WebSocket(arguments[0]);
            ws.onopen = () => { seen.opened = true; };
            ws.onmessage = () => { seen.messages += 1; };
            ws.onclose = (event) => { seen.code = event.code; done(seen); };
            """,
            feed,
        )
        assert seen == {"opened": False, "messages": 0, "code": 1006}
        errors = console_errors(driver)
        assert errors and all("403" in e for e in errors), errors
    finally:
        other.shutdown()


def test_the_page_passes_its_token_on_to_the_feed(driver: Any) -> None:
    """A page that needs a token (as off loopback) opens its feed with the token of its own URL."""
    started = threading.Event()
    stop: list[Callable[[], None]] = []
    urls: list[str] = []

    def serve() -> None:
        async def main() -> None:
            done = asyncio.Event()
            stop.append(lambda: loop.call_soon_threadsafe(done.set))
            async with serve_page(Hub(), token=True) as page_server:
                urls.append(page_server.url)
                started.set()
                await done.wait()

        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        loop.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    assert started.wait(10)
    try:
        url = urls[0]
        driver.get(url.split("?")[0])
        assert "needs the token" in driver.find_element("tag name", "body").text
        console_errors(driver)  # the 403 of the page without its token
        driver.get(url)
        wait_for(driver, "document.getElementById('status').textContent === 'live'")
        assert console_errors(driver) == []
    finally:
        driver.get("about:blank")  # before the server goes: the page would retry its feed
        stop[0]()
        thread.join(10)


def test_the_console_stays_clean_on_a_busy_page(page: Any, listening: tuple[str, str]) -> None:
    texts = ["é" * 30000, "\x00\x01", "x" * 500]
    data = [custom(t) for t in texts] + [packet(0x07, b"\xff\xfe cut \xe6\x9d"), packet(0x42, b"other")]
    data += [packet(0x09, b'{"cut": 1'), packet(0x08, b"not json")]
    send(listening[0], *(data * 20))
    wait_for(page, "document.querySelectorAll('#packets td.binary').length > 0")
    shown = wait_for(page, f"{CELL_TEXTS}.find((t) => t.startsWith('xxx'))")
    assert shown.endswith("…") and len(shown) == 161  # cut for display
    # 140 packets from one connection: its table keeps the latest 50.
    rows = wait_for(page, "Math.max(...Array.from(document.querySelectorAll('#packets tbody'), (b) => b.rows.length))")
    assert rows == 50
