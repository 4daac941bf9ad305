"""The scripts in examples/ run as written."""

from __future__ import annotations

import ast
import contextlib
import os
import re
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import free_port

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
TIMEOUT = 30

TIMESTAMP = r"\d{13}"

#: What each example prints, line by line (regular expressions).
EXPECTED = {
    "send_three_kinds.py": [
        r"sent: \[True, True, True\]",
        r"peer got custom_data \(code 0x07\): hello",
        r'peer got delay_metric \(code 0x08\): \{"event":"delay_metric","frame_count":12,"timestamp_ms":'
        + TIMESTAMP
        + r"\}",
        r'peer got performance_stats \(code 0x09\): \{"p50_ms":16\.4,"samples":120\}',
    ],
    "own_host.py": [
        r"while open: True",
        r'peer got delay_metric: \{"event":"delay_metric","frame_count":7,"timestamp_ms":' + TIMESTAMP + r"\}",
        r"after close: False",
    ],
    "late_and_stalled_peer.py": [
        r"before the peer is up: False",
        r"handed over: \d+, then False",
        r"connected after the timeout: False",
        r"why: send timed out: the peer took no data for 0\.\d s \(send_timeout 0\.5 s\) while \d+ messages? waited "
        r"for room; "
        r"the connection to ws://127\.0\.0\.1:\d+ was aborted",
    ],
    "why_false.py": [
        r"sent=False  DEBUG: custom_data notify skipped: business WebSocket not connected",
        r"sent=False  ERROR: Failed to send custom_data binary notify: sent 1000 \(OK\); then received 1000 \(OK\)",
    ],
    "read_forwarded.py": [
        r"cam-a custom_data: hello from a",
        r"cam-b custom_data: hello from b",
        r"cam-a custom_data: bye from a",
        r"forwarded 3 packets in \d entries, dropped 0",
    ],
}
#: Examples that need a real redis-server (tests/_services.py starts one).
NEEDS_REDIS = {"read_forwarded.py"}


#: How the docstrings and the pages say to run an example from a clone.
RUN = "./dev python examples/{name}"
#: ./dev python runs the venv at .venv; these tests run the command as it
#: is written only there, and only when ./dev built that venv, so it finds
#: the package built from these sources and builds nothing itself.  Other
#: venvs (the sanitizer and coverage builds) run the example directly.
AS_WRITTEN = Path(sys.prefix) == ROOT / ".venv" and (ROOT / ".venv" / ".dev-installed").exists()


def run_example(name: str, *args: str, port: int | None = None) -> subprocess.CompletedProcess[str]:
    # The rest of the environment passes on, so the sanitizer stages run the
    # examples on their builds too.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONWARNINGS", "PYTHONSTARTUP", "VELNOR_EXAMPLE_PORT")}
    if port is not None:
        env["VELNOR_EXAMPLE_PORT"] = str(port)
    if AS_WRITTEN:
        command, cwd = ["bash", "-c", RUN.format(name=name) + ' "$@"', "run", *args], ROOT
        env.pop("VELNOR_VENV", None)
    else:
        # From a folder of its own, as a user would run it: the installed package is imported.
        command, cwd = [sys.executable, str(EXAMPLES / name), *args], EXAMPLES
    return subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, env=env, cwd=cwd, check=False)


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_the_docstring_and_the_pages_say_how_to_run_it(name: str) -> None:
    # Only ./dev python has velnor on a fresh clone; a bare `python` does not.
    docstring = ast.get_docstring(ast.parse((EXAMPLES / name).read_text(encoding="utf-8")), clean=False)
    assert docstring is not None
    assert f"\n    {RUN.format(name=name)} [PORT]\n" in docstring
    for page in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        text = page.read_text(encoding="utf-8")
        assert not re.search(rf"(?<!\./dev )\bpython3? examples/{re.escape(name)}", text), page.name


def test_every_example_is_in_the_table() -> None:
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(EXPECTED)


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_example_runs_and_prints_what_it_says(name: str) -> None:
    with contextlib.ExitStack() as stack:
        if name in NEEDS_REDIS:
            from _services import redis_server

            server = stack.enter_context(redis_server())
            os.environ["VELNOR_EXAMPLE_REDIS"] = f"redis://127.0.0.1:{server.port}"
            stack.callback(os.environ.pop, "VELNOR_EXAMPLE_REDIS")
        proc = run_example(name, port=free_port())
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == len(EXPECTED[name]), proc.stdout
    for line, pattern in zip(lines, EXPECTED[name], strict=True):
        assert re.fullmatch(pattern, line), (line, pattern)
    # The examples never configure logging to print, so a stray traceback or
    # warning would be a fault.
    assert proc.stderr == ""


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_example_listens_on_the_port_it_is_given(name: str) -> None:
    # A port already taken must make the example fail: proof that it binds
    # the port from its argument rather than one of its own choosing.  The
    # environment names another, free port, and the argument wins.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        proc = run_example(name, str(taken.getsockname()[1]), port=free_port())
    assert proc.returncode != 0
    assert "address already in use" in proc.stderr.lower()
