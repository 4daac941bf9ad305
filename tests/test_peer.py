"""The peer side: decode_packet's refusals, packets of the real module decoded
after a trip over a real WebSocket, and what serve_business_peer skips."""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import json
import logging
import random
import re
from collections.abc import Callable
from typing import Any

import pytest
from websockets.asyncio.client import connect
from websockets.client import ClientProtocol
from websockets.exceptions import ConnectionClosedError, InvalidHandshake
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory
from websockets.frames import Frame, Opcode
from websockets.protocol import State
from websockets.uri import parse_uri

from conftest import Collector, run, until
from velnor import _websockets, peer_commands
from velnor.client import BusinessPeerClient
from velnor.peer import (
    INFLATE_STEP,
    MAX_PACKET_SIZE,
    YIELD_EVERY,
    PacketError,
    PeerPacket,
    _FailureLog,
    _Fragments,
    _ReadingClock,
    _TooManyFragments,
    decode_packet,
    serve_business_peer,
)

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


def reference_decode(data: bytes) -> tuple[int, bytes] | str:
    """The checks in packet order, written out plainly: (subcmd, data), or the error message."""
    size = len(data)
    if size < 11:
        return f"packet too short: {size} bytes, a packet has at least 11"
    if data[:4] != HEADER:
        return f"wrong header {data[:4].hex(' ')}, expected {HEADER.hex(' ')}"
    if size > 65546:
        return f"packet too long: {size} bytes carry {size - 11} data bytes, at most 65535 are allowed"
    payload_len = int.from_bytes(data[4:8], "big")
    if payload_len != size - 8:
        return f"payload length field says {payload_len} but the packet carries {size - 8} payload bytes"
    data_len = int.from_bytes(data[9:11], "big")
    if data_len + 3 != payload_len:
        return (
            f"data length field says {data_len} but the payload length field says {payload_len} "
            f"(that is {payload_len - 3} data bytes)"
        )
    return data[8], data[11:]


def mutants(seed: int, count: int) -> list[bytes]:
    """Packets of random sizes near the limits, each maybe with bytes flipped, cut or added."""
    rng = random.Random(seed)
    found = []
    for _ in range(count):
        n = rng.choice([0, 1, 2, rng.randint(0, 300), 65534, 65535, 65536])
        message = bytearray(frame(rng.randint(0, 255), rng.randbytes(n), data_len=n & 0xFFFF))
        how = rng.randint(0, 5)
        if how == 1:
            message[rng.randint(0, 10)] ^= 1 << rng.randint(0, 7)
        elif how == 2:
            del message[rng.randint(0, len(message) - 1) :]
        elif how == 3:
            message += rng.randbytes(rng.randint(1, 3))
        elif how == 4:
            message[4:11] = rng.randbytes(7)
        found.append(bytes(message))
    return found


def test_decode_packet_agrees_with_the_plain_checks_on_mutated_packets() -> None:
    """The fast path (one struct unpack, then the reason worked out apart) against the checks one by one."""
    for message in mutants(seed=17, count=3000):
        expected = reference_decode(message)
        try:
            packet = decode_packet(message)
        except PacketError as exc:
            assert str(exc) == expected, message[:16].hex()
        else:
            assert (packet.subcmd, packet.data) == expected, message[:16].hex()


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


def test_a_websockets_without_the_frame_hook_refuses_to_serve(monkeypatch: pytest.MonkeyPatch) -> None:
    """Without process_event the reader would never see a frame; the peer says so instead of losing packets."""
    from websockets.asyncio.server import ServerConnection

    monkeypatch.setattr(ServerConnection, "process_event", None)

    async def main() -> None:
        async with serve_business_peer(Collector()):
            pass

    with pytest.raises(RuntimeError, match=r"ServerConnection has no process_event.*websockets>=17,<18"):
        run(main())


@pytest.mark.parametrize("internal", [i.name for i in _websockets.PEER_INTERNALS])
def test_a_websockets_where_one_detail_the_peer_needs_fails_refuses_to_serve(
    internal: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    """The frame hook and every detail of the keepalive: the refusal names websockets' version and what failed."""
    monkeypatch.setattr(
        _websockets,
        "PEER_INTERNALS",
        tuple(
            dataclasses.replace(i, check=lambda: f"{internal} is gone") if i.name == internal else i
            for i in _websockets.PEER_INTERNALS
        ),
    )

    async def main() -> None:
        async with serve_business_peer(Collector()):
            pass

    message = f"websockets {_websockets.version()}: {internal} is gone; "
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + r".*websockets>=17,<18$"):
        run(main())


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


# -- the connection limit -----------------------------------------------------------


