"""Workers: several peer processes on one port reporting to one parent.

The report format and its bound are plain objects, checked here without
processes; the fleet is checked with real worker processes on loopback,
killed for real.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from websockets.sync.client import connect

from conftest import free_port
from conftest import packet as make_packet
from test_cli import TIMEOUT, read_line, start_listen, stop
from velnor import _wire, peer_commands, workers
from velnor.hosts import HostRegistry
from velnor.peer import PeerPacket, decode_packet
from velnor.workers import (
    CLOSED,
    COUNTS,
    DROPPED,
    OPENED,
    PACKETS,
    READY,
    REPORT_FLUSH_AT,
    REPORT_INTERVAL,
    Record,
    ReportBatch,
    ReportError,
    WorkerHosts,
    decode_frame,
    encode_frame,
    encode_record,
    serve_workers,
)

DELAY = peer_commands.PEER_BINARY_SUBCMD_DELAY_METRIC

PKT = make_packet(0x07, b"hello")
MARKER = b'{"event":"delay_metric","frame_count":%d,"timestamp_ms":%d}'


def body(frame: bytes | None) -> list[Record]:
    assert frame is not None
    assert int.from_bytes(frame[:4], "big") == len(frame) - 4
    return list(decode_frame(frame[4:]))


def counts_of(**changes: object) -> dict[str, object]:
    return {"packets": [], "bad": [], "delay": None, **changes}


# -- the report format ---------------------------------------------------------


@pytest.mark.parametrize(
    "record",
    [
        Record(OPENED, 1, "127.0.0.1:50000", 1767312000.123456),
        Record(OPENED, 2**32 - 1, "naïve \udcff", 0.0),
        Record(OPENED, 3, ""),
        Record(CLOSED, 7, at=1.5),
        Record(PACKETS, 1, packets=((7, b"hello"),)),
        Record(PACKETS, 9, packets=((1, b"x" * 65535), (0, b""), (255, b"\x00"))),
        Record(PACKETS, 9),
        Record(DROPPED, dropped=2**40),
        Record(READY, name="ws://127.0.0.1:8765"),
        Record(COUNTS, 4, counts=counts_of(packets=[[7, 2, 32]], bad=[["short", 1]])),
    ],
)
def test_a_record_comes_back_as_it_went(record: Record) -> None:
    assert body(encode_frame([encode_record(record), encode_record(record)])) == [record, record]


def test_counts_taken_from_a_worker_host_come_back_whole() -> None:
    clock = FakeClock(1000.25)
    hosts = WorkerHosts(clock=clock)
    host = hosts.opened("cam-1", True)
    handle = hosts.handler(host, lambda p: None)
    for n, at in enumerate([1000.25, 1000.5, 1001.0, 1003.9]):
        clock.now = at
        handle(decode_packet(make_packet(DELAY, MARKER % (n * 3, int(at * 1000) - 5))))
    handle(decode_packet(make_packet(7, b"abc")))
    host.count_bad("short")
    counts = workers.take_counts(host)
    assert counts is not None
    (record,) = body(encode_frame([encode_record(Record(COUNTS, 1, counts=counts))]))
    assert record.counts is not None and record.counts == json.loads(json.dumps(counts))
    sizes = sum(
        11 + len(MARKER % (n * 3, int(at * 1000) - 5)) for n, at in enumerate([1000.25, 1000.5, 1001.0, 1003.9])
    )
    assert sorted(record.counts["packets"]) == sorted([[DELAY, 4, sizes], [7, 1, 14]])
    assert record.counts["bad"] == [["short", 1]]
    assert [row[0] for row in record.counts["delay"]["seconds"]] == [1000, 1001, 1003]
    # Taken means started again.
    assert workers.take_counts(host) is None
    assert not host.packets and not host.bytes and not host.bad


BAD_COUNTS = [
    pytest.param(b"{", "not JSON", id="not-json"),
    pytest.param(b"[" * 100000 + b"]" * 100000, "not JSON", id="too-deep"),
    pytest.param(b"[]", "do not hold", id="not-an-object"),
    pytest.param(b'{"packets":[],"bad":[]}', "do not hold", id="a-key-missing"),
    pytest.param(b'{"packets":[],"bad":[],"delay":null,"more":1}', "do not hold", id="a-key-more"),
    pytest.param(b'{"packets":[[256,1,11]],"bad":[],"delay":null}', "do not hold", id="subcmd-past-255"),
    pytest.param(b'{"packets":[[7,-1,11]],"bad":[],"delay":null}', "do not hold", id="negative-count"),
    pytest.param(b'{"packets":[[7,true,11]],"bad":[],"delay":null}', "do not hold", id="bool-count"),
    pytest.param(b'{"packets":[[7,1]],"bad":[],"delay":null}', "do not hold", id="short-row"),
    pytest.param(b'{"packets":[],"bad":[[3,1]],"delay":null}', "do not hold", id="reason-not-text"),
    pytest.param(b'{"packets":[],"bad":[],"delay":{}}', "do not hold", id="empty-delay"),
    pytest.param(
        b'{"packets":[],"bad":[],"delay":{"first":1.0,"first_frame":1,"first_second":1,"last_frame":1,'
        b'"seconds":[[1,[[99999,1]],1.0,1.0,0,0]]}}',
        "do not hold",
        id="bucket-past-the-last",
    ),
    pytest.param(
        b'{"packets":[],"bad":[],"delay":{"first":NaN,"first_frame":1,"first_second":1,"last_frame":1,'
        b'"seconds":[[1,[[3,1]],1.0,1.0,0,0]]}}',
        "do not hold",
        id="nan-time",
    ),
    pytest.param(
        b'{"packets":[],"bad":[],"delay":{"first":1.0,"first_frame":1,"first_second":2,"last_frame":1,'
        b'"seconds":[[1,[[3,1]],1.0,1.0,0,0]]}}',
        "do not hold",
        id="first-second-not-among-them",
    ),
]


@pytest.mark.parametrize(("text", "why"), BAD_COUNTS)
def test_counts_that_a_worker_does_not_make_are_a_report_error(text: bytes, why: str) -> None:
    record = bytes([COUNTS]) + (1).to_bytes(4, "big") + len(text).to_bytes(4, "big") + text
    with pytest.raises(ReportError, match=why):
        list(decode_frame(record))


def test_a_cut_or_bad_frame_raises_report_error_and_nothing_else() -> None:
    records = [
        encode_record(Record(OPENED, 1, "host", 1.0)),
        encode_record(Record(PACKETS, 1, packets=((7, b"hello"), (8, b"42")))),
        encode_record(Record(COUNTS, 1, counts=counts_of(packets=[[7, 1, 16]]))),
        encode_record(Record(CLOSED, 1, at=2.0)),
        encode_record(Record(DROPPED, dropped=3)),
        encode_record(Record(READY, name="ws://h:1")),
    ]
    whole = b"".join(records)
    ends = {sum(map(len, records[:n])) for n in range(len(records) + 1)}
    for end in range(1, len(whole)):
        if end in ends:
            assert len(list(decode_frame(whole[:end]))) == sorted(ends).index(end)
            continue
        with pytest.raises(ReportError):
            list(decode_frame(whole[:end]))
    too_long = bytes([COUNTS]) + (1).to_bytes(4, "big") + (workers.MAX_COUNTS + 1).to_bytes(4, "big")
    for bad in [b"\x09", b"\x00", too_long]:
        with pytest.raises(ReportError):
            list(decode_frame(bad))


# -- the bound ---------------------------------------------------------------


def test_a_turn_that_fits_goes_out_whole_and_in_order_with_each_connections_packets_in_runs() -> None:
    batch = ReportBatch(limit=1000)
    batch.opened(1, "a", 1.0)
    batch.packet(1, 7, b"x")
    batch.packet(1, 8, b"y")
    batch.opened(2, "b", 1.5)
    batch.packet(2, 7, b"z")
    batch.packet(1, 7, b"w")
    batch.counts(1, counts_of(packets=[[7, 2, 24]]))
    batch.closed(1, 2.0)
    assert body(batch.take(0)) == [
        Record(OPENED, 1, "a", 1.0),
        Record(PACKETS, 1, packets=((7, b"x"), (8, b"y"))),
        Record(OPENED, 2, "b", 1.5),
        Record(PACKETS, 2, packets=((7, b"z"),)),
        Record(PACKETS, 1, packets=((7, b"w"),)),
        Record(COUNTS, 1, counts=counts_of(packets=[[7, 2, 24]])),
        Record(CLOSED, 1, at=2.0),
    ]
    assert batch.take(0) is None and not batch


@pytest.mark.parametrize(("over", "dropped"), [(-1, 0), (0, 0), (1, 2)])
def test_packets_past_the_limit_are_dropped_counted_and_the_count_goes_out_next(over: int, dropped: int) -> None:
    size = len(encode_record(Record(PACKETS, 1, packets=((7, b"hello"), (7, b"hello")))))
    batch = ReportBatch(limit=1000)
    batch.opened(1, "a", 1.0)
    batch.packet(1, 7, b"hello")
    batch.packet(1, 7, b"hello")
    batch.counts(1, counts_of(packets=[[7, 2, 32]]))
    batch.closed(1, 2.0)
    records = body(batch.take(1000 - size + over))
    # Openings, counts and ends always go out, in order.
    assert [r.type for r in records if r.type != PACKETS] == [OPENED, COUNTS, CLOSED]
    assert sum(len(r.packets) for r in records) == 2 - dropped
    assert batch.dropped == dropped
    if dropped:  # the count goes out after the next turn's packets
        batch.packet(2, 7, b"b")
        assert body(batch.take(0)) == [Record(PACKETS, 2, packets=((7, b"b"),)), Record(DROPPED, dropped=2)]
        assert batch.dropped == 2 and not batch


def test_a_drop_count_adds_up_while_the_socket_stays_full_and_goes_out_alone() -> None:
    batch = ReportBatch(limit=10)  # a packet record alone is over it
    for _ in range(3):
        batch.packet(1, 7, PKT)
        assert batch.take(0) is None
    assert batch  # the count still waits to be said
    assert body(batch.take(0)) == [Record(DROPPED, dropped=3)]
    assert not batch and batch.take(0) is None


# -- counted by the workers, shown by the parent -------------------------------


class FakeClock:
    def __init__(self, now: float = 0.0) -> None:
        self.now = now

    def __call__(self) -> float:
        return self.now


def arrivals(seed: int, count: int) -> Iterator[tuple[float, bytes | str]]:
    """A host's traffic: (time, packet) or (time, reason of a bad message), the
    time rising in steps from a millisecond to past a minute."""
    rng = random.Random(seed)
    now = 1767312000.0 + rng.random()
    frame = rng.randrange(0, 50)
    for _ in range(count):
        now += rng.choice([0.001, 0.01, 0.3, 0.9, 1.7, 7.0, 75.0])
        what = rng.random()
        if what < 0.6:
            frame += rng.choice([0, 1, 1, 2, -40])  # a restarted host counts again from a new start
            delay = rng.choice([0.0, 0.05, 3.0, 40.0, 1e3, -5.0, 4e6])
            yield now, make_packet(DELAY, MARKER % (max(frame, 0), int(now * 1000 - delay)))
        elif what < 0.7:
            yield now, make_packet(DELAY, b'{"frame_count":"x"}')  # a marker that cannot be read
        elif what < 0.75:
            yield now, rng.choice(["short", "text"])
        else:
            yield now, make_packet(rng.choice([7, 8, 9, 200]), rng.randbytes(rng.randrange(30)))


def same_statistics(one: HostRegistry, fleet: HostRegistry, name: str, times: list[float]) -> None:
    a, b = one.get(name), fleet.get(name)
    assert a is not None and b is not None
    assert (a.packets, a.bytes, a.bad) == (b.packets, b.bytes, b.bad)
    assert a.delay.total() == b.delay.total()
    for now in times:
        assert a.delay.summaries(now) == b.delay.summaries(now), now


@pytest.mark.parametrize("seed", range(8))
def test_counts_merged_from_workers_read_as_one_peer_that_counted_everything(seed: int) -> None:
    """One peer counts a host's traffic itself; the same traffic goes to
    workers in turns (the host reconnecting from one to another), each
    reporting its counts at random moments through the record format, and
    the parent's registry must say exactly what the single peer says."""
    rng = random.Random(seed)
    clock = FakeClock()
    single = HostRegistry(clock=clock)
    parent = HostRegistry(clock=clock)
    fleet_of = [WorkerHosts(clock=clock) for _ in range(2)]
    clock.now = 1767312000.0
    one = single.opened("cam-1", True)
    single_handle = single.handler(one, lambda p: None)
    parent.opened("cam-1", True)
    worker = fleet_of[0]
    host = worker.opened("cam-1", True)
    handle = worker.handler(host, lambda p: None)
    times = []

    def report() -> None:
        counts = workers.take_counts(host)
        if counts is not None:
            (record,) = decode_frame(encode_record(Record(COUNTS, 1, counts=counts)))
            workers.add_counts(parent.hosts["cam-1"], record.counts)  # type: ignore[arg-type]

    for now, what in arrivals(seed, 400):
        clock.now = now
        times.append(now)
        if isinstance(what, str):
            one.count_bad(what)
            host.count_bad(what)
        else:
            single_handle(decode_packet(what, "cam-1"))
            handle(decode_packet(what, "cam-1"))
        if rng.random() < 0.2:
            report()
        if rng.random() < 0.03:  # the host reconnects, perhaps to the other worker
            report()
            worker.closed(host)
            assert worker.get("cam-1") is None  # a worker keeps no host past its last connection
            worker = rng.choice(fleet_of)
            host = worker.opened("cam-1", True)
            handle = worker.handler(host, lambda p: None)
    report()
    assert sum(one.packets.values()) > 300 and one.bad and one.delay.total()[2] > 0  # every kind was fed
    same_statistics(single, parent, "cam-1", [*times[-5:], times[-1] + 30, times[-1] + 3600])


