"""A fleet of peers: packets a second with 1, 2 and 4 workers, and what forwarding to Redis costs.

    .venv/bin/python bench/workers_rate.py [--quick] [--only workers,parent,spread,forward] [--redis redis://127.0.0.1:6379]
                                           [--paced-rates R,R,...] [--paced-seconds S] [--python-pacer]
                                           [--loop asyncio|uvloop]

Each receiver runs in a process of its own (the workers in theirs, on the
receiver's kind of loop: uvloop when installed, as `velnor listen`) and
reports the packets it got, the seconds from the first to the last, and
the CPU time each of its processes used between the two (so the
handshakes are not counted).

- workers: `serve_workers` with N = 1, 2 and 4 (the parent counts every
  packet, as `velnor listen --workers N` hands each to its printing),
  and a single `serve_business_peer` for reference.  Flooded: 64
  connections each write their packets as fast as the socket takes them,
  from threads of this process.  Paced: 256 hosts, each sending one
  packet every 256/R seconds, the sends of all spread evenly, at offered
  rates R of 200,000 to 3,200,000 a second in all (`--paced-rates`) for
  2 s (`--paced-seconds`), from 8 sender processes that connect first and
  start together (bench/pace.c: a send() a packet, a sleep between).  A
  fleet that keeps up receives R; one that does not receives what it can,
  its reads then holding more than one packet: the rate at the highest R
  is the fleet's paced ceiling.
- parent: the parent alone, in this process, reading report frames
  replayed from memory: packets a second with runs of 1, 5 and 50 packets
  per connection record (paced traffic makes runs of 1, a flood long
  ones), and the µs one host's counts record costs it (decoded, checked
  and added to the fleet's registry), each record holding 0.5 s of a host
  sending 30 delay markers and a packet of data a second.
- spread: 16 connections at a fleet of 2, 3 and 4 workers, five fleets
  each: how many connections the kernel gave each worker; then the
  flood's 64 connections at 2 and 4 workers, and what that spread lets a
  flood gain at most (it ends when the busiest worker is through).
- forward: one peer flooded with and without a `RedisForwarder` in front
  of its handler: the CPU per packet both ways, the difference being what
  forwarding costs; then 4 workers forwarding at a flood, with what Redis
  got.  Needs a redis-server (one is started on a free port when the
  binary is on PATH and --redis is not given).

Nothing here is asserted; the tests hold the behaviour, this script gives
the figures (docs/performance.md quotes them with this command).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peer_rate import frames, packet, raw_connect, send_all

ROOT = Path(__file__).resolve().parent.parent
PATIENCE = 120


# -- the receiver, in a process of its own -------------------------------------


async def _receive(config: dict[str, Any]) -> dict[str, Any]:
    from velnor._arrivals import TapWatcher
    from velnor.forward import RedisForwarder, parse_target
    from velnor.peer import serve_business_peer
    from velnor.workers import serve_workers

    expected = config["count"]
    got = 0
    first = last = 0.0
    done = asyncio.Event()

    peer: Any = None

    at_first: tuple[float, list[float]] | None = None
    at_last: tuple[float, list[float]] | None = None

    def cpu_now() -> tuple[float, list[float]]:
        own = resource.getrusage(resource.RUSAGE_SELF)
        return own.ru_utime + own.ru_stime, [cpu_of(pid) for pid in getattr(peer, "pids", [])]

    def count(packet: object) -> None:
        nonlocal got, first, last, at_first, at_last
        got += 1
        if got == 1:
            first = time.perf_counter()
            at_first = cpu_now()  # from the first packet: the handshakes are not counted
        if got + getattr(peer, "dropped", 0) >= expected and not done.is_set():
            last = time.perf_counter()
            at_last = cpu_now()
            done.set()

    async def drops() -> None:  # the workers' drop counts come after the last packet
        while not done.is_set():
            await asyncio.sleep(0.05)
            if got + getattr(peer, "dropped", 0) >= expected:
                done.set()

    forwarder = None
    async with contextlib_exit_stack() as stack:
        if config["workers"]:
            peer = await stack.enter_async_context(
                serve_workers(count, count=config["workers"], forward=config.get("forward"))
            )
        else:
            watcher = None
            if config.get("forward"):
                forwarder = RedisForwarder(parse_target(config["forward"]))
                await stack.enter_async_context(forwarder.running())
                watcher = TapWatcher(count, [forwarder.tap])
            peer = await stack.enter_async_context(serve_business_peer(count, watcher=watcher, compression=None))
        print(peer.port, flush=True)
        watching = asyncio.create_task(drops())
        try:
            await asyncio.wait_for(done.wait(), PATIENCE)
        except TimeoutError:
            last = time.perf_counter()
        watching.cancel()
        if at_last is None:
            at_last = cpu_now()
        if at_first is None:
            at_first = at_last
        dropped = getattr(peer, "dropped", 0)
        if not last:
            last = time.perf_counter()
    each = [after - before for before, after in zip(at_first[1], at_last[1], strict=False)]
    return {
        "got": got,
        "seconds": last - first,
        "cpu_self": at_last[0] - at_first[0],
        "cpu_children": sum(each),
        "cpu_each": each,
        "dropped": dropped,
        "forwarded": None if forwarder is None else forwarder.forwarded,
        "forward_dropped": None if forwarder is None else forwarder.dropped,
    }


def cpu_of(pid: int) -> float:
    """Seconds of CPU a running process has used (user and system)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(") ", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def contextlib_exit_stack() -> Any:
    import contextlib

    return contextlib.AsyncExitStack()


def receiver_main(config: dict[str, Any]) -> None:
    from velnor.cli import loop_factory

    # The workers run on the kind of loop their parent runs on.
    new_loop = loop_factory(config.get("loop"))
    print(json.dumps(asyncio.run(_receive(config), loop_factory=new_loop)), flush=True)


class Receiver:
    def __init__(self, config: dict[str, Any]) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--receive", json.dumps(config)],
            stdout=subprocess.PIPE,
            text=True,
        )
        assert self.proc.stdout is not None
        self.port = int(self.proc.stdout.readline())

    def result(self) -> dict[str, Any]:
        out, _ = self.proc.communicate(timeout=PATIENCE + 30)
        return dict(json.loads(out.strip().splitlines()[-1]))


