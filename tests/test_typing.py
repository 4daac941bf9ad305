"""The stubs under mypy --strict: hosts that meet the contract pass, others fail.

`typing_cases/hosts_accepted.py` must check clean.  In `typing_cases/hosts_rejected.py`
every line marked ``# E: CODE`` must get an error of that code, and no other
line may get one, so a stub that grows too loose or too strict fails here.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
CASES = HERE / "typing_cases"
MARK = re.compile(r"#\s*E:\s*([\w-]+)\s*$")
ERROR = re.compile(r"^(?P<file>[^:\n]+):(?P<line>\d+): error: .*\[(?P<code>[\w-]+)\]$", re.M)


def expected_errors() -> set[tuple[str, int, str]]:
    marks = set()
    for path in sorted(CASES.glob("*.py")):
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
            if match := MARK.search(line):
                marks.add((path.name, number, match[1]))
    return marks


def test_mypy_accepts_good_hosts_and_rejects_each_broken_one(tmp_path: Path) -> None:
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n", encoding="utf-8")
    # mypy never loads the native module, so the sanitizer stages' preloads
    # have nothing to check here and only slow it down.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC", "MYPYPATH")}
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--config-file",
            str(config),
            "--cache-dir",
            str(tmp_path / "cache"),
            *sorted(str(p) for p in CASES.glob("*.py")),
        ],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        cwd=tmp_path,  # no config file of the project is picked up
        check=False,
    )
    found = {(Path(m["file"]).name, int(m["line"]), m["code"]) for m in ERROR.finditer(proc.stdout)}
    assert found == expected_errors(), proc.stdout + proc.stderr
    assert proc.returncode == 1  # errors found, and nothing worse (2 is a crash or bad usage)
    assert "checked 2 source files" in proc.stdout