def test_counts_of_one_host_from_two_workers_at_once_add_up_whatever_their_order() -> None:
    """A host with a connection on each of two workers: their counts come in
    turn, each a second or more behind the other's.  The parent's delays
    are those of one peer that got every marker in time order."""
    clock = FakeClock()
    single, parent = HostRegistry(clock=clock), HostRegistry(clock=clock)
    clock.now = 1767312000.0
    one = single.opened("cam-1", True)
    parent.opened("cam-1", True)
    single_handle = single.handler(one, lambda p: None)
    sides = [WorkerHosts(clock=clock) for _ in range(2)]
    hosts = [side.opened("cam-1", True) for side in sides]
    handles = [side.handler(h, lambda p: None) for side, h in zip(sides, hosts, strict=True)]
    rng = random.Random(3)
    events = sorted((clock.now + rng.random() * 130, rng.randrange(2), rng.random() * 50) for _ in range(600))
    pending: list[dict[str, Any]] = []
    for n, (now, side, delay) in enumerate(events):
        clock.now = now
        packet = decode_packet(make_packet(DELAY, MARKER % (n, int(now * 1000 - delay))))
        single_handle(packet)
        handles[side](packet)
        if n % 37 == side:
            counts = workers.take_counts(hosts[side])
            assert counts is not None
            pending.append(counts)
        if len(pending) > 3:  # the other worker's counts land late
            workers.add_counts(parent.hosts["cam-1"], pending.pop(rng.randrange(len(pending))))
    for h in hosts:
        counts = workers.take_counts(h)
        if counts is not None:
            pending.append(counts)
    for counts in pending:
        workers.add_counts(parent.hosts["cam-1"], counts)
    a, b = single.hosts["cam-1"], parent.hosts["cam-1"]
    assert a.delay.total()[0] == b.delay.total()[0] == 600
    for now in [clock.now, clock.now + 5, clock.now + 59]:
        for window, x in a.delay.summaries(now).items():
            y = b.delay.summaries(now)[window]
            fields = ("count", "p50_ms", "p95_ms", "p99_ms", "max_ms", "not_comparable")
            assert [getattr(x, f) for f in fields] == [getattr(y, f) for f in fields], (now, window)


