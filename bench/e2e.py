"""End to end over a loopback WebSocket: notifications per second and the
client's CPU time per notification.

    .venv/bin/python bench/e2e.py [--quick] [--processes N] [--seconds S] [--slot S] [--warmup S] [--out DIR]

Three senders, under the same conditions:

- native: `velnor.client.BusinessPeerClient`, whose mixin is the native
  module;
- pure: the same client class with the pure-Python mixin of
  ``peers/pure_peer_custom_data.py`` put first in its bases;
- floor: a plain ``websockets.asyncio.client.connect`` connection with the
  client's write buffer limits, sending the same packet, built beforehand,
  with ``await ws.send(packet)``.

Each sends ``notify_peer_custom_data`` with a 16-byte and a 65,535-byte text
(a cell each), over connections with the client's permessage-deflate (the
floor's connection gets the same extension)
and with ``compression=None`` on both sides.

The peer is `velnor.peer.serve_business_peer` in a process of its own: one
server per sender and compression setting, each with a handler that checks
and counts every packet.  The measurements are made in several fresh client
processes, one after another.  In a process, each cell opens the three
senders' connections side by side; each sender warms up, then they take
turns of ``--slot`` seconds, in an order that rotates from round to round,
until each has had ``--seconds``.  A turn ends when the sender's write
buffer has drained; its time and the client's CPU time
(``time.process_time()``, the whole process) are summed per sender.  After
each turn the sender sends a marker; the peer reports its count at every
marker, with its own time and CPU time.

A run counts only if every notification returned True and, for every turn,
the peer's count at the marker is exactly what the sender sent in it, each
packet the expected one; otherwise the script fails with status 1.  No
timing is asserted.

The table is printed; the section is written into DIR/benchmarks.md (between
its markers, replacing an earlier one, or at the end) and the chart into
DIR/benchmark_e2e.png.  DIR is docs/ by default, bench/out/ with --quick;
the raw records go to bench/out/e2e.json.  ``./dev bench`` runs this too
and closes its report with the section.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import inspect
import json
import multiprocessing
import queue
import random
import string
import sys
import time
import traceback
import zlib
from collections.abc import Callable
from dataclasses import dataclass
from itertools import repeat
from pathlib import Path
from typing import Any

from websockets.asyncio.client import connect

import velnor.peer_custom_data as native
from fakes import RecordingWebSocket, run_direct
from impls import make_host_class
from velnor.client import (
    DEFAULT_COMPRESSION_THRESHOLD,
    DEFAULT_MAX_BUFFER,
    FRAME_ROOM,
    BusinessPeerClient,
    ThresholdDeflateFactory,
)
from velnor.peer import serve_business_peer
from velnor.peer_commands import PEER_BINARY_SUBCMD_CUSTOM_DATA as CUSTOM_DATA
from workloads import TEXT_16, packet

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent

#: 65,535 bytes of seeded pseudo-random letters, digits and spaces: deflate
#: has real work to do on it, as on the opaque data of real traffic (a
#: repeated sentence would shrink to almost nothing at almost no cost).
TEXT_64K = "".join(random.Random(7).choices(string.ascii_letters + string.digits + " ", k=65535))
PAYLOADS = {"16 B": TEXT_16, "64 KiB": TEXT_64K}
#: Options of the client and of the peer's server: the defaults
#: (permessage-deflate), and none.
COMPRESSIONS: dict[str, dict[str, Any]] = {"on": {}, "off": {"compression": None}}
#: The floor's connection with the client's permessage-deflate.
FLOOR_DEFLATE: dict[str, Any] = {
    "compression": None,
    "extensions": [ThresholdDeflateFactory(DEFAULT_COMPRESSION_THRESHOLD)],
}
SENDERS = ("native", "pure", "floor")
#: The write buffer limits BusinessPeerClient gives its connection by
#: default; the floor's connection gets the same.
WRITE_LIMIT = (DEFAULT_MAX_BUFFER - FRAME_ROOM, (DEFAULT_MAX_BUFFER - FRAME_ROOM) // 4)
#: Sends between two looks at the clock.
BATCH = 16
MARK = "mark "
#: Seconds to wait for the peer's account of a marker, or for a process.
PATIENCE = 60.0

FULL = {"processes": 5, "seconds": 2.0, "slot": 0.1, "warmup": 0.3}
QUICK = {"processes": 2, "seconds": 0.1, "slot": 0.05, "warmup": 0.03}


class E2EFailure(RuntimeError):
    """A measurement that cannot be trusted: a notification returned False,
    or the peer did not get exactly what was sent."""


def pure_client_class() -> type[BusinessPeerClient]:
    """BusinessPeerClient with the pure-Python mixin first in its bases."""
    from peers.pure_peer_custom_data import PeerCustomDataMixin as PurePeerCustomDataMixin

    class PureClient(PurePeerCustomDataMixin, BusinessPeerClient):  # type: ignore[misc]
        pass

    for name in ("notify_peer_custom_data", "_send_peer_binary_text"):
        got = getattr(PureClient, name)
        if got is not getattr(PurePeerCustomDataMixin, name) or not inspect.iscoroutinefunction(got):
            raise E2EFailure(f"PureClient.{name} is not the pure-Python one: {got!r}")
        if getattr(BusinessPeerClient, name) is not getattr(native.PeerCustomDataMixin, name):
            raise E2EFailure(f"BusinessPeerClient.{name} is not the native module's")
        if inspect.isfunction(getattr(BusinessPeerClient, name)):
            raise E2EFailure(f"BusinessPeerClient.{name} is a Python function, not the native module's")
    return PureClient


def packet_of(text: str) -> bytes:
    """The packet of `text`, built by the layout and checked against what the
    native and the pure-Python mixins hand their connection."""
    from peers.pure_peer_custom_data import PeerCustomDataMixin as PurePeerCustomDataMixin

    built = packet(CUSTOM_DATA, text.encode("utf-8"))
    for name, mixin in (("native", native.PeerCustomDataMixin), ("pure", PurePeerCustomDataMixin)):
        ws = RecordingWebSocket()
        host = make_host_class(mixin, f"e2e_{name}")(ws, True)
        if run_direct(host.notify_peer_custom_data(text)) is not True or ws.sent != [built]:
            raise E2EFailure(f"the {name} mixin does not send the packet of the layout for a {len(text)}-char text")
    return built


# -- the peer ----------------------------------------------------------------


def peer_process(ready: Any, marks: Any, stop: Any) -> None:
    """One business peer per sender and compression setting, until `stop`
    is set; each sender has a server of its own, so that its packets are
    counted apart from the others' whatever the order they are read in.

    Between two markers a server counts the packets that are one of the
    payloads, whole, and the packets that are anything else; at each marker
    it puts (its key, the marker's text, good, bad, perf_counter,
    process_time) on `marks`.
    """

    expected = {len(b): b for b in (t.encode() for t in PAYLOADS.values())}
    mark = MARK.encode()

    def counter(key: str) -> Callable[[Any], None]:
        good = bad = 0

        def handler(p: Any) -> None:
            nonlocal good, bad
            data = p.data
            if p.subcmd == CUSTOM_DATA and expected.get(len(data)) == data:
                good += 1
            elif data.startswith(mark):
                marks.put((key, data.decode(), good, bad, time.perf_counter(), time.process_time()))
                good = bad = 0
            else:
                bad += 1

        return handler

    async def main() -> None:
        async with contextlib.AsyncExitStack() as stack:
            urls = {}
            for sender in SENDERS:
                for compression, options in COMPRESSIONS.items():
                    key = f"{sender}/{compression}"
                    peer = await stack.enter_async_context(serve_business_peer(counter(key), **options))
                    urls[key] = peer.url
            ready.put(urls)
            await asyncio.get_running_loop().run_in_executor(None, stop.wait)

    asyncio.run(main())


# -- the client ----------------------------------------------------------------

# One driver per sender and cell, compiled from these, so that no call site
# is shared by two senders (the interpreter's inline caches would flip
# between their types).  Each returns (sends, whether all returned True).
NOTIFY = """
async def drive(client, text, deadline):
    n = 0
    while True:
        for _ in repeat(None, BATCH):
            if await client.notify_peer_custom_data(text) is not True:
                return n, False
            n += 1
        if perf_counter() >= deadline:
            return n, True
