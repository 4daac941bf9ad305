"""The files a newcomer reads say what is true: links that open in a clone,
a version the changelog agrees with, the coverage run's own test list, and
pre-commit hooks that run what ./dev lint runs."""

from __future__ import annotations

import importlib.util
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import velnor

ROOT = Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(not (ROOT / "dev").exists(), reason="needs the source tree")

#: The Markdown a reader opens from a clone.  The site's pages (docs/) are
#: checked by ./dev docs (mkdocs --strict); here only their external links.
TOP_LEVEL_PAGES = ["README.md", "CONTRIBUTING.md", "SECURITY.md", "CHANGELOG.md"]
#: The only addresses outside the repository that any page may link to:
#: published standards that the pages cite, and no link to this project's
#: own host, which does not exist yet (nothing offline could check it).
EXTERNAL = {"https://keepachangelog.com/en/1.1.0/", "https://semver.org/spec/v2.0.0.html"}

INLINE_LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
REFERENCE_LINK = re.compile(r"^\[[^\]]+\]:\s*(\S+)", flags=re.M)
FENCE = re.compile(r"^```.*?^```", flags=re.M | re.S)


def links(text: str) -> list[str]:
    prose = FENCE.sub("", text)
    return INLINE_LINK.findall(prose) + REFERENCE_LINK.findall(prose)


def slug(heading: str) -> str:
    """The anchor a forge and mkdocs give a heading: lower case, words joined by dashes."""
    words = re.sub(r"[^\w\- ]", "", heading.strip().lower().replace("`", ""))
    return re.sub(r"\s+", "-", words)


def anchors(text: str) -> set[str]:
    return {slug(h) for h in re.findall(r"^#{1,6} (.*)$", FENCE.sub("", text), flags=re.M)}


@pytest.mark.parametrize("name", TOP_LEVEL_PAGES)
def test_every_link_opens_in_a_clone(name: str) -> None:
    page = ROOT / name
    text = page.read_text(encoding="utf-8")
    broken = []
    for target in links(text):
        if re.match(r"[a-z]+:", target):
            if target not in EXTERNAL:
                broken.append(f"{target}: not an address a clone can open")
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.exists():
            broken.append(f"{target}: no such file")
        elif anchor and linked.suffix == ".md" and anchor not in anchors(linked.read_text(encoding="utf-8")):
            broken.append(f"{target}: no such heading")
    assert broken == []


def test_the_site_links_nowhere_outside_but_to_published_standards() -> None:
    outside = {
        target
        for page in sorted((ROOT / "docs").rglob("*.md"))
        for target in links(page.read_text(encoding="utf-8"))
        if re.match(r"[a-z]+:", target)
    }
    assert outside - EXTERNAL == set()


def test_the_link_check_finds_a_broken_link() -> None:
    text = "See [the hosts](docs/no-such-page.md), [x](README.md#no-such-heading) and [y](https://example.com/)."
    assert links(text) == ["docs/no-such-page.md", "README.md#no-such-heading", "https://example.com/"]
    assert "no-such-heading" not in anchors((ROOT / "README.md").read_text(encoding="utf-8"))
    assert slug("The `velnor listen` page, 2.0") == "the-velnor-listen-page-20"


def changelog_sections() -> list[str]:
    text = (ROOT / "CHANGELOG.md").read_text(encoding="utf-8")
    return re.findall(r"^## (\S+)", text, flags=re.M)


def test_the_version_is_what_the_changelog_says_is_released() -> None:
    # A tree with unreleased changes carries a development version, above
    # the last release; a release is the changelog's first section.
    sections = changelog_sections()
    releases = [s for s in sections if s != "Unreleased"]
    assert releases and all(re.fullmatch(r"\d+\.\d+\.\d+", s) for s in releases), sections
    version = velnor.__version__
    if sections[0] == "Unreleased":
        match = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)\.dev\d+", version)
        assert match, f"{version} is a release, but the changelog has unreleased changes"
        assert tuple(map(int, match.groups())) > tuple(map(int, releases[0].split(".")))
    else:
        assert version == sections[0]


