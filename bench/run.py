"""Benchmarks of velnor.peer_custom_data against pure Python, Cython and a floor.

    ./dev bench              the full run; writes docs/benchmarks.md and
                             docs/benchmark_ratios.png
    ./dev bench --quick      a few iterations to prove everything works (CI);
                             writes into bench/out/ instead

Both end with bench/e2e.py, end to end over a loopback WebSocket (quick
settings with --quick; left out with --no-e2e), whose section closes the
report.

Either way the run first checks that all implementations give the same
results, packets and log lines on every workload, and exits with status 1
if they do not.  No timing is ever asserted.
"""

from __future__ import annotations

import argparse
import logging
import sys
import tempfile
import time
from pathlib import Path

import check
import e2e
import fakes
import impls as implementations
import memory
import report
import timing
from workloads import EDGE_CASES, WORKLOADS

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="tiny iteration counts, output to bench/out/")
    p.add_argument("--repeats", type=int, help="interleaved repeats (default 31; 3 with --quick)")
    p.add_argument("--sample-ms", type=float, default=20.0, help="target duration of one sample (default 20)")
    p.add_argument("--memory-runs", type=int, help="tracemalloc runs per case (default 15; 3 with --quick)")
    p.add_argument("--only", help="comma-separated workload keys: " + ",".join(w.key for w in WORKLOADS))
    p.add_argument(
        "--out",
        type=Path,
        help="folder for benchmarks.md and the chart (default docs/; bench/out/ with --quick or --only)",
    )
    p.add_argument("--seed", type=int, help="seed of the shuffles")
    p.add_argument(
        "--logger",
        choices=("real", "null"),
        default="real",
        help="while timing: the velnor logging.Logger at CRITICAL (default), or an object whose "
        "four methods do nothing",
    )
    p.add_argument("--no-e2e", action="store_true", help="leave out the end-to-end run over a loopback WebSocket")
    args = p.parse_args(argv)
    if args.repeats is None:
        args.repeats = 3 if args.quick else 31
    if args.memory_runs is None:
        args.memory_runs = 3 if args.quick else 15
    if args.out is None:
        # Only a full run of every workload replaces the committed report.
        args.out = BENCH / "out" if args.quick or args.only else ROOT / "docs"
    return args


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    workloads = WORKLOADS
    if args.only:
        wanted = args.only.split(",")
        unknown = set(wanted) - {w.key for w in WORKLOADS}
        if unknown:
            print(f"unknown workloads: {', '.join(sorted(unknown))}", file=sys.stderr)
            return 2
        workloads = tuple(w for w in WORKLOADS if w.key in wanted)
    started = time.perf_counter()

    with tempfile.TemporaryDirectory(prefix="velnor-bench-") as tmp:
        impls = implementations.load(Path(tmp))

        missed = check.blind_spots(workloads)
        if missed:
            print("equivalence check is BLIND: it let these broken peers through:", file=sys.stderr)
            for line in missed:
                print("  " + line, file=sys.stderr)
            return 1
        problems = check.check(impls, workloads + EDGE_CASES)
        if problems:
            print("equivalence check FAILED: the implementations do not do the same work", file=sys.stderr)
            for line in problems:
                print("  " + line, file=sys.stderr)
            return 1
        print(
            f"equivalence check: rejects every broken peer of mutants.py; {len(impls)} implementations x "
            f"{len(workloads)} workloads and {len(EDGE_CASES)} edge cases x {len(check.MODES)} modes agree"
        )

        if args.logger == "real":
            # The velnor logger itself, which every implementation already
            # holds, dropping every record (all four levels are below CRITICAL).
            logging.getLogger("velnor").setLevel(logging.CRITICAL)
            logger = logging.getLogger("velnor")
            logger_text = "the real `velnor` `logging.Logger`, set to CRITICAL so that every record is dropped"
        else:
            logger = fakes.NullLogger()
            logger_text = "an object whose four methods do nothing (`--logger null`)"
        with fakes.patched_globals([impl.module for impl in impls.values()], logger=logger):
            t = timing.run(
                impls,
                workloads,
                repeats=args.repeats,
                sample_ns=None if args.quick else int(args.sample_ms * 1e6),
                fixed_n=20 if args.quick else None,
                seed=args.seed,
            )
            with_small = any(w.key == "custom_16" for w in workloads)
            mem = memory.run(impls, workloads, args.memory_runs) if with_small else {}

    e2e_run = None
    if not args.no_e2e:
        e2e_settings = {
            "command": "./dev bench" + ("".join(" " + a for a in argv) if argv else ""),
            "quick": args.quick,
        }
        e2e_settings |= e2e.QUICK if args.quick else e2e.FULL
        try:
            records = e2e.measure(**(e2e.QUICK if args.quick else e2e.FULL))
        except e2e.E2EFailure as exc:
            print(f"end-to-end run FAILED: {exc}", file=sys.stderr)
            return 1
        e2e_run = (records, e2e_settings)

    import Cython

    command = "./dev bench" + ("".join(" " + a for a in argv) if argv else "")
    settings = {
        "command": command,
        "quick": args.quick,
        "repeats": args.repeats,
        "sample_ms": args.sample_ms,
        "memory_runs": args.memory_runs,
        "cython": Cython.__version__,
        "seed": args.seed,
        "logger": args.logger,
        "logger_text": logger_text,
        "edge_cases": len(EDGE_CASES),
    }
    report.write(args.out, t, mem, workloads, settings, BENCH / "out" / "results.json", e2e_run)
    print((args.out / "benchmarks.md").read_text())
    charts = report.CHART + ("" if e2e_run is None else f" and {report.E2E_CHART}")
    print(f"wrote {args.out / 'benchmarks.md'} and {charts} in {time.perf_counter() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