# -- the fleet, in process ----------------------------------------------------


class Recorder:
    """A connection watcher that records what the fleet tells it."""

    def __init__(self) -> None:
        self.events: list[tuple[str, str]] = []
        self.packets: dict[str, list[str]] = {}

    def opened(self, name: str) -> object:
        self.events.append(("opened", name))
        self.packets[name] = []
        return lambda packet: self.packets[name].append(packet.text)

    def closed(self, name: str) -> None:
        self.events.append(("closed", name))


def children(pid: int) -> list[int]:
    path = Path(f"/proc/{pid}/task/{pid}/children")
    return [int(p) for p in path.read_text().split()] if path.exists() else []


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:  # a zombie is dead
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


async def until(condition: object, what: str) -> None:
    deadline = time.monotonic() + TIMEOUT
    while not condition():  # type: ignore[operator]
        assert time.monotonic() < deadline, what
        await asyncio.sleep(0.02)


def read_lines(proc: subprocess.Popen[str], count: int) -> list[str]:
    """The next `count` lines of `proc`, read by a thread: many come in one write."""
    assert proc.stdout is not None
    lines: list[str] = []
    reading = threading.Thread(target=lambda: lines.extend(next(proc.stdout) for _ in range(count)), daemon=True)  # type: ignore[arg-type]
    reading.start()
    reading.join(TIMEOUT)
    return lines


def send_from(url: str, tag: str, count: int, pad: int = 0) -> None:
    with connect(url, compression=None, open_timeout=TIMEOUT) as ws:
        for i in range(count):
            ws.send(make_packet(0x07, f"{tag}-{i}".encode() + b"." * pad))


def test_every_host_of_every_worker_reaches_one_watcher_in_order() -> None:
    async def main() -> tuple[Recorder, set[int]]:
        recorder = Recorder()
        async with serve_workers(lambda p: None, count=3, watcher=recorder) as fleet:
            pids = set(fleet.pids)  # type: ignore[arg-type]
            # Many connections, so that every worker gets some.
            threads = [threading.Thread(target=send_from, args=(fleet.url, f"c{n}", 200)) for n in range(24)]
            for t in threads:
                t.start()
            await asyncio.to_thread(lambda: [t.join(TIMEOUT) for t in threads])
            await until(lambda: len([e for e in recorder.events if e[0] == "closed"]) == 24, "every end reported")
        return recorder, pids

    recorder, pids = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    assert len(pids) == 3
    assert len(recorder.packets) == 24
    for texts in recorder.packets.values():
        tag = texts[0].split("-")[0]
        assert texts == [f"{tag}-{i}" for i in range(200)]
    for name in recorder.packets:
        assert [e for e in recorder.events if e[1] == name] == [("opened", name), ("closed", name)]


def test_a_killed_worker_ends_its_connections_is_started_again_and_counts_as_a_failure(
    capfd: pytest.CaptureFixture[str],
) -> None:
    async def main() -> tuple[Recorder, workers.Fleet, int, list[int | None]]:
        recorder = Recorder()
        async with serve_workers(lambda p: None, count=2, watcher=recorder) as fleet:
            victim = fleet.pids[0]
            assert victim is not None
            opened = contextlib.ExitStack()
            ws = [opened.enter_context(connect(fleet.url, compression=None)) for _ in range(8)]
            for i, w in enumerate(ws):
                w.send(make_packet(0x07, f"x{i}".encode()))
            await until(lambda: sum(map(len, recorder.packets.values())) == 8, "every packet")
            os.kill(victim, signal.SIGKILL)
            # The parent ends the connections the dead worker held.
            await until(lambda: "closed" in {e[0] for e in recorder.events}, "its connections ended")
            await until(lambda: fleet.pids[0] not in (None, victim) and fleet.restarts == 1, "started again")
            await until(lambda: alive(fleet.pids[0] or 0), "the new worker runs")
            # The new one serves: enough connections that the kernel puts some on it.
            await asyncio.to_thread(lambda: [send_from(fleet.url, f"after{n}", 1) for n in range(16)])
            await until(lambda: len(recorder.packets) == 8 + 16, "the new connections")
            opened.close()
            await until(lambda: len([e for e in recorder.events if e[0] == "closed"]) == 24, "every end")
            return recorder, fleet, victim, fleet.pids

    recorder, fleet, victim, pids = asyncio.run(asyncio.wait_for(main(), TIMEOUT * 2))
    err = capfd.readouterr().err
    assert f"worker 1 (pid {victim}) was killed by SIGKILL; starting it again" in err
    assert fleet.failures == 1, err
    assert victim not in pids and not alive(victim)
    for name in recorder.packets:  # those the dead worker held too
        assert [e for e in recorder.events if e[1] == name] == [("opened", name), ("closed", name)]


