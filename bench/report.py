"""docs/benchmarks.md and its bar chart, from one run."""

from __future__ import annotations

import datetime
import json
import os
import platform
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from check import MODES
from memory import Memory, within_target
from timing import Timings
from workloads import WORKLOADS, Workload

ROOT = Path(__file__).resolve().parent.parent
CHART = "benchmark_ratios.png"
OTHERS = ("pure", "cython", "floor")
OTHER_LABEL = {"pure": "vs pure Python", "cython": "vs Cython", "floor": "vs floor"}


@dataclass(frozen=True)
class Target:
    keys: tuple[str, ...]  # workloads it applies to
    other: str  # implementation compared with
    at_least: float  # minimum of time(other) / time(native)
    text: str


# The earlier targets of 4x and 5x over pure Python on short texts are
# retired: no implementation reaches them (the floor itself is about 2.4x),
# for the reasons the report gives under "What is compared".
TARGETS = (
    Target(("custom_16",), "cython", 1.5, "custom_data 16 B: at least 1.5x faster than Cython"),
    Target(("sender_16",), "cython", 1.5, "_send_peer_binary_text direct 16 B: at least 1.5x faster than Cython"),
    # Within 1.2x of the floor: time(native) <= 1.2 * time(floor).
    Target(("delay_metric", "stats_8"), "floor", 1 / 1.2, "JSON notifications: within 1.2x of the floor"),
)


def machine() -> dict[str, str]:
    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass

    def git(*args: str) -> str:
        try:
            return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True, check=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            return "?"

    dirty = git("status", "--porcelain", "--", "src")
    return {
        "cpu": f"{cpu}, {os.cpu_count()} logical CPUs",
        "python": f"{platform.python_version()} ({platform.python_implementation()}, {platform.python_compiler()})",
        "platform": platform.platform(),
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": git("rev-parse", "--short", "HEAD") + (" with local changes under src/" if dirty else ""),
    }


def fmt_ns(ns: float) -> str:
    return f"{ns:,.0f}" if ns >= 100 else f"{ns:.1f}"


def fmt_x(x: float) -> str:
    return f"{x:.2f}x"


def timing_table(t: Timings, workloads: tuple[Workload, ...]) -> list[str]:
    rows = [
        "| workload | mode | native | Cython | pure Python | floor | native vs pure | native vs Cython | native vs floor |",
        "|---|---|--:|--:|--:|--:|--:|--:|--:|",
    ]
    for w in workloads:
        for mode in MODES:
            ns = [fmt_ns(t.median_ns(w.key, mode, impl)) for impl in ("native", "cython", "pure", "floor")]
            ratios = [fmt_x(t.speedup(w.key, mode, other)) for other in OTHERS]
            rows.append(f"| {w.title} | {mode} | " + " | ".join(ns + ratios) + " |")
    for mode in MODES:
        rows.append(
            f"| *empty async def (driver cost)* | {mode} | {fmt_ns(t.median_ns('empty', mode, 'empty'))} | | | | | | |"
        )
    return rows


def target_rows(t: Timings, keys: set[str]) -> tuple[list[str], dict[str, Any]]:
    rows = [
        "| target | workload | needs | direct | asyncio | ceiling direct | ceiling asyncio | met |",
        "|---|---|--:|--:|--:|--:|--:|---|",
    ]
    verdicts: dict[str, Any] = {}
    for target in TARGETS:
        for key in target.keys:
            if key not in keys:
                continue
            got = {mode: t.speedup(key, mode, target.other) for mode in MODES}
            # The floor's own ratio: what a module that did nothing beyond the
            # unavoidable calls would reach.
            ceiling = {mode: t.speedup(key, mode, target.other, of="floor") for mode in MODES}
            ok = {mode: got[mode] >= target.at_least for mode in MODES}
            verdict = (
                "yes"
                if all(ok.values())
                else ("no" if not any(ok.values()) else "only " + " and ".join(m for m in MODES if ok[m]))
            )
            cells = [fmt_x(got[m]) + ("" if ok[m] else " (missed)") for m in MODES]
            rows.append(
                f"| {target.text} | {key} | {fmt_x(target.at_least)} | {cells[0]} | {cells[1]} | "
                f"{fmt_x(ceiling['direct'])} | {fmt_x(ceiling['asyncio'])} | {verdict} |"
            )
            verdicts[f"{target.text} [{key}]"] = {"speedup": got, "ceiling": ceiling, "met": ok}
    return rows, verdicts


