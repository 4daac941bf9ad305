"""The live page in a real browser: headless Chromium against `velnor listen --web` over loopback.

Skipped where no Chromium is installed, failed instead on CI (CI=true),
where .ci/browser.sh installs it.  After every test the console must hold
no error (a Content-Security-Policy violation is one).
"""

from __future__ import annotations

import asyncio
import contextlib
import csv
import http.server
import json
import re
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
        "return Array.from(document.querySelectorAll('#packets .connection'),"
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


@contextlib.contextmanager
def page_in_thread(driver: Any, **options: Any) -> Iterator[str]:
    """A page server of its own (`serve_page` with `options`) on a loop in a
    thread, for the duration of the block: its URL, token included."""
    started = threading.Event()
    stop: list[Callable[[], None]] = []
    urls: list[str] = []

    def serve() -> None:
        async def main() -> None:
            done = asyncio.Event()
            stop.append(lambda: loop.call_soon_threadsafe(done.set))
            async with serve_page(Hub(), **options) as page_server:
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
        yield urls[0]
    finally:
        driver.get("about:blank")  # before the server goes: the page would retry its feed
        stop[0]()
        thread.join(10)


def test_the_page_passes_its_token_on_to_the_feed(driver: Any) -> None:
    """A page that needs a token (as off loopback) opens its feed with the token of its own URL."""
    with page_in_thread(driver, token=True) as url:
        driver.get(url.split("?")[0])
        assert "needs the token" in driver.find_element("tag name", "body").text
        console_errors(driver)  # the 403 of the page without its token
        driver.get(url)
        wait_for(driver, "document.getElementById('status').textContent === 'live'")
        assert console_errors(driver) == []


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


# -- a fleet: more hosts than a dozen ------------------------------------------------

LEGEND_INSIDE = """
const charts = [...Object.values(velnorPage.charts), ...velnorPage.statsCharts.values()];
return charts.map((c) => ({
  width: c.canvas.clientWidth,
  series: c.series.filter((s) => s.points.length).length,
  shown: c.legend.filter((e) => !e.more).length,
  hidden: c.legendHidden,
  outside: c.legend.filter((e) => e.x < 0 || e.x + e.width > c.canvas.clientWidth).length,
}));
"""


def test_more_than_a_dozen_hosts_keep_every_series_and_their_latest_packets(
    page: Any, listening: tuple[str, str]
) -> None:
    url = listening[0]
    hosts = 14
    with contextlib.ExitStack() as stack:
        connections = [stack.enter_context(connect(url, compression=None)) for _ in range(hosts)]
        # Round after round every host sends a marker; the first, busy, one sends five.
        for round_ in range(12):
            for i, ws in enumerate(connections):
                for k in range(5 if i == 0 else 1):
                    ws.send(marker(round_ * 5 + k, time.time() * 1000 - 10))
                ws.send(custom(f"fleet host {i} round {round_}"))
            time.sleep(0.05)
        wait_for(page, f"document.querySelectorAll('#packets .connection').length >= {hosts}")
        # The busy host's delay line keeps all 60 points: no series made room for another.
        points = wait_for(
            page,
            """
            (() => {
              const s = velnorPage.state();
              const busy = [...s.connections.values()].find((c) => c.rows.some((r) => r.text === 'fleet host 0 round 11'));
              const series = busy && s.delay.get(busy.id);
              return series && series.points.length === 60 && [series.points.length, s.delay.size];
            })()
            """,
        )
        assert points[0] == 60 and points[1] >= hosts
        titles = page.execute_script(
            "return Array.from(document.querySelectorAll('#packets .connection h3'), (h) => h.textContent);"
        )
        assert len(titles) >= hosts
        wait_for(page, "velnorPage.charts.delay.legend.length > 0")
        for chart in page.execute_script(LEGEND_INSIDE):
            assert chart["outside"] == 0, chart
            assert chart["shown"] + chart["hidden"] == chart["series"], chart  # what is not shown is counted


