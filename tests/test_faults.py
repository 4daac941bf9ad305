"""The client and the peer under faults, over real loopback sockets.

Each test builds the fault it needs from a small helper: a peer that stops
reading, a TCP proxy that stops forwarding (a half-open path), a peer
process killed by its pid, a peer that accepts and closes at once, a
client that floods garbage, and many idle connections.  Every wait is
bounded, so a hang fails the test instead of stalling the suite.
"""

from __future__ import annotations

import asyncio
import contextlib
import gc
import logging
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import time
from collections.abc import AsyncIterator, Awaitable
from contextlib import asynccontextmanager
from pathlib import Path
from typing import Any

import pytest
from websockets.asyncio.client import connect
from websockets.asyncio.server import ServerConnection, serve
from websockets.exceptions import ConnectionClosed, InvalidHandshake

import velnor.client
from conftest import FAILED_LINE, SKIP_LINE, Collector, free_port, packet, run, until
from velnor.client import BusinessPeerClient, PeerConnection, PeerConnectionError, PeerSendTimeout
from velnor.peer import WARN_FIRST_BAD, PeerPacket, serve_business_peer

BIG = "z" * 65535  # the largest packet
# Small bounds keep the faults quick to reach.
TIGHT: dict[str, Any] = {"send_timeout": 0.5, "max_buffer": 256 * 1024, "close_timeout": 1, "compression": None}


def outcomes(caplog: pytest.LogCaptureFixture) -> list[tuple[str, Any]]:
    """("skip", None) or ("error", exception) for each False notification, in order."""
    found: list[tuple[str, Any]] = []
    for r in caplog.records:
        if r.name == "velnor" and r.msg == SKIP_LINE:
            found.append(("skip", None))
        elif r.name == "velnor" and r.msg == FAILED_LINE:
            found.append(("error", r.args[1]))  # type: ignore[index]
    return found


def asyncio_lost_writes(caplog: pytest.LogCaptureFixture) -> int:
    """How often asyncio dropped a write on a dead socket ("socket.send() raised exception.")."""
    return sum(1 for r in caplog.records if r.name == "asyncio" and "socket.send() raised exception" in r.getMessage())


class StalledPeer:
    """A WebSocket peer that completes the handshake and then stops reading.

    Its listening socket has a small receive buffer, so the client's write
    buffer fills after a few hundred KiB instead of megabytes.  `resume()`
    makes it read again and collect the packets in `got`.
    """

    def __init__(self) -> None:
        self.got = Collector()
        self.connections: list[ServerConnection] = []

    async def handle(self, ws: ServerConnection) -> None:
        self.connections.append(ws)
        ws.transport.pause_reading()
        async for message in ws:
            self.got(PeerPacket(message[8], message[11:]))  # type: ignore[arg-type]

    def resume(self) -> None:
        for ws in self.connections:
            ws.transport.resume_reading()


@asynccontextmanager
async def stalled_peer() -> AsyncIterator[str]:
    async with stalled_peer_with_control() as (url, _):
        yield url


@asynccontextmanager
async def stalled_peer_with_control() -> AsyncIterator[tuple[str, StalledPeer]]:
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.bind(("127.0.0.1", 0))
    peer = StalledPeer()
    async with serve(
        peer.handle, sock=sock, ping_interval=None, close_timeout=0.5, max_size=None, compression=None
    ) as server:
        yield f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}", peer