def memory_rows(mem: dict[tuple[str, str], Memory]) -> tuple[list[str], dict[str, Any]]:
    rows = [
        "| workload | implementation | packet (B) | peak per notification (B) | peak / packet | retained (B) | one-packet target |",
        "|---|---|--:|--:|--:|--:|---|",
    ]
    verdicts = {}
    keys = [w.key for w in WORKLOADS if w.memory]
    for key in keys:
        for impl in ("native", "cython", "pure"):
            if (key, impl) not in mem:
                continue
            m = mem[key, impl]
            cell = "(reference for the fixed cost)"
            if key != "custom_16":
                ok, allowance = within_target(mem, key, impl)
                cell = f"{'met' if ok else 'missed'} (allowance {allowance:,.0f})"
                verdicts[f"{key}/{impl}"] = ok
            rows.append(
                f"| {key} | {impl} | {m.packet:,} | {m.peak:,} | {m.peak / m.packet:.2f} | {m.retained:,} | {cell} |"
            )
    return rows, verdicts


def memory_target_line(mem: dict[tuple[str, str], Memory]) -> list[str]:
    if ("custom_64k", "native") not in mem:
        return []
    ok, allowance = within_target(mem, "custom_64k", "native")
    m = mem["custom_64k", "native"]
    return [
        "Memory, 64 KiB ASCII (one packet-sized allocation: at most 1.05x the packet plus a fixed overhead): "
        f"native peaks at {m.peak:,} B for a {m.packet:,} B packet against an allowance of {allowance:,.0f} B: "
        f"**{'met' if ok else 'missed'}** (details below).",
        "",
    ]


