"""Peers written in other languages, from examples/peers/: the C++ one over POSIX sockets and
include/velnor/packet.hpp, the Node one over node:net and decoder.js.  Each receives what
BusinessPeerClient sends, and prints each packet as velnor's own decoder reads it."""

from __future__ import annotations

import asyncio
import json
import queue
import re
import subprocess
import threading
from collections.abc import Iterator
from typing import Any

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed

from _browser import tool_env
from _cpp import ROOT, compile_program, compilers
from _web import require_node
from conftest import LOOPBACK_TIMEOUT, packet
from velnor.client import BusinessPeerClient
from velnor.peer import PacketError, decode_packet

PEERS = ROOT / "examples" / "peers"
LINE = re.compile(
    r"(?P<kind>\w+) code=0x(?P<code>[0-9a-f]{2}) length=(?P<length>\d+) (?:text=(?P<text>.*)|data_hex=(?P<hex>[0-9a-f]*))"
)

#: What each test sends: (how it is sent, its argument).
SENT: list[tuple[str, Any]] = [
    ("custom", "hello"),
    ("custom", ""),
    ("custom", 'hé "quoted" \\ back\nslash\t\x00\x1f'),
    ("custom", "東京 🚀"),
    ("custom", "x" * 125),  # the longest frame with a 7-bit length
    ("custom", "x" * 126),  # the first with a 16-bit one
    ("custom", "y" * 65535),  # the largest packet: a 64-bit frame length
    ("custom", "é" * 32768),  # cut to 65535 bytes, inside the last é
    ("delay", 42),
    ("stats", {"p50_ms": 16.4, "samples": 120}),
]


@pytest.fixture(scope="module", params=["node", *compilers()])
def peer_command(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    """How to start the Node peer, or the C++ one built by a compiler."""
    if request.param == "node":
        return [require_node(), str(PEERS / "minimal_peer.mjs"), "0"]
    folder = tmp_path_factory.mktemp(request.param)
    return [str(compile_program(request.param, PEERS / "minimal_peer.cpp", folder / "minimal_peer")), "0"]


@pytest.fixture
def other_peer(peer_command: list[str]) -> Iterator[tuple[queue.SimpleQueue[str], str]]:
    proc = subprocess.Popen(
        peer_command,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        encoding="utf-8",
        env=tool_env(),
    )
    assert proc.stderr is not None
    first = proc.stderr.readline()
    match = re.fullmatch(r"listening on (ws://127\.0\.0\.1:\d+)\n", first)
    assert match, first + proc.stderr.read()
    # Its output is read as it comes: a peer whose stdout fills stops reading its socket.
    lines: queue.SimpleQueue[str] = queue.SimpleQueue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout or ()], daemon=True).start()
    yield lines, match.group(1)
    proc.kill()
    proc.wait(LOOPBACK_TIMEOUT)


def read_lines(lines: queue.SimpleQueue[str], count: int) -> list[str]:
    return [lines.get(timeout=LOOPBACK_TIMEOUT) for _ in range(count)]


def seen(line: str) -> dict[str, Any]:
    """The fields of one printed line."""
    match = LINE.fullmatch(line.rstrip("\n"))
    assert match, line
    data = bytes.fromhex(match["hex"]) if match["hex"] is not None else json.loads(match["text"]).encode()
    return {"kind": match["kind"], "code": int(match["code"], 16), "length": int(match["length"]), "data": data}


def as_python_sees(message: bytes) -> dict[str, Any]:
    p = decode_packet(message)
    return {"kind": p.kind, "code": p.subcmd, "length": len(p.data), "data": p.data}


def assert_same(lines: list[str], sent: list[bytes]) -> None:
    for line, message in zip(lines, sent, strict=True):
        # Compared apart from the assert: pytest's diff of two 64 KiB values takes minutes.
        agrees = seen(line) == as_python_sees(message)
        assert agrees, f"printed {line[:80]!r}... for {message[:20].hex()}... ({len(message)} bytes)"


