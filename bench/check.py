"""The equivalence check: every implementation, on every workload and in
both driving modes, must give the expected result, hand ``send`` the
expected packets and make the expected logger calls.

A benchmark of peers that do different work measures nothing, so run.py
refuses to time anything until this passes.
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from typing import Any

from fakes import (
    FrozenClock,
    RecordingLogger,
    RecordingSyncWebSocket,
    RecordingWebSocket,
    patched_globals,
    run_direct,
    run_in_loop,
)
from impls import Implementation
from workloads import FROZEN_CLOCK, Expected, Workload

MODES = ("direct", "asyncio")


@dataclass(frozen=True)
class Observed:
    result: Any
    packets: tuple[bytes, ...]
    logs: tuple[tuple[str, str, tuple[Any, ...]], ...]


def observe(impl: Implementation, workload: Workload, mode: str, loop: asyncio.AbstractEventLoop) -> Observed:
    """Run `workload` once on `impl` with recording collaborators."""
    recorder = RecordingLogger()
    ws = RecordingSyncWebSocket() if workload.sync_send else RecordingWebSocket(fails=workload.send_fails)
    host = impl.host_class(workload)(None if workload.no_websocket else ws, workload.connected)
    with patched_globals([impl.module], logger=recorder, time=FrozenClock(FROZEN_CLOCK)):
        coro = getattr(host, workload.method)(*workload.args)
        result = run_direct(coro) if mode == "direct" else run_in_loop(loop, coro)
    return Observed(result, tuple(ws.sent), tuple(recorder.calls))


def _describe_packets(got: tuple[bytes, ...], want: tuple[bytes, ...]) -> str:
    if len(got) != len(want):
        return f"{len(got)} packets sent, expected {len(want)}"
    for i, (g, w) in enumerate(zip(got, want, strict=False)):
        if g != w:
            at = next((k for k, (a, b) in enumerate(zip(g, w, strict=False)) if a != b), min(len(g), len(w)))
            return (
                f"packet {i}: {len(g)} bytes, expected {len(w)}; first difference at offset {at}: "
                f"{g[at : at + 8].hex(' ')} vs {w[at : at + 8].hex(' ')}"
            )
    return ""


def differences(got: Observed, want: Expected) -> list[str]:
    """What `got` does differently from `want`, in words; empty when equal."""
    out = []
    if got.result is not want.result:
        out.append(f"result {got.result!r}, expected {want.result!r}")
    if got.packets != want.packets:
        out.append(_describe_packets(got.packets, want.packets))
    if got.logs != want.logs:
        out.append(f"log calls {got.logs!r}, expected {want.logs!r}")
    return out


def check(impls: dict[str, Implementation], workloads: tuple[Workload, ...], rounds: int = 2) -> list[str]:
    """Every disagreement, one line each; empty when all agree.  Each case
    runs `rounds` times so that state left behind by a run shows up."""
    problems = []
    loop = asyncio.new_event_loop()
    try:
        for workload in workloads:
            for mode in MODES:
                seen: dict[str, Observed] = {}
                for name, impl in impls.items():
                    if not impl.handles(workload):
                        continue
                    for _ in range(rounds):
                        try:
                            got = observe(impl, workload, mode, loop)
                        except Exception as exc:  # an implementation that raises is a finding, not a crash
                            problems.append(f"{workload.key}/{mode}/{name}: raised {type(exc).__name__}: {exc}")
                            break
                        for diff in differences(got, workload.expected):
                            problems.append(f"{workload.key}/{mode}/{name}: {diff}")
                        seen[name] = got
                # Helps to read a failure: do the peers agree among themselves?
                if len(set(seen.values())) > 1 and any(p.startswith(f"{workload.key}/{mode}/") for p in problems):
                    groups: dict[Observed, list[str]] = {}
                    for name, got in seen.items():
                        groups.setdefault(got, []).append(name)
                    problems.append(
                        f"{workload.key}/{mode}: implementations split into "
                        + " | ".join("+".join(names) for names in groups.values())
                    )
    finally:
        loop.close()
    return list(dict.fromkeys(problems))  # a fault seen in every round is reported once


def blind_spots(workloads: tuple[Workload, ...]) -> list[str]:
    """The faults of mutants.py that the check fails to report, on the
    workload each is meant to show on (when that workload is selected)."""
    from mutants import MUTANTS, implementation

    by_key = {w.key: w for w in workloads}
    missed = []
    for m in MUTANTS:
        if m.caught_by in by_key and not check({"mutant": implementation(m)}, (by_key[m.caught_by],), rounds=1):
            missed.append(f"{m.fault} (on {m.caught_by})")
    return missed