@pytest.mark.skipif(shutil.which("git") is None or not (ROOT / ".git").exists(), reason="needs a git checkout")
def test_the_changelog_names_no_tag_nor_comparison_that_does_not_exist() -> None:
    tags = set(subprocess.run(["git", "tag"], cwd=ROOT, capture_output=True, text=True, check=True).stdout.split())
    text = (ROOT / "CHANGELOG.md").read_text(encoding="utf-8")
    named = set(re.findall(r"/(?:tag|compare)/([\w.]+)", text)) | {
        t for pair in re.findall(r"/compare/([\w.]+)\.\.\.([\w.]+)", text) for t in pair
    }
    assert named - tags - {"HEAD"} == set()


def load_ci_module(name: str) -> object:
    spec = importlib.util.spec_from_file_location(f"ci_{name}", ROOT / ".ci" / f"{name}.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_coverage_run_leaves_out_tests_that_exist() -> None:
    # --deselect matches node ids as pytest writes them, relative to the
    # project root; an id that names nothing deselects nothing, silently.
    unmeasurable = load_ci_module("coverage").UNMEASURABLE  # type: ignore[attr-defined]
    files = sorted({test.split("::", 1)[0] for test in unmeasurable})
    collected = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "--collect-only",
            "-q",
            "-p",
            "no:cacheprovider",
            *(Path(f).name for f in files),
        ],
        cwd=ROOT / "tests",
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    ).stdout.splitlines()
    assert set(unmeasurable) <= set(collected)


def test_the_coverage_page_shows_what_the_summaries_say() -> None:
    coverage = load_ci_module("coverage")
    native = {"line_covered": 1313, "line_total": 1424, "function_covered": 174, "function_total": 178}
    native |= {"branch_covered": 829, "branch_total": 1090}
    python = {"totals": {"covered_lines": 677, "num_statements": 727}}
    page = coverage.summary_page(native, python, "abc1234", "2026-12-25 03:04 UTC")  # type: ignore[attr-defined]
    assert "| native module, lines | 92.2% | 1,313 of 1,424 |" in page
    assert "| Python package `velnor`, lines | 93.1% | 677 of 727 |" in page
    assert "- Tree: abc1234" in page


def test_the_readme_quotes_no_coverage_figure_of_its_own() -> None:
    # The figures are on the page the coverage command writes.
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert not re.search(r"\d+(\.\d+)?%[^\n]*\blines\b|\bcoverage\b[^\n]*\d+\.\d+%", readme)
    assert "docs/coverage.md" in readme


def dev_lint_commands() -> list[list[str]]:
    """The two ruff commands ./dev lint runs, as ./dev lint ARGS spells them."""
    script = (ROOT / "dev").read_text(encoding="utf-8")
    branch = script.split("\n    lint)\n", 1)[1].split(";;", 1)[0]
    return [["./dev", "lint", *shlex.split(line)] for line in re.findall(r'^\s*"\$VENV/bin/ruff" (.*)$', branch, re.M)]


def test_pre_commit_runs_what_dev_lint_runs() -> None:
    config = (ROOT / ".pre-commit-config.yaml").read_text(encoding="utf-8")
    assert re.findall(r"^\s*- repo: (\S+)", config, flags=re.M) == ["local"]  # nothing fetched to run a hook
    entries = [shlex.split(entry) for entry in re.findall(r"^\s*entry: (.*)$", config, flags=re.M)]
    assert entries == dev_lint_commands() == [["./dev", "lint", "check"], ["./dev", "lint", "format", "--check"]]
    # Whole-tree runs, as ./dev lint does: ruff's own include list decides the files.
    assert config.count("pass_filenames: false") == len(entries)


def test_the_contributing_guide_lists_every_ci_stage_in_order() -> None:
    run = (ROOT / ".ci" / "run").read_text(encoding="utf-8")
    stages = [
        re.sub(r"^(\w+=\S+ )+", "", line.split("  #", 1)[0]).strip()
        for line in run.splitlines()
        if line and not line.startswith(("#", "set ", "cd "))
    ]
    guide = (ROOT / "CONTRIBUTING.md").read_text(encoding="utf-8").split("## CI", 1)[1].split("\n## ", 1)[0]
    listed = re.findall(r"^\d+\. `([^`]+)`", guide, flags=re.M)
    assert listed == stages
