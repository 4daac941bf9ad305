"""Forwarding to a Redis stream, against a real redis-server on a free loopback port."""

from __future__ import annotations

import asyncio
import logging
import os
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from typing import Any

import pytest
from websockets.sync.client import connect

from _services import RedisServer, redis_server, require
from conftest import free_port
from conftest import packet as make_packet
from test_cli import TIMEOUT, read_line, start_listen, stop
from velnor._arrivals import TapWatcher, packet_bytes
from velnor.forward import RedisForwarder, RedisTarget, parse_target, read_entry, split_packets
from velnor.peer import PeerPacket, decode_packet, serve_business_peer


@pytest.fixture
def redis() -> Iterator[RedisServer]:
    with redis_server() as server:
        yield server


def entries(server: RedisServer, stream: str) -> list[tuple[str, float, PeerPacket]]:
    client: Any = server.client()
    out = []
    for _, fields in client.xrange(stream):
        out += read_entry(fields)
    client.close()
    return out


async def until(condition: Any, what: str, timeout: float = TIMEOUT) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        await asyncio.sleep(0.02)


def test_no_redis_server_skips_here_and_fails_on_ci(monkeypatch: pytest.MonkeyPatch) -> None:
    import _services

    monkeypatch.setattr(_services.shutil, "which", lambda name: None)
    for ci, outcome in [("true", pytest.fail.Exception), ("", pytest.skip.Exception)]:
        monkeypatch.setenv("CI", ci)
        with pytest.raises(outcome, match="redis-server is not installed"):
            require("redis-server", "redis-server")


# -- targets and entries -------------------------------------------------------


@pytest.mark.parametrize(
    ("url", "target"),
    [
        ("redis://127.0.0.1:6380/packets", RedisTarget("127.0.0.1", 6380, "packets")),
        ("redis://localhost/s", RedisTarget("localhost", 6379, "s")),
        ("redis://[::1]:7000/a%20b?maxlen=1000&db=2", RedisTarget("::1", 7000, "a b", 2, 1000)),
    ],
)
def test_a_target_reads_as_written(url: str, target: RedisTarget) -> None:
    assert parse_target(url) == target


@pytest.mark.parametrize(
    ("url", "why"),
    [
        ("http://127.0.0.1/s", "the scheme must be redis"),
        ("redis://127.0.0.1:6379", "the path must be the stream's name"),
        ("redis://127.0.0.1:6379/", "the path must be the stream's name"),
        ("redis://127.0.0.1:6379/a/b", "the path must be the stream's name"),
        ("redis:///s", "no host"),
        ("redis://127.0.0.1:99999/s", "out of range"),
        ("redis://127.0.0.1/s?maxlen=0", "maxlen must be a positive whole number"),
        ("redis://127.0.0.1/s?maxlen=x", "maxlen must be a positive whole number"),
        ("redis://127.0.0.1/s?password=x", "unknown option 'password'"),
    ],
)
def test_a_bad_target_names_what_is_wrong_and_the_form(url: str, why: str) -> None:
    with pytest.raises(ValueError, match="redis://HOST:PORT/STREAM") as caught:
        parse_target(url)
    assert why in str(caught.value)


def test_packets_of_an_entry_split_and_decode_back_and_a_cut_one_raises() -> None:
    packets = [make_packet(7, b""), make_packet(8, b"x" * 65535), make_packet(0x42, "é".encode())]
    joined = b"".join(packets)
    assert list(split_packets(joined)) == packets
    assert [packet_bytes(decode_packet(p)) for p in split_packets(joined)] == packets
    for cut, message in [
        (1, "a packet cut short at byte 0"),
        (7, "a packet cut short at byte 0"),
        (8, "a packet of 11 bytes cut short at byte 0"),  # its length is there to say
        (len(joined) - 1, f"a packet of 13 bytes cut short at byte {len(joined) - 13}"),
    ]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            list(split_packets(joined[:cut]))
    for hosts, received, counts in [
        (b"a", b"1.0\n2.0", "2 packets, 1 hosts and 2 times"),
        (b"a\nb", b"1.0", "2 packets, 2 hosts and 1 times"),
    ]:
        with pytest.raises(ValueError, match=counts):
            read_entry({b"packets": packets[0] * 2, b"hosts": hosts, b"received": received})


# -- a forwarder in process ---------------------------------------------------


