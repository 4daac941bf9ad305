"""How the client and the peer behave under faults, measured over loopback.

    .venv/bin/python bench/faults.py [--flood-seconds 40] [--only NAME,...] [--client CLIENT_PY]
        [--baseline CLIENT_PY] [--stop-seconds 3,14]

Prints one line per measurement:

- stalled: time until a notification returns False when the peer stops
  reading, with the default send timeout and buffer bound;
- half-open: the same through a proxy that stops forwarding, while
  sending, and while idle with keepalive at 1 s / 1 s;
- flood: the client's resident memory while it fires 200 notifications of
  64 KiB a second as tasks at a peer that stopped reading (reconnect on);
- garbage: the peer's log lines and bytes when a client sends 100,000
  one-byte frames;
- slow-burst: 15,000 notifications of 65 KB started at once, to a peer that
  takes about 1 ms over each: how many returned True and False, how many
  True ones never arrived, and the abort lines;
- fragmented: another sender streams a message of 12 parts, one a second,
  and a notification waits behind it;
- close-losses: 20,000 notifications of 1 KiB handed over to a reader taking
  about 1 ms over each,
  then close() with close_timeout=1: how many never arrived, and what the
  warning said;
- starve: a host awaiting 16-byte notifications back to back for 3 s; the
  peer (a thread of its own) pings every 0.5 s and gives up after 0.5 s;
- stopped-peer: 40,000 mixed notifications (custom data of 16 B to 12 KB,
  delay markers, stats) started at once with the client's defaults, at a
  peer in a process of its own that is stopped (SIGSTOP) once it has read
  8 MiB, and continued (SIGCONT) after each of `--stop-seconds`: how many
  returned True and False, the True ones the peer's handler never got and
  the bytes the client wrote that the peer never read, the bytes the
  abort's warning counted as dropped, the peer's receive queue at the
  abort, and whether the packets arrived in order;
- paused-peer: the same with a peer in the same process whose transport
  stops reading (pause_reading) for that long;
- abandoned-peer: the same with a peer that never reads again, figures
  taken after `--stop-seconds`.

`--client FILE` measures BusinessPeerClient from another version of
client.py; `--baseline FILE` runs every case with that one as well, next
to the other (the lines start with [now] and [baseline]).  A client.py
from before needs nothing else of its version when it imports only
`velnor._log` and `velnor.peer_custom_data`, as bd3af54's does.

Nothing here is asserted; the tests in tests/test_faults.py hold the
behaviour, this script only gives the figures.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib.util
import io
import json
import logging
import multiprocessing
import os
import queue
import random
import re
import signal
import socket
import string
import threading
import time
from collections.abc import AsyncIterator, Awaitable, Callable
from contextlib import asynccontextmanager
from pathlib import Path
from typing import Any

from websockets.asyncio.client import connect
from websockets.asyncio.server import ServerConnection, serve
from websockets.exceptions import ConnectionClosed
from websockets.protocol import State

from velnor._log import logger
from velnor.client import BusinessPeerClient
from velnor.peer import PeerPacket, serve_business_peer

BIG = "z" * 65535
#: Without compression a 64 KiB packet takes 64 KiB of buffer, as the
#: incompressible payloads of real traffic would; "z" * 65535 deflates to
#: almost nothing.
RAW: dict[str, Any] = {"compression": None}
#: The client measured: velnor's, or another version's with --client.
CLIENT: Any = BusinessPeerClient


def rss_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


@asynccontextmanager
async def stalled_peer() -> AsyncIterator[str]:
    """A peer that completes the handshake and never reads again."""

    async def stall(ws: ServerConnection) -> None:
        ws.transport.pause_reading()
        await ws.wait_closed()

    async with serve(stall, "127.0.0.1", 0, ping_interval=None) as server:
        yield f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}"


class FreezingProxy:
    """A loopback TCP proxy whose `freeze()` stops forwarding and closes nothing."""

    def __init__(self, target_port: int) -> None:
        self.target_port = target_port
        self.pumps: list[asyncio.Task[None]] = []
        self.writers: list[asyncio.StreamWriter] = []

    async def __aenter__(self) -> FreezingProxy:
        self.server = await asyncio.start_server(self.carry, "127.0.0.1", 0)
        self.url = f"ws://127.0.0.1:{self.server.sockets[0].getsockname()[1]}"
        return self

    async def __aexit__(self, *exc: object) -> None:
        for pump in self.pumps:
            pump.cancel()
        for writer in self.writers:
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

    def freeze(self) -> None:
        for pump in self.pumps:
            pump.cancel()
        for writer in self.writers:
            writer.transport.pause_reading()  # type: ignore[attr-defined]


async def until_false(client: BusinessPeerClient) -> tuple[int, float]:
    """Send 64 KiB notifications one after another until one returns False:
    (how many returned True, seconds the False one took)."""
    sent = 0
    while True:
        started = time.monotonic()
        if not await client.notify_peer_custom_data(BIG):
            return sent, time.monotonic() - started
        sent += 1


async def stalled() -> str:
    async with stalled_peer() as url, BusinessPeerClient(url, **RAW) as client:
        started = time.monotonic()
        sent, last = await until_false(client)
        total = time.monotonic() - started
    return f"stalled peer: False after {total:.2f} s ({sent} x 64 KiB True first; the False call took {last:.2f} s)"


async def half_open_sending() -> str:
    async with serve_business_peer(lambda p: None) as peer, FreezingProxy(peer.port) as proxy:
        async with BusinessPeerClient(proxy.url, **RAW) as client:
            await client.notify_peer_custom_data("before")
            proxy.freeze()
            started = time.monotonic()
            sent, last = await until_false(client)
            total = time.monotonic() - started
    return f"half-open path, sending: False after {total:.2f} s ({sent} True first; the False call took {last:.2f} s)"


async def half_open_idle() -> str:
    async with serve_business_peer(lambda p: None) as peer, FreezingProxy(peer.port) as proxy:
        async with BusinessPeerClient(proxy.url, ping_interval=1, ping_timeout=1, **RAW) as client:
            await client.notify_peer_custom_data("before")
            proxy.freeze()
            started = time.monotonic()
            while client.is_connected:
                await asyncio.sleep(0.01)
            noticed = time.monotonic() - started
            result = await client.notify_peer_custom_data("after")
    return f"half-open path, idle, keepalive 1 s/1 s: not connected after {noticed:.2f} s, then notify -> {result}"


async def flood(seconds: float) -> str:
    before = rss_mib()
    peak = before
    results: list[bool] = []

    def done(task: asyncio.Task[bool]) -> None:
        tasks.discard(task)
        if not task.cancelled():
            results.append(task.result())

    tasks: set[asyncio.Task[bool]] = set()
    async with stalled_peer() as url:
        client = BusinessPeerClient(url, reconnect=True, **RAW)
        async with client:
            started = time.monotonic()
            tick = 0
            while time.monotonic() - started < seconds:
                for _ in range(20):  # 200 a second, in ticks of 0.1 s
                    task = asyncio.create_task(client.notify_peer_custom_data(BIG))
                    tasks.add(task)
                    task.add_done_callback(done)
                tick += 1
                await asyncio.sleep(max(0.0, started + tick * 0.1 - time.monotonic()))
                peak = max(peak, rss_mib())
            for task in list(tasks):
                task.cancel()
    return (
        f"stalled-peer flood, 200 x 64 KiB/s for {seconds:g} s: RSS {before:.0f} MiB before, peak {peak:.0f} MiB; "
        f"{results.count(True)} True, {results.count(False)} False"
    )


@asynccontextmanager
async def slow_reader(every: int, pause: float) -> AsyncIterator[tuple[str, list[int]]]:
    """A peer that sleeps `pause` after every `every` messages; the list counts what it read."""
    got = [0]

    async def handle(ws: ServerConnection) -> None:
        async for _ in ws:
            got[0] += 1
            if got[0] % every == 0:
                await asyncio.sleep(pause)

    async with serve(handle, "127.0.0.1", 0, max_size=None, compression=None) as server:
        yield f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}", got


class Lines(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.lines: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.lines.append(record.getMessage())


def watch_lines() -> Lines:
    lines = Lines()
    logger.addHandler(lines)
    return lines


async def slow_burst() -> str:
    count = 15_000
    lines = watch_lines()
    started = time.monotonic()
    async with slow_reader(1, 0.001) as (url, got):
        async with CLIENT(url, **RAW) as client:
            results = await asyncio.gather(*(client.notify_peer_custom_data(BIG[:65000]) for _ in range(count)))
        took = time.monotonic() - started
        await asyncio.sleep(1)
    logger.removeHandler(lines)
    aborts = [line for line in lines.lines if line.startswith("aborting")]
    return (
        f"slow peer burst, {count:,} x 65 KB at once, ~1 ms a packet: {results.count(True):,} True, "
        f"{results.count(False):,} False, {results.count(True) - got[0]:,} True never arrived, in {took:.1f} s; "
        f"{len(lines.lines)} warning/error lines; abort: {aborts[0] if aborts else 'none'}"
    )


async def fragmented() -> str:
    lines = watch_lines()
    async with slow_reader(1, 0) as (url, _), CLIENT(url, **RAW) as client:

        async def parts() -> AsyncIterator[bytes]:
            for i in range(12):
                yield f"part {i} ".encode()
                await asyncio.sleep(1)

        streaming = asyncio.create_task(client.websocket.send(parts()))
        await asyncio.sleep(0.1)
        started = time.monotonic()
        behind = await client.notify_peer_custom_data("behind")
        took = time.monotonic() - started
        try:
            await streaming
            streamed = "completed"
        except Exception as exc:
            streamed = f"failed: {type(exc).__name__}"
        connected = client.is_connected
    logger.removeHandler(lines)
    return (
        f"fragmented message, 12 parts one a second: the notification behind it -> {behind} after {took:.1f} s; "
        f"stream {streamed}; connected after: {connected}; {len(lines.lines)} warning/error lines"
    )


async def close_losses() -> str:
    count = 20_000
    lines = watch_lines()
    async with slow_reader(1, 0.001) as (url, got):
        client = CLIENT(url, close_timeout=1, **RAW)
        await client.connect()
        results = await asyncio.gather(*(client.notify_peer_custom_data("c" * 1024) for _ in range(count)))
        started = time.monotonic()
        await client.close()
        took = time.monotonic() - started
        await asyncio.sleep(1)
    logger.removeHandler(lines)
    return (
        f"close() after {results.count(True):,} x 1 KiB True to a slow reader, close_timeout=1: took {took:.1f} s, "
        f"{results.count(True) - got[0]:,} True never arrived; lines: {lines.lines or 'none'}"
    )


def starve() -> str:
    ready: queue.Queue[int] = queue.Queue()
    stop = threading.Event()
    dropped: list[str] = []

    def peer() -> None:
        async def handle(ws: ServerConnection) -> None:
            try:
                async for _ in ws:
                    pass
            except ConnectionClosed:
                pass
            if not stop.is_set():
                dropped.append(f"{ws.close_code} {ws.close_reason}")

        async def main() -> None:
            async with serve(handle, "127.0.0.1", 0, ping_interval=0.5, ping_timeout=0.5) as server:
                ready.put(server.sockets[0].getsockname()[1])
                while not stop.is_set():
                    await asyncio.sleep(0.01)

        asyncio.run(main())

    thread = threading.Thread(target=peer, daemon=True)
    thread.start()

    async def main() -> str:
        async with CLIENT(f"ws://127.0.0.1:{ready.get(timeout=10)}") as client:
            sent, false = 0, 0
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                if await client.notify_peer_custom_data("0123456789abcdef"):
                    sent += 1
                else:
                    false += 1
            await asyncio.sleep(0.1)  # the peer's verdict, if any, comes in
            peer_dropped = ", ".join(dropped) or "no"
        return (
            f"host sending back to back for 3 s, peer keepalive 0.5 s / 0.5 s: {sent:,} True, {false:,} False; "
            f"the peer dropped the connection: {peer_dropped}"
        )

    try:
        return asyncio.run(main())
    finally:
        stop.set()
        thread.join(10)


async def garbage() -> str:
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    logger.addHandler(handler)
    old_level = logger.level
    logger.setLevel(logging.INFO)
    count = 100_000
    try:
        async with serve_business_peer(lambda p: None) as peer:
            async with connect(peer.url, compression=None) as ws:
                sent = 0
                try:
                    for _ in range(count):
                        await ws.send(b"\x00")
                        sent += 1
                    await asyncio.wait_for(ws.recv(), 10)
                except ConnectionClosed:
                    pass
                code = ws.close_code
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    text = stream.getvalue()
    return (
        f"garbage flood, {count:,} one-byte frames offered ({sent:,} sent before the close): "
        f"{len(text.splitlines())} log lines, {len(text)} bytes; connection closed with code {code}"
    )


# -- a peer that stops ------------------------------------------------------

#: The mixed burst: of every ten notifications, eight carry custom data of
#: these sizes in turn, one a delay marker and one stats.
STOP_SIZES = (16, 300, 1200, 4000, 12000)
STOP_COUNT = 40_000
#: The peer is stopped once it has read this many bytes of the burst (its
#: reader takes bytes much faster than its handler takes packets, so a
#: count of packets handled would come too late: everything would be in the
#: peer's memory already).
STOP_AT = 8 << 20


def stop_texts() -> list[str]:
    """Custom data for the burst: a sequence number, then random letters
    (deflate takes about a quarter off, as off real text)."""
    rng = random.Random(26)
    pool = "".join(rng.choice(string.ascii_letters + string.digits + " ") for _ in range(65536))
    texts = []
    for seq in range(STOP_COUNT):
        size = STOP_SIZES[(seq // 10 + seq) % len(STOP_SIZES)]
        start = rng.randrange(0, len(pool) - size)
        texts.append(f"{seq:06d} " + pool[start : start + size])
    return texts


def seq_of(packet: PeerPacket) -> int:
    if packet.kind == "custom_data":
        return int(packet.data[:6])
    body = json.loads(packet.data)
    return int(body["frame_count"] if packet.kind == "delay_metric" else body["seq"])


class CountingPeer:
    """What a business peer handled (the sequence numbers) and the bytes its
    connections read after their handshakes."""

    def __init__(self, on_stop_at: Callable[[ServerConnection], None]) -> None:
        self.seqs: list[int] = []
        self.read = 0
        self.on_stop_at = on_stop_at
        original = ServerConnection.data_received
        peer = self

        def data_received(connection: ServerConnection, data: bytes) -> None:
            if connection.protocol.state is not State.CONNECTING:
                before, peer.read = peer.read, peer.read + len(data)
                if before < STOP_AT <= peer.read:
                    peer.on_stop_at(connection)
            original(connection, data)

        self.original = original
        ServerConnection.data_received = data_received  # type: ignore[method-assign,assignment]

    def restore(self) -> None:
        ServerConnection.data_received = self.original  # type: ignore[method-assign]

    def handle(self, packet: PeerPacket) -> None:
        self.seqs.append(seq_of(packet))


def stopping_peer_process(pipe: Any) -> None:
    """The peer of `stopped-peer`, in a process of its own: it sends its port,
    then "stop-at" when it has read STOP_AT bytes, and its figures when
    asked."""

    async def main() -> None:
        peer = CountingPeer(lambda _: pipe.send("stop-at"))
        async with serve_business_peer(peer.handle) as server:
            pipe.send(server.port)
            await asyncio.get_running_loop().run_in_executor(None, pipe.recv)
            pipe.send((peer.seqs, peer.read))

    logger.addHandler(logging.NullHandler())
    logger.propagate = False
    asyncio.run(main())


def tcp_receive_queue(local_port: int, remote_port: int) -> int | None:
    """The receive queue of the loopback TCP socket local_port -> remote_port, from /proc/net/tcp."""
    try:
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                local, remote = fields[1].split(":")[1], fields[2].split(":")[1]
                if int(local, 16) == local_port and int(remote, 16) == remote_port:
                    return int(fields[4].split(":")[1], 16)
    except OSError:
        pass
    return None


class AbortWatch(logging.Handler):
    """Keeps the abort warning and, at that moment (before the reset), the
    peer socket's receive queue."""

    def __init__(self, peer_port: int) -> None:
        super().__init__(logging.WARNING)
        self.peer_port = peer_port
        self.client_port = 0
        self.line = ""
        self.peer_queue: int | None = None

    def emit(self, record: logging.LogRecord) -> None:
        message = record.getMessage()
        if message.startswith("aborting") and not self.line:
            self.line = message
            self.peer_queue = tcp_receive_queue(self.peer_port, self.client_port)


