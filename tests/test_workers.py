"""Workers: several peer processes on one port reporting to one parent.

The report format and its bound are plain objects, checked here without
processes; the fleet is checked with real worker processes on loopback,
killed for real.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
from websockets.sync.client import connect

from conftest import free_port
from conftest import packet as make_packet
from test_cli import TIMEOUT, read_line, start_listen, stop
from velnor import workers
from velnor.peer import PacketError, PeerPacket, decode_packet
from velnor.workers import (
    CLOSED,
    DROPPED,
    OPENED,
    PACKET,
    READY,
    Record,
    ReportBatch,
    ReportError,
    decode_frame,
    encode_frame,
    encode_record,
    serve_workers,
)

PKT = make_packet(0x07, b"hello")


def body(frame: bytes | None) -> list[Record]:
    assert frame is not None
    assert int.from_bytes(frame[:4], "big") == len(frame) - 4
    return list(decode_frame(frame[4:]))


# -- the report format ---------------------------------------------------------


@pytest.mark.parametrize(
    "record",
    [
        Record(OPENED, "127.0.0.1:50000"),
        Record(CLOSED, "[::1]:1"),
        Record(PACKET, "h", 1767312000.123456, PKT),
        Record(PACKET, "naïve \udcff", 0.0, make_packet(1, b"x" * 65535)),
        Record(DROPPED, "", dropped=2**40),
        Record(READY, "ws://127.0.0.1:8765"),
        Record(OPENED, ""),
    ],
)
def test_a_record_comes_back_as_it_went(record: Record) -> None:
    assert body(encode_frame([encode_record(record), encode_record(record)])) == [record, record]


def test_a_cut_or_bad_frame_raises_report_error_and_nothing_else() -> None:
    frame = encode_frame(
        [encode_record(Record(PACKET, "host", 1.5, PKT)), encode_record(Record(DROPPED, "", dropped=3))]
    )
    whole = frame[4:]
    for end in range(1, len(whole)):
        if end == len(encode_record(Record(PACKET, "host", 1.5, PKT))):
            continue  # a whole first record: a valid body
        with pytest.raises(ReportError):
            list(decode_frame(whole[:end]))
    for bad in [b"\x09\x00\x00", b"\x03\x00\x00" + b"\x00" * 8 + b"\x00\x01\x00\x0c" + b"x"]:
        with pytest.raises(ReportError):
            list(decode_frame(bad))


# -- the bound ---------------------------------------------------------------


def test_a_turn_that_fits_goes_out_whole_and_in_order() -> None:
    batch = ReportBatch(limit=1000)
    batch.opened("a")
    batch.packet("a", 1.0, PKT)
    batch.closed("a")
    assert [r.type for r in body(batch.take(0))] == [OPENED, PACKET, CLOSED]
    assert batch.take(0) is None and not batch


@pytest.mark.parametrize(("over", "dropped"), [(-1, 0), (0, 0), (1, 2)])
def test_packets_past_the_limit_are_dropped_counted_and_the_count_goes_out_next(over: int, dropped: int) -> None:
    size = 2 * len(encode_record(Record(PACKET, "a", 1.0, PKT)))
    batch = ReportBatch(limit=1000)
    batch.opened("a")
    batch.packet("a", 1.0, PKT)
    batch.packet("a", 2.0, PKT)
    batch.closed("a")
    records = body(batch.take(1000 - size + over))
    # Openings and ends always go out, in order.
    assert [r.type for r in records if r.type != PACKET] == [OPENED, CLOSED]
    assert len([r for r in records if r.type == PACKET]) == 2 - dropped
    assert batch.dropped == dropped
    if dropped:  # the count goes out after the next turn's packets
        batch.packet("b", 3.0, PKT)
        assert body(batch.take(0)) == [Record(PACKET, "b", 3.0, PKT), Record(DROPPED, "", dropped=2)]
        assert batch.dropped == 2 and not batch


def test_a_drop_count_adds_up_while_the_socket_stays_full_and_goes_out_alone() -> None:
    batch = ReportBatch(limit=10)  # a packet record alone is over it
    for turn in range(3):
        batch.packet("a", float(turn), PKT)
        assert batch.take(0) is None
    assert batch  # the count still waits to be said
    assert body(batch.take(0)) == [Record(DROPPED, "", dropped=3)]
    assert not batch and batch.take(0) is None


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


def send_from(url: str, tag: str, count: int) -> None:
    with connect(url, compression=None, open_timeout=TIMEOUT) as ws:
        for i in range(count):
            ws.send(make_packet(0x07, f"{tag}-{i}".encode()))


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


def test_a_parent_that_does_not_read_loses_only_what_the_workers_count() -> None:
    count = 20000
    release = threading.Event()

    async def main() -> tuple[int, int]:
        gate = asyncio.Event()
        loop = asyncio.get_running_loop()
        threading.Thread(target=lambda: (release.wait(TIMEOUT), loop.call_soon_threadsafe(gate.set))).start()
        seen = 0

        async def slow(packet: PeerPacket) -> None:
            nonlocal seen
            seen += 1
            if not gate.is_set():
                await gate.wait()

        async with serve_workers(slow, count=2, report_buffer=16 * 1024) as fleet:
            await asyncio.to_thread(lambda: [send_from(fleet.url, f"h{n}", count // 4) for n in range(4)])
            release.set()
            await until(lambda: seen + fleet.dropped == count, "every packet handed over or counted")
            dropped = fleet.dropped
        return seen, dropped

    seen, dropped = asyncio.run(asyncio.wait_for(main(), TIMEOUT * 2))
    assert dropped > 0, "the bound never bit"
    assert seen + dropped == count


def test_a_worker_that_cannot_listen_stops_the_start_with_its_reason() -> None:
    async def main() -> None:
        with socket.socket() as taken:  # no SO_REUSEPORT: nobody else may bind
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            async with serve_workers(lambda p: None, port=taken.getsockname()[1], count=2):
                pass

    with pytest.raises(OSError):
        asyncio.run(asyncio.wait_for(main(), TIMEOUT))


@pytest.mark.parametrize("count", [0, -1])
def test_a_fleet_of_no_workers_is_refused(count: int) -> None:
    async def main() -> None:
        async with serve_workers(lambda p: None, count=count):
            pass

    with pytest.raises(ValueError, match="count must be at least 1"):
        asyncio.run(main())


# -- velnor listen --workers -----------------------------------------------------


@pytest.fixture
def fleet_listen() -> Iterator[tuple[subprocess.Popen[str], str]]:
    proc, url = start_listen("--workers", "2")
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
    """Frames' bodies of random records, then cut, flipped or spliced at random."""
    import random

    rng = random.Random(seed)
    names = ["cam-1", "127.0.0.1:5", "", "é", "x" * 300]
    for _ in range(count):
        records = []
        for _ in range(rng.randrange(0, 6)):
            kind = rng.choice([OPENED, CLOSED, PACKET, PACKET, PACKET, DROPPED])
            data = rng.randbytes(rng.randrange(0, 40))
            records.append(
                encode_record(
                    Record(kind, rng.choice(names), rng.random() * 2e9, make_packet(7, data), rng.randrange(9))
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
    """Records each connection's opening and its packets' (host, data)."""

    def __init__(self, handled: list[tuple[str, bytes]]) -> None:
        self.handled = handled
        self.opened_names: list[str] = []

    def opened(self, name: str) -> object:
        self.opened_names.append(name)
        return lambda p: self.handled.append((p.host, p.data))

    def closed(self, name: str) -> None:
        pass


def parent_reads(body: bytes) -> tuple[list[tuple[str, bytes]], list[str], int]:
    """What a fleet's parent makes of `body`: packets handled, openings, drops."""
    handled: list[tuple[str, bytes]] = []
    watcher = BytesWatcher(handled)
    fleet = workers.Fleet(1, lambda p: handled.append((p.host, p.data)), watcher, {"host": "h", "port": 0})
    worker = workers._Worker(1)
    offset = 0
    while offset < len(body):
        waiting, offset = fleet._apply(worker, body, offset, len(body))
        assert waiting is None
    return handled, watcher.opened_names, fleet.dropped


def test_the_parent_reads_every_body_as_the_reference_decoder_does() -> None:
    for body in random_bodies(seed=24, count=3000):
        try:
            expected = list(decode_frame(body))
        except ReportError:
            with pytest.raises(ReportError):
                parent_reads(body)
            continue
        handled, opened, dropped = parent_reads(body)
        want_packets = []
        for record in expected:
            if record.type == PACKET:
                try:
                    want_packets.append((record.name, decode_packet(record.packet).data))
                except PacketError:
                    pass
        assert handled == want_packets, body
        assert opened == [r.name for r in expected if r.type == OPENED]
        assert dropped == sum(r.dropped for r in expected if r.type == DROPPED)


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