def send_from(url: str, tag: str, count: int) -> None:
    with connect(url, compression=None, open_timeout=TIMEOUT) as ws:
        for i in range(count):
            ws.send(make_packet(0x07, f"{tag}-{i}".encode()))


async def forwarding_peer(forwarder: RedisForwarder, received: list[PeerPacket]) -> Any:
    watcher = TapWatcher(received.append, [forwarder.tap])
    return serve_business_peer(received.append, watcher=watcher)


def test_what_arrives_is_in_the_stream_with_its_host_and_time_in_order(redis: RedisServer) -> None:
    target = parse_target(redis.url("in-order"))

    async def main() -> tuple[RedisForwarder, float, float]:
        forwarder = RedisForwarder(target)
        received: list[PeerPacket] = []
        before = time.time()
        async with forwarder.running(), await forwarding_peer(forwarder, received) as peer:
            await asyncio.gather(*(asyncio.to_thread(send_from, peer.url, f"h{n}", 500) for n in range(3)))
            await until(lambda: forwarder.forwarded == 1500, "everything forwarded")
        return forwarder, before, time.time()

    forwarder, before, after = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    got = entries(redis, "in-order")
    assert forwarder.dropped == 0 and len(got) == 1500
    # Batched: fewer entries than packets (a slow build, such as the
    # sanitizers', brings fewer packets to each turn of the loop).
    assert forwarder.entries < 1500 / 2
    by_host: dict[str, list[str]] = {}
    for host, received, packet in got:
        assert before <= received <= after
        assert host.startswith("127.0.0.1:")
        by_host.setdefault(host, []).append(packet.text)
    assert len(by_host) == 3
    for texts in by_host.values():
        tag = texts[0].split("-")[0]
        assert texts == [f"{tag}-{i}" for i in range(500)]


def test_redis_away_is_logged_drops_past_the_bound_are_counted_and_it_reconnects(
    caplog: pytest.LogCaptureFixture,
) -> None:
    server = RedisServer()  # not started yet: nothing listens on its port
    target = parse_target(server.url("away"))
    caplog.set_level(logging.WARNING, logger="velnor")

    async def main() -> RedisForwarder:
        forwarder = RedisForwarder(target, max_packets=300, retry=0.1)
        received: list[PeerPacket] = []
        async with forwarder.running(), await forwarding_peer(forwarder, received) as peer:
            await asyncio.to_thread(send_from, peer.url, "early", 1000)
            # The hosts were not held up: every packet reached the handler.
            await until(lambda: len(received) == 1000, "every packet handled")
            await until(lambda: forwarder.queued + forwarder.dropped == 1000, "queued or counted")
            assert forwarder.queued <= 300 and forwarder.forwarded == 0
            await asyncio.to_thread(server.start)
            await until(lambda: forwarder.forwarded == 1000 - forwarder.dropped, "the queue sent once Redis is up")
        return forwarder

    try:
        forwarder = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
        assert len(entries(server, "away")) == forwarder.forwarded
    finally:
        server.close()
    assert 700 <= forwarder.dropped < 1000
    lines = [r.getMessage() for r in caplog.records]
    assert any(f"cannot reach Redis at {target}" in line and "tried again every 0.1 s" in line for line in lines)
    assert any(f"Redis at {target} answers again; {forwarder.dropped} packets dropped" in line for line in lines)
    assert lines[-1] == forwarder.dropped_message()


def test_a_stopped_redis_never_slows_the_hosts(redis: RedisServer) -> None:
    """redis-server frozen with SIGSTOP: its socket accepts nothing, the forwarder's XADD hangs."""
    target = parse_target(redis.url("frozen"))
    assert redis.proc is not None

    async def main() -> tuple[RedisForwarder, list[PeerPacket]]:
        forwarder = RedisForwarder(target, max_packets=2000)
        received: list[PeerPacket] = []
        async with forwarder.running(), await forwarding_peer(forwarder, received) as peer:
            await asyncio.to_thread(send_from, peer.url, "warm", 10)
            await until(lambda: forwarder.forwarded == 10, "the first packets forwarded")
            redis.proc.send_signal(signal.SIGSTOP)  # type: ignore[union-attr]
            try:
                await asyncio.to_thread(send_from, peer.url, "frozen", 20000)
                await until(lambda: len(received) == 20010, "every packet handled while Redis is frozen", 10)
                assert forwarder.queued <= 2000
            finally:
                redis.proc.send_signal(signal.SIGCONT)  # type: ignore[union-attr]
            await until(lambda: forwarder.forwarded + forwarder.dropped == 20010, "sent or counted")
        return forwarder, received

    forwarder, _ = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    assert forwarder.dropped >= 20010 - 2000 - forwarder.entry_packets
    assert len(entries(redis, "frozen")) == forwarder.forwarded


