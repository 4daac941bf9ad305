"""What one notification costs the sending process, side by side with other
ways of putting the same packet on a WebSocket, and what the peer sees.

    .venv/bin/python bench/sender_cost.py [--rounds 5] [--seconds 0.5] [--client CLIENT_PY]

Three measurements, each printed as a Markdown table:

- cost: CPU of the sending process per message (median of `--rounds`
  rounds, the senders taking turns within each round), 16 bytes of custom
  data, `compression=None`, to one sink process that completes the
  handshake and discards what it reads.  The senders: BusinessPeerClient
  back to back and paced at 1,000/s; websockets' `send` of the prebuilt
  packet; websockets' sans-I/O `send_binary` and the connection's
  `send_data` (no send context); asyncio's `transport.write` of a prebuilt
  frame; picows' `transport.send` (when picows is installed: `pip install
  picows` into the venv).
- latency: a notification every millisecond for two seconds to
  `serve_business_peer` in a process of its own; the delay from the call to
  the peer's handler (the system's monotonic clock on both sides), p50 and
  p99.
- rate: one client sending back to back for two seconds; packets per second
  counted by that peer.

`--client FILE` runs the client rows with BusinessPeerClient from another
client.py as well (before and after, in the same run).  Nothing is
asserted.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import contextlib
import hashlib
import importlib.util
import logging
import os
import socket
import statistics
import subprocess
import sys
import time
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

from velnor.client import BusinessPeerClient

DATA = "0123456789abcdef"  # 16 bytes of custom data
CUSTOM = 0x01
PACKET = (
    b"\x5a\x5b\xd3\x1f"
    + (3 + len(DATA)).to_bytes(4, "big")
    + bytes([CUSTOM])
    + len(DATA).to_bytes(2, "big")
    + DATA.encode()
)
MASK = b"\x01\x02\x03\x04"
FRAME = bytes([0x82, 0x80 | len(PACKET)]) + MASK + bytes(b ^ MASK[i % 4] for i, b in enumerate(PACKET))
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
#: Bytes a raw sender lets asyncio's buffer hold before it waits for the socket.
RAW_LIMIT = 1 << 20

# -- the sink: handshake, then discard ------------------------------------------------


class Sink(asyncio.Protocol):
    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = transport
        self.head = b""
        self.open = False

    def data_received(self, data: bytes) -> None:
        if self.open:
            return
        self.head += data
        if b"\r\n\r\n" not in self.head:
            return
        key = next(
            line.split(b":", 1)[1].strip()
            for line in self.head.split(b"\r\n")
            if line.lower().startswith(b"sec-websocket-key:")
        )
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        self.transport.write(  # type: ignore[attr-defined]
            b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n"
        )
        self.open = True


def sink_main() -> None:
    async def main() -> None:
        server = await asyncio.get_running_loop().create_server(Sink, "127.0.0.1", 0)
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

    asyncio.run(main())


def peer_main() -> None:
    """serve_business_peer: prints delays (ms) or the packet rate when told."""
    from velnor.peer import serve_business_peer

    delays: list[float] = []
    count = 0
    first = 0.0

    def handler(p: Any) -> None:
        nonlocal count, first
        text = p.text
        if text.startswith("t"):
            delays.append((time.monotonic_ns() - int(text[1:])) / 1e6)
        else:
            if count == 0:
                first = time.monotonic()
            count += 1

    async def main() -> None:
        nonlocal count
        async with serve_business_peer(handler, compression=None) as peer:
            print(peer.port, flush=True)
            loop = asyncio.get_running_loop()
            while (line := await loop.run_in_executor(None, sys.stdin.readline)) != "":
                if line.strip() == "delays":
                    print(" ".join(f"{d:.4f}" for d in delays), flush=True)
                    delays.clear()
                elif line.strip() == "rate":
                    await asyncio.sleep(0.2)  # what is on its way arrives
                    took = time.monotonic() - first
                    print(f"{count} {took:.6f}", flush=True)
                    count = 0

    asyncio.run(main())


class Child:
    def __init__(self, role: str) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, __file__, f"--{role}"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        assert self.proc.stdout is not None
        self.port = int(self.proc.stdout.readline())

    def ask(self, line: str) -> str:
        assert self.proc.stdin is not None and self.proc.stdout is not None
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline()

    def stop(self) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.close()
        self.proc.wait(10)


# -- the senders: each opens, returns a send-many and a close ---------------------------

Opened = tuple[Callable[[int], Awaitable[None]], Callable[[], Awaitable[None]]]


def velnor_sender(cls: type[BusinessPeerClient]) -> Callable[[str], Awaitable[Opened]]:
    async def open_(url: str) -> Opened:
        client = cls(url, compression=None, ping_interval=None)
        await client.connect()

        async def many(n: int) -> None:
            notify = client.notify_peer_custom_data
            for _ in range(n):
                await notify(DATA)

        async def close() -> None:
            client.websocket.transport.abort()  # type: ignore[union-attr]
            await client.close()

        return many, close

    return open_


async def websockets_send(url: str) -> Opened:
    from websockets.asyncio.client import connect

    ws = await connect(url, compression=None, ping_interval=None)

    async def many(n: int) -> None:
        send = ws.send
        for _ in range(n):
            await send(PACKET)

    async def close() -> None:
        ws.transport.abort()

    return many, close


async def websockets_sans_io(url: str) -> Opened:
    from websockets.asyncio.client import connect

    ws = await connect(url, compression=None, ping_interval=None)

    async def many(n: int) -> None:
        protocol, send_data, transport = ws.protocol, ws.send_data, ws.transport
        for i in range(n):
            protocol.send_binary(PACKET)
            send_data()
            if i % 64 == 0 and transport.get_write_buffer_size() > RAW_LIMIT:
                await ws.drain()  # type: ignore[attr-defined]

    async def close() -> None:
        ws.transport.abort()

    return many, close


async def asyncio_write(url: str) -> Opened:
    host, port = url.removeprefix("ws://").split(":")
    reader, writer = await asyncio.open_connection(host, int(port))
    key = base64.b64encode(os.urandom(16))
    writer.write(
        b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n"
    )
    await reader.readuntil(b"\r\n\r\n")
    transport = writer.transport

    async def many(n: int) -> None:
        write = transport.write
        for i in range(n):
            write(FRAME)
            if i % 64 == 0 and transport.get_write_buffer_size() > RAW_LIMIT:
                await writer.drain()

    async def close() -> None:
        transport.abort()

    return many, close


async def picows_send(url: str) -> Opened:
    import picows

    transport, _ = await picows.ws_connect(picows.WSListener, url)
    underlying = transport.underlying_transport

    async def many(n: int) -> None:
        send, binary = transport.send, picows.WSMsgType.BINARY
        for i in range(n):
            send(binary, PACKET)
            if i % 64 == 0 and underlying.get_write_buffer_size() > RAW_LIMIT:
                while underlying.get_write_buffer_size() > RAW_LIMIT // 4:
                    await asyncio.sleep(0)

    async def close() -> None:
        transport.disconnect()

    return many, close


def paced(open_: Callable[[str], Awaitable[Opened]]) -> Callable[[str], Awaitable[Opened]]:
    """The same sender, one message per millisecond."""

    async def opened(url: str) -> Opened:
        many, close = await open_(url)

        async def each(n: int) -> None:
            loop = asyncio.get_running_loop()
            start = loop.time()
            for i in range(n):
                await many(1)
                delay = start + (i + 1) / 1000 - loop.time()
                if delay > 0:
                    await asyncio.sleep(delay)

        return each, close

    return opened


def load_client(path: Path) -> type[BusinessPeerClient]:
    spec = importlib.util.spec_from_file_location("velnor_client_other", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    cls: type[BusinessPeerClient] = module.BusinessPeerClient
    return cls


async def cpu_per_message(open_: Callable[[str], Awaitable[Opened]], url: str, seconds: float, paced_: bool) -> float:
    many, close = await open_(url)
    try:
        await many(200)  # warm
        n = int(seconds * 1000) if paced_ else 20_000
        total = 0
        cpu = time.process_time()
        wall = time.perf_counter()
        while time.perf_counter() - wall < seconds or total == 0:
            await many(n)
            total += n
        return (time.process_time() - cpu) / total * 1e6
    finally:
        await close()


async def cost(senders: dict[str, Callable[[str], Awaitable[Opened]]], rounds: int, seconds: float) -> None:
    sink = Child("sink")
    url = f"ws://127.0.0.1:{sink.port}"
    figures: dict[str, list[float]] = {name: [] for name in senders}
    try:
        for r in range(rounds):
            order = list(senders)
            order = order[r % len(order) :] + order[: r % len(order)]
            for name in order:
                figures[name].append(await cpu_per_message(senders[name], url, seconds, "1,000/s" in name))
    finally:
        sink.stop()
    print(f"\n| sender (16 B, compression=None, one sink) | µs CPU / message, median of {rounds} | min | max |")
    print("|---|--:|--:|--:|")
    for name, values in figures.items():
        print(f"| {name} | {statistics.median(values):.2f} | {min(values):.2f} | {max(values):.2f} |")


async def latency_and_rate(clients: dict[str, type[BusinessPeerClient]], rounds: int) -> None:
    peer = Child("peer")
    url = f"ws://127.0.0.1:{peer.port}"
    figures: dict[str, list[tuple[float, float, float]]] = {name: [] for name in clients}
    try:
        for r in range(rounds):
            names = list(clients)
            for name in names[r % len(names) :] + names[: r % len(names)]:
                async with clients[name](url, compression=None) as client:
                    loop = asyncio.get_running_loop()
                    start = loop.time()
                    for i in range(2000):
                        await client.notify_peer_custom_data(f"t{time.monotonic_ns()}")
                        delay = start + (i + 1) / 1000 - loop.time()
                        if delay > 0:
                            await asyncio.sleep(delay)
                    await asyncio.sleep(0.2)
                    delays = sorted(float(d) for d in peer.ask("delays").split())
                    p50, p99 = delays[len(delays) // 2], delays[int(len(delays) * 0.99)]
                    deadline = time.perf_counter() + 2
                    while time.perf_counter() < deadline:
                        for _ in range(64):
                            await client.notify_peer_custom_data(DATA)
                    count, took = peer.ask("rate").split()
                figures[name].append((p50, p99, int(count) / float(took)))
    finally:
        peer.stop()
    print(
        f"\n| client (median of {rounds} rounds) | latency p50 ms at 1,000/s | p99 ms | lone client back to back: packets/s at the peer |"
    )
    print("|---|--:|--:|--:|")
    for name, rows in figures.items():
        p50, p99, rate = (statistics.median(column) for column in zip(*rows, strict=True))
        print(f"| {name} | {p50:.3f} | {p99:.3f} | {rate:,.0f} |")


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sink", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--peer", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--seconds", type=float, default=0.5, help="per sender and round (default 0.5)")
    p.add_argument("--client", type=Path, help="also BusinessPeerClient from this client.py")
    args = p.parse_args(argv)
    if args.sink:
        sink_main()
        return 0
    if args.peer:
        peer_main()
        return 0
    clients: dict[str, type[BusinessPeerClient]] = {"velnor": BusinessPeerClient}
    if args.client:
        clients[f"velnor ({args.client})"] = load_client(args.client)
    senders: dict[str, Callable[[str], Awaitable[Opened]]] = {}
    for name, cls in clients.items():
        senders[f"{name} notify_peer_custom_data, back to back"] = velnor_sender(cls)
    for name, cls in clients.items():
        senders[f"{name} notify_peer_custom_data, 1,000/s"] = paced(velnor_sender(cls))
    senders["websockets `await ws.send(prebuilt)`"] = websockets_send
    senders["websockets `protocol.send_binary` + `send_data()`"] = websockets_sans_io
    senders["asyncio `transport.write(prebuilt frame)`"] = asyncio_write
    with contextlib.suppress(ImportError):
        import picows  # noqa: F401

        senders["picows `transport.send(BINARY, prebuilt)`"] = picows_send
    logging.getLogger("velnor").setLevel(logging.ERROR)  # the aborts at the end of each sender
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} CPUs, {socket.gethostname()}")
    asyncio.run(cost(senders, args.rounds, args.seconds))
    asyncio.run(latency_and_rate(clients, args.rounds))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