def test_one_connection_over_the_limit_is_refused_while_the_others_are_held(caplog: pytest.LogCaptureFixture) -> None:
    """Every held connection completed its handshake, so a peer that let one extra in would let this one in too."""
    limit = 3

    async def main() -> list[str]:
        got = Collector()
        async with serve_business_peer(got, max_connections=limit) as peer:
            held = [await connect(peer.url) for _ in range(limit)]
            with pytest.raises((OSError, InvalidHandshake)):
                async with connect(peer.url, open_timeout=5):
                    pass
            for i, ws in enumerate(held):
                await ws.send(frame(7, str(i).encode()))
            await got.wait_for(limit)
            await held[0].close()
            # Room for exactly one again, once the peer has seen it go.
            async with asyncio.timeout(10):
                while True:
                    try:
                        held[0] = await connect(peer.url)
                        break
                    except (OSError, InvalidHandshake):
                        await asyncio.sleep(0.02)
            await held[0].send(frame(7, b"again"))
            await got.wait_for(limit + 1)
            for ws in held:
                await ws.close()
            return sorted(p.text for p in got.packets)

    with caplog.at_level(logging.WARNING, logger="velnor"):
        texts = run(main())
    assert texts == ["0", "1", "2", "again"]
    refusals = [r.getMessage() for r in caplog.records if r.name == "velnor" and "refused" in r.getMessage()]
    assert refusals[0] == f"business peer: refused 1 connection(s): already holding {limit}, the limit"


# -- compressed messages ----------------------------------------------------------


