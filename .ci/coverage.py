"""Line coverage of the native module (gcov, read by gcovr) and of the Python
package (coverage.py), from one run of the test suite.

    ./dev coverage [PYTEST ARGS]

./dev runs this in .venv-coverage, where the extension is built with
VELNOR_COVERAGE=ON (gcov instrumentation, -O0).  Child interpreters that the
tests start (the CLI, the examples, the loading-rule snippets) are measured
too.  Writes build/coverage/native/index.html and
build/coverage/python/index.html and prints both totals.  No threshold.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "coverage"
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
# the plain suite runs them.
UNMEASURABLE = [
    "test_module_loading.py::test_only_the_first_interpreter_may_load_the_module[main-isolated]",
    "test_module_loading.py::test_only_the_first_interpreter_may_load_the_module[subinterpreter-isolated]",
]


def run(*args: str | Path, cwd: Path = ROOT, check: bool = True) -> int:
    print("coverage:", " ".join(map(str, args)), flush=True)
    return subprocess.run([str(a) for a in args], cwd=cwd, check=check).returncode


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

    run(
        BIN / "gcovr", "--root", ROOT, "--object-directory", OBJECTS, "--filter", ROOT / "src" / "peer_custom_data",
        "--html-details", OUT / "native" / "index.html", "--txt", OUT / "native.txt", "--txt-summary",
    )  # fmt: skip
    total = subprocess.run(
        [BIN / "python", "-m", "coverage", "report", f"--rcfile={rc}", "--format=total"],
        capture_output=True, text=True, check=True,
    ).stdout.strip()  # fmt: skip
    print(f"coverage: Python package velnor, lines: {total}%")
    print(f"coverage: HTML in {(OUT / 'native').relative_to(ROOT)}/ and {(OUT / 'python').relative_to(ROOT)}/")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