async def burst_at_stopping_peer(
    url: str, port: int, resumed: Callable[[], Awaitable[object]]
) -> tuple[list[bool], int, AbortWatch]:
    """Send the burst to a peer that stops on its own: (the results, the bytes
    the client wrote after the handshake, the abort), once `resumed()` is done."""
    texts = stop_texts()
    watch = AbortWatch(port)
    logger.addHandler(watch)
    written = [0]
    try:
        async with CLIENT(url) as client:
            transport = client.websocket.transport
            watch.client_port = transport.get_extra_info("sockname")[1]
            write, writelines = transport.write, transport.writelines

            def counted_write(data: Any) -> None:
                written[0] += len(data)
                write(data)

            def counted_writelines(chunks: Any) -> None:
                chunks = list(chunks)
                written[0] += sum(len(chunk) for chunk in chunks)
                writelines(chunks)

            transport.write, transport.writelines = counted_write, counted_writelines

            def one(seq: int) -> Any:
                if seq % 10 == 8:
                    return client.notify_peer_delay_metric(seq)
                if seq % 10 == 9:
                    return client.notify_peer_performance_stats({"seq": seq, "fps": 59.9, "frames": [seq] * 8})
                return client.notify_peer_custom_data(texts[seq])

            results = await asyncio.gather(*(one(seq) for seq in range(STOP_COUNT)))
            await resumed()
    finally:
        logger.removeHandler(watch)
    return list(results), written[0], watch


