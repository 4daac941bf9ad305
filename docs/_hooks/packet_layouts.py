"""Griffe extension: the native module's docstrings, shown as written.

The native module's docstrings write a packet's payload as
``[subcmd=PEER_BINARY_SUBCMD_CUSTOM_DATA][data_len_be_u16][utf8_bytes]``,
which Markdown would read as reference links.  In the API reference each
such run of brackets becomes a code span; the docstrings themselves are the
module's own text and stay as they are.  A constant of a compiled module has
no docstring of its own: what inspection finds there is its type's (int's),
so it is dropped.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any

from griffe import Extension, Object

COMPILED = {".so", ".pyd"}
LAYOUT = re.compile(r"(?<!`)((?:\[[\w=]+\]){2,})(?!`)")


def as_code(text: str) -> str:
    return LAYOUT.sub(r"`\1`", text)


class PacketLayouts(Extension):
    def on_package(self, *, pkg: Any, **kwargs: Any) -> None:
        todo: list[Object] = [pkg]
        while todo:
            obj = todo.pop()
            if obj.docstring is not None:
                if obj.is_attribute and Path(str(obj.filepath)).suffix in COMPILED:
                    obj.docstring = None
                else:
                    obj.docstring.value = as_code(obj.docstring.value)
            todo.extend(member for member in obj.members.values() if not member.is_alias)
