"""Run a snippet in a fresh interpreter and read back what it reports.

The loading rules of ``velnor.peer_custom_data`` depend on process-wide state
(which interpreter came first, whether the module body has run), so every
test of them starts its own interpreter.  The snippet gets a small prelude:

``attempt(fn)``
    calls ``fn()`` with warnings recorded and returns a dict describing the
    outcome: ``ok``, the exception's ``type`` and ``message``, its traceback
    entries as ``[filename, function name]`` pairs, and the ``warnings``
    issued as ``[category, message]`` pairs.
``import_module()``
    ``importlib.import_module("velnor.peer_custom_data")``.
``report(**fields)``
    prints the fields as one JSON line; the test gets them back as a dict.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from typing import Any

MODULE = "velnor.peer_custom_data"

PRELUDE = '''
import importlib as _importlib
import json as _json
import sys as _sys
import traceback as _traceback
import warnings as _warnings

MODULE = "velnor.peer_custom_data"


def describe(exc):
    return {
        "ok": False,
        "type": type(exc).__name__,
        "message": str(exc),
        "tb": [[f.f_code.co_filename, f.f_code.co_name] for f, _ in _traceback.walk_tb(exc.__traceback__)],
    }


def attempt(fn):
    with _warnings.catch_warnings(record=True) as caught:
        try:
            fn()
        except BaseException as exc:
            result = describe(exc)
        else:
            result = {"ok": True}
    result["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
    return result


def import_module():
    return _importlib.import_module(MODULE)


def report(**fields):
    print(_json.dumps(fields))
'''


def run_snippet(source: str) -> dict[str, Any]:
    """Run `source` (after the prelude) in a new interpreter; return its report.

    The child must exit cleanly and call ``report`` last.
    """
    code = PRELUDE + "\n" + textwrap.dedent(source)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONWARNINGS", "PYTHONSTARTUP")}
    proc = subprocess.run(
        [sys.executable, "-X", "utf8", "-c", code],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    assert proc.returncode == 0, f"child failed ({proc.returncode}):\n{proc.stderr}"
    lines = proc.stdout.strip().splitlines()
    assert lines, f"child reported nothing; stderr:\n{proc.stderr}"
    result: dict[str, Any] = json.loads(lines[-1])
    return result
