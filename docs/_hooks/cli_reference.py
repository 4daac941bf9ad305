"""MkDocs hook: the command line page shows each command's ``--help``.

A line ``<!-- velnor --help -->`` or ``<!-- velnor COMMAND --help -->`` in
docs/cli.md becomes the help that velnor.cli's parser prints, made while the
site is built, so the page cannot drift from the command line.
"""

from __future__ import annotations

import os
import re
from typing import Any

from velnor import cli

PAGE = "cli.md"
MARKER = re.compile(r"^<!-- velnor (?:(\w+) )?--help -->$", flags=re.M)
#: The width the help is wrapped to, whatever terminal builds the site.
COLUMNS = "88"


def help_text(command: str | None) -> str:
    """What ``velnor [COMMAND] --help`` prints in a terminal COLUMNS wide."""
    saved = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = COLUMNS  # argparse wraps to the terminal's width
    try:
        parser = cli.build_parser() if command is None else cli.command_parsers()[command]
        return parser.format_help()
    finally:
        if saved is None:
            del os.environ["COLUMNS"]
        else:
            os.environ["COLUMNS"] = saved


def render(markdown: str) -> str:
    """`markdown` with every marker replaced by the help it names."""
    if not MARKER.search(markdown):
        raise ValueError(f"{PAGE} has no <!-- velnor COMMAND --help --> line")

    def block(match: re.Match[str]) -> str:
        command = match[1]
        shown = "velnor --help" if command is None else f"velnor {command} --help"
        return f"```text\n$ {shown}\n{help_text(command)}```"

    return MARKER.sub(block, markdown)


def on_page_markdown(markdown: str, page: Any, **kwargs: Any) -> str:
    return render(markdown) if page.file.src_uri == PAGE else markdown