def test_each_statistics_member_gets_its_own_axis_with_its_unit(page: Any, listening: tuple[str, str]) -> None:
    with connect(listening[0], compression=None) as ws:
        for i in range(10):
            stats = {"p50_ms": 12.5 + i % 3, "samples": 1700 - i, "queue": {"wait_ms": 3}}
            ws.send(packet(0x09, json.dumps(stats).encode()))
            time.sleep(0.02)
    members = wait_for(
        page,
        "['p50_ms', 'samples', 'queue.wait_ms'].every((m) => velnorPage.statsCharts.get(m)?.drawnPoints > 0) &&"
        " Object.fromEntries([...velnorPage.statsCharts].map(([m, c]) => [m, [c.unit, c.drawnPoints > 0]]))",
    )
    assert members["p50_ms"] == ["ms", True]
    assert members["queue.wait_ms"] == ["ms", True]
    assert members["samples"] == ["", True]
    captions = page.execute_script(
        "return Array.from(document.querySelectorAll('#stats-charts figcaption'), (f) => f.textContent);"
    )
    assert {"p50_ms", "samples", "queue.wait_ms"} <= set(captions)


LONE_SURROGATE = r"/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/"


def test_texts_are_counted_and_cut_by_character_never_inside_a_surrogate_pair(
    page: Any, listening: tuple[str, str]
) -> None:
    text = "a" + "🚀" * 200  # 201 characters, 401 UTF-16 code units
    send(listening[0], custom(text))
    cell = wait_for(
        page,
        "(() => { const td = Array.from(document.querySelectorAll('#packets td.text.cut'))"
        ".find((td) => td.textContent.startsWith('a🚀')); return td && [td.textContent, td.title]; })()",
    )
    shown, title = cell
    assert title == "201 characters, the first 160 shown"
    assert shown == "a" + "🚀" * 159 + "…"
    assert not page.execute_script(f"return {LONE_SURROGATE}.test(arguments[0]);", shown)


def test_pause_keeps_what_arrives_and_counts_it_then_resume_shows_it(page: Any, listening: tuple[str, str]) -> None:
    page.find_element("id", "pause").click()
    wait_for(page, "document.getElementById('pause').textContent === 'Resume'")
    send(listening[0], *(custom(f"while paused {i}") for i in range(5)))
    note = wait_for(
        page,
        "document.getElementById('paused-note').textContent.includes('5 packet') && document.getElementById('paused-note').textContent",
    )
    assert "5 packet(s) arrived" in note
    assert not page.execute_script(f"return {CELL_TEXTS}.includes('while paused 4');")  # still
    page.find_element("id", "pause").click()
    wait_for(page, f"{CELL_TEXTS}.includes('while paused 4')")
    assert page.execute_script("return document.getElementById('paused-note').hidden;")


def test_search_and_kind_filter_the_latest_packets(page: Any, listening: tuple[str, str]) -> None:
    send(listening[0], custom("needle in a haystack"), custom("just hay"), marker(1, time.time() * 1000 - 5))
    wait_for(page, f"{CELL_TEXTS}.includes('just hay')")
    page.find_element("id", "search").send_keys("NEEDLE")
    texts = wait_for(page, f"{CELL_TEXTS}.every((t) => t.toLowerCase().includes('needle')) && {CELL_TEXTS}")
    assert "needle in a haystack" in texts
    page.find_element("id", "search").clear()
    page.execute_script(
        "const s = document.getElementById('search'); s.value = ''; s.dispatchEvent(new Event('input'));"
        "const k = document.getElementById('kind-filter'); k.value = 'delay_metric'; k.dispatchEvent(new Event('change'));"
    )
    kinds = wait_for(
        page,
        "(() => { const k = Array.from(document.querySelectorAll('#packets td.kind'), (td) => td.textContent);"
        " return k.length > 0 && k.every((x) => x === 'delay_metric') && k; })()",
    )
    assert set(kinds) == {"delay_metric"}


CAPTURE = """
window.copied = [];
Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => { window.copied.push(t); } } });
window.downloads = [];
URL.createObjectURL = (blob) => { blob.text().then((t) => window.downloads.push([blob.type, t])); return 'blob:captured'; };
HTMLAnchorElement.prototype.click = function () { window.downloads.push(['name', this.download]); };
"""


