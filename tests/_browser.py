"""Headless Chromium (Debian's chromium and chromium-driver) driven by selenium.

`browser_or_skip()` gives the reason no browser can run here, or None.  On
CI (CI=true) a missing browser fails the tests instead of skipping them:
.ci/browser.sh installs it there.
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path
from typing import Any

import pytest

CHROMIUM = Path("/usr/bin/chromium")
CHROMEDRIVER = Path("/usr/bin/chromedriver")


#: What the sanitizer stages set for the interpreter under test; the browser,
#: its driver and node are not under test and run without it.
SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def tool_env() -> dict[str, str]:
    """The environment for a helper program (Chromium, its driver, node)."""
    return {k: v for k, v in os.environ.items() if k not in SANITIZER_ENV}


def missing_browser() -> str | None:
    """Why no browser test can run on this machine, or None when one can."""
    for path, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not (path.exists() or shutil.which(path.name)):
            return f"no {path} (apt-get install {package}; .ci/browser.sh does it)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed (it is in the test extra)"
    return None


def require_browser() -> None:
    """Skip the calling test when no browser can run here; fail it on CI."""
    reason = missing_browser()
    if reason is None:
        return
    if os.environ.get("CI") == "true":
        pytest.fail(f"browser tests cannot run on CI: {reason}")
    pytest.skip(reason)


def start_chromium(width: int = 1280, height: int = 900) -> Any:
    """A headless Chromium session that keeps the console's messages."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = str(CHROMIUM if CHROMIUM.exists() else shutil.which("chromium"))
    for argument in (
        "--headless=new",
        "--no-sandbox",  # CI runs as root
        "--disable-dev-shm-usage",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-extensions",
        f"--window-size={width},{height}",
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(
        executable_path=str(CHROMEDRIVER if CHROMEDRIVER.exists() else shutil.which("chromedriver")), env=tool_env()
    )
    driver = webdriver.Chrome(options=options, service=service)
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(20)
    return driver


def console_errors(driver: Any) -> list[str]:
    """The console's error lines since the last call (CSP violations among them)."""
    return [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