# -- senders --------------------------------------------------------------------

PAYLOAD = b"x" * 16


def flood(port: int, connections: int, per_connection: int) -> None:
    socks = [raw_connect(port, False) for _ in range(connections)]
    blobs = [frames(proto, iter([packet(7, PAYLOAD)] * per_connection)) for _, proto in socks]
    threads = [threading.Thread(target=send_all, args=(s, b)) for (s, _), b in zip(socks, blobs, strict=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(0.5)
    for s, _ in socks:
        s.close()


#: The event loop of every receiver (None: uvloop when installed, as `velnor listen`).
LOOP: list[str | None] = [None]
#: Paced: connections, sender processes, and the seconds of sending.
PACED_CONNECTIONS = 256
PACED_SENDERS = 8
PACED_SECONDS = 2.0
#: Packets a second all paced hosts offer together, one round of cells each.
PACED_RATES = (200_000, 800_000, 1_600_000, 3_200_000)
#: Seconds from the last sender's readiness to the common start.
START_AHEAD = 0.3


def c_pacer() -> str | None:
    """bench/pace.c built into a shared library (None without a C compiler):
    the paced senders then cost a send() a packet and sleep between."""
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if compiler is None:
        return None
    out = Path(tempfile.mkdtemp(prefix="velnor-pace-")) / "pace.so"
    built = subprocess.run(
        [compiler, "-O2", "-shared", "-fPIC", "-o", str(out), str(Path(__file__).with_name("pace.c"))],
        capture_output=True,
        text=True,
    )
    return str(out) if built.returncode == 0 else None


def paced(port: int, rate: float, seconds: float, pacer: str | None) -> None:
    """PACED_CONNECTIONS hosts offering `rate` packets a second in all, each
    one packet every PACED_CONNECTIONS / rate seconds, the sends of all
    spread evenly, from a start common to every sender process."""
    each = PACED_CONNECTIONS // PACED_SENDERS
    gap_us = PACED_CONNECTIONS / rate * 1e6
    rounds = max(1, round(rate * seconds / PACED_CONNECTIONS))
    procs = [
        subprocess.Popen(
            [sys.executable, __file__, "--pace", json.dumps([port, each, rounds, gap_us, pacer, n / PACED_SENDERS])],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for n in range(PACED_SENDERS)
    ]
    for proc in procs:  # every connection is open before any packet leaves
        assert proc.stdout is not None
        if proc.stdout.readline().strip() != "ready":
            raise RuntimeError("a paced sender did not connect")
    start = time.monotonic() + START_AHEAD
    for proc in procs:
        assert proc.stdin is not None
        proc.stdin.write(f"{start!r}\n")
        proc.stdin.close()
    for proc in procs:
        proc.wait(PATIENCE)


def pace_main(port: int, connections: int, rounds: int, gap_us: float, pacer: str | None, phase: float) -> None:
    socks = [raw_connect(port, False) for _ in range(connections)]
    frame_of = [frames(proto, iter([packet(7, PAYLOAD)])) for _, proto in socks]
    for sock, _ in socks:  # each packet leaves at once, in a segment of its own
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    print("ready", flush=True)
    # This sender's sends fall between the others': `phase` of one step later.
    start = float(sys.stdin.readline()) + phase * gap_us / connections / 1e6
    if pacer is not None:
        import ctypes

        lib = ctypes.CDLL(pacer)
        lib.pace.restype = ctypes.c_long
        n = len(socks)
        fds = (ctypes.c_int * n)(*(sock.fileno() for sock, _ in socks))
        blobs = (ctypes.c_char_p * n)(*frame_of)
        lengths = (ctypes.c_size_t * n)(*map(len, frame_of))
        lib.pace(fds, blobs, lengths, n, ctypes.c_long(rounds), ctypes.c_double(gap_us), ctypes.c_double(start))
    else:
        step = gap_us / connections / 1e6
        for r in range(rounds):
            for i, ((sock, _), frame) in enumerate(zip(socks, frame_of, strict=True)):
                ahead = start + (r * connections + i) * step - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
                sock.sendall(frame)
    time.sleep(0.5)
    for sock, _ in socks:
        sock.close()


def cell(
    workers: int,
    mode: str,
    count_each: int,
    forward: str | None = None,
    pace: tuple[float, float, str | None] | None = None,
) -> dict[str, Any]:
    """One receiver flooded (64 connections, `count_each` packets each) or
    paced (`pace`: the rate offered, the seconds, the pacer)."""
    if mode == "flooded":
        total = 64 * count_each
    else:
        assert pace is not None
        rate, duration, pacer = pace
        total = PACED_CONNECTIONS * max(1, round(rate * duration / PACED_CONNECTIONS))
    receiver = Receiver({"workers": workers, "count": total, "forward": forward, "loop": LOOP[0]})
    if mode == "flooded":
        flood(receiver.port, 64, count_each)
    else:
        paced(receiver.port, rate, duration, pacer)
    result = receiver.result()
    seconds = result["seconds"] or float("inf")
    result["rate"] = result["got"] / seconds
    result["received_rate"] = (result["got"] + result["dropped"]) / seconds
    packets = max(result["got"], 1)
    result["cpu_per_packet_us"] = (result["cpu_self"] + result["cpu_children"]) / packets * 1e6
    result["parent_us"] = result["cpu_self"] / packets * 1e6
    result["workers_us"] = result["cpu_children"] / packets * 1e6
    # The busiest process's share of a core over the packets' window.
    result["busiest"] = max([result["cpu_self"], *result["cpu_each"]]) / seconds
    return result


def run_workers(quick: bool, rates: tuple[int, ...], seconds: float, python_pacer: bool = False) -> None:
    rounds = 1 if quick else 3
    pacer = None if python_pacer else c_pacer()
    print(
        f"paced senders: {'bench/pace.c' if pacer else 'Python'}; {PACED_CONNECTIONS} hosts, "
        f"{seconds:g} s a cell; CPU counted from the first packet to the last (median of {rounds})\n"
    )
    print(
        "| peer | mode | offered/s | received/s | handled/s by the parent | CPU µs per packet: all | "
        "the workers | the parent | busiest process | dropped |"
    )
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    cells: list[tuple[str, float | None]] = [("flooded", None)] + [("paced", float(r)) for r in rates]
    for mode, rate in cells:
        for workers in (0, 1, 2, 4):
            pace = None if rate is None else (rate, seconds, pacer)
            results = [cell(workers, mode, 500 if quick else 4000, pace=pace) for _ in range(rounds)]
            results.sort(key=lambda r: r["rate"])
            mid = results[len(results) // 2]
            name = "serve_business_peer" if workers == 0 else f"{workers} worker{'s' if workers > 1 else ''}"
            offered = "-" if rate is None else f"{rate:,.0f}"
            print(
                f"| {name} | {mode} | {offered} | {mid['received_rate']:,.0f} | {mid['rate']:,.0f} | "
                f"{mid['cpu_per_packet_us']:.1f} | {mid['workers_us']:.1f} | {mid['parent_us']:.1f} | "
                f"{mid['busiest']:.0%} | {mid['dropped']} |",
                flush=True,
            )


def run_parent(quick: bool) -> None:
    """The parent's ceiling: report frames replayed into Fleet._read, and the cost of counts records."""
    from velnor import peer_commands
    from velnor.hosts import HostRegistry
    from velnor.peer import decode_packet
    from velnor.workers import (
        CLOSED,
        COUNTS,
        OPENED,
        PACKETS,
        Fleet,
        Record,
        WorkerHosts,
        _decode_one,
        _Worker,
        add_counts,
        encode_frame,
        encode_record,
        take_counts,
    )

    got = 0

    def count(packet: object) -> None:
        nonlocal got
        got += 1

    async def replay(per_run: int, frames: int) -> float:
        fleet = Fleet(1, count, None, {"host": "h", "port": 0})
        opened = encode_frame([encode_record(Record(OPENED, c, f"127.0.0.1:{c}", 1.0)) for c in range(1, 21)])
        frame = encode_frame(
            [encode_record(Record(PACKETS, c, packets=((7, PAYLOAD),) * per_run)) for c in range(1, 21)]
        )
        reader = asyncio.StreamReader(limit=1 << 20)

        async def feed() -> None:
            reader.feed_data(opened)
            for _ in range(frames):
                reader.feed_data(frame)
                await asyncio.sleep(0)
            reader.feed_data(encode_frame([encode_record(Record(CLOSED, c, at=2.0)) for c in range(1, 21)]))
            reader.feed_eof()

        feeding = asyncio.ensure_future(feed())
        start = time.perf_counter()
        await fleet._read(_Worker(1), reader)
        await feeding
        return time.perf_counter() - start

    print("| the parent reading replayed reports | packets/s |")
    print("|---|---:|")
    for per_run in (1, 5, 50):
        got = 0
        seconds = asyncio.run(replay(per_run, (200 if quick else 2000) * 50 // per_run))
        print(f"| runs of {per_run} | {got / seconds:,.0f} |", flush=True)
    clock = [1767312000.0]
    worker = WorkerHosts(clock=lambda: clock[0])
    host = worker.opened("cam-1", True)
    handle = worker.handler(host, lambda packet: None)
    marker = b'{"event":"delay_metric","frame_count":%d,"timestamp_ms":%d}'
    records = []
    frame_count = 0
    for _ in range(200 if quick else 2000):
        for _ in range(15):
            clock[0] += 1 / 30
            frame_count += 1
            handle(
                decode_packet(
                    packet(
                        peer_commands.PEER_BINARY_SUBCMD_DELAY_METRIC, marker % (frame_count, int(clock[0] * 1000) - 7)
                    )
                )
            )
        handle(decode_packet(packet(7, PAYLOAD)))
        records.append(encode_record(Record(COUNTS, 1, counts=take_counts(host))))
    fleet_host = HostRegistry().opened("cam-1", True)
    start = time.perf_counter()
    for record in records:
        decoded, _ = _decode_one(record, 0, len(record))
        assert decoded.counts is not None
        add_counts(fleet_host, decoded.counts)
    each = (time.perf_counter() - start) / len(records) * 1e6
    print(f"\none host's counts record (0.5 s of 30 markers a second), decoded and added: {each:.1f} µs")


def run_spread(quick: bool) -> None:
    """How SO_REUSEPORT spreads 16 connections, and the flood's 64, over the
    workers: each worker's share, by round; for 64, the most a flood could
    gain over one worker, the fleet waiting for its busiest worker."""
    from velnor.workers import serve_workers

    async def one(workers: int, connections: int) -> list[int]:
        async with serve_workers(lambda packet: None, count=workers) as fleet:
            socks = await asyncio.to_thread(lambda: [raw_connect(fleet.port, False) for _ in range(connections)])
            await asyncio.sleep(0.5)  # every opening reported
            split = sorted(len(w.conns) for w in fleet._workers)
            for sock, _ in socks:
                sock.close()
        return split

    print("| workers | 16 connections split, one fleet a round |")
    print("|---:|---|")
    for workers in (2, 3, 4):
        splits = [asyncio.run(one(workers, 16)) for _ in range(2 if quick else 5)]
        print(f"| {workers} | {', '.join('/'.join(map(str, s)) for s in splits)} |", flush=True)
    print("\n| workers | 64 connections split, one fleet a round | 64 / the busiest worker's share |")
    print("|---:|---|---|")
    for workers in (2, 4):
        splits = [asyncio.run(one(workers, 64)) for _ in range(2 if quick else 5)]
        print(
            f"| {workers} | {', '.join('/'.join(map(str, s)) for s in splits)} | "
            f"{', '.join(f'{64 / max(s):.2f}' for s in splits)} |",
            flush=True,
        )


def redis_target(given: str | None) -> tuple[str, subprocess.Popen[bytes] | None]:
    if given:
        return given, None
    binary = shutil.which("redis-server")
    if binary is None:
        raise SystemExit("forward: no --redis and no redis-server on PATH")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    folder = tempfile.mkdtemp(prefix="velnor-bench-redis-")
    proc = subprocess.Popen(
        [binary, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", folder],
        stdout=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 15
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    return f"redis://127.0.0.1:{port}", proc


def run_forward(quick: bool, given: str | None) -> None:
    server, proc = redis_target(given)
    try:
        rounds = 1 if quick else 5
        each = 500 if quick else 8000
        print("| peer | CPU µs per packet, without | with forwarding | forwarding costs | forwarded | dropped |")
        print("|---|---:|---:|---:|---:|---:|")
        pairs = []
        for n in range(rounds):  # side by side, round after round
            plain = cell(0, "flooded", each)
            forwarded = cell(0, "flooded", each, forward=f"{server}/bench-{os.getpid()}-{n}")
            pairs.append((plain, forwarded))
        pairs.sort(key=lambda p: p[1]["cpu_per_packet_us"] - p[0]["cpu_per_packet_us"])
        plain, forwarded = pairs[len(pairs) // 2]
        print(
            f"| serve_business_peer, flooded | {plain['cpu_per_packet_us']:.2f} | "
            f"{forwarded['cpu_per_packet_us']:.2f} | "
            f"{forwarded['cpu_per_packet_us'] - plain['cpu_per_packet_us']:.2f} | "
            f"{forwarded['forwarded']} | {forwarded['forward_dropped']} |"
        )
        stream = f"bench-fleet-{os.getpid()}"
        result = cell(4, "flooded", each, forward=f"{server}/{stream}")
        import redis

        host, port = server.removeprefix("redis://").rsplit(":", 1)
        client = redis.Redis(host=host, port=int(port))
        in_stream = sum(len(f[b"hosts"].split(b"\n")) for _, f in client.xrange(stream))
        client.delete(stream)
        print(
            f"| 4 workers forwarding, flooded | packets/s {result['rate']:,.0f} | "
            f"CPU µs per packet {result['cpu_per_packet_us']:.2f} | | {in_stream} in the stream "
            f"of {result['got']} received | |"
        )
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", default="workers,parent,spread,forward")
    parser.add_argument("--redis")
    parser.add_argument(
        "--paced-rates", help="packets a second the paced hosts offer in all, comma-separated (200000,...,3200000)"
    )
    parser.add_argument(
        "--paced-seconds", type=float, help=f"seconds of sending a paced cell ({PACED_SECONDS:g}; 0.3 with --quick)"
    )
    parser.add_argument("--python-pacer", action="store_true", help="paced senders in Python, not bench/pace.c")
    parser.add_argument("--loop", choices=("asyncio", "uvloop"), help="the receivers' loop (uvloop when installed)")
    parser.add_argument("--receive", help=argparse.SUPPRESS)
    parser.add_argument("--pace", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.pace:
        pace_main(*json.loads(args.pace))
        return 0
    if args.receive:
        receiver_main(json.loads(args.receive))
        return 0
    only = set(args.only.split(","))
    LOOP[0] = args.loop
    print(f"# bench/workers_rate.py on {os.cpu_count()} cores{' (quick)' if args.quick else ''}\n")
    if "workers" in only:
        rates = PACED_RATES if args.paced_rates is None else tuple(int(r) for r in args.paced_rates.split(","))
        if args.quick and args.paced_rates is None:
            rates = rates[:1]
        seconds = args.paced_seconds or (0.3 if args.quick else PACED_SECONDS)
        run_workers(args.quick, rates, seconds, args.python_pacer)
        print()
    if "parent" in only:
        run_parent(args.quick)
        print()
    if "spread" in only:
        run_spread(args.quick)
        print()
    if "forward" in only:
        run_forward(args.quick, args.redis)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
