"""./dev's usage: asked for, it is printed and exits 0; without a command, or
with an unknown one, it goes to stderr and exits 2, on any checkout and load."""

from __future__ import annotations

import re
import shutil
import subprocess
from collections import Counter
from pathlib import Path

import pytest

DEV = Path(__file__).resolve().parent.parent / "dev"

pytestmark = pytest.mark.skipif(not DEV.exists() or shutil.which("bash") is None, reason="needs the source tree")


def dispatched_commands() -> list[str]:
    """Every command name the script's `case` dispatches on (not the -h, --help spellings)."""
    script = DEV.read_text(encoding="utf-8")
    patterns = re.findall(r"^    ([a-z| -]+)\)$", script, flags=re.M)
    return sorted(name for pattern in patterns for name in re.split(r"\s*\|\s*", pattern) if name[:1] != "-")


def check_usage(usage: str) -> None:
    # Every command the script dispatches on is described in the usage ...
    listed = re.findall(r"^  \./dev ([a-z]+)", usage, flags=re.M)
    assert listed == sorted(listed, key=listed.index) and sorted(listed) == dispatched_commands()
    # ... and the usage is the comment block only: no line of the script.
    script = DEV.read_text(encoding="utf-8")
    code = {line.strip() for line in script.splitlines() if line.strip() and not line.startswith("#")}
    assert not [line for line in usage.splitlines() if line.strip() in code]
    assert "set -euo pipefail" not in usage


def dev(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(["bash", str(DEV), *args], capture_output=True, text=True, timeout=30, check=False)


@pytest.mark.parametrize("args", [["help"], ["-h"], ["--help"]])
def test_help_prints_the_usage_and_succeeds(args: list[str]) -> None:
    proc = dev(*args)
    assert (proc.returncode, proc.stderr) == (0, "")
    check_usage(proc.stdout)


@pytest.mark.parametrize("args", [[], ["no-such-command"]], ids=["no command", "unknown command"])
def test_without_a_command_the_usage_goes_to_stderr_with_status_2(args: list[str]) -> None:
    proc = dev(*args)
    assert (proc.returncode, proc.stdout) == (2, "")
    check_usage(proc.stderr)


def test_the_status_is_2_on_every_run_under_load() -> None:
    # The usage was once a pipeline whose middle `sed` quit early: when the
    # first one still had output to write it died of SIGPIPE, and pipefail
    # turned the status into 141, about once in twenty runs on a busy
    # machine.  Eight loops at once are that busy machine.
    loops = (
        'for j in 1 2 3 4 5 6 7 8; do (for i in $(seq 50); do bash "$0" >/dev/null 2>&1; echo $?; done) & done; wait'
    )
    proc = subprocess.run(["bash", "-c", loops, str(DEV)], capture_output=True, text=True, timeout=120, check=True)
    assert Counter(proc.stdout.split()) == {"2": 400}
