"""The peer side: decode_packet's refusals, packets of the real module decoded
after a trip over a real WebSocket, and what serve_business_peer skips."""

from __future__ import annotations

import asyncio
import json
import logging
from typing import Any

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosedError

from conftest import Collector, run, until
from velnor import peer_commands
from velnor.client import BusinessPeerClient
from velnor.peer import PacketError, PeerPacket, decode_packet, serve_business_peer

HEADER = b"\x5a\x5b\xd3\x1f"


def frame(code: int, data: bytes, *, payload_len: int | None = None, data_len: int | None = None) -> bytes:
    """A packet with `data`; either length field may be given a wrong value."""
    payload_len = len(data) + 3 if payload_len is None else payload_len
    data_len = len(data) if data_len is None else data_len
    return HEADER + payload_len.to_bytes(4, "big") + bytes([code]) + data_len.to_bytes(2, "big") + data


# -- decode_packet ------------------------------------------------------------


@pytest.mark.parametrize(
    ("data", "reason"),
    [
        pytest.param(b"", "too short: 0 bytes", id="empty"),
        pytest.param(frame(7, b"")[:10], "too short: 10 bytes", id="one byte short of the smallest"),
        pytest.param(b"\x5a\x5b\xd3\x1e" + frame(7, b"hi")[4:], "wrong header 5a 5b d3 1e", id="header"),
        pytest.param(b"\x1f\xd3\x5b\x5a" + frame(7, b"hi")[4:], "wrong header", id="header byte order"),
        pytest.param(
            frame(7, b"hi", payload_len=6),
            "payload length field says 6 but the packet carries 5",
            id="payload length too big",
        ),
        pytest.param(frame(7, b"hi", payload_len=4), "payload length field says 4", id="payload length too small"),
        pytest.param(
            frame(7, b"hi") + b"!", "payload length field says 5 but the packet carries 6", id="trailing byte"
        ),
        pytest.param(frame(7, b"hi", data_len=3, payload_len=5), "data length field says 3", id="data length too big"),
        pytest.param(
            frame(7, b"hi", data_len=1, payload_len=5), "data length field says 1", id="data length too small"
        ),
        pytest.param(frame(7, b"a" * 65536, data_len=0), "65536 data bytes", id="over 65535 data bytes"),
    ],
)
def test_decode_packet_refuses_malformed(data: bytes, reason: str) -> None:
    with pytest.raises(PacketError, match=reason):
        decode_packet(data)


@pytest.mark.parametrize(
    ("data", "subcmd", "payload"),
    [
        (frame(0, b""), 0, b""),
        (frame(255, b"\x68\xc3\xa9"), 255, "hé".encode()),
        (frame(7, b"z" * 65535), 7, b"z" * 65535),
    ],
    ids=["smallest", "code 255", "largest"],
)
def test_decode_packet_accepts_the_limits(data: bytes, subcmd: int, payload: bytes) -> None:
    assert decode_packet(data) == PeerPacket(subcmd, payload)


def test_text_is_strict_utf8() -> None:
    packet = decode_packet(frame(7, b"ok\xc3"))
    assert packet.data == b"ok\xc3"
    with pytest.raises(UnicodeDecodeError):
        packet.text


# -- packets of the real module, over a real WebSocket ---------------------------

EMOJI = "\U0001f600"  # four UTF-8 bytes


@pytest.mark.parametrize(
    ("method", "argument", "kind", "expected_text"),
    [
        ("notify_peer_custom_data", "", "custom_data", ""),
        ("notify_peer_custom_data", "hé", "custom_data", "hé"),
        ("notify_peer_custom_data", "x" * 65535, "custom_data", "x" * 65535),
        # Over-long texts are cut at the last character boundary within 65535 bytes.
        ("notify_peer_custom_data", "é" * 32768, "custom_data", "é" * 32767),
        ("notify_peer_custom_data", "a" + EMOJI * 16384, "custom_data", "a" + EMOJI * 16383),
        (
            "notify_peer_performance_stats",
            {"b": [1, 2], "a": {"y": 1, "x": None}},
            "performance_stats",
            '{"a":{"x":null,"y":1},"b":[1,2]}',
        ),
    ],
    ids=[
        "empty",
        "two-byte char",
        "exactly 65535 bytes",
        "cut before a 2-byte char",
        "cut before a 4-byte char",
        "stats",
    ],
)
def test_module_packets_round_trip(method: str, argument: Any, kind: str, expected_text: str) -> None:
    async def main() -> PeerPacket:
        got = Collector()
        async with serve_business_peer(got) as peer, BusinessPeerClient(peer.url) as client:
            assert await getattr(client, method)(argument) is True
            return (await got.wait_for(1))[0]

    packet = run(main())
    assert packet.kind == kind
    assert packet.text == expected_text
    assert len(packet.data) == len(expected_text.encode())