"""

FLOOR = """
async def drive(ws, packet, deadline):
    n = 0
    while True:
        for _ in repeat(None, BATCH):
            await ws.send(packet)
            n += 1
        if perf_counter() >= deadline:
            return n, True
"""


def compile_driver(sender: str, tag: str) -> Callable[..., Any]:
    namespace: dict[str, Any] = {"perf_counter": time.perf_counter, "repeat": repeat, "BATCH": BATCH}
    exec(compile(FLOOR if sender == "floor" else NOTIFY, f"<e2e driver {tag}>", "exec"), namespace)
    return namespace["drive"]


async def drained(transport: Any) -> None:
    """Until the connection's write buffer is empty (handed to the kernel)."""
    while transport.get_write_buffer_size():
        await asyncio.sleep(0.001)


@dataclass
class Plan:
    index: int  # of the client process
    urls: dict[str, str]  # "sender/compression" -> peer URL
    seconds: float
    slot: float
    warmup: float

    @property
    def rounds(self) -> int:
        return max(1, round(self.seconds / self.slot))


def cell_order(plan: Plan) -> list[tuple[str, str]]:
    """(payload, compression) in this process's order: every other process
    takes them backwards."""
    cells = [(p, c) for p in PAYLOADS for c in COMPRESSIONS]
    return cells[::-1] if plan.index % 2 else cells