def test_copy_a_packets_whole_text_and_export_the_fleet_and_a_hosts_packets(
    page: Any, listening: tuple[str, str]
) -> None:
    long = "copy me " + "z" * 300 + ' "quoted", and a comma'
    send(listening[0], custom(long))
    wait_for(page, f"{CELL_TEXTS}.some((t) => t.startsWith('copy me'))")
    send(listening[0], *(custom(f"after the copied one {i}") for i in range(3)))  # rows move on
    wait_for(page, f"{CELL_TEXTS}.includes('after the copied one 2')")
    page.execute_script(CAPTURE)
    page.execute_script(
        "const td = Array.from(document.querySelectorAll('#packets td.text')).find((t) => t.textContent.startsWith('copy me'));"
        "td.parentElement.querySelector('button.copy').click();"
    )
    assert wait_for(page, "window.copied.length === 1 && window.copied[0]") == long  # whole, not the cut
    names = page.execute_script(
        "document.getElementById('export-csv').click();"
        "return Array.from(document.querySelectorAll('#connections td.name'), (td) => td.textContent);"
    )
    csv_text = wait_for(page, "(window.downloads.find((d) => d[0] === 'text/csv') || [])[1]")
    rows = list(csv.reader(csv_text.splitlines()))
    assert rows[0][:2] == ["host", "state"] and "custom_data" in rows[0]
    assert [r[0] for r in rows[1:]] == names  # the table as it is shown
    assert {r[rows[0].index("worker")] for r in rows[1:]} == {""}  # one process: no worker
    page.execute_script(
        "const td = Array.from(document.querySelectorAll('#packets td.text')).find((t) => t.textContent.startsWith('copy me'));"
        "td.closest('.connection').querySelector('button.export-jsonl').click();"
    )
    lines = wait_for(page, "(window.downloads.find((d) => d[0] === 'application/x-ndjson') || [])[1]")
    records = [json.loads(line) for line in lines.splitlines()]
    assert records[-1]["text"] == long and records[-1]["kind"] == "custom_data"
    assert all(set(r) >= {"host", "received_ms", "kind", "size"} for r in records)


def test_the_host_table_sorts_by_a_column_filters_by_name_and_picks_a_host(
    page: Any, listening: tuple[str, str]
) -> None:
    # Named hosts: the filter matches part of a name, and an address-only name
    # can be part of another (127.0.0.1:4123 of 127.0.0.1:41234).
    with (
        connect(listening[0], compression=None, additional_headers={"X-Velnor-Host": "sorting-many"}) as a,
        connect(listening[0], compression=None, additional_headers={"X-Velnor-Host": "sorting-few"}) as b,
    ):
        for i in range(7):
            a.send(custom(f"sorted many {i}"))
        b.send(custom("sorted few"))
        wait_for(page, f"{CELL_TEXTS}.includes('sorted few') && {CELL_TEXTS}.includes('sorted many 6')")
        heading = page.find_element("css selector", "#connections th[data-sort='custom_data']")
        heading.click()
        heading.click()  # descending
        counts = wait_for(
            page,
            "document.querySelector('#connections th.sorted')?.getAttribute('aria-sort') === 'descending' &&"
            " Array.from(document.querySelectorAll('#connections tbody tr'), (tr) => Number(tr.children[2].textContent))",
        )
        assert counts == sorted(counts, reverse=True)
        name = "sorting-many"
        page.find_element("id", "host-filter").send_keys(name)
        names = wait_for(
            page,
            "(() => { const n = Array.from(document.querySelectorAll('#connections td.name'), (td) => td.textContent);"
            " return n.length === 1 && n; })()",
        )
        assert names == [name]
        page.find_element("css selector", "#connections tbody tr").click()  # that host alone below
        sections = wait_for(
            page,
            "(() => { const s = document.querySelectorAll('#packets .connection'); return s.length === 1 && "
            "Array.from(s[0].querySelectorAll('td.text'), (td) => td.textContent); })()",
        )
        assert "sorted many 6" in sections and "sorted few" not in sections


def test_at_phone_width_the_page_never_scrolls_sideways(listening: tuple[str, str]) -> None:
    require_browser()
    phone = start_chromium(500, 844)  # the narrowest window headless Chromium opens ...
    try:  # ... and a phone's viewport in it
        phone.execute_cdp_cmd(
            "Emulation.setDeviceMetricsOverride", {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True}
        )
        phone.get(listening[1])
        wait_for(phone, "document.getElementById('status').textContent === 'live'")
        send(listening[0], custom("w" * 400), custom("a long line of words " * 30), marker(3, time.time() * 1000 - 5))
        wait_for(phone, f"{CELL_TEXTS}.some((t) => t.startsWith('www'))")
        wide = phone.execute_script(
            "return [document.documentElement.scrollWidth, document.documentElement.clientWidth, innerWidth];"
        )
        assert wide[2] == 390 and wide[0] <= wide[1], wide
        assert console_errors(phone) == []
    finally:
        phone.quit()