def test_a_tap_after_the_end_is_counted_as_dropped() -> None:
    async def main() -> RedisForwarder:
        forwarder = RedisForwarder(parse_target(f"redis://127.0.0.1:{free_port()}/s"), retry=0.05)
        async with forwarder.running():
            pass
        forwarder.tap("late", decode_packet(make_packet(7, b"x")))
        await asyncio.sleep(0)
        return forwarder

    forwarder = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    assert forwarder.dropped == 1 and forwarder.queued == 0


@pytest.mark.parametrize(
    ("turns", "bounds", "queued", "dropped"),
    [
        ([5], {"max_packets": 5}, 5, 0),
        ([6], {"max_packets": 5}, 0, 6),  # a turn goes whole or not at all
        ([3, 2, 1], {"max_packets": 5}, 5, 1),
        # Each packet counts its length and 64 bytes for its object.
        ([2], {"max_bytes": 2 * (11 + 1 + 64)}, 2, 0),
        ([2], {"max_bytes": 2 * (11 + 1 + 64) - 1}, 0, 2),
        # The default bound, 64 MiB: 1,022 of the longest packets (65,546 bytes) fit.
        ([1022, 1], {}, 1022, 1),
        ([1023], {}, 0, 1023),
        # The default bound on packets, with no bound on bytes in its way.
        ([1_000_000, 1], {"max_bytes": 1 << 40}, 1_000_000, 1),
    ],
)
def test_the_queue_takes_whole_turns_up_to_its_bounds(
    turns: list[int], bounds: dict[str, int], queued: int, dropped: int
) -> None:
    """Redis never answers here (nothing runs the sending task): only the bound decides."""

    long = "max_bytes" not in bounds  # the default byte bound is reached with the longest packets
    one = decode_packet(make_packet(7, b"x" * (65535 if long else 1)))

    async def main() -> RedisForwarder:
        forwarder = RedisForwarder(parse_target("redis://127.0.0.1:1/s"), **bounds)
        for count in turns:
            for _ in range(count):
                forwarder.tap("h", one)
            await asyncio.sleep(0)  # the end of the turn
        return forwarder

    forwarder = asyncio.run(main())
    assert (forwarder.queued, forwarder.dropped) == (queued, dropped)


@pytest.mark.parametrize(
    "options",
    [{"max_packets": 0}, {"max_bytes": 0}, {"entry_packets": 0}, {"retry": 0}, {"retry": -1.0}],
)
def test_bad_bounds_are_refused(options: dict[str, Any]) -> None:
    with pytest.raises(ValueError):
        RedisForwarder(parse_target("redis://h/s"), **options)


def test_an_entry_holds_at_most_entry_packets(redis: RedisServer) -> None:
    async def main() -> RedisForwarder:
        forwarder = RedisForwarder(parse_target(redis.url("small")), entry_packets=7)
        received: list[PeerPacket] = []
        async with forwarder.running(), await forwarding_peer(forwarder, received) as peer:
            await asyncio.to_thread(send_from, peer.url, "h", 100)
            await until(lambda: forwarder.forwarded == 100, "all forwarded")
        return forwarder

    asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    client: Any = redis.client()
    sizes = [len(read_entry(fields)) for _, fields in client.xrange("small")]
    assert sum(sizes) == 100 and max(sizes) <= 7


def stream_entries(server: RedisServer, stream: str) -> list[dict[bytes, bytes]]:
    client: Any = server.client()
    try:
        return [fields for _, fields in client.xrange(stream)]
    finally:
        client.close()


LONGEST = decode_packet(make_packet(7, b"L" * 65535))  # 65,546 bytes


