"""How the client and the peer behave under faults, measured over loopback.

    .venv/bin/python bench/faults.py [--flood-seconds 40] [--only NAME,...] [--client CLIENT_PY]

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
  peer (a thread of its own) pings every 0.5 s and gives up after 0.5 s.

`--client FILE` measures BusinessPeerClient from another version of
client.py (run it next to the default one for before and after).

Nothing here is asserted; the tests in tests/test_faults.py hold the
behaviour, this script only gives the figures.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib.util
import io
import logging
import queue
import socket
import threading
import time
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from pathlib import Path
from typing import Any

from websockets.asyncio.client import connect
from websockets.asyncio.server import ServerConnection, serve
from websockets.exceptions import ConnectionClosed

from velnor._log import logger
from velnor.client import BusinessPeerClient
from velnor.peer import serve_business_peer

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


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--flood-seconds", type=float, default=40.0)
    p.add_argument(
        "--only",
        help="comma-separated: stalled,half-open-sending,half-open-idle,flood,garbage,"
        "slow-burst,fragmented,close-losses,starve",
    )
    p.add_argument("--client", type=Path, help="BusinessPeerClient from this client.py instead of velnor.client")
    args = p.parse_args()
    global CLIENT
    if args.client is not None:
        spec = importlib.util.spec_from_file_location("velnor_other_client", args.client)
        assert spec is not None and spec.loader is not None
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        CLIENT = module.BusinessPeerClient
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
        if name == "starve":
            print(starve(), flush=True)
        else:
            print(asyncio.run(runs[name]()), flush=True)  # type: ignore[arg-type]


if __name__ == "__main__":
    socket.setdefaulttimeout(60)
    main()
