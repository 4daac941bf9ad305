"""Benchmarks of velnor.peer_custom_data against pure Python, Cython and a floor.

    ./dev bench              the full run; writes docs/benchmarks.md and
                             docs/benchmark_ratios.png
    ./dev bench --quick      a few iterations to prove everything works (CI);
                             writes into bench/out/ instead

Either way the run first checks that all implementations give the same
results, packets and log lines on every workload, and exits with status 1
if they do not.  No timing is ever asserted.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

import check
import impls as implementations
import memory
import report
import timing
from workloads import WORKLOADS

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="tiny iteration counts, output to bench/out/")
    p.add_argument("--repeats", type=int, help="interleaved repeats (default 31; 3 with --quick)")
    p.add_argument("--sample-ms", type=float, default=20.0, help="target duration of one sample (default 20)")
    p.add_argument("--memory-runs", type=int, help="tracemalloc runs per case (default 15; 3 with --quick)")
    p.add_argument("--only", help="comma-separated workload keys: " + ",".join(w.key for w in WORKLOADS))
    p.add_argument("--out", type=Path, help="folder for benchmarks.md and the chart (default docs/)")
    p.add_argument("--seed", type=int, help="seed of the shuffles")
    args = p.parse_args(argv)
    if args.repeats is None:
        args.repeats = 3 if args.quick else 31
    if args.memory_runs is None:
        args.memory_runs = 3 if args.quick else 15
    if args.out is None:
        args.out = BENCH / "out" if args.quick else ROOT / "docs"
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

        problems = check.check(impls, workloads)
        if problems:
            print("equivalence check FAILED: the implementations do not do the same work", file=sys.stderr)
            for line in problems:
                print("  " + line, file=sys.stderr)
            return 1
        print(f"equivalence check: {len(impls)} implementations x {len(workloads)} workloads x "
              f"{len(check.MODES)} modes agree")

        # The velnor logger drops every record while timing (all four levels).
        import logging

        logging.getLogger("velnor").setLevel(logging.CRITICAL)

        t = timing.run(
            impls,
            workloads,
            repeats=args.repeats,
            sample_ns=None if args.quick else int(args.sample_ms * 1e6),
            fixed_n=20 if args.quick else None,
            seed=args.seed,
        )
        mem = memory.run(impls, workloads, args.memory_runs) if any(w.key == "custom_16" for w in workloads) else {}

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
    }
    report.write(args.out, t, mem, workloads, settings, BENCH / "out" / "results.json")
    print((args.out / "benchmarks.md").read_text())
    print(f"wrote {args.out / 'benchmarks.md'} and {args.out / report.CHART} in {time.perf_counter() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