@pytest.mark.parametrize("report_interval", [0.0, REPORT_INTERVAL])
def test_a_parent_that_does_not_read_loses_only_what_the_workers_count(report_interval: float) -> None:
    count = 20000
    release = threading.Event()

    async def main() -> tuple[int, int, int]:
        gate = asyncio.Event()
        loop = asyncio.get_running_loop()
        threading.Thread(target=lambda: (release.wait(TIMEOUT), loop.call_soon_threadsafe(gate.set))).start()
        seen = 0

        async def slow(packet: PeerPacket) -> None:
            nonlocal seen
            seen += 1
            if not gate.is_set():
                await gate.wait()

        async with serve_workers(slow, count=2, report_buffer=16 * 1024, report_interval=report_interval) as fleet:
            await asyncio.to_thread(lambda: [send_from(fleet.url, f"h{n}", count // 4, 200) for n in range(4)])
            release.set()
            await until(lambda: seen + fleet.dropped == count, "every packet handed over or counted")
            await until(lambda: not any(h.connections_open for h in fleet.hosts), "every end")
            dropped = fleet.dropped
            counted = sum(sum(h.packets.values()) for h in fleet.hosts)
        return seen, dropped, counted

    seen, dropped, counted = asyncio.run(asyncio.wait_for(main(), TIMEOUT * 2))
    assert dropped > 0, "the bound never bit"
    assert seen + dropped == count
    assert counted == count  # a dropped packet was still received: its host counts it


def send_held(url: str, name: str, count: int, done: threading.Event, bad: bool = False) -> None:
    """`count` packets from host `name` (with `bad`, a text message and a
    binary one too short first), its connection held open until `done`."""
    with connect(url, compression=None, additional_headers={"X-Velnor-Host": name}, open_timeout=TIMEOUT) as ws:
        if bad:
            ws.send("not a packet")
            ws.send(b"\x5a\x5b")
        for i in range(count):
            ws.send(make_packet(0x07, f"{name}-{i}".encode()))
        done.wait(TIMEOUT)


@pytest.mark.parametrize(("interval", "counted_while_open"), [(0.05, True), (3600.0, False)])
def test_counts_reach_the_parent_while_a_host_is_connected_and_all_of_them_at_its_end(
    interval: float, counted_while_open: bool
) -> None:
    async def main() -> tuple[int, int, dict[str, int]]:
        done = threading.Event()
        async with serve_workers(lambda p: None, count=2, counts_interval=interval) as fleet:
            sender = threading.Thread(target=send_held, args=(fleet.url, "cam-1", 50, done, True), daemon=True)
            sender.start()
            try:
                await until(lambda: fleet.received == 50, "every packet handed over")
                await asyncio.sleep(0.5)  # ten times the short interval
                host = fleet.hosts.get("cam-1")
                assert host is not None and host.connections_open == 1
                while_open = sum(host.packets.values())
            finally:
                done.set()
                await asyncio.to_thread(sender.join, TIMEOUT)
            await until(lambda: host.connections_open == 0, "the end")
            return while_open, sum(host.packets.values()), dict(host.bad)

    while_open, at_end, bad = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    assert while_open == (50 if counted_while_open else 0)
    assert at_end == 50  # the end of the host's connection carried what was left
    assert bad == {"text": 1, "short": 1}  # what the worker skipped, counted where the fleet shows it


def test_a_killed_worker_loses_the_counts_it_had_not_sent_and_the_parent_counts_their_packets(
    capfd: pytest.CaptureFixture[str],
) -> None:
    async def main() -> tuple[workers.Fleet, int]:
        done = threading.Event()
        async with serve_workers(lambda p: None, count=1, counts_interval=3600.0) as fleet:
            sender = threading.Thread(target=send_held, args=(fleet.url, "cam-1", 30, done), daemon=True)
            sender.start()
            try:
                await until(lambda: fleet.received == 30, "every packet handed over")
                victim = fleet.pids[0]
                assert victim is not None
                os.kill(victim, signal.SIGKILL)
                await until(lambda: fleet.restarts == 1, "the worker started again")
            finally:
                done.set()
                await asyncio.to_thread(sender.join, TIMEOUT)
            return fleet, victim

    fleet, victim = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    err = capfd.readouterr().err
    host = fleet.hosts.get("cam-1")
    assert host is not None and (host.connections_total, host.connections_open) == (1, 0)
    assert sum(host.packets.values()) == 0  # what it counted died with it
    assert (fleet.received, fleet.uncounted) == (30, 30)
    assert f"worker 1 (pid {victim}) was killed by SIGKILL" in err
    assert "velnor: worker 1 ended before it reported 30 packets to its hosts' counters" in err, err


def test_a_worker_that_cannot_be_started_again_is_said_and_tried_again(capfd: pytest.CaptureFixture[str]) -> None:
    async def main() -> tuple[workers.Fleet, int]:
        async with serve_workers(lambda p: None, count=1) as fleet:
            victim = fleet.pids[0]
            assert victim is not None
            spawn = fleet._spawn
            attempts = []

            async def failing_once(worker: Any) -> asyncio.StreamReader:
                attempts.append(worker.index)
                if len(attempts) == 1:
                    raise OSError(24, "Too many open files")
                return await spawn(worker)

            fleet._spawn = failing_once  # type: ignore[method-assign]
            os.kill(victim, signal.SIGKILL)
            await until(lambda: len(attempts) == 2 and fleet.pids[0] not in (None, victim), "tried again")
            worker = fleet._workers[0]
            await until(lambda: worker.ready is not None and worker.ready.done(), "the new worker listens")
            await asyncio.to_thread(lambda: [send_from(fleet.url, f"after{n}", 1) for n in range(4)])
            await until(lambda: fleet.received == 4, "the new worker serves")
            return fleet, victim

    fleet, victim = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    err = capfd.readouterr().err
    assert f"worker 1 (pid {victim}) was killed by SIGKILL; starting it again" in err
    assert "velnor: worker 1 could not be started again: [Errno 24] Too many open files" in err, err
    assert fleet.failures == 1


def test_a_worker_that_cannot_listen_stops_the_start_with_its_reason() -> None:
    async def main() -> None:
        with socket.socket() as taken:  # no SO_REUSEPORT: nobody else may bind
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            async with serve_workers(lambda p: None, port=taken.getsockname()[1], count=2):
                pass

    with pytest.raises(OSError):
        asyncio.run(asyncio.wait_for(main(), TIMEOUT))


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"count": 0}, "count must be at least 1"),
        ({"count": -1}, "count must be at least 1"),
        ({"report_interval": -0.001}, "report_interval must be a number of seconds from 0 to 1"),
        ({"report_interval": 1.001}, "report_interval must be a number of seconds from 0 to 1"),
        ({"report_interval": float("nan")}, "report_interval must be a number of seconds from 0 to 1"),
        ({"loop": "tokio"}, "loop must be one of asyncio, uvloop or None"),
        ({"loop": ""}, "loop must be one of asyncio, uvloop or None"),
    ],
)
def test_a_fleet_of_bad_settings_is_refused_before_any_worker_starts(options: dict[str, Any], message: str) -> None:
    async def main() -> None:
        async with serve_workers(lambda p: None, **{"count": 1, **options}):
            pass

    with pytest.raises(ValueError, match=re.escape(message)):
        asyncio.run(asyncio.wait_for(main(), TIMEOUT))


