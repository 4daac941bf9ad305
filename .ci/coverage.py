"""Line coverage of the native module (gcov, read by gcovr) and of the Python
package (coverage.py), from one run of the test suite.

    ./dev coverage [PYTEST ARGS]

./dev runs this in .venv-coverage, where the extension is built with
VELNOR_COVERAGE=ON (gcov instrumentation, -O0).  Child interpreters that the
tests start (the CLI, the examples, the loading-rule snippets) are measured
too.  Writes build/coverage/native/index.html and
build/coverage/python/index.html and prints both totals.  A full run (no
PYTEST ARGS) whose tests all pass also writes the totals to
docs/coverage.md, the page the documentation and the README show.  No
threshold.
"""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "coverage"
PAGE = ROOT / "docs" / "coverage.md"
BIN = Path(sys.executable).parent
# ./dev builds each venv's extension in <venv>/cmake-build.
OBJECTS = Path(sys.prefix) / "cmake-build"

RC = """\
[run]
source_pkgs = velnor
parallel = true
patch = subprocess
data_file = {data}

[paths]
velnor =
    {root}/src/velnor
    */site-packages/velnor

[report]
precision = 1
"""


# coverage.py measures child processes by starting itself whenever an
# interpreter imports `site`, and that includes an isolated subinterpreter,
# where its tracer cannot run (it warns "no-ctracer", then the process
# aborts).  The two tests that start one are left out of the measured run;
# the plain suite runs them.  Node ids are relative to the project root,
# where pytest finds its configuration, even though the run starts in tests/.
UNMEASURABLE = [
    "tests/test_module_loading.py::test_only_the_first_interpreter_may_load_the_module[main-isolated]",
    "tests/test_module_loading.py::test_only_the_first_interpreter_may_load_the_module[subinterpreter-isolated]",
]


def run(*args: str | Path, cwd: Path = ROOT, check: bool = True) -> int:
    print("coverage:", " ".join(map(str, args)), flush=True)
    return subprocess.run([str(a) for a in args], cwd=cwd, check=check).returncode


def tree() -> str:
    """The commit measured, and whether the sources differed from it."""
    try:
        commit = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True, check=True
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "status", "--porcelain", "--", "src", "tests"], cwd=ROOT, capture_output=True, text=True, check=True
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "not a git checkout"
    return commit + (" with local changes under src/ or tests/" if dirty else "")


def summary_page(native: dict[str, Any], python: dict[str, Any], measured: str, date: str) -> str:
    """docs/coverage.md from gcovr's JSON summary and coverage.py's JSON report."""

    def row(name: str, covered: int, total: int) -> str:
        percent = 100.0 * covered / total if total else 100.0
        return f"| {name} | {percent:.1f}% | {covered:,} of {total:,} |"

    totals = python["totals"]
    return "\n".join(
        [
            "# Coverage",
            "",
            "What one run of the test suite executes, child interpreters included. "
            "Written by `./dev coverage` (`.ci/coverage.py`); do not edit by hand.",
            "",
            f"- Tree: {measured}",
            f"- Date: {date}",
            "- Command: `./dev coverage`",
            "",
            "| measured | covered | count |",
            "|---|--:|--:|",
            row("native module, lines", native["line_covered"], native["line_total"]),
            row("native module, functions", native["function_covered"], native["function_total"]),
            row("native module, branches", native["branch_covered"], native["branch_total"]),
            row("Python package `velnor`, lines", totals["covered_lines"], totals["num_statements"]),
            "",
            "The native module is measured by gcov in a build without optimisation "
            "(`VELNOR_COVERAGE=ON`) and read by gcovr; the Python package by coverage.py. "
            "The two tests that start an isolated subinterpreter are left out of the "
            "measured run (coverage.py cannot trace one); the plain suite runs them. "
            "The HTML reports, line by line, are in `build/coverage/native/` and "
            "`build/coverage/python/`. There is no threshold.",
            "",
        ]
    )


def main(pytest_args: list[str]) -> int:
    shutil.rmtree(OUT, ignore_errors=True)
    (OUT / "native").mkdir(parents=True)
    for stale in OBJECTS.rglob("*.gcda"):  # counts of an earlier run
        stale.unlink()
    rc = OUT / "coveragerc"
    rc.write_text(RC.format(data=OUT / ".coverage", root=ROOT), encoding="utf-8")

    # A failing test still leaves counts worth reading; its status is returned.
    status = run(
        BIN / "python", "-m", "coverage", "run", f"--rcfile={rc}", "-m", "pytest", "-q", "-p", "no:cacheprovider",
        *(f"--deselect={test}" for test in UNMEASURABLE), *pytest_args, cwd=ROOT / "tests", check=False,
    )  # fmt: skip
    for empty in OUT.glob(".coverage.*"):  # a child that was killed wrote nothing
        if empty.stat().st_size == 0:
            empty.unlink()
    run(BIN / "python", "-m", "coverage", "combine", "-q", f"--rcfile={rc}")
    run(BIN / "python", "-m", "coverage", "html", "-q", f"--rcfile={rc}", "-d", OUT / "python")
    run(BIN / "python", "-m", "coverage", "json", "-q", f"--rcfile={rc}", "-o", OUT / "python.json")

    run(
        BIN / "gcovr", "--root", ROOT, "--object-directory", OBJECTS, "--filter", ROOT / "src" / "peer_custom_data", "--filter", ROOT / "src" / "wire",
        "--html-details", OUT / "native" / "index.html", "--txt", OUT / "native.txt", "--txt-summary",
        "--json-summary", OUT / "native.json",
    )  # fmt: skip
    python = json.loads((OUT / "python.json").read_text(encoding="utf-8"))
    print(f"coverage: Python package velnor, lines: {python['totals']['percent_covered_display']}%")
    print(f"coverage: HTML in {(OUT / 'native').relative_to(ROOT)}/ and {(OUT / 'python').relative_to(ROOT)}/")
    if status == 0 and not pytest_args:
        native = json.loads((OUT / "native.json").read_text(encoding="utf-8"))
        date = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        PAGE.write_text(summary_page(native, python, tree(), date), encoding="utf-8")
        print(f"coverage: totals in {PAGE.relative_to(ROOT)}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
