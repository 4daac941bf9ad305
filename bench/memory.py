"""Bytes allocated per notification, by tracemalloc.

For one notification driven by ``send(None)`` (the connection drops the
packet, the logger drops the record), the figure is the peak of traced
memory above what was traced just before the call: everything the
notification holds at its busiest moment, the packet included.  The 16-byte
workload gives each implementation's fixed cost (coroutine, frame, small
objects); the target for the 64 KiB texts is

    peak <= 1.05 * packet size + (peak of the 16 B run - its packet size)

so an implementation that copies the data even once more misses it.
"""

from __future__ import annotations

import gc
import statistics
import tracemalloc
from dataclasses import dataclass
from typing import Any

from fakes import NullWebSocket, run_direct
from impls import Implementation
from workloads import Workload


@dataclass(frozen=True)
class Memory:
    peak: int  # median over runs of the peak above the baseline
    retained: int  # median over runs of what was still traced afterwards
    packet: int  # size of the packet this workload sends


def _traced(call: Any, runs: int) -> tuple[list[int], list[int]]:
    """Peak and retained traced bytes above the baseline, for each of `runs`
    calls after three traced ones that are thrown away (the first calls
    under tracing still fill free lists)."""
    peaks, kept = [], []
    warm = 3
    gc.collect()
    gc.disable()
    tracemalloc.start()
    try:
        for _ in range(warm + runs):
            tracemalloc.reset_peak()
            before = tracemalloc.get_traced_memory()[0]
            result = call()
            after, peak = tracemalloc.get_traced_memory()
            del result
            peaks.append(peak - before)
            kept.append(after - before)
    finally:
        tracemalloc.stop()
        gc.enable()
    return peaks[warm:], kept[warm:]


def _nothing() -> None:
    return None


def measure(impl: Implementation, workload: Workload, runs: int) -> Memory:
    host = impl.host_class(workload)(NullWebSocket(), workload.connected)
    method, args = workload.method, workload.args

    def once() -> Any:
        return run_direct(getattr(host, method)(*args))

    for _ in range(3):  # untraced warm-up: caches, free lists, inline caches of the bytecode
        once()
    # What the measuring itself leaves in the figures (the int objects that
    # get_traced_memory returns, for one), measured with a call that does nothing.
    zero_peaks, zero_kept = _traced(_nothing, runs)
    peaks, kept = _traced(once, runs)
    return Memory(
        int(statistics.median(peaks) - statistics.median(zero_peaks)),
        int(statistics.median(kept) - statistics.median(zero_kept)),
        len(workload.expected.packet),
    )


def run(impls: dict[str, Implementation], workloads: tuple[Workload, ...], runs: int) -> dict[tuple[str, str], Memory]:
    """(workload key, implementation) -> Memory, for the memory workloads.
    The floor is left out: it sends a packet built beforehand, so it
    allocates none."""
    return {
        (w.key, name): measure(impl, w, runs)
        for w in workloads
        if w.memory
        for name, impl in impls.items()
        if name != "floor"
    }


def within_target(
    mem: dict[tuple[str, str], Memory], key: str, impl: str, small: str = "custom_16"
) -> tuple[bool, float]:
    """Whether the workload meets the one-packet target, and the allowance."""
    fixed = mem[small, impl].peak - mem[small, impl].packet
    m = mem[key, impl]
    allowance = 1.05 * m.packet + max(fixed, 0)
    return m.peak <= allowance, allowance