def _runs_uvloop(pid: int) -> bool:
    return "uvloop" in Path(f"/proc/{pid}/maps").read_text()


@pytest.mark.parametrize(
    ("caller", "asked", "workers_on"),
    [
        ("asyncio", None, "asyncio"),
        ("uvloop", None, "uvloop"),
        ("uvloop", "asyncio", "asyncio"),
        ("asyncio", "uvloop", "uvloop"),
    ],
)
def test_the_workers_run_on_the_loop_asked_for_or_on_the_callers_kind(
    caller: str, asked: str | None, workers_on: str
) -> None:
    uvloop = pytest.importorskip("uvloop") if "uvloop" in (caller, asked) else None

    async def main() -> list[bool]:
        async with serve_workers(lambda p: None, count=2, loop=asked) as fleet:
            return [_runs_uvloop(pid) for pid in fleet.pids if pid is not None]

    factory = uvloop.new_event_loop if caller == "uvloop" and uvloop else None
    seen = asyncio.run(asyncio.wait_for(main(), TIMEOUT), loop_factory=factory)
    assert seen == [workers_on == "uvloop"] * 2


class _Transport:
    """What the reporter writes to, recorded."""

    def __init__(self) -> None:
        self.writes: list[bytes] = []

    def write(self, data: bytes) -> None:
        self.writes.append(data)

    def is_closing(self) -> bool:
        return False

    def get_write_buffer_size(self) -> int:
        return 0


def _packets_per_write(writes: list[bytes]) -> list[int]:
    return [sum(len(r.packets or ()) for r in decode_frame(w[4:])) for w in writes]


