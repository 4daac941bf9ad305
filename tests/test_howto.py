"""The Python of the how-to pages runs as written: each block, whole, in a fresh interpreter."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

HOWTO = Path(__file__).resolve().parent.parent / "docs" / "howto"
BLOCKS = [
    (page.stem, i, block)
    for page in sorted(HOWTO.glob("*.md"))
    for i, block in enumerate(re.findall(r"^```python\n(.*?)^```$", page.read_text(encoding="utf-8"), re.M | re.S))
]
#: What a block that reads standard input gets: two lines of `velnor listen --json`.
LISTEN_LINES = (
    '{"kind":"custom_data","code":7,"length":5,"text":"hello"}\n'
    '{"kind":"custom_data","code":7,"length":1,"text":null,"data_hex":"c3"}\n'
)
#: What each block prints, as a pattern of the whole of it.
PRINTS = {
    "measure-delay": r"100 markers: p50 \d+\.\d ms, p95 \d+\.\d ms\n",
    "own-websocket": r"from my own connection\n",
    "read-downstream": r"custom_data hello\n",
}


def test_every_how_to_page_with_python_is_run() -> None:
    assert {page for page, _, _ in BLOCKS} == set(PRINTS)


@pytest.mark.parametrize(("page", "index", "code"), BLOCKS, ids=[f"{p}-{i}" for p, i, _ in BLOCKS])
def test_a_how_to_block_runs_and_prints_what_the_page_says(page: str, index: int, code: str) -> None:
    proc = subprocess.run(
        [sys.executable, "-c", code], input=LISTEN_LINES, capture_output=True, text=True, timeout=60, check=False
    )
    assert proc.returncode == 0, proc.stderr
    assert re.fullmatch(PRINTS[page], proc.stdout), proc.stdout