@pytest.mark.parametrize(
    ("turns", "options", "most", "dropped"),
    [
        # One turn larger than an entry's default bound of packets.
        ([10_001], {}, 10_000, 0),
        # Turns split across entries of 7 packets, and the queue's bytes come
        # back exactly as they go: the same exact-fit burst is taken again
        # later, and one packet more than the bound still is not.
        ([14, 14, 15], {"entry_packets": 7, "max_bytes": 14 * (12 + 64)}, 7, 15),
    ],
)
def test_entries_hold_at_most_their_packets_none_is_empty_and_the_queue_frees_its_bytes(
    redis: RedisServer, turns: list[int], options: dict[str, Any], most: int, dropped: int
) -> None:
    stream = f"bounded-{len(turns)}"

    async def main() -> RedisForwarder:
        forwarder = RedisForwarder(parse_target(redis.url(stream)), **options)
        total = 0
        async with forwarder.running():
            for count in turns:
                for i in range(count):
                    forwarder.tap("h", decode_packet(make_packet(7, b"%d" % (i % 10))))
                total += count
                await until(lambda want=total: forwarder.forwarded + forwarder.dropped == want, "the turn done")
        return forwarder

    forwarder = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    fields = stream_entries(redis, stream)
    sizes = [len(read_entry(f)) for f in fields]
    assert forwarder.dropped == dropped
    assert sum(sizes) == sum(turns) - dropped == forwarder.forwarded
    assert max(sizes) == most and min(sizes) >= 1
    assert forwarder.entries == len(fields)


def test_entries_stay_under_4_mib_and_what_was_queued_before_the_start_goes_first(redis: RedisServer) -> None:
    """130 of the longest packets one turn each before the forwarder runs, then
    130 in a single turn: every entry stays under 4 MiB, the order is kept."""

    async def main() -> RedisForwarder:
        forwarder = RedisForwarder(parse_target(redis.url("large")))
        for i in range(130):
            forwarder.tap(f"early-{i}", LONGEST)
            await asyncio.sleep(0)  # a turn each
        assert forwarder.queued == 130
        async with forwarder.running():
            await until(lambda: forwarder.forwarded == 130, "what was queued before the start")
            for i in range(130):
                forwarder.tap(f"late-{i}", LONGEST)
            await until(lambda: forwarder.forwarded == 260, "the large turn")
        return forwarder

    forwarder = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    fields = stream_entries(redis, "large")
    assert forwarder.dropped == 0 and forwarder.entries == len(fields) >= 4
    assert all(len(f[b"packets"]) <= 4 * 1024 * 1024 for f in fields)
    hosts = [host for f in fields for host, _, _ in read_entry(f)]
    assert hosts == [f"early-{i}" for i in range(130)] + [f"late-{i}" for i in range(130)]


def test_what_is_tapped_in_the_last_turn_of_the_block_is_still_forwarded(redis: RedisServer) -> None:
    async def main() -> RedisForwarder:
        forwarder = RedisForwarder(parse_target(redis.url("last")))
        async with forwarder.running():
            for i in range(3):
                forwarder.tap("h", decode_packet(make_packet(7, b"%d" % i)))
        return forwarder

    forwarder = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    assert (forwarder.forwarded, forwarder.dropped) == (3, 0)
    assert [p.text for _, _, p in entries(redis, "last")] == ["0", "1", "2"]


def test_a_maxlen_target_trims_the_stream(redis: RedisServer) -> None:
    async def main() -> RedisForwarder:
        forwarder = RedisForwarder(parse_target(redis.url("trimmed") + "?maxlen=5"), entry_packets=1)
        async with forwarder.running():
            for i in range(400):
                forwarder.tap("h", decode_packet(make_packet(7, b"%d" % i)))
            await until(lambda: forwarder.forwarded == 400, "all forwarded")
        return forwarder

    forwarder = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    # XADD's MAXLEN ~ trims whole nodes of the stream: far fewer than 400 are left, the latest.
    got = entries(redis, "trimmed")
    assert forwarder.entries == 400 and 5 <= len(got) < 400
    assert got[-1][2].text == "399"