class RawClient:
    """A WebSocket client made of websockets' sans-I/O protocol over an asyncio stream,
    so that a test can write many frames with one write, or one message uncompressed."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, proto: ClientProtocol) -> None:
        self.reader, self.writer, self.proto = reader, writer, proto

    @classmethod
    async def open(cls, port: int, deflate: bool = True) -> RawClient:
        factories = [ClientPerMessageDeflateFactory()] if deflate else None
        proto = ClientProtocol(parse_uri(f"ws://127.0.0.1:{port}"), extensions=factories, max_size=None)
        proto.send_request(proto.connect())
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"".join(proto.data_to_send()))
        while proto.state is State.CONNECTING:
            proto.receive_data(await reader.read(65536))
        assert bool(proto.extensions) == deflate
        return cls(reader, writer, proto)

    def binary(self, data: bytes, *, compressed: bool = True) -> None:
        """Queue one binary message; with compressed=False it skips the extension."""
        extensions = self.proto.extensions
        if not compressed:
            self.proto.extensions = []
        self.proto.send_binary(data)
        self.proto.extensions = extensions

    async def flush(self) -> None:
        self.writer.write(b"".join(self.proto.data_to_send()))  # everything in one write
        await self.writer.drain()

    async def close_code(self) -> int | None:
        """Read until the peer closes; the code it closed with."""
        while data := await self.reader.read(65536):
            self.proto.receive_data(data)
            self.writer.write(b"".join(self.proto.data_to_send()))  # the answer to a close
        self.proto.receive_eof()
        self.writer.close()
        return self.proto.close_rcvd.code if self.proto.close_rcvd else None


class LoopTurns:
    """Counts the turns of the running event loop from its creation on."""

    def __init__(self) -> None:
        self.count = 0
        self._task = asyncio.create_task(self._tick())

    async def _tick(self) -> None:
        while True:
            self.count += 1
            await asyncio.sleep(0)

    def stop(self) -> None:
        self._task.cancel()


def test_a_compressed_burst_is_inflated_a_few_packets_per_turn_of_the_loop() -> None:
    """200 packets of 64 KiB that deflate to almost nothing, in one write: never more than a few
    are inflated before the event loop runs again, and all arrive in order."""
    count = 200
    per_turn_bound = INFLATE_STEP // MAX_PACKET_SIZE + 1

    async def main() -> tuple[list[int], list[str]]:
        turns: list[int] = []
        texts: list[str] = []

        def on_packet(packet: PeerPacket) -> None:
            turns.append(loop_turns.count)
            texts.append(packet.text[:8])

        loop_turns = LoopTurns()
        async with serve_business_peer(on_packet, compression="deflate") as peer:
            client = await RawClient.open(peer.port)
            for i in range(count):
                client.binary(frame(7, f"{i:08d}".encode() + b"a" * 65527))
            await client.flush()
            await until(lambda: len(texts) == count)
            client.writer.close()
        loop_turns.stop()
        return turns, texts

    turns, texts = run(main())
    assert texts == [f"{i:08d}" for i in range(count)]
    assert max(turns.count(t) for t in set(turns)) <= per_turn_bound


@pytest.mark.parametrize("pings", [False, True], ids=["packets alone", "a ping before each packet"])
def test_one_read_of_many_packets_is_handled_a_bounded_number_per_turn_of_the_loop(pings: bool) -> None:
    """3000 small packets in one write (each alone in its scan when a ping comes
    before it): at most YIELD_EVERY of a read are handled before the event loop
    runs other work, and all arrive in order."""
    count = 3000

    async def main() -> tuple[list[int], list[int]]:
        turns: list[int] = []
        codes: list[int] = []

        def on_packet(packet: PeerPacket) -> None:
            turns.append(loop_turns.count)
            codes.append(int(packet.data))

        loop_turns = LoopTurns()
        async with serve_business_peer(on_packet, compression=None) as peer:
            client = await RawClient.open(peer.port, deflate=False)
            for i in range(count):
                if pings:
                    client.proto.send_ping(b"")
                client.binary(frame(7, b"%d" % i))
            await client.flush()
            await until(lambda: len(codes) == count)
            client.writer.close()
        loop_turns.stop()
        return turns, codes

    turns, codes = run(main())
    assert codes == list(range(count))
    per_turn = [turns.count(t) for t in sorted(set(turns))]
    assert per_turn[0] == YIELD_EVERY  # the first read's own turn
    # A read's count starts anew, also when the queue's last step ran earlier in the same turn.
    assert max(per_turn) <= 2 * YIELD_EVERY


@pytest.mark.parametrize("coroutine", [True, False], ids=["async def", "a function returning a future"])
def test_a_packet_read_alone_waits_for_what_the_handler_returned_before_it(coroutine: bool) -> None:
    """Packets that come one read each: the next reaches the handler only once what
    the handler returned for the one before it has completed."""

    async def main() -> tuple[list[str], list[str]]:
        events: list[str] = []
        gates = [asyncio.get_running_loop().create_future() for _ in range(3)]

        async def held(packet: PeerPacket) -> None:
            n = int(packet.data)
            events.append(f"start {n}")
            await gates[n]
            events.append(f"end {n}")

        def returns_future(packet: PeerPacket) -> asyncio.Future[None]:
            n = int(packet.data)
            events.append(f"start {n}")
            gates[n].add_done_callback(lambda _: events.append(f"end {n}"))
            return gates[n]

        async with serve_business_peer(held if coroutine else returns_future, compression=None) as peer:
            client = await RawClient.open(peer.port, deflate=False)
            for n in range(3):
                client.binary(frame(7, b"%d" % n))
                await client.flush()
                await until(lambda: len(events) > 0)
                await asyncio.sleep(0.05)  # a read of its own
            while_held = list(events)
            for gate in gates:
                gate.set_result(None)
                await asyncio.sleep(0.01)
            await until(lambda: len(events) == 6)
            client.writer.close()
        return while_held, events

    while_held, events = run(main())
    assert while_held == ["start 0"]
    assert events == ["start 0", "end 0", "start 1", "end 1", "start 2", "end 2"]


def test_a_message_that_inflates_past_the_largest_packet_closes_the_connection() -> None:
    async def main() -> tuple[list[PeerPacket], int | None]:
        got = Collector()
        async with serve_business_peer(got, compression="deflate") as peer:
            client = await RawClient.open(peer.port)
            client.binary(frame(7, b"y" * 65535))
            client.binary(frame(7, b"y" * 65535) + b"y")  # a few hundred bytes on the wire
            await client.flush()
            return got.packets, await client.close_code()

    packets, code = run(main())
    assert [len(p.data) for p in packets] == [65535]
    assert code == 1009


def test_compressed_plain_text_and_fragmented_messages_keep_their_order(caplog: pytest.LogCaptureFixture) -> None:
    """On a deflate connection: compressed, uncompressed, a compressed text message, fragments."""

    async def main() -> list[str]:
        got = Collector()
        async with serve_business_peer(got, compression="deflate") as peer:
            client = await RawClient.open(peer.port)
            client.binary(frame(7, b"one"))
            client.binary(frame(7, b"two"), compressed=False)
            client.proto.send_text(b"a text message")
            whole = frame(7, b"three " * 1000)
            client.proto.send_binary(whole[:100], fin=False)
            client.proto.send_continuation(whole[100:5000], fin=False)
            client.proto.send_continuation(whole[5000:], fin=True)
            client.binary(frame(7, b"four"))
            await client.flush()
            await got.wait_for(4)
            client.writer.close()
            return [p.text[:5] for p in got.packets]

    with caplog.at_level(logging.WARNING, logger="velnor"):
        texts = run(main())
    assert texts == ["one", "two", "three", "four"]
    warnings = [r.getMessage() for r in caplog.records if r.name == "velnor"]
    assert len(warnings) == 1 and "text message" in warnings[0]


@pytest.mark.parametrize("compression", [None, "deflate"])
def test_a_handler_that_returns_an_awaitable_holds_back_the_packets_after_it(compression: str | None) -> None:
    """A plain function may return something to await (as listen's writer does when its output is full):
    nothing after that packet is handed over until it completes, and then everything is, in order."""

    async def main() -> tuple[list[str], list[str]]:
        seen: list[str] = []
        gate = asyncio.get_running_loop().create_future()

        def on_packet(packet: PeerPacket) -> asyncio.Future[None] | None:
            seen.append(packet.text)
            return gate if packet.text == "wait" else None

        async with (
            serve_business_peer(on_packet, compression=compression) as peer,
            connect(peer.url, compression=compression) as ws,
        ):
            await ws.send(frame(7, b"wait"))
            for i in range(300):
                await ws.send(frame(7, str(i).encode()))
            await asyncio.sleep(0.3)
            while_held = list(seen)
            gate.set_result(None)
            await until(lambda: len(seen) == 301)
            return while_held, seen

    while_held, seen = run(main())
    assert while_held == ["wait"]
    assert seen == ["wait"] + [str(i) for i in range(300)]


@pytest.mark.parametrize("who_ends", ["client leaves", "peer shuts down"])
def test_packets_read_before_the_end_are_still_handed_over_and_then_closed_is_heard(who_ends: str) -> None:
    """The handler holds the connection back; the client sends more; then the connection ends.
    What was read still arrives, in order, and the watcher hears of the end after the last packet."""

    async def main() -> list[str]:
        events: list[str] = []
        gate = asyncio.get_running_loop().create_future()

        class Holding:
            def opened(self, name: str) -> Callable[[PeerPacket], object]:
                def on_packet(packet: PeerPacket) -> object:
                    events.append(packet.text)
                    return gate if packet.text == "wait" else None

                return on_packet

            def closed(self, name: str) -> None:
                events.append("closed")

        async with serve_business_peer(Collector(), watcher=Holding(), close_timeout=0.2) as peer:
            ws = await connect(peer.url)
            await ws.send(frame(7, b"wait"))
            for i in range(10):
                await ws.send(frame(7, str(i).encode()))
            await asyncio.sleep(0.1)
            if who_ends == "client leaves":
                ws.transport.close()  # gone without a closing handshake; what it sent is on its way
                ending = None
            else:
                ending = asyncio.create_task(peer.close())  # its closing handshake times out: reading waits
            await asyncio.sleep(0.5)
            assert events == ["wait"]
            gate.set_result(None)
            await until(lambda: "closed" in events)
            if ending is not None:
                await ending
        return events

    assert run(main()) == ["wait"] + [str(i) for i in range(10)] + ["closed"]


def test_a_cancelled_awaitable_from_the_handler_is_logged_and_the_connection_goes_on(
    caplog: pytest.LogCaptureFixture,
) -> None:
    """Someone else cancels what the handler returned: that packet's failure is logged, later ones arrive."""

    async def main() -> list[str]:
        seen: list[str] = []
        held = asyncio.get_running_loop().create_future()

        def on_packet(packet: PeerPacket) -> object:
            seen.append(packet.text)
            return held if packet.text == "held" else None

        async with serve_business_peer(on_packet) as peer, connect(peer.url) as ws:
            await ws.send(frame(7, b"held"))
            await until(lambda: seen == ["held"])
            held.cancel()
            await ws.send(frame(7, b"after"))
            await until(lambda: len(seen) == 2)
        return seen

    with caplog.at_level(logging.ERROR, logger="velnor"):
        assert run(main()) == ["held", "after"]
    errors = [r.getMessage() for r in caplog.records if r.name == "velnor" and r.levelno == logging.ERROR]
    assert errors == ["business peer: packet handler failed on custom_data packet"]


# -- a handler that holds the reader ------------------------------------------------


@pytest.mark.parametrize(
    ("events", "now", "reading"),
    [
        ([], 5.0, 5.0),
        ([("hold", 1.0), ("release", 3.0)], 5.0, 3.0),
        ([("hold", 1.0)], 5.0, 1.0),  # still held: the time so far does not count
        ([("hold", 1.0), ("hold", 2.0), ("release", 3.0), ("release", 4.0)], 5.0, 3.0),  # repeats change nothing
        ([("hold", 1.0), ("release", 2.0), ("hold", 3.0), ("release", 3.5)], 5.0, 3.5),
    ],
    ids=["never held", "held and released", "held now", "repeated calls", "held twice"],
)
def test_reading_clock_leaves_out_the_time_held(events: list[tuple[str, float]], now: float, reading: float) -> None:
    clock = _ReadingClock()
    for what, at in events:
        getattr(clock, what)(at)
    assert clock.reading_time(now) == pytest.approx(reading)


@pytest.mark.parametrize("handler_kind", ["async def", "returns a future"])
def test_a_handler_slower_than_the_keepalive_loses_nothing(handler_kind: str) -> None:
    """The handler holds the reader for several keepalive periods while the client goes on sending:
    the peer's keepalive does not hold that time against the client, and every packet arrives."""
    ping = 0.1
    hold = 12 * ping  # three times ping_interval + ping_timeout

    async def main() -> tuple[list[str], int | None]:
        seen: list[str] = []
        loop = asyncio.get_running_loop()

        async def slow(packet: PeerPacket) -> None:
            seen.append(packet.text)
            if packet.text == "wait":
                await asyncio.sleep(hold)

        def via_future(packet: PeerPacket) -> asyncio.Future[None] | None:
            seen.append(packet.text)
            if packet.text != "wait":
                return None
            done = loop.create_future()
            loop.call_later(hold, done.set_result, None)
            return done

        handler = slow if handler_kind == "async def" else via_future
        async with (
            serve_business_peer(handler, ping_interval=ping, ping_timeout=ping) as peer,
            connect(peer.url, ping_interval=None) as ws,
        ):
            await ws.send(frame(7, b"wait"))
            for i in range(200):
                await ws.send(frame(7, str(i).encode()))
            await until(lambda: len(seen) == 201)
            await asyncio.sleep(3 * ping)  # a keepalive round after the hold
            return seen, ws.close_code

    seen, code = run(main())
    assert seen == ["wait"] + [str(i) for i in range(200)]
    assert code is None


def test_a_client_that_stops_answering_is_still_closed_by_the_keepalive(caplog: pytest.LogCaptureFixture) -> None:
    """Time the peer spends reading counts: a client that never answers a ping is closed (1011) and said so."""

    async def main() -> int | None:
        async with serve_business_peer(Collector(), ping_interval=0.1, ping_timeout=0.1) as peer:
            client = await RawClient.open(peer.port, deflate=False)
            # The raw client reads nothing, so it answers no ping.
            await asyncio.sleep(0.6)
            return await client.close_code()

    with caplog.at_level(logging.WARNING, logger="velnor"):
        assert run(main()) == 1011
    assert any("keepalive ping" in r.getMessage() for r in caplog.records if r.name == "velnor")


@pytest.mark.parametrize(
    ("how", "stubborn"),
    [("block ends", False), ("task cancelled", False), ("block ends", True)],
    ids=["leaving the block", "cancelling the task", "a handler that ignores the cancel"],
)
def test_stopping_the_peer_cancels_a_handler_that_never_returns(
    how: str, stubborn: bool, caplog: pytest.LogCaptureFixture
) -> None:
    """The handler waits forever; stopping the peer gives it the grace period, cancels it, logs it and leaves."""
    grace = 0.2
    cancelled: list[bool] = []

    async def forever(packet: PeerPacket) -> None:
        while True:
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                cancelled.append(True)
                if not stubborn or len(cancelled) > 1:
                    raise  # a stubborn one only goes at the second cancel: asyncio.run waits for it

    async def serve(entered: asyncio.Event) -> None:
        async with (
            serve_business_peer(forever, handler_grace=grace, close_timeout=0.2) as peer,
            connect(peer.url, close_timeout=0.2) as ws,
        ):
            await ws.send(frame(7, b"stuck"))
            entered.set()
            await asyncio.sleep(3600 if how == "task cancelled" else 0.1)

    async def main() -> float:
        entered = asyncio.Event()
        serving = asyncio.create_task(serve(entered))
        await entered.wait()
        start = asyncio.get_running_loop().time()
        if how == "task cancelled":
            await asyncio.sleep(0.1)
            serving.cancel()
        async with asyncio.timeout(5):
            with contextlib.suppress(asyncio.CancelledError):
                await serving
        return asyncio.get_running_loop().time() - start

    with caplog.at_level(logging.WARNING, logger="velnor"):
        took = run(main())
    assert cancelled and took < 4
    lines = [r.getMessage() for r in caplog.records if r.name == "velnor"]
    assert any("did not return within 0.2 s" in line for line in lines), lines
    assert any("ignored the cancel" in line for line in lines) == stubborn, lines


# -- fragments and text -------------------------------------------------------------


def frames_of(opcode: Opcode, pieces: list[bytes]) -> list[Frame]:
    """One message in len(pieces) frames."""
    return [Frame(opcode if i == 0 else Opcode.CONT, piece, fin=i == len(pieces) - 1) for i, piece in enumerate(pieces)]


@pytest.mark.parametrize(
    ("pieces", "limit", "expected"),
    [
        ([b"whole"], 2, b"whole"),
        ([b"ab", b"", b"cd"], 3, b"abcd"),  # exactly the limit
        ([b"ab", b"", b"cd"], 2, None),  # one over: refused at the second frame, not the last
        ([b""] * 2000, 1024, None),
        ([b"a"] * 1024, 1024, b"a" * 1024),
    ],
    ids=["one frame", "at the limit", "one over", "a stream of empty frames", "many small at the limit"],
)
def test_fragments_are_bounded_in_number(pieces: list[bytes], limit: int, expected: bytes | None) -> None:
    fragments = _Fragments(limit)
    got: list[tuple[Opcode, bytes] | None] = []
    with contextlib.ExitStack() as stack:
        if expected is None:
            stack.enter_context(pytest.raises(_TooManyFragments))
        for each in frames_of(Opcode.BINARY, pieces):
            got.append(fragments.add(each))
    if expected is None:
        assert len(got) == limit - 1 and fragments.parts == []  # nothing kept after the refusal
    else:
        assert got == [None] * (len(pieces) - 1) + [(Opcode.BINARY, expected)]
        # The next message starts afresh.
        assert fragments.add(Frame(Opcode.TEXT, b"t", fin=False)) is None
        assert fragments.add(Frame(Opcode.CONT, b"u")) == (Opcode.TEXT, b"tu")


@pytest.mark.parametrize(
    ("count", "code"), [(16, None), (17, 1008), (100_000, 1008)], ids=["at the limit", "one over", "a flood"]
)
def test_a_message_in_too_many_fragments_closes_the_connection(
    count: int, code: int | None, caplog: pytest.LogCaptureFixture
) -> None:
    """Empty continuation frames, all in one write: the packet before them arrives, then the close."""

    async def main() -> tuple[list[str], int | None]:
        got = Collector()
        async with serve_business_peer(got, max_fragments=16) as peer:
            client = await RawClient.open(peer.port, deflate=False)
            client.binary(frame(7, b"before"))
            whole = frame(7, b"fragmented")
            client.proto.send_binary(whole, fin=False)
            for _ in range(count - 2):
                client.proto.send_continuation(b"", fin=False)
            client.proto.send_continuation(b"", fin=True)
            await client.flush()
            await got.wait_for(1 if code else 2)
            if code is None:
                client.writer.close()
                return [p.text for p in got.packets], None
            return [p.text for p in got.packets], await client.close_code()

    with caplog.at_level(logging.WARNING, logger="velnor"):
        texts, got_code = run(main())
    assert got_code == code
    assert texts == (["before"] if code else ["before", "fragmented"])
    lines = [r.getMessage() for r in caplog.records if r.name == "velnor"]
    assert any("more than 16 fragments" in line for line in lines) == bool(code), lines


@pytest.mark.parametrize(
    ("send", "code"),
    [
        (lambda c: c.proto.send_text(b"caf\xc3"), 1007),
        (lambda c: c.proto.send_text(b"\xff\xfe not text"), 1007),
        (lambda c: (c.proto.send_text(b"ok \xe2\x82", fin=False), c.proto.send_continuation(b"\xac", fin=True)), None),
        (lambda c: (c.proto.send_text(b"ok ", fin=False), c.proto.send_continuation(b"\xe2\x28", fin=True)), 1007),
        (lambda c: c.proto.send_text("héllo".encode()), None),
    ],
    ids=["cut character", "not UTF-8 at all", "a character split over fragments", "bad in a fragment", "valid"],
)
@pytest.mark.parametrize("deflate", [False, True], ids=["plain", "deflate"])
def test_a_text_message_that_is_not_utf8_closes_with_1007(
    send: Callable[[RawClient], object], code: int | None, deflate: bool, caplog: pytest.LogCaptureFixture
) -> None:
    """Valid text is skipped as before (logged, connection kept); invalid text closes the connection (1007)."""

    async def main() -> tuple[list[str], int | None]:
        got = Collector()
        async with serve_business_peer(got) as peer:
            client = await RawClient.open(peer.port, deflate=deflate)
            client.binary(frame(7, b"before"))
            send(client)
            client.binary(frame(7, b"after"))
            await client.flush()
            await got.wait_for(1 if code else 2)
            if code is None:
                client.writer.close()
                return [p.text for p in got.packets], None
            return [p.text for p in got.packets], await client.close_code()

    with caplog.at_level(logging.WARNING, logger="velnor"):
        texts, got_code = run(main())
    assert (texts, got_code) == ((["before"], 1007) if code else (["before", "after"], None))
    lines = [r.getMessage() for r in caplog.records if r.name == "velnor"]
    assert any("not UTF-8" in line for line in lines) == bool(code), lines


# -- a handler that raises ----------------------------------------------------------


@pytest.mark.parametrize(
    ("steps", "lines"),
    [
        # (time, "fail" or "report" or "final"): what gets logged, "tb" or a count
        ([(0, "fail")], ["tb"]),
        ([(0, "fail"), (1, "fail"), (2, "fail"), (9.9, "report"), (10, "report")], ["tb", 2]),
        ([(0, "fail"), (1, "fail"), (10, "report"), (11, "fail"), (19, "report"), (20, "report")], ["tb", 1, 1]),
        ([(0, "fail"), (10, "fail")], ["tb", "tb"]),  # quiet for a whole interval: a traceback again
        ([(0, "fail"), (1, "fail"), (11, "fail"), (11, "report")], ["tb", 2]),  # not quiet: the report is late
        ([(0, "fail"), (3, "fail"), (4, "final")], ["tb", 1]),  # the count is not lost at the end
        ([(0, "fail"), (4, "final"), (5, "final")], ["tb"]),
    ],
    ids=[
        "one",
        "counted then reported",
        "one line per interval",
        "after a quiet interval",
        "a late report",
        "final",
        "nothing left",
    ],
)
def test_failure_log_gives_a_traceback_then_counts(steps: list[tuple[float, str]], lines: list[object]) -> None:
    log = _FailureLog(10.0)
    got: list[object] = []
    for now, what in steps:
        if what == "fail":
            if log.failed(now, "boom"):
                got.append("tb")
        elif count := log.report(now, final=what == "final"):
            got.append(count)
    assert got == lines


def test_a_handler_that_always_raises_logs_one_traceback_and_then_counts(
    monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    """A burst that fails on every packet: one traceback, then one count per interval, the rest at the stop;
    the packets after the failures still arrive."""
    import velnor.peer

    interval = 1.0  # longer than the burst takes, even under a sanitizer
    monkeypatch.setattr(velnor.peer, "FAILURE_LOG_INTERVAL", interval)
    seen: list[str] = []

    def on_packet(packet: PeerPacket) -> None:
        seen.append(packet.text)
        if packet.text.startswith("bad"):
            raise ValueError(packet.text)

    async def main() -> None:
        async with serve_business_peer(on_packet) as peer, connect(peer.url) as ws:
            for i in range(100):
                await ws.send(frame(7, f"bad {i}".encode()))
            await until(lambda: len(seen) == 100)
            await asyncio.sleep(interval * 1.5)  # the count of the burst is due now
            await ws.send(frame(7, b"bad late"))  # within an interval of that line: counted
            await ws.send(frame(7, b"good"))
            await until(lambda: len(seen) == 102)

    with caplog.at_level(logging.ERROR, logger="velnor"):
        run(main())
    assert seen[-1] == "good"
    errors = [r for r in caplog.records if r.name == "velnor"]
    assert [r.exc_info is not None for r in errors] == [True, False, False]
    assert errors[0].getMessage() == "business peer: packet handler failed on custom_data packet"
    assert "failed on 99 more packet(s)" in errors[1].getMessage()
    assert "ValueError('bad 99') on a custom_data packet from 127.0.0.1:" in errors[1].getMessage()
    assert "failed on 1 more packet(s)" in errors[2].getMessage() and "bad late" in errors[2].getMessage()


# -- what the suite holds the reader to -------------------------------------------


def masked_frame(payload: bytes, *, first_byte: int = 0x82) -> bytes:
    """A client's frame (FIN and binary by default) of under 126 bytes, masked as a client must."""
    mask = b"\x37\xfa\x21\x3d"
    return bytes([first_byte, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def test_corrupt_deflate_data_closes_with_1002(caplog: pytest.LogCaptureFixture) -> None:
    """A compressed frame whose data is not deflate is a protocol error (1002), not a message too big."""

    async def main() -> tuple[list[str], int | None]:
        got = Collector()
        async with serve_business_peer(got, compression="deflate") as peer:
            client = await RawClient.open(peer.port)
            client.binary(frame(7, b"before"))
            await client.flush()
            await got.wait_for(1)
            client.writer.write(masked_frame(b"\xff" * 8, first_byte=0xC2))  # FIN, RSV1, binary
            return [p.text for p in got.packets], await client.close_code()

    with caplog.at_level(logging.WARNING, logger="velnor"):
        assert run(main()) == (["before"], 1002)
    assert any("does not inflate" in r.getMessage() for r in caplog.records if r.name == "velnor")


def test_refused_connections_never_free_the_slots_of_admitted_ones() -> None:
    """Several refusals in a row, then one more try: still refused while every slot is held."""
    limit = 2

    async def main() -> list[str]:
        got = Collector()
        async with serve_business_peer(got, max_connections=limit) as peer:
            held = [await connect(peer.url) for _ in range(limit)]
            for _ in range(4):
                with pytest.raises((OSError, InvalidHandshake)):
                    async with connect(peer.url, open_timeout=5):
                        pass
            await asyncio.sleep(0.05)  # the refused ones' connection_lost has run
            with pytest.raises((OSError, InvalidHandshake)):
                async with connect(peer.url, open_timeout=5):
                    pass
            for i, ws in enumerate(held):
                await ws.send(frame(7, str(i).encode()))
            await got.wait_for(limit)
            for ws in held:
                await ws.close()
            return sorted(p.text for p in got.packets)

    assert run(main()) == ["0", "1"]


def test_frames_sent_with_the_handshake_wait_for_the_connections_handler() -> None:
    """The request and the first packets in one write: they reach the handler the watcher gives, in order."""

    async def main() -> tuple[list[str], list[str]]:
        watcher, default = Watcher(), Collector()
        async with serve_business_peer(default, watcher=watcher, compression=None) as peer:
            proto = ClientProtocol(parse_uri(f"ws://127.0.0.1:{peer.port}"))
            proto.send_request(proto.connect())
            reader, writer = await asyncio.open_connection("127.0.0.1", peer.port)
            early = b"".join(masked_frame(frame(7, f"early {i}".encode())) for i in range(5))
            writer.write(b"".join(proto.data_to_send()) + early)
            while proto.state is State.CONNECTING and (data := await reader.read(65536)):
                proto.receive_data(data)
            assert proto.state is State.OPEN
            writer.write(masked_frame(frame(7, b"later")))
            await until(lambda: len(watcher.handlers) == 1)
            mine = next(iter(watcher.handlers.values()))
            await mine.wait_for(6)
            writer.close()
            return [p.text for p in mine.packets], [p.text for p in default.packets]

    mine, default = run(main())
    assert mine == [f"early {i}" for i in range(5)] + ["later"]
    assert default == []


def test_the_loopback_tests_run_on_the_loop_asked_for(request: pytest.FixtureRequest) -> None:
    """`pytest --loop uvloop` runs them on uvloop: a stage that asks for it cannot silently test asyncio's loop."""

    async def main() -> str:
        return type(asyncio.get_running_loop()).__module__.split(".")[0]

    assert run(main()) == request.config.getoption("--loop")


def test_a_handler_that_stops_its_own_peer_does_not_deadlock(caplog: pytest.LogCaptureFixture) -> None:
    """The stop waits for the handler, which waits for the stop: the grace period breaks the circle."""
    peers: list[Any] = []
    outcome: list[str] = []

    async def stop_the_peer(packet: PeerPacket) -> None:
        try:
            await peers[0].close()
            outcome.append("closed")
        except asyncio.CancelledError:
            outcome.append("cancelled")
            raise

    async def main() -> None:
        async with (
            serve_business_peer(stop_the_peer, handler_grace=0.2, close_timeout=0.2) as peer,
            connect(peer.url, close_timeout=0.2) as ws,
        ):
            peers.append(peer)
            await ws.send(frame(7, b"stop"))
            await until(lambda: bool(outcome), timeout=5)

    with caplog.at_level(logging.WARNING, logger="velnor"):
        run(main())
    assert outcome == ["cancelled"]
    assert any("did not return within 0.2 s" in r.getMessage() for r in caplog.records if r.name == "velnor")


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"max_connections": 0}, "max_connections must be at least 1"),
        ({"max_bad_messages": 0}, "max_bad_messages must be at least 1, or None"),
        ({"max_fragments": 0}, "max_fragments must be at least 1"),
        ({"handler_grace": -1.0}, "handler_grace must be a number of seconds, 0 or more"),
        ({"handler_grace": float("nan")}, "handler_grace must be a number of seconds, 0 or more"),
        ({"compression": "gzip"}, "unsupported compression: gzip"),
    ],
    ids=lambda value: str(value) if isinstance(value, dict) else "",
)
def test_serve_refuses_a_bound_that_cannot_work(options: dict[str, Any], message: str) -> None:
    async def main() -> None:
        async with serve_business_peer(Collector(), **options):
            pass

    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        run(main())