def turns(plan: Plan, cell: int, r: int) -> tuple[str, ...]:
    """The senders' order in round `r`: rotated from round to round, and
    from cell to cell and process to process."""
    k = (plan.index + cell + r) % len(SENDERS)
    return SENDERS[k:] + SENDERS[:k]


@dataclass
class Sender:
    """One sender's connection in a cell, and what it has sent on it."""

    name: str
    target: Any  # the client, or the floor's connection
    arg: Any  # the text, or the floor's packet
    drive: Callable[..., Any]
    transport: Any
    mark: Callable[[str], Any]  # sends a marker and checks it went
    warmup_count: int = 0
    counts: list[int] | None = None
    cpu: float = 0.0
    wall: float = 0.0
    marked: list[tuple[str, float]] | None = None  # (marker, perf_counter once sent)


async def open_sender(
    stack: contextlib.AsyncExitStack,
    name: str,
    url: str,
    compression: str,
    text: str,
    markers: list[str],
    pure_class: type,
    tag: str,
) -> Sender:
    options = COMPRESSIONS[compression]
    if name == "floor":
        # The client's own deflate when it is on, so that the floor differs
        # from the host only in the host's code.
        floor_options = options if compression == "off" else FLOOR_DEFLATE
        ws = await stack.enter_async_context(connect(url, write_limit=WRITE_LIMIT, **floor_options))
        # Built now, so that nothing else runs in the process between turns.
        marker_packets = {marker: packet_of(marker) for marker in markers}

        async def mark_floor(marker: str) -> None:
            await ws.send(marker_packets[marker])

        target, arg, conn, mark = ws, packet_of(text), ws, mark_floor
    else:
        client = await stack.enter_async_context(
            (BusinessPeerClient if name == "native" else pure_class)(url, **options)
        )
        conn = client.websocket
        if conn is None or (conn.write_limit_high, conn.write_limit_low) != WRITE_LIMIT:
            raise E2EFailure(f"{tag}: the client's write limits are not {WRITE_LIMIT}; the floor must match them")

        async def mark_client(marker: str) -> None:
            if await client.notify_peer_custom_data(marker) is not True:
                raise E2EFailure(f"{tag}: the marker {marker!r} returned False")

        target, arg, mark = client, text, mark_client
    extensions = conn.protocol.extensions
    if (compression == "on") != bool(extensions):
        raise E2EFailure(f"{tag}: compression {compression} but the connection's extensions are {extensions!r}")
    return Sender(name, target, arg, compile_driver(name, tag), conn.transport, mark, counts=[], marked=[])