def test_an_entry_redis_refuses_is_kept_and_sent_once_redis_takes_it(
    redis: RedisServer, caplog: pytest.LogCaptureFixture
) -> None:
    """The stream's key holds a string, so XADD fails (WRONGTYPE) until it is deleted."""
    caplog.set_level(logging.WARNING, logger="velnor")
    client: Any = redis.client()
    client.set("refused", "not a stream")

    async def main() -> RedisForwarder:
        forwarder = RedisForwarder(parse_target(redis.url("refused")), retry=0.05)
        async with forwarder.running():
            for i in range(10):
                forwarder.tap("h", decode_packet(make_packet(7, b"%d" % i)))
            await until(lambda: any("refuses the entries" in r.getMessage() for r in caplog.records), "refusal said")
            before = (await asyncio.to_thread(client.info, "stats"))["total_connections_received"]
            await asyncio.sleep(0.3)  # several attempts more, all refused
            after = (await asyncio.to_thread(client.info, "stats"))["total_connections_received"]
            # One connection per attempt, one attempt every 0.05 s: not a busy loop.
            assert 1 <= after - before <= 0.3 / 0.05 + 4
            assert forwarder.forwarded == 0 and forwarder.queued == 10
            await asyncio.to_thread(client.delete, "refused")
            await until(lambda: forwarder.forwarded == 10, "sent once Redis takes it")
        return forwarder

    forwarder = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    client.close()
    assert forwarder.dropped == 0
    assert [p.text for _, _, p in entries(redis, "refused")] == [str(i) for i in range(10)]
    lines = [r.getMessage() for r in caplog.records]
    # One line for the whole time it refused, which says Redis answered
    # (WRONGTYPE), not that it is away; one when it takes entries again.
    refusals = [line for line in lines if "refuses the entries" in line]
    assert len(refusals) == 1 and "WRONGTYPE" in refusals[0]
    assert not any("cannot reach" in line for line in lines)
    assert sum("answers again" in line for line in lines) == 1


# -- velnor listen --forward ---------------------------------------------------


def test_listen_forwards_and_prints_the_same(redis: RedisServer) -> None:
    proc, url = start_listen("--forward", redis.url("cli"))
    try:
        for n in range(5):
            with connect(url, compression=None) as ws:
                ws.send(make_packet(0x07, f"p{n}".encode()))
            assert f"text='p{n}'" in read_line(proc)
    finally:
        code, _, err = stop(proc)
    assert code == 0, err
    assert [p.text for _, _, p in entries(redis, "cli")] == [f"p{n}" for n in range(5)]


@pytest.mark.parametrize("workers", ["1", "2"])
def test_listen_says_redis_cannot_be_reached_and_goes_on_serving(workers: str) -> None:
    port = free_port()
    proc, url = start_listen("--workers", workers, "--forward", f"redis://127.0.0.1:{port}/s")
    try:
        with connect(url, compression=None) as ws:
            ws.send(make_packet(0x07, b"still served"))
        assert "still served" in read_line(proc)
    finally:
        code, _, err = stop(proc)
    assert code == 0, err
    assert f"velnor: WARNING forwarding: cannot reach Redis at redis://127.0.0.1:{port}/s" in err
    assert "(at most 1000000 packets), the rest dropped and counted, and it is tried again every 1 s\n" in err
    assert f"velnor: WARNING forwarding to redis://127.0.0.1:{port}/s dropped 1 packets" in err


def test_listen_with_a_bad_target_exits_2_naming_the_form() -> None:
    done = subprocess.run(
        [sys.executable, "-m", "velnor", "listen", "--forward", "redis://127.0.0.1:6379"],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        check=False,
    )
    assert done.returncode == 2
    assert "(the path must be the stream's name); the form is redis://HOST:PORT/STREAM" in done.stderr


def test_with_workers_each_forwards_and_a_restarted_worker_forwards_again(redis: RedisServer) -> None:
    from test_workers import alive, children, read_lines

    proc, url = start_listen("--workers", "2", "--forward", redis.url("fleet"))
    try:
        for n in range(10):
            send_from(url, f"a{n}", 10)
        deadline = time.monotonic() + TIMEOUT
        while len(entries(redis, "fleet")) < 100:  # forwarded before the kill
            assert time.monotonic() < deadline
            time.sleep(0.05)
        victim = children(proc.pid)[0]
        os.kill(victim, signal.SIGKILL)
        deadline = time.monotonic() + TIMEOUT
        while len([p for p in children(proc.pid) if alive(p) and p != victim]) < 2:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        for n in range(10):
            send_from(url, f"b{n}", 10)
        assert len(read_lines(proc, 200)) == 200
    finally:
        code, _, err = stop(proc)
    assert code == 1 and "was killed by SIGKILL; starting it again" in err
    texts = sorted(p.text for _, _, p in entries(redis, "fleet"))
    # The killed worker had forwarded what it got before it was killed; the
    # rest went through whichever worker took the connection.
    assert texts == sorted(f"{t}{n}-{i}" for t in "ab" for n in range(10) for i in range(10))