def stop_figures(results: list[bool], written: int, seqs: list[int], read: int, watch: AbortWatch) -> str:
    true = {seq for seq, ok in enumerate(results) if ok}
    arrived = set(seqs)
    lost = sorted(true - arrived)
    in_order = seqs == sorted(seqs) and len(arrived) == len(seqs)
    match = re.search(r"dropped (\d+) bytes", watch.line)
    dropped = int(match.group(1)) if match else None
    never_read = written - read
    abort = "no abort"
    if watch.line:
        gap = "?" if dropped is None else f"{never_read - dropped:,}"
        abort = (
            f"abort counted {dropped if dropped is None else format(dropped, ',')} bytes dropped, "
            f"{never_read - (dropped or 0):,} never read on top (gap {gap}); "
            f"peer receive queue at the abort {watch.peer_queue if watch.peer_queue is None else format(watch.peer_queue, ',')} bytes; "
            f"largest frame at most {max(STOP_SIZES) + 7 + 11 + 8:,} bytes"
        )
    return (
        f"{results.count(True):,} True, {results.count(False):,} False; {len(lost):,} True never handled "
        f"(bytes written and never read: {never_read:,}); {len(arrived - true)} False handled; "
        f"arrived in order: {in_order}; {abort}"
    )


async def stopped_peer(seconds: float) -> str:
    context = multiprocessing.get_context("spawn")
    parent, child = context.Pipe()
    process = context.Process(target=stopping_peer_process, args=(child,), daemon=True)
    process.start()
    pid = process.pid
    assert pid is not None

    def stop_then_resume() -> None:
        # A thread, not the event loop: a burst can keep the client's loop
        # busy for seconds, and the peer is to stop as soon as it says so.
        if parent.recv() == "stop-at":
            os.kill(pid, signal.SIGSTOP)
            time.sleep(seconds)
            os.kill(pid, signal.SIGCONT)

    try:
        port = parent.recv()
        stopper = threading.Thread(target=stop_then_resume, daemon=True)
        stopper.start()
        loop = asyncio.get_running_loop()
        results, written, watch = await burst_at_stopping_peer(
            f"ws://127.0.0.1:{port}", port, lambda: loop.run_in_executor(None, stopper.join)
        )
        await asyncio.sleep(1)  # the resumed peer reads what is left
        parent.send("report")
        seqs, read = await loop.run_in_executor(None, parent.recv)
    finally:
        os.kill(pid, signal.SIGCONT)
        process.join(10)
        if process.is_alive():
            process.kill()
    return f"peer process stopped {seconds:g} s (SIGSTOP) during {STOP_COUNT:,} mixed: " + stop_figures(
        results, written, seqs, read, watch
    )