async def measure_cell(
    plan: Plan, j: int, payload: str, compression: str, pure_class: type, marks: Any
) -> list[dict[str, Any]]:
    """One cell: the three senders' connections open side by side; each
    warms up, then they take turns, a slot of sends each per round, for
    `plan.rounds` rounds.  A slot ends when the sender's write buffer has
    drained; then it sends a marker, and the peer's count at that marker
    must be the slot's."""
    text = PAYLOADS[payload]
    clock, cpu = time.perf_counter, time.process_time
    cell_tag = f"{plan.index}/{payload}/{compression}"
    warm_marker = f"{MARK}{cell_tag} warm-up"
    markers = [f"{MARK}{cell_tag} round {r}" for r in range(plan.rounds)]
    deflate = None
    async with contextlib.AsyncExitStack() as stack:
        senders = {}
        for name in SENDERS:
            key = f"{name}/{compression}"
            senders[name] = await open_sender(
                stack,
                name,
                plan.urls[key],
                compression,
                text,
                [warm_marker, *markers],
                pure_class,
                f"{cell_tag}/{name}",
            )
        ext = senders["native"].target.websocket.protocol.extensions
        if ext:
            deflate = {
                "window_bits": ext[0].local_max_window_bits,
                "threshold": getattr(ext[0], "threshold", 0),
                **ext[0].compress_settings,
            }
        for name in turns(plan, j, 0):
            s = senders[name]
            s.warmup_count, ok = await s.drive(s.target, s.arg, clock() + plan.warmup)
            if not ok:
                raise E2EFailure(f"{cell_tag}/{name}: notification {s.warmup_count + 1} of the warm-up returned False")
            await drained(s.transport)
            await s.mark(warm_marker)
        for r in range(plan.rounds):
            for name in turns(plan, j, r):
                s = senders[name]
                t0, c0 = clock(), cpu()
                n, ok = await s.drive(s.target, s.arg, t0 + plan.slot)
                await drained(s.transport)
                c1, t1 = cpu(), clock()
                if not ok:
                    raise E2EFailure(f"{cell_tag}/{name}: notification {n + 1} of round {r} returned False")
                s.counts.append(n)
                s.cpu += c1 - c0
                s.wall += t1 - t0
                await s.mark(markers[r])
                s.marked.append((markers[r], clock()))

    # The peer's account of every marker, given after every packet before it
    # on the same connection: a connection delivers in order.
    want = len(SENDERS) * (1 + plan.rounds)
    got: dict[str, list[tuple[Any, ...]]] = {f"{name}/{compression}": [] for name in SENDERS}
    for i in range(want):
        try:
            record = marks.get(timeout=PATIENCE)
        except queue.Empty:
            raise E2EFailure(f"{cell_tag}: the peer reported {want - i} markers fewer than were sent") from None
        if record[0] not in got:
            raise E2EFailure(f"{cell_tag}: a marker from the peer {record[0]!r}, which no sender here used")
        got[record[0]].append(record[1:])
    # The peer's time and CPU time over the turns: from the last warm-up
    # marker it read to the last marker.
    first = max((recs[0] for recs in got.values()), key=lambda rec: rec[3])
    last = max((rec for recs in got.values() for rec in recs), key=lambda rec: rec[3])
    peer_wall, peer_cpu = last[3] - first[3], last[4] - first[4]
    peer_count = sum(sum(s.counts) for s in senders.values())
    records = []
    for name, s in senders.items():
        recs = got[f"{name}/{compression}"]
        sent = [(warm_marker, s.warmup_count)] + [
            (marker, n) for (marker, _), n in zip(s.marked, s.counts, strict=True)
        ]
        if len(recs) != len(sent):
            raise E2EFailure(f"{cell_tag}/{name}: {len(sent)} markers sent, the peer reported {len(recs)}")
        for (marker, n), (text_got, good, bad, _, _) in zip(sent, recs, strict=True):
            if (text_got, good, bad) != (marker, n, 0):
                raise E2EFailure(
                    f"{cell_tag}/{name}: {n} packets sent before the marker {marker!r}; the peer got "
                    f"{good} good ones and {bad} others before {text_got!r}"
                )
        lags = [rec[3] - at for (_, at), rec in zip(s.marked, recs[1:], strict=True)]
        record = {
            "process": plan.index,
            "payload": payload,
            "compression": compression,
            "sender": name,
            "warmup_count": s.warmup_count,
            "count": sum(s.counts),
            "rounds": plan.rounds,
            "slot": plan.slot,
            "client_wall": s.wall,
            "client_cpu": s.cpu,
            "peer_wall": peer_wall,
            "peer_cpu": peer_cpu,
            "peer_count": peer_count,  # all three senders' packets in the turns
            "max_lag": max(lags),
        }
        record["packet_bytes"] = len(text.encode()) + 11
        if deflate:
            record["deflate"] = deflate
            record["deflated_bytes"] = deflated_size(text, deflate)
        records.append(record)
    return records


def client_process(plan: Plan, marks: Any, results: Any) -> None:
    """Every cell once, in this process's order; puts the records, or the
    traceback of what failed, on `results`."""
    try:
        pure_class = pure_client_class()

        async def main() -> list[dict[str, Any]]:
            records = []
            for j, (payload, compression) in enumerate(cell_order(plan)):
                records += await measure_cell(plan, j, payload, compression, pure_class, marks)
            return records

        results.put(("ok", asyncio.run(main())))
    except BaseException:
        results.put(("error", traceback.format_exc()))


# -- the run -------------------------------------------------------------------