@pytest.mark.parametrize(
    ("report_interval", "turns", "size", "expected"),
    [
        # paced: one packet a turn, gathered for the interval
        (0.05, 10, 10, [10]),
        # each turn on its own when there is no interval
        (0.0, 3, 10, [1, 1, 1]),
        # REPORT_FLUSH_AT bytes of packets (3 bytes of head each) are written at the
        # end of the turn that reached it, the interval not waited for
        (60.0, 3, REPORT_FLUSH_AT // 2 - 3, [2, 1]),
        (60.0, 3, REPORT_FLUSH_AT // 2 - 4, [3]),
    ],
)
def test_a_worker_writes_what_arrived_within_its_report_interval_as_one_frame(
    report_interval: float, turns: int, size: int, expected: list[int]
) -> None:
    async def main() -> list[int]:
        transport = _Transport()
        reporter = workers._Reporter(transport, WorkerHosts(), interval=3600.0, report_interval=report_interval)  # type: ignore[arg-type]
        handle = reporter.opened("cam")
        await asyncio.sleep(0)
        transport.writes.clear()  # the opening
        for i in range(turns):
            handle(decode_packet(make_packet(0x07, bytes([i % 256]) * size)))
            await asyncio.sleep(0)
        if report_interval < 1:
            await asyncio.sleep(report_interval * 2)
        reporter.stop()
        return _packets_per_write(transport.writes)

    assert asyncio.run(asyncio.wait_for(main(), TIMEOUT)) == expected


def test_a_stopping_worker_writes_what_it_holds_at_once() -> None:
    async def main() -> tuple[list[int], list[int]]:
        transport = _Transport()
        reporter = workers._Reporter(transport, WorkerHosts(), interval=3600.0, report_interval=60.0)  # type: ignore[arg-type]
        handle = reporter.opened("cam")
        for i in range(5):
            handle(decode_packet(make_packet(0x07, bytes([i]))))
            await asyncio.sleep(0)
        before = _packets_per_write(transport.writes)
        reporter.stop()
        return before, _packets_per_write(transport.writes)

    before, after = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    assert before == []  # held for the interval
    assert after == [5]


# -- velnor listen --workers -----------------------------------------------------


def until_listening(proc: subprocess.Popen[str]) -> None:
    """Read `proc`'s stderr up to its "listening on" line, which comes once
    every worker listens: the first connection can be accepted by the first
    worker up while another is still starting, and a worker killed then
    stops the start (it did not start)."""
    assert proc.stderr is not None
    stderr = proc.stderr
    seen: list[str] = []

    def read() -> None:
        while line := stderr.readline():
            seen.append(line)
            if "listening on" in line:
                return

    reading = threading.Thread(target=read, daemon=True)
    reading.start()
    reading.join(TIMEOUT)
    assert seen and "listening on" in seen[-1], seen


@pytest.fixture
def fleet_listen() -> Iterator[tuple[subprocess.Popen[str], str]]:
    proc, url = start_listen("--workers", "2")
    until_listening(proc)
    yield proc, url
    if proc.poll() is None:
        proc.kill()
        proc.communicate()


def test_listen_with_workers_prints_the_same_lines_as_one_process() -> None:
    outputs = []
    for count in ("1", "2"):
        proc, url = start_listen("--workers", count)
        try:
            for kind, data in [(0x07, b"hi"), (0x08, b"42"), (0x09, b'{"p50_ms": 1}'), (0x01, b"\xff")]:
                with connect(url, compression=None) as ws:
                    ws.send(make_packet(kind, data))
                outputs.append((count, read_line(proc)))
        finally:
            code, _, err = stop(proc)
        assert code == 0, err
        assert err.count("listening on") == 1
    assert [line for c, line in outputs if c == "1"] == [line for c, line in outputs if c == "2"]


def test_sigterm_stops_every_worker_and_exits_0(fleet_listen: tuple[subprocess.Popen[str], str]) -> None:
    proc, _ = fleet_listen
    pids = children(proc.pid)
    assert len(pids) == 2
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0, err
    assert not any(map(alive, pids))


def test_listen_says_a_worker_died_and_exits_1(fleet_listen: tuple[subprocess.Popen[str], str]) -> None:
    proc, url = fleet_listen
    victim = children(proc.pid)[0]
    os.kill(victim, signal.SIGKILL)
    assert proc.stderr is not None
    line = proc.stderr.readline()
    while "listening on" in line:
        line = proc.stderr.readline()
    assert re.fullmatch(rf"velnor: worker \d \(pid {victim}\) was killed by SIGKILL; starting it again\n", line)
    deadline = time.monotonic() + TIMEOUT
    while len(running := [p for p in children(proc.pid) if alive(p)]) < 2:
        if time.monotonic() > deadline:
            proc.kill()
            _, err = proc.communicate(timeout=TIMEOUT)
            pytest.fail(f"no second worker again: children {children(proc.pid)}, running {running}; stderr: {err}")
        time.sleep(0.05)
    for n in range(8):  # served after the death, whichever worker takes it
        with connect(url, compression=None) as ws:
            ws.send(make_packet(0x07, f"after{n}".encode()))
        assert f"'after{n}'" in read_line(proc)
    code, _, err = stop(proc)
    assert code == 1
    assert "velnor: error: 1 worker failure(s) during the run" in err


def test_workers_end_when_their_parent_is_killed(fleet_listen: tuple[subprocess.Popen[str], str]) -> None:
    proc, _ = fleet_listen
    pids = children(proc.pid)
    proc.kill()
    proc.wait(TIMEOUT)  # not communicate(): a worker left running holds the parent's stderr
    deadline = time.monotonic() + TIMEOUT
    try:
        while any(map(alive, pids)):
            assert time.monotonic() < deadline, "an orphaned worker kept running"
            time.sleep(0.05)
    finally:
        for pid in filter(alive, pids):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize(("value", "message"), [("0", "must be at least 1"), ("two", "or auto for one per core")])
def test_a_bad_worker_count_exits_2_naming_the_rule(value: str, message: str) -> None:
    done = subprocess.run(
        [sys.executable, "-m", "velnor", "listen", "--workers", value],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        check=False,
    )
    assert done.returncode == 2
    assert message in done.stderr


def test_workers_auto_is_one_per_core() -> None:
    from velnor.cli import build_parser

    args = build_parser().parse_args(["listen", "--workers", "auto"])
    assert args.workers == len(os.sched_getaffinity(0))


def test_listen_with_workers_on_a_taken_port_exits_1_with_the_reason() -> None:
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = subprocess.run(
            [sys.executable, "-m", "velnor", "listen", "--workers", "2", "--port", str(port)],
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
            check=False,
        )
    assert done.returncode == 1
    assert f"velnor: error: cannot listen on 127.0.0.1:{port}" in done.stderr


# -- named hosts across workers ---------------------------------------------------


def test_a_named_host_that_reconnects_to_any_worker_is_one_host_with_worker_receive_times() -> None:
    """Each reconnect may land on another worker; the fleet's registry keeps one
    history.  The parent handles the packets half a second late, yet the
    delays are measured at the worker that received them."""
    from velnor.client import BusinessPeerClient

    async def main() -> workers.Fleet:
        gate = asyncio.Event()

        async def late(packet: PeerPacket) -> None:
            await gate.wait()

        async with serve_workers(late, count=3) as fleet:
            for _ in range(12):
                async with BusinessPeerClient(fleet.url, name="cam-1") as client:
                    assert await client.notify_peer_delay_metric(1)
            await asyncio.sleep(0.5)
            gate.set()
            await until(lambda: fleet.received == 12 and not fleet.hosts.hosts["cam-1"].connections_open, "all")
        return fleet

    fleet = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    (host,) = list(fleet.hosts)
    assert (host.name, host.named, host.connections_total, host.reconnects) == ("cam-1", True, 12, 11)
    assert sum(host.packets.values()) == 12
    everything = fleet.hosts.summaries(host)["all"]
    assert everything.count == 12
    assert everything.max_ms is not None and everything.max_ms < 400, everything


# -- the parent's in-line reading against the reference decoder -------------------


def random_bodies(seed: int, count: int) -> Iterator[bytes]:
    """Frames' bodies of random records (packets mostly of connections opened
    before them), then cut, flipped or spliced at random."""
    rng = random.Random(seed)
    names = ["cam-1", "127.0.0.1:5", "", "é", "x" * 300]
    for _ in range(count):
        records = []
        for _ in range(rng.randrange(0, 8)):
            kind = rng.choice([OPENED, OPENED, CLOSED, PACKETS, PACKETS, PACKETS, DROPPED, COUNTS])
            conn = rng.randrange(1, 4)
            items = tuple((rng.randrange(256), rng.randbytes(rng.randrange(0, 40))) for _ in range(rng.randrange(4)))
            counts = counts_of(packets=[[7, rng.randrange(1, 9), 20]])
            records.append(
                encode_record(
                    Record(kind, conn, rng.choice(names), rng.random() * 2e9, items, rng.randrange(9), counts)
                )
            )
        body = b"".join(records)
        how = rng.randrange(4)
        if how == 1 and body:
            body = body[: rng.randrange(len(body))]
        elif how == 2 and body:
            at = rng.randrange(len(body))
            body = body[:at] + bytes([rng.randrange(256)]) + body[at + 1 :]
        elif how == 3:
            body += rng.randbytes(rng.randrange(1, 8))
        yield body


class BytesWatcher:
    """Records each connection's opening and end, and its packets' (host, subcmd, data)."""

    def __init__(self, handled: list[tuple[str, int, bytes]]) -> None:
        self.handled = handled
        self.events: list[tuple[str, str]] = []

    def opened(self, name: str) -> object:
        self.events.append(("opened", name))
        return lambda p: self.handled.append((p.host, p.subcmd, p.data))

    def closed(self, name: str) -> None:
        self.events.append(("closed", name))


Reading = tuple[list[tuple[str, int, bytes]], list[tuple[str, str]], int, dict[str, int], bool]


async def parent_reads(body: bytes, caplog: pytest.LogCaptureFixture, split: workers.Splitter) -> Reading:
    """What a fleet's parent makes of `body` sent by a worker: packets handled,
    openings and ends, drops, packets by host, and whether it called the report bad."""
    handled: list[tuple[str, int, bytes]] = []
    watcher = BytesWatcher(handled)
    fleet = workers.Fleet(1, lambda p: None, watcher, {"host": "h", "port": 0})
    fleet._split = split
    reader = asyncio.StreamReader()
    reader.feed_data(encode_frame([body]))
    reader.feed_eof()
    caplog.clear()
    await fleet._read(workers._Worker(1), reader)
    bad = any("sent a bad report" in r.getMessage() for r in caplog.records)
    packets = {h.name: sum(h.packets.values()) for h in fleet.hosts}
    return handled, watcher.events, fleet.dropped, packets, bad


def reference_reads(body: bytes) -> Reading:
    """The same, from the reference decoder's records and the rules of the report."""
    handled: list[tuple[str, int, bytes]] = []
    events: list[tuple[str, str]] = []
    open_: dict[int, list[object]] = {}
    dropped = 0
    packets: dict[str, int] = {}
    bad = False
    try:
        for record in decode_frame(body):
            if record.type == OPENED:
                if record.conn in open_ and open_[record.conn][0] != record.name:
                    raise ReportError("opened twice as two names")
                events.append(("opened", record.name))
                packets.setdefault(record.name, 0)
                open_.setdefault(record.conn, [record.name, 0])[1] += 1  # type: ignore[operator]
            elif record.type in (CLOSED, PACKETS, COUNTS) and record.conn not in open_:
                raise ReportError("not open")
            elif record.type == CLOSED:
                events.append(("closed", open_[record.conn][0]))  # type: ignore[arg-type]
                open_[record.conn][1] -= 1  # type: ignore[operator]
                if open_[record.conn][1] == 0:
                    del open_[record.conn]
            elif record.type == PACKETS:
                handled += [(open_[record.conn][0], s, d) for s, d in record.packets]  # type: ignore[misc]
            elif record.type == COUNTS:
                assert record.counts is not None
                packets[open_[record.conn][0]] += sum(p[1] for p in record.counts["packets"])  # type: ignore[index]
            elif record.type == DROPPED:
                dropped += record.dropped
    except ReportError:
        bad = True
    for name, opens in open_.values():  # the worker's end ends its connections
        events += [("closed", name)] * opens  # type: ignore[list-item, operator]
    return handled, events, dropped, packets, bad


FIELDS = ("subcmd", "data", "host")


def native() -> workers.Splitter:
    split: workers.Splitter = _wire.PacketSplitter(PeerPacket, *(vars(PeerPacket)[f] for f in FIELDS)).split
    return split


SPLITTERS = [pytest.param(native(), id="native"), pytest.param(workers.split_packets, id="python")]


def test_an_opening_and_an_end_are_at_the_times_the_worker_saw_them() -> None:
    fleet = workers.Fleet(1, lambda p: None, None, {"host": "h", "port": 0})
    records = [Record(OPENED, 5, "cam-1", 100.0), Record(CLOSED, 5, at=105.5), Record(OPENED, 6, "cam-2", 101.0)]

    async def main() -> None:
        reader = asyncio.StreamReader()
        reader.feed_data(encode_frame([encode_record(r) for r in records]))
        reader.feed_eof()
        await fleet._read(workers._Worker(1), reader)

    before = time.time()
    asyncio.run(main())
    one, two = fleet.hosts.get("cam-1"), fleet.hosts.get("cam-2")
    assert one is not None and two is not None
    assert (one.first_seen, one.closed_at, two.first_seen) == (100.0, 105.5, 101.0)
    assert two.closed_at is not None and two.closed_at >= before  # ended with its worker, now


@pytest.mark.parametrize("split", SPLITTERS)
def test_the_parent_reads_every_body_as_the_reference_decoder_does(
    caplog: pytest.LogCaptureFixture, split: workers.Splitter
) -> None:
    checked = {True: 0, False: 0}

    async def main() -> None:
        for body in random_bodies(seed=24, count=1500):
            got, want = await parent_reads(body, caplog, split), reference_reads(body)
            if want[4]:  # a bad report: the packets before the fault reach the handler, perhaps more of its record
                assert got[4], body
                assert got[0][: len(want[0])] == want[0], body
                assert got[1:3] == want[1:3], body
            else:
                assert got == want, body
            checked[want[4]] += 1

    asyncio.run(main())
    assert min(checked.values()) > 200, checked  # both kinds were met


# -- the packet splitter, native and in Python ------------------------------------


def test_the_parent_splits_natively() -> None:
    assert type(workers.SPLITTER).__name__ == "builtin_function_or_method"


def outcome(split: workers.Splitter, *args: Any) -> object:
    try:
        packets, offset = split(*args)
    except (ValueError, TypeError, OverflowError) as exc:
        return type(exc), str(exc)
    return [(p.subcmd, p.data, p.host) for p in packets], offset


def test_both_splitters_make_the_same_packets_and_the_same_faults_of_any_bytes() -> None:
    rng = random.Random(7)
    seen = {"packets": 0, "faults": 0}
    for _ in range(3000):
        items = [
            bytes([rng.randrange(256)]) + len(d).to_bytes(2, "big") + d
            for d in (rng.randbytes(rng.choice([0, 1, 5, 300])) for _ in range(rng.randrange(5)))
        ]
        head = rng.randbytes(rng.randrange(4)) if rng.random() < 0.3 else b""
        body = head + b"".join(items)
        if rng.random() < 0.3 and body:
            body = body[: rng.randrange(len(body))]
        offset = len(head) if rng.random() < 0.7 else rng.randrange(len(body) + 2)
        count = rng.randrange(-1, len(items) + 2)
        want = outcome(workers.split_packets, body, offset, count, "cam-1")
        assert outcome(native(), body, offset, count, "cam-1") == want, (body, offset, count)
        seen["faults" if isinstance(want, tuple) and isinstance(want[0], type) else "packets"] += 1
    assert min(seen.values()) > 500, seen


class Index(int):
    """An int whose __index__ says another number (read by its value, as Python's indexing does)."""

    def __index__(self) -> int:
        return 0


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        ((bytearray(b"\x07\x00\x00"), 0, 1, "h"), TypeError, "body must be bytes, not bytearray"),
        ((memoryview(b"\x07\x00\x00"), 0, 1, "h"), TypeError, "body must be bytes, not memoryview"),
        ((b"\x07\x00\x00", 0, 1, b"h"), TypeError, "host must be str, not bytes"),
        ((b"\x07\x00\x00", "0", 1, "h"), TypeError, "integer"),
        ((b"\x07\x00\x00", 0, 2**70, "h"), OverflowError, "cannot fit"),
        ((b"\x07\x00\x00", 0, 2**40, "h"), ValueError, "packet cut short at byte 3"),
        ((b"\x07\x00\x00", -1, 1, "h"), ValueError, "offset -1 is outside the body of 3 bytes"),
        ((b"\x07\x00\x00",), TypeError, "takes 4 arguments"),
    ],
)
def test_the_native_splitter_refuses_what_it_cannot_split_saying_why(
    args: tuple[Any, ...], error: type[Exception], message: str
) -> None:
    with pytest.raises(error, match=re.escape(message)):
        native()(*args)


