"""./dev without a command: the usage, and nothing else, on any checkout."""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path

import pytest

DEV = Path(__file__).resolve().parent.parent / "dev"

pytestmark = pytest.mark.skipif(not DEV.exists() or shutil.which("bash") is None, reason="needs the source tree")


@pytest.mark.parametrize("args", [[], ["no-such-command"]], ids=["no command", "unknown command"])
def test_usage_lists_every_command_and_no_code(args: list[str]) -> None:
    proc = subprocess.run(["bash", str(DEV), *args], capture_output=True, text=True, timeout=30, check=False)
    assert proc.returncode == 2
    usage = proc.stdout
    # Every command the script dispatches on is described in the usage ...
    script = DEV.read_text(encoding="utf-8")
    commands = re.findall(r"^    ([a-z]+)\)$", script, flags=re.M)
    assert commands
    listed = re.findall(r"^  \./dev ([a-z]+)", usage, flags=re.M)
    assert sorted(listed) == sorted(commands)
    # ... and the usage is the comment block only: no line of the script.
    code = {line.strip() for line in script.splitlines() if line.strip() and not line.startswith("#")}
    assert not [line for line in usage.splitlines() if line.strip() in code]
    assert "set -euo pipefail" not in usage