async def paused_peer(seconds: float, reads_again: bool = True) -> str:
    loop = asyncio.get_running_loop()
    resumed: asyncio.Future[None] = loop.create_future()

    def pause(connection: ServerConnection) -> None:
        transport = connection.transport
        transport.pause_reading()
        # websockets resumes reading whenever its own queue drains: not
        # until this pause ends.
        transport.resume_reading = lambda: None  # type: ignore[method-assign]

        def resume() -> None:
            if reads_again:
                del transport.resume_reading
                if not transport.is_closing():
                    transport.resume_reading()
            resumed.set_result(None)

        loop.call_later(seconds, resume)

    peer = CountingPeer(pause)
    try:
        async with serve_business_peer(peer.handle) as server:
            results, written, watch = await burst_at_stopping_peer(server.url, server.port, lambda: resumed)
            await asyncio.sleep(1)  # the resumed peer reads what is left
    finally:
        peer.restore()
    how = f"paused {seconds:g} s" if reads_again else f"paused for good (figures after {seconds:g} s)"
    return f"peer reading {how} (pause_reading) during {STOP_COUNT:,} mixed: " + stop_figures(
        results, written, peer.seqs, peer.read, watch
    )


def load_client(path: Path) -> Any:
    spec = importlib.util.spec_from_file_location(f"velnor_client_{path.stem}", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.BusinessPeerClient


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--flood-seconds", type=float, default=40.0)
    p.add_argument("--stop-seconds", default="3,14", help="comma-separated: how long stopped-peer and paused-peer stop")
    p.add_argument(
        "--only",
        help="comma-separated: stalled,half-open-sending,half-open-idle,flood,garbage,"
        "slow-burst,fragmented,close-losses,starve,stopped-peer,paused-peer,abandoned-peer",
    )
    p.add_argument("--client", type=Path, help="BusinessPeerClient from this client.py instead of velnor.client")
    p.add_argument("--baseline", type=Path, help="run each case with this client.py too, next to the other one")
    args = p.parse_args()
    global CLIENT
    clients: list[tuple[str, Any]] = [("", CLIENT if args.client is None else load_client(args.client))]
    if args.baseline is not None:
        clients = [("[now] ", clients[0][1]), ("[baseline] ", load_client(args.baseline))]
    stops = [float(seconds) for seconds in args.stop_seconds.split(",")]
    # The figures only: velnor's own lines (one per failed notification) are not shown.
    logger.addHandler(logging.NullHandler())
    logger.propagate = False
    runs: dict[str, Callable[[], object]] = {
        "stalled": stalled,
        "half-open-sending": half_open_sending,
        "half-open-idle": half_open_idle,
        "flood": lambda: flood(args.flood_seconds),
        "garbage": garbage,
        "slow-burst": slow_burst,
        "fragmented": fragmented,
        "close-losses": close_losses,
    }
    chosen = args.only.split(",") if args.only else list(runs)
    for name in chosen:
        for label, chosen_client in clients:
            CLIENT = chosen_client
            if name == "starve":
                print(label + starve(), flush=True)
            elif name in ("stopped-peer", "paused-peer", "abandoned-peer"):
                for seconds in stops:
                    if name == "stopped-peer":
                        line = asyncio.run(stopped_peer(seconds))
                    else:
                        line = asyncio.run(paused_peer(seconds, reads_again=name == "paused-peer"))
                    print(label + line, flush=True)
            else:
                print(label + str(asyncio.run(runs[name]())), flush=True)  # type: ignore[arg-type]


if __name__ == "__main__":
    socket.setdefaulttimeout(60)
    main()
