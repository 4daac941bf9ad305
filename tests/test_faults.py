"""The client and the peer under faults, over real loopback sockets.

Each test builds the fault it needs from a small helper: a peer that stops
reading, a TCP proxy that stops forwarding (a half-open path), a peer
process killed by its pid, a peer that accepts and closes at once, a
client that floods garbage, and many idle connections.  Every wait is
bounded, so a hang fails the test instead of stalling the suite.
"""

from __future__ import annotations

import asyncio
import logging
import socket
from collections.abc import Callable, Coroutine
from typing import Any

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed, InvalidHandshake

from velnor.peer import WARN_FIRST_BAD, PeerPacket, serve_business_peer
from conftest import Collector

TIMEOUT = 30
HEADER = b"\x5a\x5b\xd3\x1f"


def run(coro: Coroutine[Any, Any, Any]) -> Any:
    """Run `coro` in a fresh event loop; a hang fails the test instead of stalling it."""

    async def bounded() -> Any:
        return await asyncio.wait_for(coro, TIMEOUT)

    return asyncio.run(bounded())


async def until(condition: Callable[[], bool], timeout: float = 10) -> None:
    async with asyncio.timeout(timeout):
        while not condition():
            await asyncio.sleep(0.005)


def frame(code: int, data: bytes) -> bytes:
    return HEADER + (len(data) + 3).to_bytes(4, "big") + bytes([code]) + len(data).to_bytes(2, "big") + data


def velnor_lines(caplog: pytest.LogCaptureFixture, level: int = logging.WARNING) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == "velnor" and r.levelno >= level]


# -- the peer against a hostile client ------------------------------------------------


@pytest.mark.parametrize(
    "junk",
    [pytest.param(b"\x00", id="one-byte frames"), pytest.param("x", id="text frames"), pytest.param(b"", id="empty frames")],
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
                    await ws.send(frame(7, str(i).encode()))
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
                            await ws.send(frame(7, b"after"))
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
