"""decoder.d.ts, the TypeScript declarations of the page's ES-module decoder: tsc --strict accepts
a caller's code and refuses its misuses, and the declarations name what decoder.js exports."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from _browser import tool_env
from _web import DECODER, require_node

TYPES = DECODER.with_name("decoder.d.ts")
CALLER = Path(__file__).resolve().parent / "ts" / "uses_decoder.ts"
TSC_FLAGS = ["--strict", "--noEmit", "--target", "es2022", "--module", "es2022", "--moduleResolution", "node"]


def require_tsc() -> str:
    tsc = shutil.which("tsc")
    if tsc is None:
        if os.environ.get("CI") == "true":
            pytest.fail("tsc is needed on CI for the decoder's types (.ci/browser.sh installs node-typescript)")
        pytest.skip("no tsc on PATH (apt-get install node-typescript)")
    return tsc


def tsc_check(folder: Path, types: str) -> subprocess.CompletedProcess[str]:
    """tsc --strict over the caller, beside decoder.js and the declarations `types`."""
    shutil.copy(DECODER, folder / "decoder.js")
    shutil.copy(CALLER, folder / CALLER.name)
    (folder / "decoder.d.ts").write_text(types, encoding="utf-8")
    return subprocess.run(
        [require_tsc(), *TSC_FLAGS, "--lib", "es2022,dom", CALLER.name],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
        env=tool_env(),
    )


def test_tsc_strict_accepts_the_caller_and_refuses_each_misuse(tmp_path: Path) -> None:
    proc = tsc_check(tmp_path, TYPES.read_text(encoding="utf-8"))
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_the_declarations_name_every_export_of_the_module() -> None:
    declared = set(re.findall(r"^export declare (?:const|function|class) (\w+)", TYPES.read_text(), re.M))
    proc = subprocess.run(
        [
            require_node(),
            "--input-type=module",
            "-e",
            "const m = await import(process.argv[1]); console.log(JSON.stringify(Object.keys(m)));",
            DECODER.as_uri(),
        ],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
        env=tool_env(),
    )
    assert proc.returncode == 0, proc.stderr
    assert declared == set(json.loads(proc.stdout))


#: Declarations loosened or wrong on purpose: (what is wrong, text replaced, replacement).
PLANTED = [
    ("a packet's code writable", "  readonly subcmd: number;", "  subcmd: number;"),
    ("any message taken", "decodePacket(message: ArrayBuffer | ArrayBufferView)", "decodePacket(message: unknown)"),
    ("text may be null", "  readonly text: string;", "  readonly text: string | null;"),
    ("kind is any string", 'kindName(subcmd: number): KindName | "unknown";', "kindName(subcmd: number): string;"),
    ("the header writable", "HEADER: readonly [", "HEADER: ["),
    ("textOrNull missing", "  textOrNull(): string | null;\n", ""),
]


@pytest.mark.parametrize(("fault", "old", "new"), PLANTED, ids=[p[0] for p in PLANTED])
def test_tsc_finds_a_planted_fault(tmp_path: Path, fault: str, old: str, new: str) -> None:
    types = TYPES.read_text(encoding="utf-8")
    assert types.count(old) == 1, f"decoder.d.ts no longer holds {old!r}: update the planted fault"
    proc = tsc_check(tmp_path, types.replace(old, new))
    assert proc.returncode != 0, fault
