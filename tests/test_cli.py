"""The command line, run as `python -m velnor` in a subprocess against real peers."""

from __future__ import annotations

import json
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Callable, Iterator, Sequence

import pytest
from websockets.sync.client import connect

TIMEOUT = 30


def velnor(*args: str | bytes) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "velnor", *args], capture_output=True, text=True, timeout=TIMEOUT, check=False
    )


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port: int = sock.getsockname()[1]
        return port


def start_listen(*args: str) -> tuple[subprocess.Popen[str], str]:
    """`velnor listen` on a free port, returned once it accepts WebSocket connections."""
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "velnor", "listen", "--port", str(port), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    url = f"ws://127.0.0.1:{port}"
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            with connect(url, open_timeout=TIMEOUT):
                return proc, url
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                raise AssertionError(f"listen did not start: {proc.communicate()}") from None
            time.sleep(0.05)


def read_line(proc: subprocess.Popen[str]) -> str:
    """The next line `proc` prints, failing after TIMEOUT rather than blocking."""
    assert proc.stdout is not None
    with selectors.DefaultSelector() as selector:
        selector.register(proc.stdout, selectors.EVENT_READ)
        assert selector.select(TIMEOUT), "no output from listen"
    return proc.stdout.readline()


def stop(proc: subprocess.Popen[str]) -> tuple[int, str, str]:
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=TIMEOUT)
    return proc.returncode, out, err


@pytest.fixture(scope="module")
def json_listener() -> Iterator[tuple[subprocess.Popen[str], str]]:
    proc, url = start_listen("--json")
    yield proc, url
    proc.kill()
    proc.communicate()


def test_demo_prints_what_the_peer_decoded() -> None:
    result = velnor("demo")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    pattern = re.compile(r"^(\w+) +code=0x([0-9a-f]{2}) length=(\d+) text='(.*)'$")
    rows = [pattern.match(line) for line in lines]
    assert all(rows), lines
    decoded = [(m[1], int(m[2], 16), int(m[3]), m[4]) for m in rows if m]
    assert [(kind, code) for kind, code, _, _ in decoded] == [
        ("custom_data", 0x07),
        ("delay_metric", 0x08),
        ("performance_stats", 0x09),
    ]
    assert all(length == len(text.encode()) for _, _, length, text in decoded)
    assert json.loads(decoded[1][3])["event"] == "delay_metric"
    stats = decoded[2][3]
    assert list(json.loads(stats)) == sorted(json.loads(stats))


@pytest.mark.parametrize(
    ("args", "kind", "text_check"),
    [
        (["custom", "hé there", "--source", "cli", "-v"], "custom_data", lambda t: t == "hé there"),
        (["delay", "7"], "delay_metric", lambda t: json.loads(t)["frame_count"] == 7),
        (["stats", '{"b": 1, "a": [2]}'], "performance_stats", lambda t: t == '{"a":[2],"b":1}'),
    ],
    ids=["custom", "delay", "stats"],
)
def test_send_to_a_listening_peer(
    json_listener: tuple[subprocess.Popen[str], str], args: list[str], kind: str, text_check: Callable[[str], bool]
) -> None:
    proc, url = json_listener
    result = velnor("send", "--url", url, *args)
    assert (result.returncode, result.stdout) == (0, "True\n"), result.stderr
    if "-v" in args:
        assert "Sent custom_data binary notify source=cli length=9" in result.stderr
    else:
        assert result.stderr == ""
    shown = json.loads(read_line(proc))
    assert (shown["kind"], shown["length"]) == (kind, len(shown["text"].encode()))
    assert text_check(shown["text"])


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["frobnicate"],
        ["send", "custom", "x"],
        ["send", "--url", "http://127.0.0.1:1", "custom", "x"],
        ["send", "--url", "ws://127.0.0.1:1", "shout", "x"],
        ["send", "--url", "ws://127.0.0.1:1", "delay", "1.5"],
        ["send", "--url", "ws://127.0.0.1:1", "delay", "many"],
        ["send", "--url", "ws://127.0.0.1:1", "stats", "{not json"],
        ["send", "--url", "ws://127.0.0.1:1", "stats", "[1, 2]"],
        ["listen", "--port", "http"],
    ],
    ids=lambda a: " ".join(a) or "nothing",
)
def test_bad_arguments_exit_2(args: Sequence[str]) -> None:
    result = velnor(*args)
    assert result.returncode == 2
    assert "usage:" in result.stderr
    assert "Traceback" not in result.stderr


def test_unreachable_url_exits_1_with_one_line() -> None:
    url = f"ws://127.0.0.1:{free_port()}"
    result = velnor("send", "--url", url, "custom", "hello")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == f"velnor: error: cannot connect to {url}: connection refused\n"


def test_notification_not_sent_exits_1(json_listener: tuple[subprocess.Popen[str], str]) -> None:
    """A text that is not valid Unicode (a lone surrogate from a non-UTF-8 argv byte) is refused."""
    if sys.getfilesystemencoding() != "utf-8":
        pytest.skip("needs a UTF-8 file system encoding")
    _, url = json_listener
    result = subprocess.run(
        [sys.executable, "-m", "velnor", "send", "--url", url, "custom", os.fsencode("a\udcff")],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        check=False,
    )
    assert (result.returncode, result.stdout) == (1, "False\n")
    assert len(result.stderr.splitlines()) == 1
    assert result.stderr.startswith("velnor: error: the custom notification was not sent")


def test_listen_stops_cleanly_on_sigint() -> None:
    proc, url = start_listen()
    with connect(url) as ws:
        ws.send(b"\x5a\x5b\xd3\x1f\x00\x00\x00\x05\x07\x00\x02hi")
        line = read_line(proc)
        returncode, out, err = stop(proc)
    assert line == "custom_data       code=0x07 length=2 text='hi'\n"
    assert returncode == 0
    assert "Traceback" not in err and "KeyboardInterrupt" not in err
    assert err.startswith(f"velnor: listening on {url}")
