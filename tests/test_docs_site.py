"""The documentation site as a reader meets it: `./dev docs --serve` serves it on loopback, where its
search finds the how-to pages in headless Chromium; the API reference shows public names only; the
module texts it shows carry no reST markers.

The site tests need the docs tools (MkDocs) in the interpreter running the suite: `./dev docs`
installs them, and `.ci/docs-site.sh` runs this file after it.  Elsewhere they are skipped."""

from __future__ import annotations

import importlib
import os
import re
import subprocess
import sys
import time
import urllib.request
from collections.abc import Iterator
from pathlib import Path

import pytest

from _browser import require_browser, start_chromium
from conftest import free_port

ROOT = Path(__file__).resolve().parent.parent
DEV = ROOT / "dev"
TIMEOUT = 120


@pytest.mark.parametrize("module", ["velnor", "velnor.client", "velnor.peer", "velnor.peer_commands", "velnor.cli"])
def test_a_module_text_in_the_reference_has_no_rest_markers(module: str) -> None:
    """The reference renders docstrings as Markdown, where `::` stays on the page as it is."""
    text = importlib.import_module(module).__doc__ or ""
    assert not re.search(r"::\s*$", text, re.M), module
    assert ".. code-block" not in text and ":func:`" not in text and ":class:`" not in text


@pytest.fixture(scope="module")
def served_site() -> Iterator[str]:
    try:
        import mkdocs  # noqa: F401
    except ImportError:
        if os.environ.get("VELNOR_DOCS_SITE") == "required":
            pytest.fail("the docs tools are missing: .ci/docs-site.sh runs ./dev docs first")
        pytest.skip("no MkDocs in this interpreter (./dev docs installs it)")
    port = free_port()
    proc = subprocess.Popen(
        ["bash", str(DEV), "docs", "--serve", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "VELNOR_VENV": sys.prefix},
        start_new_session=True,
    )
    url = f"http://127.0.0.1:{port}/"
    try:
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                with urllib.request.urlopen(url, timeout=5) as response:
                    assert response.status == 200
                    break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError(
                        f"./dev docs --serve did not serve: {proc.stderr.read() if proc.stderr else ''}"
                    ) from None
                time.sleep(0.2)
        yield url
    finally:
        os.killpg(proc.pid, 15)
        proc.wait(TIMEOUT)


def fetch(url: str) -> str:
    with urllib.request.urlopen(url, timeout=10) as response:
        text: str = response.read().decode()
        return text


def test_dev_docs_serve_serves_the_site_on_loopback(served_site: str) -> None:
    assert "<title>" in fetch(served_site + "index.html")
    assert '"location":"howto/troubleshooting.html' in fetch(served_site + "search/search_index.json").replace(" ", "")


@pytest.mark.parametrize(
    ("query", "page"),
    [("troubleshooting", "howto/troubleshooting.html"), ("conformance", "howto/other-languages.html")],
)
def test_search_finds_a_how_to_page_on_the_served_site(served_site: str, query: str, page: str) -> None:
    require_browser()
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    driver = start_chromium()
    try:
        driver.get(served_site + "index.html")
        box = driver.find_element(By.CSS_SELECTOR, "input.md-search__input")
        WebDriverWait(driver, 20).until(lambda _: box.is_displayed())
        box.click()
        box.send_keys(query)
        WebDriverWait(driver, 20).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".md-search-result__item a"))
        links = [a.get_attribute("href") for a in driver.find_elements(By.CSS_SELECTOR, ".md-search-result__item a")]
    finally:
        driver.quit()
    assert any(link and link.split("#")[0] == served_site + page for link in links), links


@pytest.mark.parametrize("page", ["client", "peer", "peer_custom_data", "velnor", "peer_commands", "cli"])
def test_the_reference_shows_public_names_only(served_site: str, page: str) -> None:
    html = fetch(f"{served_site}reference/{page}.html")
    anchors = re.findall(r'id="(velnor\.[\w.]+)"', html)
    assert anchors, page
    private = [a for a in anchors if any(part.startswith("_") and not part.startswith("__") for part in a.split("."))]
    assert private == []