def measure(
    processes: int, seconds: float, slot: float, warmup: float, log: Callable[[str], None] = print
) -> list[dict[str, Any]]:
    """Every cell in `processes` fresh client processes, one after another,
    against one peer process: per sender and cell, `seconds` of sends in
    slots of `slot` seconds after a warm-up of `warmup`; the records of all
    of them."""
    pure_client_class()  # fail here, not in every process
    for text in PAYLOADS.values():
        packet_of(text)
    ctx = multiprocessing.get_context("spawn")
    ready, marks, results, stop = ctx.Queue(), ctx.Queue(), ctx.Queue(), ctx.Event()
    peer = ctx.Process(target=peer_process, args=(ready, marks, stop), name="velnor e2e peer", daemon=True)
    peer.start()
    records: list[dict[str, Any]] = []
    try:
        urls = ready.get(timeout=PATIENCE)
        deadline = len(PAYLOADS) * len(COMPRESSIONS) * (len(SENDERS) * (seconds + warmup) + PATIENCE)
        for index in range(processes):
            started = time.perf_counter()
            plan = Plan(index, urls, seconds, slot, warmup)
            client = ctx.Process(target=client_process, args=(plan, marks, results), name=f"velnor e2e client {index}")
            client.start()
            try:
                status, value = results.get(timeout=deadline)
            except queue.Empty:
                client.kill()
                raise E2EFailure(f"client process {index} gave no result in {deadline:.0f} s") from None
            finally:
                client.join(PATIENCE)
            if status != "ok":
                raise E2EFailure(f"client process {index} failed:\n{value}")
            if client.exitcode != 0:
                raise E2EFailure(f"client process {index} exited with status {client.exitcode}")
            records += value
            log(f"e2e: client process {index + 1}/{processes} done in {time.perf_counter() - started:.1f} s")
    finally:
        stop.set()
        peer.join(PATIENCE)
        if peer.is_alive():
            peer.kill()
            peer.join()
    if peer.exitcode != 0:
        raise E2EFailure(f"the peer process exited with status {peer.exitcode}")
    return records


def deflated_size(text: str, settings: dict[str, Any] | None) -> int | None:
    """The size of `text`'s packet after the client's deflate (one message,
    fresh context), or None without compression settings."""
    if settings is None:
        return None
    options = {k: v for k, v in settings.items() if k not in ("window_bits", "threshold")}
    c = zlib.compressobj(wbits=-settings["window_bits"], **options)
    return len(c.compress(packet(CUSTOM_DATA, text.encode())) + c.flush(zlib.Z_SYNC_FLUSH)) - 4


# -- command line ------------------------------------------------------------------


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="2 processes, 0.1 s per measurement, output to bench/out/")
    p.add_argument("--processes", type=int, help="fresh client processes (default 5; 2 with --quick)")
    p.add_argument("--seconds", type=float, help="seconds of sends per sender and cell (default 2; 0.1 with --quick)")
    p.add_argument("--slot", type=float, help="seconds of one sender's turn (default 0.1; 0.05 with --quick)")
    p.add_argument(
        "--warmup", type=float, help="seconds of sends per connection first (default 0.3; 0.03 with --quick)"
    )
    p.add_argument(
        "--out", type=Path, help="folder of benchmarks.md and the chart (default docs/; bench/out/ with --quick)"
    )
    args = p.parse_args(argv)
    defaults = QUICK if args.quick else FULL
    for name, value in defaults.items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    if args.processes < 1 or args.seconds <= 0 or args.slot <= 0 or args.warmup < 0:
        p.error("needs at least 1 process, a positive --seconds and --slot, and a --warmup of at least 0")
    if args.out is None:
        args.out = BENCH / "out" if args.quick else ROOT / "docs"
    return args


def settings_of(args: argparse.Namespace, command: str) -> dict[str, Any]:
    return {
        "command": command,
        "quick": args.quick,
        "processes": args.processes,
        "seconds": args.seconds,
        "slot": args.slot,
        "warmup": args.warmup,
    }


def main(argv: list[str]) -> int:
    import report

    args = parse_args(argv)
    started = time.perf_counter()
    try:
        records = measure(args.processes, args.seconds, args.slot, args.warmup)
    except E2EFailure as exc:
        print(f"e2e FAILED: {exc}", file=sys.stderr)
        return 1
    command = "bench/e2e.py" + "".join(" " + a for a in argv)
    settings = settings_of(args, command)
    args.out.mkdir(parents=True, exist_ok=True)
    lines = report.e2e_section(args.out, records, settings, report.machine())
    report.splice_e2e(args.out, lines)
    raw = BENCH / "out" / "e2e.json"
    raw.parent.mkdir(parents=True, exist_ok=True)
    raw.write_text(json.dumps({"settings": settings, "records": records}, indent=1))
    print("\n".join(lines))
    print(
        f"wrote the section into {args.out / 'benchmarks.md'}, {args.out / report.E2E_CHART} and {raw} "
        f"in {time.perf_counter() - started:.0f} s"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
