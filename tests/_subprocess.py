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
``send_one(text)``
    sends one custom-data notification through a host of the imported
    module, driven by ``send()``; returns ``[result, [packet as hex]]``.
``in_subinterpreter(kind, source)``
    runs the prelude and ``source`` in a new subinterpreter, "legacy"
    (``_testcapi.run_in_subinterp``) or "isolated" (``_xxsubinterpreters``,
    its own GIL); ``source`` calls ``report`` once.  Returns the run's
    status and the fields reported.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from typing import Any

MODULE = "velnor.peer_custom_data"

PRELUDE = """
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


def send_one(text):
    # Driven by send(): asyncio is not safe in an isolated 3.12 interpreter.
    import velnor.peer_custom_data as pcd

    sent = []

    class WebSocket:
        async def send(self, data):
            sent.append(data.hex())

    class Host(pcd.PeerCustomDataMixin):
        is_connected = True
        websocket = WebSocket()

    pcd.logger = type("Quiet", (), {"info": lambda *a: None})()
    try:
        Host().notify_peer_custom_data(text).send(None)
    except StopIteration as stop:
        return [stop.value, sent]
    raise AssertionError("the notification suspended")


def in_subinterpreter(kind, source):
    import os, tempfile, textwrap

    fd, out = tempfile.mkstemp(suffix=".json")
    os.close(fd)
    code = (
        _PRELUDE
        + "def report(**fields):\\n    with open(%r, 'w') as f:\\n        _json.dump(fields, f)\\n" % out
        + textwrap.dedent(source)
    )
    try:
        if kind == "legacy":
            import _testcapi

            status = _testcapi.run_in_subinterp(code)
        else:
            import _xxsubinterpreters as interpreters

            # "isolated" has its own GIL; "shared" shares the main one.
            interp = interpreters.create(isolated=kind == "isolated")
            interpreters.run_string(interp, code)
            interpreters.destroy(interp)
            status = 0
        with open(out) as f:
            return status, _json.load(f)
    finally:
        os.unlink(out)
"""

REPORT = """
def report(**fields):
    print(_json.dumps(fields))
"""


def run_snippet(source: str) -> dict[str, Any]:
    """Run `source` (after the prelude) in a new interpreter; return its report.

    The child must exit cleanly and call ``report`` last.
    """
    code = PRELUDE + f"\n_PRELUDE = {PRELUDE!r}\n" + REPORT + textwrap.dedent(source)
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