def test_delay_metric_round_trip() -> None:
    async def main() -> PeerPacket:
        got = Collector()
        async with serve_business_peer(got) as peer, BusinessPeerClient(peer.url) as client:
            assert await client.notify_peer_delay_metric(12, source="test") is True
            return (await got.wait_for(1))[0]

    packet = run(main())
    assert (packet.subcmd, packet.kind) == (peer_commands.PEER_BINARY_SUBCMD_DELAY_METRIC, "delay_metric")
    marker = json.loads(packet.text)
    assert list(marker) == ["event", "frame_count", "timestamp_ms"]
    assert marker["frame_count"] == 12
    assert isinstance(marker["timestamp_ms"], int)


# -- serve_business_peer -----------------------------------------------------------


@pytest.mark.parametrize("handler_kind", ["sync", "async"])
def test_peer_skips_bad_messages_and_keeps_the_connection(handler_kind: str, caplog: pytest.LogCaptureFixture) -> None:
    """Text, garbage and a handler that raises: each is logged, and the next packet still arrives."""
    seen: list[PeerPacket] = []
    arrived = asyncio.Event()

    def on_packet(packet: PeerPacket) -> None:
        if packet.text == "boom":
            raise RuntimeError("handler failed")
        seen.append(packet)
        arrived.set()

    async def on_packet_async(packet: PeerPacket) -> None:
        await asyncio.sleep(0)
        on_packet(packet)

    async def main() -> None:
        handler = on_packet if handler_kind == "sync" else on_packet_async
        async with serve_business_peer(handler) as peer, connect(peer.url) as ws:
            await ws.send("a text message")
            await ws.send(b"\x00" * 20)
            await ws.send(frame(7, b"hi", payload_len=99))
            await ws.send(frame(7, b"boom"))
            await ws.send(frame(9, b"{}"))
            await arrived.wait()

    with caplog.at_level(logging.WARNING, logger="velnor"):
        run(main())
    assert seen == [PeerPacket(9, b"{}")]
    warnings = [r.getMessage() for r in caplog.records if r.name == "velnor" and r.levelno == logging.WARNING]
    assert len(warnings) == 3
    assert "text message" in warnings[0]
    assert "wrong header" in warnings[1]
    assert "payload length field says 99" in warnings[2]
    errors = [r for r in caplog.records if r.name == "velnor" and r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].exc_info is not None


def test_peer_bounds_message_size_to_the_largest_packet() -> None:
    async def main() -> tuple[list[PeerPacket], int | None]:
        got = Collector()
        async with serve_business_peer(got) as peer, connect(peer.url, compression=None) as ws:
            await ws.send(frame(7, b"y" * 65535))
            await got.wait_for(1)
            await ws.send(frame(7, b"y" * 65535) + b"y")
            with pytest.raises(ConnectionClosedError):
                await asyncio.wait_for(ws.recv(), 5)
            return got.packets, ws.close_code

    packets, code = run(main())
    assert [len(p.data) for p in packets] == [65535]
    assert code == 1009


@pytest.mark.parametrize("value", [20, 2**40, -1, "5a5bd31f", None, 1.5, [0x5A] * 11], ids=repr)
def test_decode_packet_refuses_what_is_not_bytes_like(value: Any) -> None:
    """An int is not a length to allocate, a str is not its encoding."""
    with pytest.raises(TypeError, match=f"^decode_packet\\(\\) needs a bytes-like object, not {type(value).__name__}$"):
        decode_packet(value)


@pytest.mark.parametrize(
    "wrap",
    [bytes, bytearray, memoryview, lambda b: memoryview(b"??" + b)[2:]],
    ids=["bytes", "bytearray", "memoryview", "slice"],
)
def test_decode_packet_takes_any_bytes_like(wrap: Any) -> None:
    packet = decode_packet(wrap(frame(7, b"hi")))
    assert packet == PeerPacket(7, b"hi") and type(packet.data) is bytes


# -- the connection watcher ---------------------------------------------------------


class Watcher:
    """Records opened/closed per name and gives each connection a Collector of its own.

    `fail` names the method that raises instead ("opened" or "closed").
    """

    def __init__(self, fail: str | None = None) -> None:
        self.events: list[tuple[str, str]] = []
        self.handlers: dict[str, Collector] = {}
        self.fail = fail

    def opened(self, name: str) -> Collector:
        self.events.append(("opened", name))
        if self.fail == "opened":
            raise RuntimeError("watcher failed")
        self.handlers[name] = Collector()
        return self.handlers[name]

    def closed(self, name: str) -> None:
        self.events.append(("closed", name))
        if self.fail == "closed":
            raise RuntimeError("watcher failed")


