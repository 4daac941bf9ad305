"""What taps see of arriving packets: the packet as it came, and its host."""

from __future__ import annotations

import asyncio
from typing import Any

import pytest
from websockets.asyncio.client import connect

from conftest import packet, run, until
from velnor._arrivals import TapWatcher, packet_bytes
from velnor.peer import MAX_DATA_SIZE, PeerPacket, decode_packet, serve_business_peer


@pytest.mark.parametrize(
    ("subcmd", "data"),
    [(0x00, b""), (0x06, b"x"), (0xFF, bytes(range(256)) * 3), (0x5A, b"\xff" * MAX_DATA_SIZE)],
    ids=["empty", "one-byte", "top-code", "largest"],
)
def test_packet_bytes_are_the_wire_form(subcmd: int, data: bytes) -> None:
    wire = packet_bytes(PeerPacket(subcmd, data, host="ignored"))
    assert wire == packet(subcmd, data)
    assert decode_packet(wire) == PeerPacket(subcmd, data)


class Watcher:
    """An inner watcher: a handler of its own for each connection, and a record of the calls."""

    def __init__(self, events: list[Any]) -> None:
        self.events = events

    def opened(self, name: str) -> Any:
        self.events.append(("opened", name))
        return lambda p: self.events.append((f"handler of {name}", p.data)) or f"handled {name}"

    def closed(self, name: str) -> None:
        self.events.append(("closed", name))


def recording_tap(events: list[Any], tag: str) -> Any:
    return lambda name, p: events.append((tag, name, p.data))


@pytest.mark.parametrize("inner", [False, True], ids=["own-handler", "inner-watcher"])
def test_each_tap_sees_the_packet_in_turn_before_its_handler(inner: bool) -> None:
    events: list[Any] = []
    taps = [recording_tap(events, "first"), recording_tap(events, "second")]
    watcher = TapWatcher(
        lambda p: events.append(("handler", p.data)) or "handled", taps, inner=Watcher(events) if inner else None
    )
    taps.clear()  # the watcher keeps the taps it was given
    one, two = watcher.opened("a"), watcher.opened("b")
    results = [one(PeerPacket(7, b"1")), two(PeerPacket(7, b"2")), one(PeerPacket(7, b"3"))]
    watcher.closed("a")

    def handled(name: str, data: bytes) -> list[Any]:
        last = (f"handler of {name}", data) if inner else ("handler", data)
        return [("first", name, data), ("second", name, data), last]

    opened = [("opened", "a"), ("opened", "b")] if inner else []
    closed = [("closed", "a")] if inner else []
    assert events == opened + handled("a", b"1") + handled("b", b"2") + handled("a", b"3") + closed
    assert results == (["handled a", "handled b", "handled a"] if inner else ["handled"] * 3)


def test_an_async_handler_behind_taps_is_awaited_by_the_peer() -> None:
    """The tapped handler returns the coroutine of an async handler; the peer awaits it in order."""
    done: list[bytes] = []
    tapped: list[tuple[str, bytes]] = []

    async def handler(p: PeerPacket) -> None:
        await asyncio.sleep(0)
        done.append(p.data)

    async def main() -> str:
        watcher = TapWatcher(handler, [lambda name, p: tapped.append((name, p.data))])
        async with serve_business_peer(handler, watcher=watcher) as peer, connect(peer.url) as ws:
            for i in range(5):
                await ws.send(packet(7, b"%d" % i))
            await until(lambda: len(done) == 5)
            host, port = ws.local_address[:2]
            return f"{host}:{port}"

    name = run(main())
    assert done == [b"%d" % i for i in range(5)]
    assert tapped == [(name, b"%d" % i) for i in range(5)]
