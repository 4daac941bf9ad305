"""The README matches the tree: its code is the examples, its layout names every file."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")


def test_readme_shows_the_examples_as_they_are() -> None:
    # Every Python block of the README is an example file, whole, under a
    # first line naming it, so no snippet there can drift from code that runs.
    blocks = re.findall(r"^```python\n(.*?)^```$", README, flags=re.M | re.S)
    assert blocks
    for block in blocks:
        first, _, body = block.partition("\n")
        match = re.fullmatch(r"# (examples/\w+\.py)", first)
        assert match, f"README python block does not name its example: {first!r}"
        assert body == (ROOT / match[1]).read_text(encoding="utf-8"), match[1]


def layout_names() -> set[str]:
    """Every file or folder name the Layout block mentions, braces expanded."""
    block = README.split("## Layout", 1)[1].split("```", 2)[1]
    names = set()
    for line in block.splitlines():
        for entry in re.split(r",\s+", re.split(r"\s{2,}", line.strip())[0]):
            if braces := re.fullmatch(r"(.*)\{(.*)\}(.*)", entry):
                names |= {braces[1] + part + braces[3] for part in braces[2].split(",")}
            elif entry:
                names.add(entry)
    return {part for name in names for part in Path(name).parts}


#: Folders that the layout names, but not each file in them.
NAMED_ONLY = {"tests/typing_cases", "docs/reference"}


@pytest.mark.parametrize(
    "folder",
    [
        "src/velnor",
        "src/velnor/web",
        "src/peer_custom_data",
        "examples",
        ".ci",
        "tests/corpus",
        "docs",
        "docs/_hooks",
        *sorted(NAMED_ONLY),
    ],
)
def test_layout_names_every_file(folder: str) -> None:
    files = {p.name for p in (ROOT / folder).iterdir() if p.is_file() and p.suffix != ".pyc"}
    if folder in NAMED_ONLY:
        files = {folder.rsplit("/", 1)[1]}  # the folder is named, its files are not
    assert files - layout_names() == set()


def test_layout_names_every_top_level_entry() -> None:
    skip = {".git", ".gitignore", "build", "dist", "__pycache__", ".mypy_cache", ".pytest_cache", ".ruff_cache"}
    top = {p.name for p in ROOT.iterdir() if p.name not in skip and not p.name.startswith(".venv")}
    assert top - layout_names() == set()


def dev_commands() -> set[str]:
    script = (ROOT / "dev").read_text(encoding="utf-8")
    patterns = re.findall(r"^    ([a-z| -]+)\)$", script, flags=re.M)
    return {name for pattern in patterns for name in re.split(r"\s*\|\s*", pattern)}


@pytest.mark.parametrize(
    "page", ["README.md", "CONTRIBUTING.md", *(f"docs/{p.name}" for p in sorted(ROOT.glob("docs/*.md")))]
)
def test_every_dev_command_a_page_names_exists(page: str) -> None:
    text = (ROOT / page).read_text(encoding="utf-8")
    named = set(re.findall(r"(?:`|^)\./dev ([a-z][\w-]*)", text, flags=re.M))  # in code, not in prose
    assert named - dev_commands() == set()
