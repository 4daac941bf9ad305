"""Timings: every implementation on every workload, in two driving modes,
measured side by side with interleaved repeats.

direct   ``host.method(args).send(None)`` in a loop: no event loop, the
         connection's ``send`` completes without suspending, so the time is
         the call, the coroutine and the module's own work.
asyncio  a batch of n ``await host.method(args)`` in sequence inside one
         task of a running asyncio loop: what a user's code pays.

Each (implementation, workload, mode) gets a driver function of its own,
compiled from the templates below with the method name written in, so the
call is an ordinary ``host.method(...)`` as a user writes it, and no
call site is shared by two implementations (the interpreter's inline
caches would otherwise flip between their types).

One repeat times every cell once: the (workload, mode) groups in a fresh
random order, and within a group the implementations in a fresh random
order, all with the same iteration count.  The garbage collector is off
while a sample runs, as timeit does.  Ratios are taken per repeat between
samples of the same group, then the median over repeats.
"""

from __future__ import annotations

import asyncio
import gc
import random
import statistics
from collections.abc import Callable
from dataclasses import dataclass, field
from itertools import repeat
from time import perf_counter_ns
from typing import Any

from check import MODES
from fakes import FailingWebSocket, NullWebSocket, run_direct, run_in_loop
from impls import Implementation, make_host_class
from workloads import TEXT_16, Expected, Workload

DIRECT = """
def drive(n, host, {params}):
    t0 = perf_counter_ns()
    for _ in repeat(None, n):
        try:
            host.{method}({params}).send(None)
        except StopIteration:
            pass
    return perf_counter_ns() - t0
"""

ASYNCIO = """
async def drive(n, host, {params}):
    t0 = perf_counter_ns()
    for _ in repeat(None, n):
        await host.{method}({params})
    return perf_counter_ns() - t0
"""


def compile_driver(mode: str, method: str, nargs: int) -> Callable[..., Any]:
    params = ", ".join(f"a{i}" for i in range(nargs))
    src = (DIRECT if mode == "direct" else ASYNCIO).format(method=method, params=params)
    namespace: dict[str, Any] = {"perf_counter_ns": perf_counter_ns, "repeat": repeat}
    exec(compile(src, f"<bench driver {mode} {method}>", "exec"), namespace)
    return namespace["drive"]


class _EmptyPeer:
    async def notify_peer_custom_data(self, text, source="browser_page"):  # type: ignore[no-untyped-def]
        return True


# Not a workload of the module: an ``async def`` that returns at once, driven
# the same way, to show how much of each figure is the driver's own loop,
# call and coroutine.
EMPTY = Workload(
    "empty", "empty async def (driver cost)", "notify_peer_custom_data", (TEXT_16,), Expected(True, (), ())
)


@dataclass
class Cell:
    """One implementation on one workload in one mode."""

    impl: str
    workload: Workload
    mode: str
    host: Any
    driver: Callable[..., Any]
    samples: list[float] = field(default_factory=list)  # ns per notification

    def time(self, n: int, loop: asyncio.AbstractEventLoop) -> int:
        """n notifications; returns the elapsed ns."""
        if self.mode == "direct":
            return self.driver(n, self.host, *self.workload.args)
        return loop.run_until_complete(self.driver(n, self.host, *self.workload.args))


def make_cells(impls: dict[str, Implementation], workloads: tuple[Workload, ...]) -> list[Cell]:
    cells = []
    for workload in workloads:
        for mode in MODES:
            for name, impl in impls.items():
                ws = FailingWebSocket() if workload.send_fails else NullWebSocket()
                host = impl.host_class(workload)(ws, workload.connected)
                driver = compile_driver(mode, workload.method, len(workload.args))
                cells.append(Cell(name, workload, mode, host, driver))
    for mode in MODES:
        host = make_host_class(_EmptyPeer, "empty")(NullWebSocket(), True)
        cells.append(Cell("empty", EMPTY, mode, host, compile_driver(mode, EMPTY.method, 1)))
    return cells


def sanity_run(cell: Cell, loop: asyncio.AbstractEventLoop) -> None:
    """One untimed notification on the timing host: it must finish without
    suspending in direct mode and give the expected result."""
    coro = getattr(cell.host, cell.workload.method)(*cell.workload.args)
    result = run_direct(coro) if cell.mode == "direct" else run_in_loop(loop, coro)
    if result is not cell.workload.expected.result:
        raise AssertionError(
            f"{cell.workload.key}/{cell.mode}/{cell.impl}: result {result!r} under the timing setup, "
            f"expected {cell.workload.expected.result!r}"
        )


@dataclass
class Timings:
    cells: list[Cell]
    iterations: dict[tuple[str, str], int]  # (workload key, mode) -> n per sample
    repeats: int

    def group(self, key: str, mode: str) -> dict[str, Cell]:
        return {c.impl: c for c in self.cells if c.workload.key == key and c.mode == mode}

    def median_ns(self, key: str, mode: str, impl: str) -> float:
        return statistics.median(self.group(key, mode)[impl].samples)

    def speedup(self, key: str, mode: str, other: str, of: str = "native") -> float:
        """How many times faster `of` is than `other`: the median over
        repeats of time(other) / time(of), both from the same repeat."""
        g = self.group(key, mode)
        return statistics.median(o / n for o, n in zip(g[other].samples, g[of].samples, strict=False))


def run(
    impls: dict[str, Implementation],
    workloads: tuple[Workload, ...],
    repeats: int,
    sample_ns: int | None,
    fixed_n: int | None = None,
    seed: int | None = None,
    log: Callable[[str], None] = print,
) -> Timings:
    """Time every cell `repeats` times.  The iteration count of a group is
    `fixed_n`, or else chosen so that its slowest implementation takes about
    `sample_ns` per sample."""
    rng = random.Random(seed)
    cells = make_cells(impls, workloads)
    groups: dict[tuple[str, str], list[Cell]] = {}
    for c in cells:
        groups.setdefault((c.workload.key, c.mode), []).append(c)
    loop = asyncio.new_event_loop()
    gc_was_enabled = gc.isenabled()
    try:
        iterations = {}
        for gkey, members in groups.items():
            for c in members:
                sanity_run(c, loop)
                c.time(50, loop)  # warm up: inline caches of the bytecode, free lists
            if fixed_n is not None:
                iterations[gkey] = fixed_n
            else:
                assert sample_ns is not None
                probe = 200
                slowest = max(min(c.time(probe, loop) for _ in range(3)) / probe for c in members)
                iterations[gkey] = max(20, int(sample_ns / slowest))
        log(f"timing: {len(cells)} cells, {repeats} repeats")
        order = list(groups)
        for r in range(repeats):
            rng.shuffle(order)
            gc.collect()
            gc.disable()
            try:
                for gkey in order:
                    members = groups[gkey][:]
                    rng.shuffle(members)
                    n = iterations[gkey]
                    for c in members:
                        c.samples.append(c.time(n, loop) / n)
            finally:
                if gc_was_enabled:
                    gc.enable()
            if (r + 1) % max(1, repeats // 5) == 0:
                log(f"  repeat {r + 1}/{repeats}")
    finally:
        loop.close()
    return Timings(cells, iterations, repeats)
