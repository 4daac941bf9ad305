"""Compiling the C++ programs of tests/cpp/ against include/velnor/packet.hpp.

`compilers()` names the C++ compilers to hold the header to: $VELNOR_TEST_CXX
(a space-separated list) when set, else g++ and clang++ where installed.
Every program is built as C++17 with warnings as errors.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from _browser import tool_env

ROOT = Path(__file__).resolve().parent.parent
INCLUDE = ROOT / "include"
CPP_DIR = Path(__file__).resolve().parent / "cpp"
WARNINGS = ["-Wall", "-Wextra", "-Wpedantic", "-Wconversion", "-Wshadow", "-Werror"]


def compilers() -> list[str]:
    wanted = os.environ.get("VELNOR_TEST_CXX")
    if wanted:
        return wanted.split()
    found = [name for name in ("g++", "clang++") if shutil.which(name)]
    return found or ["c++"]


def compile_program(cxx: str, source: Path, out: Path, include: Path = INCLUDE, extra: tuple[str, ...] = ()) -> Path:
    """`source` built by `cxx` into `out`; a warning or an error fails the test with the compiler's words."""
    if shutil.which(cxx) is None:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{cxx} is needed on CI for the C++ tests")
        pytest.skip(f"no {cxx} on PATH")
    proc = subprocess.run(
        [cxx, "-std=c++17", "-O1", *WARNINGS, f"-I{include}", *extra, str(source), "-o", str(out)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
        env=tool_env(),  # the compiler is not under test: no sanitizer preloaded into it
    )
    assert proc.returncode == 0, proc.stderr
    return out