def test_the_native_splitter_reads_offset_and_count_as_python_does() -> None:
    body = b"\x07\x00\x01a\x08\x00\x00"
    both = [outcome(split, body, Index(4), True, "h") for split in (native(), workers.split_packets)]
    assert both == [([(8, b"", "h")], 7)] * 2


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((int, vars(PeerPacket)["subcmd"], vars(PeerPacket)["data"], vars(PeerPacket)["host"]), "slot of packet_type"),
        ((PeerPacket, vars(PeerPacket)["subcmd"], vars(PeerPacket)["data"], "host"), "host must be a slot"),
        ((1, 2, 3, 4), "packet_type must be a type, not int"),
    ],
)
def test_a_splitter_is_made_only_of_a_type_and_its_slots(args: tuple[Any, ...], message: str) -> None:
    with pytest.raises(TypeError, match=message):
        _wire.PacketSplitter(*args)


def test_split_packets_hold_no_reference_past_their_list_and_leak_nothing() -> None:
    import gc
    import sys as sys_

    split = native()
    body = b"".join(bytes([7]) + (3).to_bytes(2, "big") + b"abc" for _ in range(100))
    host = "cam-" + "1"
    before = sys_.getrefcount(body), sys_.getrefcount(host)
    for _ in range(50):
        packets, _ = split(body, 0, 100, host)
    del packets
    gc.collect()
    assert (sys_.getrefcount(body), sys_.getrefcount(host)) == before
    blocks = sys_.getallocatedblocks()
    for _ in range(200):
        split(body, 0, 100, host)
    assert sys_.getallocatedblocks() - blocks < 50


