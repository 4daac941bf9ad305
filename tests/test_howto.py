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
    "fleet": r"cam-1 delay_metric\ncam-2 delay_metric\n",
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


def message_pieces(message: str) -> list[str]:
    """The fixed parts of a message as the troubleshooting page writes it: the
    words between its placeholders (KIND, URL, N, ...) and its `...` elisions."""
    message = re.sub(r"^velnor(?: \w+)?: (?:error: )?", "", message)  # the program's prefix, made from PROG
    pieces = re.split(r"\b[A-Z][A-Z_]*\b|\.\.\.|'[^']*'", message)
    return [p.strip(" :,()") for p in pieces if len(p.strip(" :,()")) >= 6]


def test_every_message_on_the_troubleshooting_page_is_one_the_package_can_print() -> None:
    import argparse

    import websockets

    root = HOWTO.parent.parent
    sources = "\n".join(
        p.read_text(encoding="utf-8")
        for p in [
            *root.glob("src/velnor/**/*.py"),
            *root.glob("src/velnor/web/*.js"),  # what the page itself says
            *root.glob("src/peer_custom_data/*.hpp"),
            *Path(websockets.__file__).parent.glob("**/*.py"),  # what it says of a URL is websockets' own
            Path(argparse.__file__),
        ]
    )
    page = (HOWTO / "troubleshooting.md").read_text(encoding="utf-8")
    messages = [m for row in re.findall(r"^\| (.*?) \|", page, re.M) for m in re.findall(r"`([^`]+)`", row)]
    assert len(messages) > 30
    missing = [(m, piece) for m in messages for piece in message_pieces(m) if piece not in sources]
    assert missing == []
