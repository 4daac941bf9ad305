"""The four implementations under comparison, and hosts built on them.

- native: the installed ``velnor.peer_custom_data``;
- cython: ``peers/pure_peer_custom_data.py`` compiled by Cython 3 into a
  temporary folder and imported under its own module name;
- pure: that same file, imported as plain Python;
- floor: ``peers/floor.py``, one minimal coroutine per workload.
"""

from __future__ import annotations

import importlib
import shlex
import shutil
import subprocess
import sys
import sysconfig
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType
from typing import Any

from workloads import Workload

BENCH = Path(__file__).resolve().parent
PURE_SOURCE = BENCH / "peers" / "pure_peer_custom_data.py"
CYTHON_MODULE = "velnor_bench_cython_peer_custom_data"

# Report order.
NAMES = ("native", "cython", "pure", "floor")


@dataclass
class Implementation:
    name: str
    module: ModuleType  # whose globals (logger, time, json) the bench patches
    mixin_for: Callable[[Workload], type]
    handles: Callable[[Workload], bool] = lambda w: True

    def host_class(self, workload: Workload) -> type:
        return make_host_class(self.mixin_for(workload), f"{self.name}_{workload.key}")


def make_host_class(mixin: type, tag: str) -> type:
    """A host class on `mixin` with the two attributes as plain instance
    attributes, the same for every implementation."""

    def __init__(self: Any, websocket: Any, is_connected: bool = True) -> None:
        self.websocket = websocket
        self.is_connected = is_connected

    return type(f"Host_{tag}", (mixin,), {"__init__": __init__})


def _import_from(folder: Path, name: str) -> ModuleType:
    """Import the module `name` that lies in `folder`."""
    sys.path.insert(0, str(folder))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(folder))


def build_cython(workdir: Path, log: Callable[[str], None] = print) -> ModuleType:
    """Compile the pure-Python file with Cython 3 (default directives, so
    the string annotations type the arguments, as ``cythonize`` would) and
    the interpreter's own C compiler settings (those setuptools would use);
    import the result under its own module name."""
    workdir.mkdir(parents=True, exist_ok=True)
    source = workdir / f"{CYTHON_MODULE}.py"
    shutil.copyfile(PURE_SOURCE, source)
    c_file = source.with_suffix(".c")
    obj = source.with_suffix(".o")
    ext = workdir / (CYTHON_MODULE + sysconfig.get_config_var("EXT_SUFFIX"))
    cc = shlex.split(sysconfig.get_config_var("CC"))
    cflags = shlex.split(sysconfig.get_config_var("CFLAGS")) + shlex.split(sysconfig.get_config_var("CCSHARED"))
    include = sysconfig.get_paths()["include"]
    ldshared = shlex.split(sysconfig.get_config_var("LDSHARED"))
    started = time.perf_counter()
    for cmd in (
        # Cython's own command line: cythonize() wants distutils, which 3.12 no longer has.
        [sys.executable, "-m", "cython", "-3", "--force", str(source), "-o", str(c_file)],
        [*cc, *cflags, f"-I{include}", "-c", str(c_file), "-o", str(obj)],
        [*ldshared, str(obj), "-o", str(ext)],
    ):
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"building the Cython peer failed: {shlex.join(cmd)}\n{done.stdout}{done.stderr}")
    log(f"cython: built {ext.name} in {time.perf_counter() - started:.1f} s")
    module = _import_from(workdir, CYTHON_MODULE)
    if not type(module.PeerCustomDataMixin.notify_peer_custom_data).__name__.startswith("cython"):
        raise RuntimeError(f"{CYTHON_MODULE} did not load as a compiled module")
    return module


def load(
    workdir: Path, log: Callable[[str], None] = print, names: tuple[str, ...] = NAMES
) -> dict[str, Implementation]:
    """The implementations in `names`, in report order; the Cython peer is
    compiled only when asked for."""
    import velnor.peer_custom_data as native
    from peers import floor
    from peers import pure_peer_custom_data as pure

    def floor_mixin(workload: Workload) -> type:
        factory = floor.FLOORS[workload.key]
        exp = workload.expected
        pkt = exp.packets[0] if exp.packets else None
        length = exp.data_len if exp.packets else None
        return type(f"Floor_{workload.key}", (), {workload.method: factory(pkt, length)})

    def compiled() -> Implementation:
        cython = build_cython(workdir, log)
        # Cython turns the string annotations into argument type checks.
        return Implementation("cython", cython, lambda w: cython.PeerCustomDataMixin, lambda w: not w.wrong_types)

    makers = {
        "native": lambda: Implementation("native", native, lambda w: native.PeerCustomDataMixin),
        "cython": compiled,
        "pure": lambda: Implementation("pure", pure, lambda w: pure.PeerCustomDataMixin),
        "floor": lambda: Implementation("floor", floor, floor_mixin, lambda w: w.key in floor.FLOORS),
    }
    return {name: makers[name]() for name in NAMES if name in names}