# -- the truth about time ---------------------------------------------------------------


def test_a_closed_host_says_when_and_a_lost_peer_leaves_no_row_saying_open(driver: Any) -> None:
    proc, url, page_url = start_listen_web()
    try:
        driver.get(page_url)
        wait_for(driver, "document.getElementById('status').textContent === 'live'")
        send(url, custom("then gone"))
        with connect(url, compression=None) as ws:
            ws.send(custom("still here"))
            states = wait_for(
                driver,
                "(() => { const s = Array.from(document.querySelectorAll('#connections td.state'), (td) => td.textContent);"
                " return s.length === 2 && s.some((t) => t.startsWith('closed at')) && s; })()",
            )
            assert re.fullmatch(r"closed at \d\d:\d\d:\d\d\.\d{3}", next(s for s in states if s.startswith("closed")))
            assert any(re.fullmatch(r"open since \d\d:\d\d:\d\d\.\d{3}", s) for s in states)
            proc.terminate()
            proc.wait(10)
            states = wait_for(
                driver,
                "(() => { const s = Array.from(document.querySelectorAll('#connections td.state'), (td) => td.textContent);"
                " return s.length === 2 && s.every((t) => t === 'unknown: the page lost the peer') && s; })()",
            )
            assert "disconnected" in driver.find_element("id", "status").text
            headings = wait_for(
                driver,
                "(() => { const h = Array.from(document.querySelectorAll('#packets h3'), (h) => h.textContent);"
                " return h.length === 2 && h.every((t) => t.endsWith('(the page lost the peer)')) && h; })()",
            )
            assert len(headings) == 2
    finally:
        driver.get("about:blank")
        if proc.poll() is None:
            proc.terminate()
            proc.wait(10)


def test_a_viewer_over_the_limit_is_told_why_on_the_page(driver: Any) -> None:
    with page_in_thread(driver, max_viewers=1) as url:
        port = url.split(":")[2].split("/")[0]
        with connect(f"ws://127.0.0.1:{port}/feed", origin=f"http://127.0.0.1:{port}") as first:
            first.recv()
            driver.get(url)
            status = wait_for(
                driver,
                "document.getElementById('status').textContent.startsWith('refused') && document.getElementById('status').textContent",
            )
            assert "too many viewers at once (1)" in status and "retrying" in status
        wait_for(driver, "document.getElementById('status').textContent === 'live'")  # in once the first has gone


# -- named hosts: the fleet at a glance, one host in depth --------------------------------


def named(url: str, name: str) -> Any:
    """A connection of the named host `name` (the header BusinessPeerClient(name=) sends)."""
    return connect(url, compression=None, additional_headers={"X-Velnor-Host": name})


def late_markers(ws: Any, late_ms: float, count: int, first_frame: int = 0) -> None:
    for i in range(first_frame, first_frame + count):
        ws.send(marker(i, time.time() * 1000 - late_ms))
        time.sleep(0.01)


FLEET_ROWS = """
return Array.from(document.querySelectorAll('#connections tbody tr'), (tr) =>
  Array.from(tr.children, (td) => td.textContent));
"""
HEADINGS = "Array.from(document.querySelectorAll('#connections th'), (th) => th.textContent)"