async def send_all(url: str) -> list[bytes]:
    """Everything in SENT, through BusinessPeerClient (deflate offered); the packets it sent."""
    sent: list[bytes] = []
    async with BusinessPeerClient(url) as client:
        original = client.websocket.send

        async def recording_send(message: Any, *args: Any) -> None:
            sent.append(bytes(message))
            await original(message, *args)

        client.websocket.send = recording_send  # type: ignore[method-assign]
        for how, value in SENT:
            method = {
                "custom": client.notify_peer_custom_data,
                "delay": client.notify_peer_delay_metric,
                "stats": client.notify_peer_performance_stats,
            }[how]
            assert await method(value) is True
    return sent


def test_a_peer_in_another_language_reads_what_the_client_sends(other_peer: tuple[queue.SimpleQueue[str], str]) -> None:
    proc, url = other_peer
    sent = asyncio.run(asyncio.wait_for(send_all(url), LOOPBACK_TIMEOUT))
    assert len(sent) == len(SENT)
    lines = read_lines(proc, len(sent))
    assert_same(lines, sent)

    # It serves the next connection too, after the close handshake of the first.
    sent = asyncio.run(asyncio.wait_for(send_all(url), LOOPBACK_TIMEOUT))
    assert_same(read_lines(proc, len(sent)), sent)


@pytest.mark.parametrize(
    "message",
    [
        b"",
        b"\x5a\x5b\xd3",
        packet(7, b"ok")[:-1],
        b"\x00" * 11,
        packet(7, b"ok") + b"!",
        packet(7, b"\xc3"),  # a packet, its data not UTF-8
        packet(0x42, b"\xed\xa0\x80"),  # an unknown code, a surrogate
        packet(9, b"z" * 200),
    ],
    ids=["empty", "short", "cut", "wrong header", "one byte more", "cut character", "surrogate", "unfragmented"],
)
def test_a_peer_in_another_language_reads_a_message_as_python_does(
    other_peer: tuple[queue.SimpleQueue[str], str], message: bytes
) -> None:
    """Messages no velnor host sends, from a plain websockets client: refused
    with Python's words, or shown as Python decodes them.  A message in
    fragments is put together first."""
    proc, url = other_peer

    async def send() -> None:
        async with connect(url, compression=None, open_timeout=LOOPBACK_TIMEOUT) as ws:
            await ws.send(message)
            await ws.send([message[:5], message[5:]])  # the same message in two frames
            await ws.send(packet(7, b"after"))

    asyncio.run(asyncio.wait_for(send(), LOOPBACK_TIMEOUT))
    first, fragmented, after = read_lines(proc, 3)
    try:
        expected = as_python_sees(message)
    except PacketError as refused:
        assert first == f"error={json.dumps(str(refused))}\n"
    else:
        assert seen(first) == expected
        assert ("data_hex=" in first) == (not message[11:].decode("utf-8", "replace").encode() == message[11:])
    assert fragmented == first
    assert seen(after)["data"] == b"after"


@pytest.mark.parametrize(
    "message",
    [b"x" * 65547, [b"x" * 40000, b"y" * 40000]],
    ids=["one frame past the largest packet", "fragments past the largest packet"],
)
def test_a_peer_in_another_language_hangs_up_on_a_message_larger_than_any_packet(
    other_peer: tuple[queue.SimpleQueue[str], str], message: bytes | list[bytes]
) -> None:
    """It does not buffer without bound what no host of ours sends, and serves the next connection."""
    lines, url = other_peer

    async def flood() -> None:
        async with connect(url, compression=None, open_timeout=LOOPBACK_TIMEOUT, max_size=None) as ws:
            await ws.send(message)
            with pytest.raises(ConnectionClosed):
                await asyncio.wait_for(ws.recv(), LOOPBACK_TIMEOUT)

    async def then_one() -> None:
        async with connect(url, compression=None, open_timeout=LOOPBACK_TIMEOUT) as ws:
            await ws.send(packet(7, b"next"))

    asyncio.run(flood())
    asyncio.run(asyncio.wait_for(then_one(), LOOPBACK_TIMEOUT))
    assert seen(read_lines(lines, 1)[0])["data"] == b"next"