def local_name(ws: Any) -> str:
    host, port = ws.local_address[:2]
    return f"{host}:{port}"


def test_watcher_gives_each_connection_its_own_handler() -> None:
    """Two clients interleave; each one's handler gets exactly its packets in order, the peer's own none."""

    async def main() -> tuple[Watcher, Collector, dict[str, list[str]]]:
        watcher, default = Watcher(), Collector()
        async with (
            serve_business_peer(default, watcher=watcher) as peer,
            connect(peer.url) as one,
            connect(peer.url) as two,
        ):
            await until(lambda: len(watcher.handlers) == 2)
            for i in range(50):
                await one.send(frame(7, f"one {i}".encode()))
                await two.send(frame(7, f"two {i}".encode()))
            await watcher.handlers[local_name(one)].wait_for(50)
            await watcher.handlers[local_name(two)].wait_for(50)
            names = {"one": local_name(one), "two": local_name(two)}
        await until(lambda: len(watcher.events) == 4)
        texts = {who: [p.text for p in watcher.handlers[name].packets] for who, name in names.items()}
        return watcher, default, texts | {"names": list(names.values())}

    watcher, default, got = run(main())
    assert default.packets == []
    assert got["one"] == [f"one {i}" for i in range(50)]
    assert got["two"] == [f"two {i}" for i in range(50)]
    assert sorted(watcher.events) == sorted([(e, n) for n in got["names"] for e in ("opened", "closed")])


async def _end_by_client_close(ws: Any, peer: Any) -> None:
    await ws.close()


async def _end_by_abort(ws: Any, peer: Any) -> None:
    ws.transport.abort()


async def _end_by_bad_messages(ws: Any, peer: Any) -> None:
    for _ in range(3):
        await ws.send(b"junk")
    await ws.wait_closed()


async def _end_by_peer_close(ws: Any, peer: Any) -> None:
    await peer.close()


@pytest.mark.parametrize(
    "end",
    [_end_by_client_close, _end_by_abort, _end_by_bad_messages, _end_by_peer_close],
    ids=["client closes", "client aborts", "closed for bad messages", "peer shuts down"],
)
def test_watcher_hears_of_every_end_once(end: Any) -> None:
    async def main() -> tuple[list[tuple[str, str]], str]:
        watcher = Watcher()
        async with serve_business_peer(Collector(), watcher=watcher, max_bad_messages=3) as peer:
            async with connect(peer.url) as ws:
                name = local_name(ws)
                await ws.send(frame(7, b"hi"))
                await until(lambda: name in watcher.handlers)
                await watcher.handlers[name].wait_for(1)
                await end(ws, peer)
                await until(lambda: len(watcher.events) == 2)
            await asyncio.sleep(0.05)  # a second closed() would come now
        return watcher.events, name

    events, name = run(main())
    assert events == [("opened", name), ("closed", name)]


@pytest.mark.parametrize("fail", ["opened", "closed"])
def test_a_failing_watcher_is_logged_and_the_peer_goes_on(fail: str, caplog: pytest.LogCaptureFixture) -> None:
    """opened() raising sends that connection's packets to the peer's own handler; closed() raising is logged."""

    async def main() -> tuple[Watcher, Collector]:
        watcher, default = Watcher(fail=fail), Collector()
        per_connection = 1 if fail == "opened" else 2  # events
        async with serve_business_peer(default, watcher=watcher) as peer:
            for i in range(2):
                async with connect(peer.url) as ws:
                    await ws.send(frame(7, f"packet {i}".encode()))
                    if fail == "opened":
                        await default.wait_for(i + 1)
                    else:
                        await until(lambda n=i + 1: len(watcher.handlers) == n)
                        await list(watcher.handlers.values())[i].wait_for(1)
                await until(lambda n=per_connection * (i + 1): len(watcher.events) == n)
        return watcher, default

    with caplog.at_level(logging.ERROR, logger="velnor"):
        watcher, default = run(main())
    errors = [r for r in caplog.records if r.name == "velnor" and r.levelno == logging.ERROR]
    assert len(errors) == 2 and all(r.exc_info is not None for r in errors)
    where = "connection from" if fail == "opened" else "end of"
    assert all(f"watcher failed on the {where}" in r.getMessage() for r in errors)
    if fail == "opened":
        assert [p.text for p in default.packets] == ["packet 0", "packet 1"]
        assert [e for e, _ in watcher.events] == ["opened", "opened"]  # no closed() for a failed opened()
    else:
        assert default.packets == []
        assert [e for e, _ in watcher.events] == ["opened", "closed", "opened", "closed"]