class FreezingProxy:
    """A loopback TCP proxy that can stop forwarding without closing anything.

    After `freeze()` the connections it carries stay open and silent in both
    directions (a half-open path, as a stuck NAT or proxy leaves it); new
    connections are forwarded again after `thaw()`.
    """

    def __init__(self, target_port: int) -> None:
        self.target_port = target_port
        self.pumps: list[asyncio.Task[None]] = []
        self.writers: list[asyncio.StreamWriter] = []
        self.frozen: list[asyncio.StreamWriter] = []

    async def __aenter__(self) -> FreezingProxy:
        self.server = await asyncio.start_server(self.carry, "127.0.0.1", 0)
        self.url = f"ws://127.0.0.1:{self.server.sockets[0].getsockname()[1]}"
        return self

    async def __aexit__(self, *exc: object) -> None:
        for pump in self.pumps:
            pump.cancel()
        for writer in self.writers + self.frozen:
            writer.transport.abort()
        self.server.close()

    async def carry(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        self.writers += [writer, up_writer]
        self.pumps += [
            asyncio.create_task(self.pump(reader, up_writer)),
            asyncio.create_task(self.pump(up_reader, writer)),
        ]

    async def pump(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
        writer.transport.abort()

    def freeze(self) -> None:
        """Stop every pump: nothing more is read or written on the current connections."""
        for pump in self.pumps:
            pump.cancel()
        self.pumps.clear()
        for writer in self.writers:
            writer.transport.pause_reading()  # type: ignore[attr-defined]

    def thaw(self) -> None:
        """Leave the frozen connections open and silent; forward new ones."""
        self.frozen += self.writers
        self.writers = []


def velnor_lines(caplog: pytest.LogCaptureFixture, level: int = logging.WARNING) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == "velnor" and r.levelno >= level]


# -- the peer against a hostile client ------------------------------------------------


@pytest.mark.parametrize(
    "junk",
    [
        pytest.param(b"\x00", id="one-byte frames"),
        pytest.param("x", id="text frames"),
        pytest.param(b"", id="empty frames"),
    ],
)
def test_a_garbage_flood_is_summarised_and_closed(junk: bytes | str, caplog: pytest.LogCaptureFixture) -> None:
    """2,000 bad frames: a handful of log lines, and the connection is closed with 1008."""
    count = 2_000

    async def main() -> tuple[int | None, int]:
        got = Collector()
        async with serve_business_peer(got) as peer, connect(peer.url, compression=None) as ws:
            with pytest.raises(ConnectionClosed):
                for _ in range(count):
                    await ws.send(junk)
                await asyncio.wait_for(ws.recv(), 10)
            await ws.wait_closed()
            return ws.close_code, len(got.packets)

    with caplog.at_level(logging.WARNING, logger="velnor"):
        code, packets = run(main())
    assert (code, packets) == (1008, 0)
    lines = velnor_lines(caplog)
    assert len(lines) <= WARN_FIRST_BAD + 3, lines
    assert any("closing the connection" in line and "100 bad messages in a row" in line for line in lines)
    assert any("not logged" in line for line in lines)


def test_garbage_between_packets_is_counted_not_closed(caplog: pytest.LogCaptureFixture) -> None:
    """Bad frames that alternate with good packets never close the connection and are logged a few times."""
    rounds = 300

    async def main() -> list[PeerPacket]:
        got = Collector()
        async with serve_business_peer(got) as peer:
            async with connect(peer.url, compression=None) as ws:
                for i in range(rounds):
                    await ws.send(b"\x01\x02")
                    await ws.send(packet(7, str(i).encode()))
                await got.wait_for(rounds)
        return got.packets

    with caplog.at_level(logging.WARNING, logger="velnor"):
        packets = run(main())
    assert [p.text for p in packets] == [str(i) for i in range(rounds)]
    lines = velnor_lines(caplog)
    assert len(lines) == WARN_FIRST_BAD + 2, lines
    assert lines[-1].endswith(f"sent {rounds} bad messages in all, {rounds - WARN_FIRST_BAD} of them not logged")


def test_connections_over_the_limit_are_refused_at_once(caplog: pytest.LogCaptureFixture) -> None:
    """Idle TCP connections beyond max_connections are dropped on accept; one log line says so."""
    limit, extra = 3, 12

    async def main() -> tuple[int, list[PeerPacket]]:
        got = Collector()
        async with serve_business_peer(got, max_connections=limit, open_timeout=1) as peer:
            idle = [await asyncio.open_connection("127.0.0.1", peer.port) for _ in range(limit + extra)]
            dropped = 0
            for reader, _ in idle:
                try:
                    if await asyncio.wait_for(reader.read(1), 0.3) == b"":
                        dropped += 1
                except ConnectionResetError:
                    dropped += 1
                except TimeoutError:
                    pass  # held: one of the first `limit`
            for _, writer in idle:
                writer.close()
            # Room again once the peer has seen the idle ones go: a real client gets through.
            async with asyncio.timeout(5):
                while True:
                    try:
                        async with connect(peer.url) as ws:
                            await ws.send(packet(7, b"after"))
                            await got.wait_for(1)
                            break
                    except (OSError, InvalidHandshake):  # the peer refused it: still full
                        await asyncio.sleep(0.05)
        return dropped, got.packets

    with caplog.at_level(logging.WARNING, logger="velnor"):
        dropped, packets = run(main())
    assert dropped == extra
    assert [p.text for p in packets] == ["after"]
    refusals = [line for line in velnor_lines(caplog) if "refused" in line]
    assert len(refusals) == 1 and f"already holding {limit}" in refusals[0]


# -- the client against a peer that stops reading -------------------------------------


def test_stalled_peer_notification_returns_false_after_the_send_timeout(velnor_log: pytest.LogCaptureFixture) -> None:
    """Packets go out until the buffer is full; the next one waits send_timeout, then False, and the rest skip."""

    async def main() -> tuple[list[bool], float, bool, list[bool]]:
        async with stalled_peer() as url, BusinessPeerClient(url, **TIGHT) as client:
            stream: list[bool] = []
            while len(stream) < 2000 and (not stream or stream[-1]):
                started = time.monotonic()
                stream.append(await client.notify_peer_custom_data(BIG))
            took = time.monotonic() - started
            connected = client.is_connected
            after = [await client.notify_peer_custom_data("after") for _ in range(3)]
        return stream, took, connected, after

    stream, took, connected, after = run(main())
    assert stream[-1] is False and all(stream[:-1])
    # A real stall is still one: the False comes one send_timeout (0.5 s) after the peer stopped taking data.
    assert 0.5 <= took < 2.0
    assert (connected, after) == (False, [False] * 3)
    (kind, exc), *rest = outcomes(velnor_log)
    assert kind == "error" and isinstance(exc, PeerSendTimeout)
    assert re.match(
        r"^send timed out: the peer took no data for 0\.\d s \(send_timeout 0\.5 s\) while 1 message waited for room; "
        r"the connection to ws://127\.0\.0\.1:\d+ was aborted$",
        str(exc),
    ), str(exc)
    assert rest == [("skip", None)] * 3


def test_stalled_peer_flood_keeps_the_write_buffer_bounded(velnor_log: pytest.LogCaptureFixture) -> None:
    """300 notifications of 64 KiB at once: the buffer never holds more than max_buffer; each one ends."""
    count = 300
    limit = TIGHT["max_buffer"]

    async def main() -> tuple[list[bool], int]:
        async with stalled_peer() as url, BusinessPeerClient(url, **TIGHT) as client:
            transport = client.websocket.transport  # type: ignore[union-attr]
            largest = 0
            tasks = [asyncio.create_task(client.notify_peer_custom_data(BIG)) for _ in range(count)]
            while not all(t.done() for t in tasks):
                largest = max(largest, transport.get_write_buffer_size())
                await asyncio.sleep(0)
            return [t.result() for t in tasks], largest

    results, largest = run(main())
    assert 0 < largest <= limit
    assert True in results and False in results
    # Nothing ends without a line that says why; each False is an error (it was waiting) or a skip.
    lines = outcomes(velnor_log)
    assert len(lines) == results.count(False)
    errors = [exc for kind, exc in lines if kind == "error"]
    assert errors and all(isinstance(e, (PeerSendTimeout, PeerConnectionError)) and str(e) for e in errors)
    assert any(isinstance(e, PeerSendTimeout) for e in errors)


def test_websockets_own_send_behind_a_stalled_peer_ends_at_the_send_timeout(
    velnor_log: pytest.LogCaptureFixture,
) -> None:
    """A text message (websockets' own send) larger than the buffer, and nothing else waiting: the peer
    takes nothing, so the send ends with the connection aborted one send timeout later, not never."""

    async def main() -> tuple[BaseException | None, float]:
        async with stalled_peer() as url, BusinessPeerClient(url, **TIGHT) as client:
            assert client.websocket is not None
            loop = asyncio.get_running_loop()
            started = loop.time()
            error: BaseException | None = None
            try:
                # Far more than the kernel's send queue takes as well.
                await asyncio.wait_for(client.websocket.send("t" * (32 * TIGHT["max_buffer"])), 10)
            except (PeerSendTimeout, ConnectionClosed) as exc:
                error = exc
            return error, loop.time() - started

    error, took = run(main())
    # The message was dropped with the buffer: the send says so instead of returning.
    assert isinstance(error, PeerSendTimeout), (error, took)
    assert 0.5 <= took < 5
    # Said within one look (an eighth of the timeout) after the timeout ran out.
    assert re.match(
        r"send timed out: the peer took no data for 0\.[56] s \(send_timeout 0\.5 s\) while 0 messages", str(error)
    ), error


def test_a_send_refused_during_and_after_a_stalled_close_says_which() -> None:
    """websockets' send on the client's connection while its close waits for a peer that takes nothing, then
    once the close's stall has aborted it: each error says what the connection is."""

    async def main() -> tuple[str, str]:
        async with stalled_peer() as url:
            client = BusinessPeerClient(url, **TIGHT)
            await client.connect()
            connection = client.websocket
            assert connection is not None
            while connection.transport.get_write_buffer_size() == 0:
                await asyncio.wait([asyncio.ensure_future(client.notify_peer_custom_data(BIG))], timeout=0.05)
            closing = asyncio.create_task(client.close())
            await until(lambda: connection.protocol.state.name == "CLOSING")
            with pytest.raises(PeerConnectionError) as during:
                await connection.send(b"during")
            await asyncio.wait_for(closing, 10)
            with pytest.raises(PeerConnectionError) as after:
                await connection.send(b"after")
            return str(during.value), str(after.value)

    during, after = run(main())
    assert re.fullmatch(r"the connection to ws://127\.0\.0\.1:\d+ is closing \(code none\)", during), during
    assert re.fullmatch(
        r"the connection to ws://127\.0\.0\.1:\d+ was aborted: the closing handshake made no progress for 1 s", after
    ), after


def test_waiting_notifications_cancelled_by_the_caller_leave_the_connection_usable() -> None:
    """Cancel the notifications that wait for room; once the peer reads again, the next one goes out, in order."""

    async def main() -> tuple[int, list[str]]:
        async with stalled_peer_with_control() as (url, peer):
            client = BusinessPeerClient(url, **{**TIGHT, "send_timeout": 30})
            await client.connect()
            tasks = [asyncio.create_task(client.notify_peer_custom_data(f"{i}:" + BIG)) for i in range(200)]
            await asyncio.sleep(0.1)
            done = sum(t.done() for t in tasks)
            assert 0 < done < len(tasks)  # some are in the buffer, the rest wait for room
            for task in tasks:
                task.cancel()
            await asyncio.wait(tasks)
            assert all(t.result() for t in tasks if not t.cancelled())
            peer.resume()
            assert await client.notify_peer_custom_data("after") is True
            await peer.got.wait_for(done + 1)
            await asyncio.sleep(0.05)
            texts = [p.text.split(":")[0] for p in peer.got.packets]
            await client.close()
        return done, texts

    done, texts = run(main())
    # The one being written when it was cancelled may have gone out too; nothing else, nothing reordered.
    assert texts[-1] == "after"
    assert texts[:-1] == [str(i) for i in range(len(texts) - 1)]
    assert done <= len(texts) - 1 <= done + 1


def test_many_clients_under_a_tight_buffer_lose_and_reorder_nothing() -> None:
    """50 clients, each with 100 notifications of 8 KiB in flight against a 256 KiB bound."""
    clients, each = 50, 100
    pad = "p" * 8192

    async def main() -> tuple[list[list[bool]], list[PeerPacket]]:
        got = Collector()
        async with serve_business_peer(got) as peer:

            async def one(c: int) -> list[bool]:
                async with BusinessPeerClient(peer.url, **TIGHT) as client:
                    return list(
                        await asyncio.gather(*(client.notify_peer_custom_data(f"{c}:{i}:{pad}") for i in range(each)))
                    )

            results = await asyncio.gather(*(one(c) for c in range(clients)))
            await got.wait_for(clients * each)
        return results, got.packets

    results, packets = run(main())
    assert all(all(r) for r in results)
    per_client: dict[str, list[int]] = {}
    for p in packets:
        c, i, _ = p.text.split(":")
        per_client.setdefault(c, []).append(int(i))
    assert per_client == {str(c): list(range(each)) for c in range(clients)}


DROPPED = re.compile(r"dropped (\d+) bytes \((\d+) in the write buffer, (\d+) in the kernel's send queue\); ")


def dropped_counts(caplog: pytest.LogCaptureFixture) -> list[tuple[int, int, int]]:
    """(all, write buffer, kernel) of each abort warning's count."""
    found = []
    for r in caplog.records:
        if r.name == "velnor" and r.getMessage().startswith("aborting the connection"):
            match = DROPPED.search(r.getMessage())
            assert match, r.getMessage()
            found.append((int(match[1]), int(match[2]), int(match[3])))
    return found


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the kernel's send queue is counted on Linux only")
@pytest.mark.parametrize(
    ("packets", "how"),
    [
        pytest.param(2000, "send", id="send timeout: write buffer full"),
        pytest.param(2000, "close", id="close timeout: write buffer full"),
        pytest.param(6, "close", id="close timeout: only the kernel holds the backlog"),
    ],
)
def test_an_abort_counts_what_it_dropped_kernel_queue_included(
    packets: int, how: str, velnor_log: pytest.LogCaptureFixture
) -> None:
    """What returned True and never left counts in the warning: asyncio's buffer and the kernel's queue."""

    async def main() -> tuple[int, int, float]:
        async with stalled_peer() as url:
            client = BusinessPeerClient(url, **TIGHT)
            await client.connect()
            sent = 0
            transport = client.websocket.transport  # type: ignore[union-attr]
            loop = asyncio.get_running_loop()
            started = loop.time()
            while sent < packets:
                if how == "close" and packets > 6 and transport.get_write_buffer_size():
                    break  # the buffer holds some of it
                if not await client.notify_peer_custom_data(BIG):
                    break  # the send timeout aborted
                sent += 1
                started = loop.time()
            buffered = transport.get_write_buffer_size()
            await client.close()
            return sent, buffered, loop.time() - started

    sent, buffered, took = run(main())
    assert sent == packets if packets == 6 else sent > 0
    assert took < 5  # close_timeout is 1 s, send_timeout 0.5 s
    ((total, in_buffer, in_kernel),) = dropped_counts(velnor_log)
    assert total == in_buffer + in_kernel
    assert in_kernel > 0
    if packets == 6:
        assert buffered == in_buffer == 0  # nothing in asyncio's buffer, yet 6 packets were lost
        assert total >= 5 * 65546
    else:
        assert in_buffer > 0


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the kernel's send queue is counted on Linux only")
@pytest.mark.parametrize(
    "sizes",
    [
        pytest.param((65535,), id="64 KiB packets"),
        pytest.param((16, 300, 1200, 4000), id="mixed packets, many framed together in one turn"),
    ],
)
def test_an_abort_counts_to_the_byte_what_a_peer_that_reads_on_never_gets(
    sizes: tuple[int, ...], velnor_log: pytest.LogCaptureFixture, request: pytest.FixtureRequest
) -> None:
    """A peer stalled past the send timeout that then reads again gets every
    byte but those the warning counted as dropped (a reset leaves the peer's
    receive queue readable), in order."""
    if request.config.getoption("--loop") == "uvloop":
        # The bytes are counted by patching the transport's write and the
        # protocol's data_received, which uvloop's transports neither allow
        # nor look up again; the abort's count is the same code on both loops.
        pytest.skip("the byte counts need asyncio's own transports")
    count = 12 * 2**20 // sum(sizes) * len(sizes)  # 12 MiB: past the buffer and both kernels' queues

    async def main() -> tuple[list[bool], int, int, list[PeerPacket]]:
        async with stalled_peer_with_control() as (url, peer):
            client = BusinessPeerClient(url, **TIGHT)
            await client.connect()
            transport: Any = client.websocket.transport  # type: ignore[union-attr]
            (ws,) = peer.connections
            written, read = [0], [0]
            write, received = transport.write, ws.data_received

            def counted_write(data: bytes) -> None:
                written[0] += len(data)
                write(data)

            def counted_read(data: bytes) -> None:
                read[0] += len(data)
                received(data)

            transport.write, ws.data_received = counted_write, counted_read  # type: ignore[method-assign]
            texts = [f"{i:06d}" + os.urandom(sizes[i % len(sizes)] // 2).hex() for i in range(count)]
            results = await asyncio.gather(*(client.notify_peer_custom_data(text) for text in texts))
            peer.resume()
            await asyncio.wait_for(ws.wait_closed(), 5)  # it reads to the reset
            await client.close()
            return results, written[0], read[0], peer.got.packets

    results, written, read, got = run(main())
    ((dropped, _, _),) = dropped_counts(velnor_log)
    assert written - read == dropped > 0
    true = results.count(True)
    assert results == [True] * true + [False] * (count - true)
    seqs = [int(p.data[:6]) for p in got]
    assert seqs == list(range(len(seqs))) and len(seqs) < true


@asynccontextmanager
async def buffer_watch(transport: asyncio.WriteTransport) -> AsyncIterator[list[int]]:
    """For the block's duration, the largest write buffer seen (sampled every millisecond) in a one-item list."""
    largest = [0]

    async def watch() -> None:
        while True:
            largest[0] = max(largest[0], transport.get_write_buffer_size())
            await asyncio.sleep(0.001)

    watcher = asyncio.create_task(watch())
    try:
        yield largest
    finally:
        watcher.cancel()


@asynccontextmanager
async def slow_peer(
    seconds_per_packet: float = 0.001, receive_buffer: int | None = 65536
) -> AsyncIterator[tuple[str, Collector]]:
    """A live peer that takes about `seconds_per_packet` over each packet; `receive_buffer` None leaves its
    socket's receive buffer as the system sizes it (megabytes on loopback)."""
    got = Collector()

    async def handle(ws: ServerConnection) -> None:
        async for message in ws:
            got(PeerPacket(message[8], message[11:]))  # type: ignore[arg-type]
            await asyncio.sleep(seconds_per_packet)

    sock = socket.socket()
    if receive_buffer is not None:
        # What the peer has not read waits on the client's side, where an abort counts it.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.bind(("127.0.0.1", 0))
    async with serve(handle, sock=sock, max_size=None, compression=None) as server:
        yield f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}", got


def test_a_slow_live_peer_takes_a_whole_burst(velnor_log: pytest.LogCaptureFixture) -> None:
    """3,000 notifications of 60 KB at once, the peer about 1 ms a packet (twice send_timeout in all):
    nothing aborted, nothing False, everything True arrives, in order."""
    count = 3000

    async def main() -> tuple[list[bool], list[PeerPacket], int]:
        async with slow_peer() as (url, got):
            async with BusinessPeerClient(url, **{**TIGHT, "send_timeout": 1.5}) as client:
                async with buffer_watch(client.websocket.transport) as largest:  # type: ignore[union-attr]
                    results = await asyncio.gather(
                        *(client.notify_peer_custom_data(f"{i}:" + BIG[:60000]) for i in range(count))
                    )
            await got.wait_for(count)
        return results, got.packets, largest[0]

    results, packets, largest = run(main())
    assert results == [True] * count
    assert [p.text.split(":")[0] for p in packets] == [str(i) for i in range(count)]
    assert largest <= TIGHT["max_buffer"]
    assert velnor_lines(velnor_log) == []


def test_small_packets_written_together_under_back_pressure_keep_their_order() -> None:
    """Under back-pressure short packets are held and written together: mixed with long ones and with
    websockets' own send of a text message, everything arrives once, in order, without a later write to
    carry it, and the buffer stays within max_buffer."""
    count = 2000
    sizes = (100, 1000, 3000, 5000, 20000)  # under and over the size that is held

    async def main() -> tuple[list[bool | None], list[str], list[str], int, int]:
        got: list[str] = []

        async def handle(ws: ServerConnection) -> None:
            async for message in ws:
                text = message if isinstance(message, str) else PeerPacket(message[8], message[11:]).text  # type: ignore[arg-type]
                got.append(text.split(":")[0])
                if len(got) % 50 == 0:
                    await asyncio.sleep(0.002)  # a live peer that reads in bursts

        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.bind(("127.0.0.1", 0))
        async with serve(handle, sock=sock, max_size=None, compression=None) as server:
            client = BusinessPeerClient(f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}", **TIGHT)
            await client.connect()
            connection = client.websocket
            assert connection is not None
            flushes = 0
            flush = connection._flush

            def counting_flush() -> None:
                nonlocal flushes
                flushes += 1
                flush()

            connection._flush = counting_flush  # type: ignore[method-assign]
            transport = connection.transport
            # A small socket buffer, so that asyncio's buffer holds data most of the time.
            transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
            async with buffer_watch(transport) as largest:
                expected: list[str] = []
                results: list[bool | None] = []
                for start in range(0, count, 40):  # in batches: the line empties between them
                    sends: list[Awaitable[bool | None]] = []
                    for i in range(start, min(start + 40, count)):
                        if i % 97 == 0:
                            expected.append(f"text {i}")
                            sends.append(connection.send(f"text {i}"))  # websockets' own send, in line
                        else:
                            expected.append(str(i))
                            sends.append(client.notify_peer_custom_data(f"{i}:" + "x" * sizes[i % len(sizes)]))
                    results += await asyncio.gather(*sends)
                for i in range(count, count + 20):  # one at a time, after the buffer was full
                    expected.append(str(i))
                    results.append(await client.notify_peer_custom_data(f"{i}:" + "x" * 100))
                await until(lambda: len(got) == len(expected))  # what is held goes out without another write
                await client.close()
        return results, got, expected, largest[0], flushes

    results, got, expected, largest, flushes = run(main())
    assert all(r in (True, None) for r in results)
    assert got == expected
    assert flushes > 0  # the held path was taken
    assert 0 < largest <= TIGHT["max_buffer"]


def test_a_fragmented_message_that_makes_progress_is_not_a_stall(velnor_log: pytest.LogCaptureFixture) -> None:
    """Another sender streams a message for three send timeouts; the notification behind it waits and goes out."""

    async def main() -> tuple[bool, bool, list[bytes | str]]:
        got: list[bytes | str] = []

        async def collect(ws: ServerConnection) -> None:
            async for message in ws:
                got.append(message)

        async def fragments() -> Any:
            for i in range(6):
                yield f"part {i} ".encode()
                await asyncio.sleep(0.25)

        async with serve(collect, "127.0.0.1", 0) as server:
            url = f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}"
            async with BusinessPeerClient(url, **TIGHT) as client:
                assert client.websocket is not None
                streaming = asyncio.create_task(client.websocket.send(fragments()))
                await asyncio.sleep(0.05)
                sent = await client.notify_peer_custom_data("behind")
                await streaming
                await until(lambda: len(got) == 2)
                return sent, client.is_connected, got

    sent, connected, got = run(main())
    assert (sent, connected) == (True, True)
    assert got[0] == b"".join(f"part {i} ".encode() for i in range(6))
    assert got[1] == packet(7, b"behind")
    assert velnor_lines(velnor_log) == []


@pytest.mark.parametrize(
    ("close_limit", "receive_buffer", "all_arrive"),
    [
        pytest.param(None, 65536, True, id="the peer keeps taking data: close waits for all of it"),
        pytest.param(0.1, 65536, False, id="close_limit bounds the whole close"),
        pytest.param(None, None, True, id="the peer's system holds the rest: no reset, the peer reads to the end"),
    ],
)
def test_close_drains_to_a_slow_live_peer_within_its_limit(
    close_limit: float | None, receive_buffer: int | None, all_arrive: bool, velnor_log: pytest.LogCaptureFixture
) -> None:
    """200 x 60 KB handed over, then close() at once with close_timeout 0.3 s; the peer takes ~10 ms a packet,
    so the backlog takes longer than close_timeout to drain."""
    count = 200

    async def main() -> tuple[list[bool], int, float]:
        async with slow_peer(0.01, receive_buffer) as (url, got):
            client = BusinessPeerClient(url, **{**TIGHT, "close_timeout": 0.3, "close_limit": close_limit})
            await client.connect()
            results = [await client.notify_peer_custom_data(f"{i}:" + BIG[:60000]) for i in range(count)]
            loop = asyncio.get_running_loop()
            started = loop.time()
            await client.close()
            took = loop.time() - started
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(got.wait_for(count), 5)
            return results, len(got.packets), took

    results, arrived, took = run(main())
    assert results == [True] * count
    if all_arrive:
        assert arrived == count
        assert took > 0.3
        # Nothing dropped, so no abort; at most the plain close once the peer's system held the rest.
        assert all("nothing dropped" in line for line in velnor_lines(velnor_log))
    else:
        assert took < 1.5
        ((total, _, _),) = dropped_counts(velnor_log)
        # What did not arrive is in the count (a packet is 60,013 bytes on the wire).
        assert arrived < count and total >= (count - arrived - 1) * 60013


def test_a_notification_that_would_wait_once_close_has_started_returns_false_at_once() -> None:
    """Between close() starting and its handshake starting, a packet that finds the buffer full is refused,
    not left in a line that nothing lets go any more; one that finds room is still written before the close."""

    async def main() -> tuple[bool, float]:
        async with stalled_peer() as url:
            client = BusinessPeerClient(url, **TIGHT)
            await client.connect()
            connection = client.websocket
            assert connection is not None
            while connection.transport.get_write_buffer_size() == 0 or client.websocket._sched.direct:  # type: ignore[union-attr]
                await asyncio.wait([asyncio.ensure_future(client.notify_peer_custom_data(BIG))], timeout=0.05)
            connection._begin_close(1.0, None)
            loop = asyncio.get_running_loop()
            started = loop.time()
            result = await asyncio.wait_for(client.notify_peer_custom_data(BIG), 5)
            took = loop.time() - started
            await client.close()
            return result, took

    result, took = run(main())
    assert result is False and took < 0.2


def test_close_with_a_backlog_delivers_it_to_a_live_peer() -> None:
    """20,000 notifications in flight, then close at once: every one arrives, once, in order."""
    count = 20_000

    async def main() -> tuple[list[bool], list[PeerPacket]]:
        got = Collector()
        async with serve_business_peer(got) as peer:
            async with BusinessPeerClient(peer.url) as client:
                results = await asyncio.gather(*(client.notify_peer_custom_data(f"n={i}") for i in range(count)))
            await got.wait_for(count)
            await asyncio.sleep(0.05)  # a duplicate would be in by now
        return results, got.packets

    results, packets = run(main())
    assert results == [True] * count
    assert [p.text for p in packets] == [f"n={i}" for i in range(count)]


# -- a half-open path: a proxy that stops forwarding ----------------------------------


@pytest.mark.parametrize("sending", [False, True], ids=["idle: keepalive notices", "sending: the send timeout notices"])
def test_half_open_path_is_noticed_and_reconnect_takes_over(
    sending: bool, velnor_log: pytest.LogCaptureFixture
) -> None:
    async def main() -> tuple[list[bool], bool, list[PeerPacket]]:
        got = Collector()
        async with serve_business_peer(got) as peer, FreezingProxy(peer.port) as proxy:
            client = BusinessPeerClient(
                proxy.url,
                reconnect=True,
                backoff_initial=0.05,
                backoff_max=0.1,
                ping_interval=0.2,
                ping_timeout=0.3,
                **TIGHT,
            )
            async with client:
                assert await client.notify_peer_custom_data("before") is True
                await got.wait_for(1)
                proxy.freeze()
                stream: list[bool] = []
                if sending:
                    while len(stream) < 2000 and (not stream or stream[-1]):
                        stream.append(await client.notify_peer_custom_data(BIG))
                await until(lambda: not client.is_connected)
                proxy.thaw()
                await client.wait_connected(timeout=10)
                assert await client.notify_peer_custom_data("after") is True
                await got.wait_for(2)
                return stream, client.is_connected, got.packets

    stream, connected, packets = run(main())
    assert connected
    assert [p.text for p in packets if p.text != BIG] == ["before", "after"]
    if sending:
        assert stream[-1] is False and all(stream[:-1])
        assert any(kind == "error" and isinstance(exc, PeerSendTimeout) for kind, exc in outcomes(velnor_log))


# -- a peer process killed mid-burst ---------------------------------------------------

PEER_PROCESS = textwrap.dedent(
    """
    import asyncio, sys
    from velnor.peer import serve_business_peer

    async def main():
        with open(sys.argv[1], "wb", buffering=0) as seen:
            async with serve_business_peer(lambda packet: seen.write(b"."), max_bad_messages=None) as peer:
                print(peer.port, flush=True)
                await asyncio.Event().wait()

    asyncio.run(main())
    """
)


def test_peer_killed_mid_burst_turns_every_later_notification_false(
    tmp_path: Path, velnor_log: pytest.LogCaptureFixture
) -> None:
    """After SIGKILL: no write is dropped on the dead socket, and what returned True is bounded by the buffers."""
    seen = tmp_path / "seen"
    proc = subprocess.Popen([sys.executable, "-c", PEER_PROCESS, str(seen)], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout is not None
        port = int(proc.stdout.readline())

        async def main() -> list[bool]:
            results: list[bool] = []
            async with BusinessPeerClient(f"ws://127.0.0.1:{port}", **TIGHT) as client:
                for i in range(3000):
                    if i == 200:
                        os.kill(proc.pid, signal.SIGKILL)
                    # Bursts of ten in flight at once, as a busy caller sends them.
                    results += await asyncio.gather(*(client.notify_peer_custom_data(BIG) for _ in range(10)))
                    if not client.is_connected and results[-1] is False:
                        break
                results += await asyncio.gather(*(client.notify_peer_custom_data(BIG) for _ in range(100)))
            return results

        results = run(main())
    finally:
        proc.kill()
        proc.wait()
    arrived = seen.stat().st_size
    first_false = results.index(False)
    assert all(results[:first_false]) and not any(results[first_false:])
    # What returned True and never arrived fits in the buffers between the two processes.
    lost = results.count(True) - arrived
    assert lost * 65546 <= TIGHT["max_buffer"] + 16 * 2**20
    assert asyncio_lost_writes(velnor_log) == 0
    assert len(outcomes(velnor_log)) == results.count(False)
    # The log says how many may be lost, and that is never fewer than were.
    said = [int(m[1]) for m in map(RECENT.search, velnor_lines(velnor_log)) if m]
    assert said and max(said) >= lost, velnor_lines(velnor_log)


RECENT = re.compile(r"(\d+) notifications? returned True in the last [\d.]+ s \(at most that many may not have reached")


# -- reconnecting to a flapping peer --------------------------------------------------


@pytest.mark.parametrize(
    ("stays_up", "stable_after", "most"),
    [
        pytest.param(0.0, 10.0, 12, id="closes at once: the backoff grows"),
        pytest.param(0.3, 0.1, 0, id="stays up a while: the backoff starts again"),
    ],
)
def test_reconnect_backs_off_from_a_flapping_peer(
    stays_up: float, stable_after: float, most: int, velnor_log: pytest.LogCaptureFixture
) -> None:
    initial, longest = 0.05, 0.4
    handshakes = 0

    async def flap(ws: ServerConnection) -> None:
        nonlocal handshakes
        handshakes += 1
        await asyncio.sleep(stays_up)

    async def main() -> None:
        async with serve(flap, "127.0.0.1", 0) as server:
            port = server.sockets[0].getsockname()[1]
            client = BusinessPeerClient(
                f"ws://127.0.0.1:{port}",
                reconnect=True,
                backoff_initial=initial,
                backoff_max=longest,
                stable_after=stable_after,
            )
            async with client:
                await asyncio.sleep(2)

    run(main())
    # Every connection of the flapping, aborted or not, is gone with the loop: none is kept alive.
    gc.collect()
    assert sum(isinstance(o, PeerConnection) for o in gc.get_objects()) == 0
    delays = [
        float(r.args[-1])  # type: ignore[index,arg-type]
        for r in velnor_log.records
        if r.msg in ("reconnecting to %s in %.2f s", velnor.client.RETRY_WARN_LINE)
    ]
    assert delays and all(d <= longest for d in delays)
    if most:
        # Without backing off it would reconnect every 0.05 s, 40 times in 2 s.
        assert handshakes <= most
        assert max(delays) > initial
    else:
        assert all(d <= initial for d in delays)
    # Jittered: half to all of the nominal delay, and not all at the top of it.
    assert all(d >= initial / 2 - 0.005 for d in delays)
    assert len(set(delays)) > 1


@pytest.mark.parametrize(
    ("code", "last"),
    [
        pytest.param(1011, "closed with code 1011", id="closes with 1011"),
        pytest.param(1008, "closed with code 1008", id="closes with 1008"),
        pytest.param(None, "connection refused", id="not listening"),
    ],
)
def test_a_peer_that_keeps_failing_is_said_at_warning_with_how_long(
    code: int | None, last: str, velnor_log: pytest.LogCaptureFixture
) -> None:
    """The first tries are INFO; from the third failed try in a row, WARNING with the tries, the time and why."""

    async def reject(ws: ServerConnection) -> None:
        await ws.close(code or 1000, "not now")

    async def main() -> None:
        async with serve(reject, "127.0.0.1", 0) as server:
            port = server.sockets[0].getsockname()[1]
            if code is None:
                server.close()
                await server.wait_closed()
            client = BusinessPeerClient(
                f"ws://127.0.0.1:{port}", reconnect=True, retry_first=True, backoff_initial=0.02, backoff_max=0.05
            )
            async with client:
                await until(lambda: sum(r.levelno == logging.WARNING for r in velnor_log.records) >= 3)

    run(main())
    retries = [
        r for r in velnor_log.records if r.msg in ("reconnecting to %s in %.2f s", velnor.client.RETRY_WARN_LINE)
    ]
    levels = [r.levelno for r in retries]
    warned = levels.index(logging.WARNING)
    # Two waits at INFO (after the first and the second failed try), then WARNING from the third on.
    assert warned == 2 and set(levels[:warned]) == {logging.INFO} and set(levels[warned:]) == {logging.WARNING}
    tries = [r.args[1] for r in retries[warned:]]  # type: ignore[index]
    assert tries == list(range(3, 3 + len(tries)))
    failing = [float(r.args[2]) for r in retries[warned:]]  # type: ignore[index,arg-type]
    assert failing == sorted(failing) and failing[-1] > 0
    assert all(r.args[3] == last for r in retries[warned:]), [r.getMessage() for r in retries]  # type: ignore[index]


# -- retrying the first connection, and waiting for it --------------------------------


def test_retry_first_connects_when_the_peer_comes_up() -> None:
    async def main() -> tuple[bool, bool, list[PeerPacket]]:
        port = free_port()
        got = Collector()
        client = BusinessPeerClient(
            f"ws://127.0.0.1:{port}", reconnect=True, retry_first=True, backoff_initial=0.05, backoff_max=0.1
        )
        async with client:
            before = await client.notify_peer_custom_data("too early")
            with pytest.raises(TimeoutError):
                await client.wait_connected(timeout=0.2)
            async with serve_business_peer(got, port=port):
                await client.wait_connected(timeout=10)
                after = await client.notify_peer_custom_data("in time")
                await got.wait_for(1)
        return before, after, got.packets

    before, after, packets = run(main())
    assert (before, after) == (False, True)
    assert [p.text for p in packets] == ["in time"]


def test_wait_connected_raises_when_nothing_is_trying() -> None:
    async def rejecting(connection: ServerConnection, request: Any) -> Any:
        return connection.respond(403, "no\\n")

    async def reason(client: BusinessPeerClient) -> str:
        with pytest.raises(PeerConnectionError) as caught:
            await client.wait_connected(timeout=10)
        return str(caught.value)

    async def main() -> list[str]:
        never = await reason(BusinessPeerClient("ws://127.0.0.1:1"))
        async with serve(lambda ws: ws.wait_closed(), "127.0.0.1", 0, process_request=rejecting) as server:
            port = server.sockets[0].getsockname()[1]
            client = BusinessPeerClient(f"ws://127.0.0.1:{port}", reconnect=True, retry_first=True)
            await client.connect()
            rejected = await reason(client)
            await client.close()
        # A waiter blocked on a peer that is not up is woken by close().
        client = BusinessPeerClient(
            "ws://127.0.0.1:1", reconnect=True, retry_first=True, backoff_initial=3600, backoff_max=3600
        )
        await client.connect()
        waiter = asyncio.create_task(reason(client))
        await asyncio.sleep(0.05)
        assert not waiter.done()
        await client.close()
        closed_then = await waiter
        return [never, rejected, closed_then]

    never, rejected, closed = run(main())
    assert never.endswith(": the client is not running")
    assert "giving up reconnecting" in rejected and "HTTP 403" in rejected
    assert closed.endswith(": the client is closed")