def chart(t: Timings, workloads: tuple[Workload, ...], path: Path) -> None:
    """Grouped bars of x faster, one panel per driving mode, with each
    target drawn as a black tick over the bar it applies to."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(MODES), figsize=(14, 5.8), sharey=True)
    width = 0.27
    colours = {"pure": "#4c72b0", "cython": "#dd8452", "floor": "#55a868"}
    keys = [w.key for w in workloads]
    for ax, mode in zip(axes, MODES, strict=False):
        for i, other in enumerate(OTHERS):
            xs = [x + (i - 1) * width for x in range(len(keys))]
            values = [t.speedup(k, mode, other) for k in keys]
            bars = ax.bar(xs, values, width, label=f"native {OTHER_LABEL[other]}", color=colours[other])
            for bar, v in zip(bars, values, strict=False):
                ax.annotate(f"{v:.2g}", (bar.get_x() + bar.get_width() / 2, v), ha="center", va="bottom", fontsize=7)
            for target in TARGETS:
                if target.other != other:
                    continue
                for key in target.keys:
                    if key in keys:
                        x = xs[keys.index(key)]
                        ax.hlines(
                            target.at_least,
                            x - width / 2,
                            x + width / 2,
                            colors="black",
                            linewidth=2.5,
                            label="target" if (mode, key, other) == (MODES[0], "custom_16", "pure") else None,
                        )
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_yscale("log")
        ax.set_title(f"driven by {'coro.send(None)' if mode == 'direct' else 'await in an asyncio task'}")
        ax.set_xticks(range(len(keys)))
        ax.set_xticklabels(keys, rotation=30, ha="right")
        ax.grid(axis="y", which="both", alpha=0.3)
    axes[0].set_ylabel("x faster: time of other / time of native (log)")
    handles, labels = axes[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=len(labels), fontsize=9, frameon=False)
    fig.suptitle("velnor.peer_custom_data: how many times faster the native module is (above 1: faster)")
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def write(
    out: Path,
    t: Timings,
    mem: dict[tuple[str, str], Memory],
    workloads: tuple[Workload, ...],
    settings: dict[str, Any],
    raw_path: Path,
) -> dict[str, Any]:
    """Writes benchmarks.md and the chart into `out`, the raw samples to
    `raw_path`; returns the raw record."""
    out.mkdir(parents=True, exist_ok=True)
    m = machine()
    chart(t, workloads, out / CHART)
    trows, tverdicts = target_rows(t, {w.key for w in workloads})
    mrows, mverdicts = memory_rows(mem)
    iters = sorted({n for n in t.iterations.values()})
    lines = [
        "# Benchmarks",
        "",
        "How `velnor.peer_custom_data` compares with what a user would write instead. "
        "Generated by `./dev bench` (`bench/run.py`); do not edit by hand.",
        "",
        "## Machine and run",
        "",
        f"- CPU: {m['cpu']} (shared machine; other jobs were running)",
        f"- Python: {m['python']}",
        f"- Platform: {m['platform']}",
        f"- Date: {m['date']}",
        f"- Tree: {m['commit']}",
        f"- Command: `{settings['command']}`",
        f"- {t.repeats} interleaved repeats; "
        + (
            f"{iters[0]} notifications per sample (`--quick`: the figures only show that the bench runs)"
            if settings["quick"]
            else f"{iters[0]:,} to {iters[-1]:,} notifications per sample (per workload, sized so that the slowest "
            f"implementation takes about {settings['sample_ms']:g} ms)"
        )
        + f"; tracemalloc figures are medians of {settings['memory_runs']} runs.",
        "",
        "## What is compared",
        "",
        "- **native**: the installed C++ extension `velnor.peer_custom_data`.",
        "- **Cython**: `bench/peers/pure_peer_custom_data.py` compiled by Cython "
        f"{settings['cython']} with the interpreter's own C flags, built by the bench in a temporary folder.",
        "- **pure Python**: that same file, imported as Python.",
        "- **floor**: `bench/peers/floor.py`, one minimal `async def` per workload that only awaits "
        "`self.websocket.send` with a packet built beforehand, makes the same logger calls and, for the "
        "JSON notifications, calls `json.dumps` with the same arguments. No Python coroutine can do less; "
        "a C implementation on CPython 3.12 cannot reach it either, and the gap has three parts:",
        "  - *required by the module's rules*: the connection gate reads `is_connected` and `websocket` on "
        "the host, the globals (`logger`, `json`, `time`, the codes) are looked up at each use, and a "
        "notification calls and awaits `self._send_peer_binary_text`, a second coroutine;",
        "  - *structural for any awaitable written in C on 3.12*: the eval loop has a fast path for its own "
        "coroutines only, so awaiting a C coroutine goes through `tp_iternext`/`send` calls, its result "
        "comes back as a StopIteration object, and each call into Python code (the host's properties, "
        "`send`, the logger) enters the eval loop anew;",
        "  - *the module's own work*: argument binding, the coroutine objects, encoding and framing the packet.",
        "",
        "Before anything is timed, `bench/check.py` runs every implementation on every workload in both "
        "modes with a recording connection and logger and a frozen clock, and requires the same result, "
        "the same packets and the same logger calls from each, all equal to outcomes the bench works out "
        "by itself (`bench/workloads.py`). It does the same for native, pure Python and Cython on "
        f"{settings['edge_cases']} edge cases (empty text, exact and cut lengths in 1- to 4-byte characters, "
        "a lone surrogate, a missing websocket, a `send` with nothing to await, bad subcommands, other "
        "argument types). Cython is left out of the cases with other argument types: with its default "
        "directives it turns the string annotations into checks and conversions (a `str` subcommand or a "
        "`None` text raises TypeError at the call, and a frame count of 12.5 is sent as 12). First it makes "
        "sure the check itself rejects each of the broken peers in `bench/mutants.py`.",
        "",
        "Driving modes:",
        "",
        "- **direct**: `host.method(args).send(None)` in a loop, no event loop: the cost of the call, the "
        "coroutine and the module's work.",
        "- **asyncio**: a batch of `await host.method(args)` in sequence inside one task of a running "
        "asyncio loop, one batch per sample: what user code pays.",
        "",
        "In both, the connection's `send` is an `async def` that returns at once (it raises for the error "
        f"workload), and the logger, the same object for all implementations, is {settings['logger_text']}.",
        "",
        "Figures are the median over repeats of ns per notification. In each repeat every implementation "
        "runs once per workload and mode, in shuffled order. A ratio is **x faster** = time of the other "
        "implementation / time of native, taken within each repeat and then the median over repeats; "
        "above 1 the native module is faster, below 1 slower. The last rows show what the driver alone "
        "costs with an `async def` that returns at once; it is included in every figure, not subtracted.",
        "",
        "## Time per notification (ns)",
        "",
        *timing_table(t, workloads),
        "",
        f"![x faster, native against each other implementation]({CHART})",
        "",
        "## Targets",
        "",
        "*needs* is the least x faster that meets the target (within 1.2x of the floor is 1/1.2 = 0.83x). "
        "*ceiling* is the same ratio for the floor itself: a bound no implementation reaches, since the floor "
        "makes only the Python-level calls that cannot be avoided and none of the costs listed under "
        "*What is compared*. For the 64 KiB text the floor also skips the one copy of the data into a new "
        "packet that no implementation can avoid.",
        "",
        *trows,
        "",
        *memory_target_line(mem),
        "## Memory per notification (tracemalloc)",
        "",
        "Peak traced memory above the level just before the call, for one notification driven by "
        "`send(None)` (the connection drops the packet). The one-packet target allows 1.05 x the packet "
        "size plus the implementation's fixed cost, which is its 16 B peak minus the 16 B packet. "
        "Retained is what was still allocated after the coroutine finished (0 means nothing leaked). "
        "The floor is not listed: its packet is built beforehand.",
        "",
        *mrows,
        "",
    ]
    (out / "benchmarks.md").write_text("\n".join(lines))
    raw = {
        "machine": m,
        "settings": settings,
        "iterations": {f"{k}/{mode}": n for (k, mode), n in t.iterations.items()},
        "samples_ns": {f"{c.workload.key}/{c.mode}/{c.impl}": c.samples for c in t.cells},
        "targets": tverdicts,
        "memory": {f"{k}/{impl}": vars(v) for (k, impl), v in mem.items()},
        "memory_targets": mverdicts,
    }
    raw_path.parent.mkdir(parents=True, exist_ok=True)
    raw_path.write_text(json.dumps(raw, indent=1))
    return raw