def test_listen_with_workers_summarises_and_exports_every_host_as_one_fleet() -> None:
    """Eight named hosts, each reconnecting, land on both workers; the parent's
    summary and its /metrics (read by prometheus_client's own parser) hold
    each host once, with every packet and every connection."""
    import urllib.request

    from prometheus_client.parser import text_string_to_metric_families

    from velnor.client import BusinessPeerClient

    metrics_port = free_port()
    proc, url = start_listen("--workers", "2", "--summary", "3600", "--metrics", str(metrics_port))

    async def hosts() -> None:
        for round_ in range(3):
            for i in range(8):
                async with BusinessPeerClient(url, name=f"cam-{i}") as client:
                    assert await client.notify_peer_custom_data(f"cam-{i} {round_}")

    try:
        asyncio.run(asyncio.wait_for(hosts(), TIMEOUT))
        assert len(read_lines(proc, 24)) == 24
        text = urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=TIMEOUT).read().decode()
        proc.send_signal(signal.SIGUSR1)
        time.sleep(0.5)
    finally:
        code, _, err = stop(proc)
    assert code == 0, err
    summary = dict(re.findall(r"summary host=(cam-\d) open=0 connections=3 packets=(\d+)", err))
    assert summary == {f"cam-{i}": "3" for i in range(8)}, err
    samples = {
        s.labels["host"]: s.value
        for family in text_string_to_metric_families(text)
        for s in family.samples
        if family.name == "velnor_connections" and s.name == "velnor_connections_total"
        if s.labels["host"].startswith("cam-")  # not start_listen's probe, nor "_other"
    }
    assert samples == {f"cam-{i}": 3.0 for i in range(8)}, text


def worker_of_socket(worker_pids: list[int], server_port: int, client_port: int) -> int:
    """The number (from 1) of the worker process holding the server end of a
    loopback connection, found by the kernel's socket table and each
    process's descriptors."""
    inode = None
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            local, remote = (int(a.rsplit(":", 1)[1], 16) for a in fields[1:3])
            if (local, remote) == (server_port, client_port):
                inode = fields[9]
    assert inode is not None
    for number, pid in enumerate(worker_pids, 1):
        for fd in Path(f"/proc/{pid}/fd").iterdir():
            with contextlib.suppress(OSError):
                if os.readlink(fd) == f"socket:[{inode}]":
                    return number
    raise AssertionError(f"no worker holds port {client_port}'s connection")


def test_the_live_page_shows_the_worker_each_host_is_connected_on() -> None:
    """The Hub's rows name the worker that accepted each host's latest
    connection, as the kernel says it; a single peer names none."""
    import json

    from velnor.peer import serve_business_peer
    from velnor.web import Hub

    def rows(hub: Hub) -> dict[str, object]:
        return {c["name"]: c["worker"] for c in json.loads(hub.counters())["connections"]}

    async def main() -> tuple[dict[str, object], dict[str, int], dict[str, object]]:
        hub = Hub()
        async with serve_workers(lambda p: None, count=2, watcher=hub) as fleet:
            pids = [p for p in fleet.pids if p is not None]
            port = int(fleet.url.rsplit(":", 1)[1])
            with contextlib.ExitStack() as held:
                # Enough hosts that both workers hold some.
                sockets = {
                    f"cam-{n}": held.enter_context(
                        connect(fleet.url, compression=None, additional_headers={"X-Velnor-Host": f"cam-{n}"})
                    )
                    for n in range(16)
                }
                await until(lambda: len(rows(hub)) == 16, "every host's row")
                truth = {name: worker_of_socket(pids, port, ws.socket.getsockname()[1]) for name, ws in sockets.items()}
                shown = rows(hub)
        hub = Hub()
        async with serve_business_peer(lambda p: None, watcher=hub) as peer:
            done = threading.Event()

            def hold() -> None:  # in a thread: this loop runs the peer
                with connect(peer.url, compression=None, additional_headers={"X-Velnor-Host": "solo"}):
                    done.wait(TIMEOUT)

            holder = threading.Thread(target=hold, daemon=True)
            holder.start()
            try:
                await until(lambda: "solo" in rows(hub), "the host's row")
                single = rows(hub)
            finally:
                done.set()
                await asyncio.to_thread(holder.join, TIMEOUT)
        return shown, truth, single

    shown, truth, single = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    assert set(truth.values()) == {1, 2}
    assert shown == truth
    assert single == {"solo": None}