def test_the_fleet_has_one_row_per_named_host_worst_delay_first_and_a_reconnect_continues_it(
    driver: Any,
) -> None:
    proc, url, page_url = start_listen_web()
    try:
        driver.get(page_url)
        wait_for(driver, "document.getElementById('status').textContent === 'live'")
        with named(url, "cam-fast") as fast, named(url, "cam-slow") as slow, named(url, "cam-mid") as mid:
            for ws, late in ((fast, 5), (slow, 400), (mid, 80)):
                late_markers(ws, late, 20)
        with named(url, "cam-fast") as fast:  # again: the same row
            late_markers(fast, 5, 10, 20)
            rows = wait_for(
                driver,
                f"(() => {{ const r = (() => {{ {FLEET_ROWS} }})(); return r.length === 3 && "
                "r.find((x) => x[0] === 'cam-fast')[3] === '30' && r; })()",
            )
        headings = driver.execute_script(f"return {HEADINGS};")
        column = {name: i for i, name in enumerate(headings)}
        assert [r[0] for r in rows] == ["cam-slow", "cam-mid", "cam-fast"]  # the worst p99 first
        by_name = {r[0]: r for r in rows}
        assert by_name["cam-fast"][column["reconnects"]] == "1"
        assert by_name["cam-slow"][column["reconnects"]] == "0"
        assert {r[column["worker"]] for r in rows} == {"\u2013"}  # one process: no worker
        for name, late in (("cam-fast", 5), ("cam-mid", 80), ("cam-slow", 400)):
            p50 = float(by_name[name][column["p50 ms"]])
            assert late * 0.9 <= p50 <= late * 1.1 + 30, (name, by_name[name])  # the marker's delay, plus the trip
            assert by_name[name][column["p95 trend"]] != ""
        assert float(by_name["cam-fast"][column["fps"]]) > 0
        wait_for(
            driver,
            "document.getElementById('hosts-up').textContent === '0' && document.getElementById('hosts-down').textContent === '3'",
        )
        # One host in depth: its delay line with the p50..p99 band, its packets alone.
        driver.execute_script(
            "Array.from(document.querySelectorAll('#connections tbody tr')).find((tr) => tr.children[0].textContent === 'cam-mid').click();"
        )
        picked = wait_for(
            driver,
            "(() => { const c = velnorPage.charts.delay; return c.series.length === 1 && c.series[0].band?.length > 0 &&"
            " [c.series[0].name, c.legend.map((e) => e.name)]; })()",
        )
        assert picked == ["cam-mid", ["cam-mid"]]
        titles = driver.execute_script(
            "return Array.from(document.querySelectorAll('#packets h3'), (h) => h.textContent);"
        )
        assert titles and all(t.startswith("cam-mid") for t in titles)
        assert "p50 to p99" in driver.find_element("id", "delay-drawn").text
    finally:
        driver.get("about:blank")
        proc.terminate()
        proc.wait(10)


def test_with_workers_each_host_shows_the_worker_its_connection_is_on(driver: Any) -> None:
    """The worker column groups the hosts as the kernel handed their
    connections to the worker processes; it sorts and goes into the CSV."""
    from test_workers import children, worker_of_socket

    proc, url, page_url = start_listen_web("--workers", "2")
    try:
        driver.get(page_url)
        wait_for(driver, "document.getElementById('status').textContent === 'live'")
        with contextlib.ExitStack() as held:
            sockets = {f"cam-{n}": held.enter_context(named(url, f"cam-{n}")) for n in range(12)}
            rows = wait_for(
                driver, f"(() => {{ const r = (() => {{ {FLEET_ROWS} }})(); return r.length === 12 && r; }})()"
            )
            pids, port = children(proc.pid), int(url.rsplit(":", 1)[1])
            truth = {name: worker_of_socket(pids, port, ws.socket.getsockname()[1]) for name, ws in sockets.items()}
            column = driver.execute_script(f"return {HEADINGS};").index("worker")
            shown = {r[0]: r[column] for r in rows}
            assert set(shown.values()) == {"1", "2"}
            # The same partition of the hosts (the kernel's side numbers the processes its own way).
            assert {frozenset(n for n in truth if truth[n] == w) for w in truth.values()} == {
                frozenset(n for n in shown if shown[n] == w) for w in shown.values()
            }
            driver.execute_script("document.querySelector('#connections th[data-sort=\"worker\"]').click();")
            cells = wait_for(
                driver,
                f"(() => {{ const c = (() => {{ {FLEET_ROWS} }})().map((r) => r[{column}]);"
                " return c.join() === [...c].sort().join() && c; })()",
            )
            assert cells == sorted(shown.values())
            driver.execute_script(CAPTURE + "document.getElementById('export-csv').click();")
            csv_text = wait_for(driver, "(window.downloads.find((d) => d[0] === 'text/csv') || [])[1]")
            table = list(csv.reader(csv_text.splitlines()))
            at = table[0].index("worker")
            assert {r[0]: r[at] for r in table[1:]} == shown
    finally:
        proc.terminate()
        proc.wait(10)
