"""The business peer's reader at wire speed: CPU per 16-byte packet, flooded and paced, side by side.

    .venv/bin/python bench/wire_rate.py [--quick] [--before REV] [--rounds N] [--seconds S]
    .venv/bin/python bench/wire_rate.py --callgrind [COUNT]   (the flooded peer under callgrind)
    .venv/bin/python bench/wire_rate.py --callgrind-paced KIND LOOP   (instructions per paced packet)

Every receiver runs in a process of its own and reports its own CPU time
between its first and its last packet; the kinds take turns, round after
round, and each figure is the median of the rounds.

- flooded: one connection, prebuilt masked frames (websockets' own
  sans-I/O client made them) written as fast as the socket takes them, so
  every read is full.
- paced: 16 connections ("hosts") sharing a steady total rate of 4,000,
  20,000 and 40,000 packets a second, each packet written on its own, so
  each one arrives in a read of its own and wakes the loop: the real shape.

Receivers: the peer of this tree with the native frame scanner, with the
pure-Python scanner, and with websockets alone reading (the scanner turned
off: the reader as it was before it, but on the reused read buffer); with
`--before REV` (default: main) also the package as it was at REV; and
picows (its frames counted and their payload taken as bytes), the fastest
asyncio WebSocket server there is.  On asyncio's default loop and on
uvloop, when uvloop and picows are installed (`pip install .[bench]`).

Nothing is asserted; the tests hold the behaviour, this script gives the
figures (docs/performance.md).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

from peer_rate import frames, packet, raw_connect, send_all, versions_of

PATIENCE = 120
HOSTS = 16
RATES = (4_000, 20_000, 40_000)
KINDS = ("peer", "peer-python", "peer-websockets", "before", "picows")


def receiver_main(kind: str, count: int, loop_name: str) -> None:
    """Serve on a free port, print it, and after `count` packets print {"cpu", "count"}."""
    import asyncio

    seen = 0
    first = last = 0.0
    done: asyncio.Event | None = None

    def counted() -> None:
        nonlocal seen, first, last
        seen += 1
        if seen == 1:
            first = time.process_time()
        elif seen == count:
            last = time.process_time()
            assert done is not None
            done.set()

    async def main() -> None:
        nonlocal done
        done = asyncio.Event()
        if kind == "picows":
            from picows import WSListener, WSMsgType, ws_create_server

            class Counter(WSListener):  # type: ignore[misc]
                def on_ws_frame(self, transport: Any, frame: Any) -> None:
                    if frame.msg_type == WSMsgType.BINARY:
                        frame.get_payload_as_bytes()
                        counted()

            server: Any = await ws_create_server(lambda _: Counter(), "127.0.0.1", 0)
            port = server.sockets[0].getsockname()[1]
            print(port, flush=True)
            await done.wait()
            server.close()
        else:
            from velnor.peer import serve_business_peer

            if kind != "peer":  # an earlier revision has no velnor._frames
                from velnor import _frames

                if kind == "peer-python":
                    _frames.native_scanner_type = lambda: None  # type: ignore[assignment]
                else:
                    _frames.library_supports_scanning = lambda protocol: False  # type: ignore[assignment]
            async with serve_business_peer(lambda _: counted(), compression=None, close_timeout=0.1) as peer:
                print(peer.port, flush=True)
                await done.wait()
        print(json.dumps({"cpu": last - first, "count": count - 1}), flush=True)

    if loop_name == "uvloop":
        import uvloop

        asyncio.run(main(), loop_factory=uvloop.new_event_loop)
    else:
        asyncio.run(main())


class Receiver:
    def __init__(
        self, kind: str, count: int, loop_name: str, pythonpath: str | None, prefix: tuple[str, ...] = ()
    ) -> None:
        env = dict(os.environ)
        if pythonpath:
            env["PYTHONPATH"] = pythonpath
        self.proc = subprocess.Popen(
            [*prefix, sys.executable, __file__, "_receive", kind, str(count), loop_name],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
            cwd=tempfile.gettempdir(),
        )
        assert self.proc.stdout is not None
        self.port = int(self.proc.stdout.readline())

    def report(self) -> dict[str, Any]:
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        self.proc.wait(PATIENCE)
        return dict(json.loads(line))


def flooded(rx: Receiver, count: int) -> dict[str, Any]:
    sock, proto = raw_connect(rx.port, False)
    try:
        batch = min(count, 2000)
        blob = frames(proto, (packet(7, b"x" * 16) for _ in range(batch)))
        sender = threading.Thread(target=send_all, args=(sock, blob, -(-count // batch)), daemon=True)
        sender.start()
        return rx.report()
    finally:
        sock.close()


def paced(rx: Receiver, count: int, rate: int) -> dict[str, Any]:
    hosts = [raw_connect(rx.port, False) for _ in range(HOSTS)]
    try:
        one = [frames(proto, iter([packet(7, b"x" * 16)])) for _, proto in hosts]
        # Masked frames differ only in their mask; one per host is reused.
        socks = [sock for sock, _ in hosts]
        for sock in socks:  # each packet leaves at once, in a segment of its own
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        clock = time.perf_counter
        start = clock()
        for i in range(count + HOSTS):  # a few spare: the receiver stops counting at `count`
            due = start + i / rate
            ahead = due - clock()
            if ahead > 0.002:
                time.sleep(ahead - 0.001)
            while clock() < due:  # a sleep is too coarse for the gaps of 25 to 250 µs
                pass
            with contextlib.suppress(OSError):
                socks[i % HOSTS].send(one[i % HOSTS])
        return rx.report()
    finally:
        for sock, _ in hosts:
            sock.close()


def callgrind(count: int, out: Path) -> None:
    """The flooded peer (native scanner, default loop) under callgrind: where its instructions go."""
    rx = Receiver("peer", count, "asyncio", None, ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"))
    flooded(rx, count)
    subprocess.run(["callgrind_annotate", "--inclusive=no", str(out)], check=True)


def callgrind_paced(kind: str, loop_name: str) -> None:
    """Instructions per packet of `kind` on `loop_name`, paced (one packet a read, 500 a
    second on one connection each of HOSTS): two runs under callgrind, of 1,000 and
    3,000 packets, whose difference leaves out start-up and handshakes."""
    totals = []
    for count in (1_000, 3_000):
        out = Path(tempfile.gettempdir()) / f"wire_rate.{kind}.{loop_name}.{count}.callgrind"
        rx = Receiver(kind, count, loop_name, None, ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"))
        paced(rx, count, 500)
        summary = subprocess.run(["callgrind_annotate", str(out)], check=True, capture_output=True, text=True).stdout
        totals.append(
            int(next(line for line in summary.splitlines() if "PROGRAM TOTALS" in line).split()[0].replace(",", ""))
        )
    print(f"{kind} on {loop_name}: {(totals[1] - totals[0]) / 2_000:,.0f} instructions per paced packet")


def main(argv: list[str]) -> int:
    if argv[:1] == ["_receive"]:
        receiver_main(argv[1], int(argv[2]), argv[3])
        return 0
    if argv[:1] == ["--callgrind-paced"] and len(argv) == 3:
        callgrind_paced(argv[1], argv[2])
        return 0
    if argv[:1] == ["--callgrind"]:
        callgrind(int(argv[1]) if len(argv) > 1 else 100_000, Path(tempfile.gettempdir()) / "wire_rate.callgrind")
        return 0
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="short runs and one round, to prove it runs")
    p.add_argument("--before", metavar="REV", default="main", help="also measure the package at this git revision")
    p.add_argument("--no-before", action="store_true", help="do not measure an earlier revision")
    p.add_argument("--rounds", type=int, help="rounds per cell (default 3; 1 with --quick)")
    p.add_argument("--seconds", type=float, help="seconds of a paced cell (default 2; 0.2 with --quick)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--loops", help="comma-separated: asyncio,uvloop (default: both when installed)")
    p.add_argument("--rates", help="comma-separated paced rates a second (default 4000,20000,40000); 0: none")
    p.add_argument("--kinds", help="comma-separated receivers to run (default all): " + ",".join(KINDS))
    args = p.parse_args(argv)
    rounds = args.rounds or (1 if args.quick else 3)
    seconds = args.seconds or (0.2 if args.quick else 2.0)
    flood_count = 2_000 if args.quick else 200_000
    try:
        import picows  # noqa: F401
        import uvloop  # noqa: F401

        loops = ["asyncio", "uvloop"]
        extra = ["picows"]
    except ImportError:
        print("(uvloop or picows not installed: pip install .[bench]; the default loop only)")
        loops, extra = ["asyncio"], []
    if args.loops:
        loops = [name for name in args.loops.split(",") if name in loops]
    rates = RATES if args.rates is None else tuple(int(r) for r in args.rates.split(",") if int(r))
    wanted = set(args.kinds.split(",")) if args.kinds else set(KINDS)
    rng = random.Random(args.seed)
    with versions_of(None if args.no_before else args.before) as versions:
        kinds: list[tuple[str, str, str | None]] = [
            ("peer, native scanner", "peer", None),
            ("peer, Python scanner", "peer-python", None),
            ("peer, websockets reads", "peer-websockets", None),
        ]
        if "before" in versions:
            kinds.append((f"peer at {args.before}", "before", versions["before"]))
        kinds += [(name, name, None) for name in extra]
        kinds = [(name, kind, path) for name, kind, path in kinds if kind in wanted]
        cells: list[tuple[str, int | None]] = [("flooded", None)] + [(f"paced {r // 1000}k/s", r) for r in rates]
        print(f"CPU of the receiving process per 16 B packet, µs (median of {rounds} rounds)")
        header = f"  {'receiver':<26} {'loop':<8}" + "".join(f"{name:>14}" for name, _ in cells)
        print(header)
        for loop_name in loops:
            results: dict[tuple[str, str], list[float]] = {}
            for cell, rate in cells:
                for _ in range(rounds):
                    order = list(kinds)
                    rng.shuffle(order)
                    for name, kind, path in order:
                        count = flood_count if rate is None else max(200, int(rate * seconds))
                        rx = Receiver("peer" if kind == "before" else kind, count, loop_name, path)
                        got = flooded(rx, count) if rate is None else paced(rx, count, rate)
                        results.setdefault((name, cell), []).append(got["cpu"] / got["count"] * 1e6)
            for name, _, _ in kinds:
                row = "".join(f"{statistics.median(results[(name, cell)]):>14.2f}" for cell, _ in cells)
                print(f"  {name:<26} {loop_name:<8}{row}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
