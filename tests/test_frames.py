"""The frame scanners against websockets' own parser, and the native scanner under attack.

The yardstick is websockets' ServerProtocol fed the whole stream itself:
the same stream fed through a FrameRouter (a scanner in front of another
ServerProtocol) must give the same messages in the same order, the same
bytes back to the client (pongs, close frames) and the same close codes,
however the stream is cut into reads.  Both scanners, the native one and
the pure one, are held to it.
"""

from __future__ import annotations

import asyncio
import dataclasses
import gc
import random
import re
import socket
import sys
import zlib
from collections.abc import Callable, Iterable
from typing import Any

import pytest
from websockets.extensions.permessage_deflate import PerMessageDeflate
from websockets.frames import Frame, Opcode
from websockets.protocol import State
from websockets.server import ServerProtocol

from conftest import packet
from velnor import _frames, _websockets
from velnor._frames import FrameRouter, PyFrameScanner, new_packet_scanner
from velnor.peer import MAX_PACKET_SIZE, PacketError, PeerPacket, decode_packet

NATIVE = _frames.native_scanner_type()
SCANNERS = [
    pytest.param(True, id="native", marks=pytest.mark.skipif(NATIVE is None, reason="no native module")),
    pytest.param(False, id="python"),
]
MASK = b"\x37\xfa\x21\x3d"
FIN = 0x80


def xor(data: bytes, mask: bytes) -> bytes:
    return bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def frame(first: int, payload: bytes = b"", *, mask: bytes | None = MASK, form: int | None = None) -> bytes:
    """The bytes of one frame as a client writes it, valid or not.  `form`
    forces the 7-, 16- or 64-bit length encoding."""
    n = len(payload)
    bit = 0x80 if mask is not None else 0
    if form == 64 or (form is None and n > 0xFFFF):
        head = bytes([first, bit | 127]) + n.to_bytes(8, "big")
    elif form == 16 or (form is None and n > 125):
        head = bytes([first, bit | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([first, bit | n])
    return head + (mask + xor(payload, mask) if mask is not None else payload)


def binary(payload: bytes, **kw: Any) -> bytes:
    return frame(FIN | 0x2, payload, **kw)


def pkt(n: int, code: int = 1) -> bytes:
    """A packet whose frame payload is `n` bytes long (n >= 11)."""
    return packet(code, bytes(i % 251 for i in range(n - 11)))


def claim(first: int, length: int) -> bytes:
    """A frame header announcing `length` bytes, with none of them."""
    return bytes([first, 0x80 | 127]) + length.to_bytes(8, "big") + MASK


def deflated(payload: bytes, first: int = FIN | 0x40 | 0x2) -> bytes:
    compressor = zlib.compressobj(wbits=-15)
    data = compressor.compress(payload) + compressor.flush(zlib.Z_SYNC_FLUSH)
    return frame(first, data[:-4])


PING, PONG, CLOSE = FIN | 0x9, FIN | 0xA, FIN | 0x8
CLOSE_OK = frame(CLOSE, b"\x03\xe8bye")

#: name -> the bytes a client sends after the handshake.  Each case is a
#: shape the scanner must hand to websockets, or decode exactly as it would.
STREAMS: dict[str, bytes] = {
    "packets, lengths 11 and 125": binary(pkt(11)) + binary(pkt(125)),
    "lengths 0, 1 and 10: too short": binary(b"") + binary(b"\x5a") + binary(pkt(11)[:10]),
    "length 126 (16-bit form)": binary(pkt(126)) + binary(pkt(11)),
    "length 65535": binary(b"\x00" * 65535) + binary(pkt(12)),
    "length 65536": binary(b"\x00" * 65536) + binary(pkt(12)),
    "largest packet 65546": binary(pkt(MAX_PACKET_SIZE)) + binary(pkt(11)),
    "non-minimal length forms": binary(pkt(11), form=16) + binary(pkt(20), form=64),
    "bad packets, each fault": binary(b"\x00" * 11)
    + binary(pkt(14)[:4] + b"\x00\x00\x00\x00" + pkt(14)[8:])
    + binary(pkt(14)[:9] + b"\x00\x07" + pkt(14)[11:])
    + binary(pkt(14)[:4] + b"\x00\x00\x00\x01" + pkt(14)[8:9] + b"\x00\x00" + pkt(14)[11:]),
    "pings and pongs between packets": binary(pkt(11))
    + frame(PING, b"p1")
    + binary(pkt(12))
    + frame(PONG, b"x")
    + frame(PING)
    + binary(pkt(13)),
    "close then more packets": binary(pkt(11)) + CLOSE_OK + binary(pkt(12)) + frame(PING),
    "empty close": binary(pkt(11)) + frame(CLOSE) + binary(pkt(11)),
    "close with a bad code": frame(CLOSE, b"\x03\xed") + binary(pkt(11)),
    "close too short": frame(CLOSE, b"\x03") + binary(pkt(11)),
    "close reason not UTF-8": frame(CLOSE, b"\x03\xe8\xff") + binary(pkt(11)),
    "fragmented packet with a ping inside": frame(0x2, pkt(30)[:10])
    + frame(PING, b"in")
    + frame(0x0, pkt(30)[10:20])
    + frame(FIN | 0x0, pkt(30)[20:])
    + binary(pkt(11)),
    "binary frame inside a fragmented message": frame(0x2, pkt(30)[:10]) + binary(pkt(11)) + binary(pkt(12)),
    "binary frame inside a fragmented text": frame(0x1, b"ab") + binary(pkt(11)) + binary(pkt(12)),
    "binary frame after a middle fragment": frame(0x2, b"a") + frame(0x0, b"b") + binary(pkt(11)),
    "continuation that continues nothing": frame(FIN | 0x0, b"abc") + binary(pkt(11)),
    "fragments past the size limit": frame(0x2, b"\x00" * 40000) + frame(FIN | 0x0, b"\x00" * 30000) + binary(pkt(11)),
    "close inside a fragmented message": frame(0x2, b"abc") + CLOSE_OK,
    "text, good and bad UTF-8": frame(FIN | 0x1, "héllo".encode()) + frame(FIN | 0x1, b"\xc3\x28") + binary(pkt(11)),
    "fragmented text with bad UTF-8": frame(0x1, b"ok\xc3") + frame(FIN | 0x0, b"\x28") + binary(pkt(11)),
    "RSV1 without an extension": binary(pkt(11)) + frame(FIN | 0x40 | 0x2, pkt(11)) + binary(pkt(12)),
    "RSV2 and RSV3": frame(FIN | 0x20 | 0x2, pkt(11)) + binary(pkt(12)),
    "RSV3": frame(FIN | 0x10 | 0x2, pkt(11)) + binary(pkt(12)),
    "reserved data opcode 3": binary(pkt(11)) + frame(FIN | 0x3, b"x") + binary(pkt(12)),
    "reserved control opcode 0xB": frame(FIN | 0xB) + binary(pkt(11)),
    "fragmented ping": frame(0x9, b"x") + binary(pkt(11)),
    "ping too long": frame(PING, b"x" * 126) + binary(pkt(11)),
    "unmasked binary frame": binary(pkt(11), mask=None) + binary(pkt(12)),
    "oversized: one byte over": binary(pkt(11)) + binary(b"\x00" * (MAX_PACKET_SIZE + 1)),
    "oversized: 2**63 announced": binary(pkt(11)) + claim(FIN | 0x2, 1 << 63),
    "oversized text announced": claim(FIN | 0x1, 1 << 20) + b"\x00" * 100,
    "truncated inside the payload": binary(pkt(11)) + binary(pkt(40))[:20],
    "truncated inside the header": binary(pkt(11)) + binary(pkt(200))[:3],
    "truncated inside the mask": binary(pkt(11)) + binary(pkt(11))[:4],
}


class Outcome:
    """What one ServerProtocol did with a stream: messages, bytes it sent, how it closed."""

    def __init__(self, protocol: ServerProtocol) -> None:
        self.protocol = protocol
        self.messages: list[tuple[Any, ...]] = []
        self.parts: list[bytes] = []
        self.first: Opcode | None = None

    def frames(self, events: Iterable[Any]) -> None:
        for event in events:
            if not isinstance(event, Frame):
                self.messages.append(("request",))
                continue
            if event.opcode in (Opcode.PING, Opcode.PONG, Opcode.CLOSE):
                self.messages.append((event.opcode.name, bytes(event.data)))
                continue
            if event.opcode is not Opcode.CONT:
                self.first, self.parts = event.opcode, []
            self.parts.append(bytes(event.data))
            if event.fin:
                data = b"".join(self.parts)
                self.messages.append(self.binary(data) if self.first is Opcode.BINARY else ("text", data))

    @staticmethod
    def binary(data: bytes) -> tuple[Any, ...]:
        try:
            decoded = decode_packet(data)
        except PacketError as exc:
            return ("bad", str(exc))
        return ("packet", decoded.subcmd, decoded.data)

    def scanned(self, items: list[Any]) -> None:
        for item in items:
            assert type(item) in (PeerPacket, str), item
            self.messages.append(("packet", item.subcmd, item.data) if type(item) is PeerPacket else ("bad", item))

    def result(self) -> tuple[Any, ...]:
        p = self.protocol
        code = lambda close: None if close is None else (close.code, close.reason)  # noqa: E731
        return (
            self.messages,
            re.sub(rb"\r\nDate: [^\r]*", b"", b"".join(p.data_to_send())),  # the two runs may straddle a second
            code(p.close_sent),
            code(p.close_rcvd),
            p.state,
            type(p.parser_exc).__name__,
        )


def new_protocol(deflate: bool, state: State = State.OPEN) -> ServerProtocol:
    extensions = [PerMessageDeflate(False, False, 15, 15)] if deflate else None
    return ServerProtocol(state=state, max_size=MAX_PACKET_SIZE, extensions=extensions)


def accept(protocol: ServerProtocol, outcome: Outcome) -> tuple[Callable[[], None], Callable[[], None]]:
    """Drains the protocol's events into `outcome`; `settle` answers the requests
    seen, after the read that brought them, as the asyncio server's handshake does."""
    requests: list[Any] = []

    def drain() -> None:
        events = protocol.events_received()
        requests.extend(event for event in events if not isinstance(event, Frame))
        outcome.frames(events)

    def settle() -> None:
        while requests:
            protocol.send_response(protocol.accept(requests.pop(0)))

    return drain, settle


def by_websockets(chunks: list[bytes], deflate: bool = False, state: State = State.OPEN) -> tuple[Any, ...]:
    protocol = new_protocol(deflate, state)
    outcome = Outcome(protocol)
    drain, settle = accept(protocol, outcome)
    for chunk in chunks:
        protocol.receive_data(chunk)
        drain()
        settle()
    protocol.receive_eof()
    drain()
    return outcome.result()


def by_router(chunks: list[bytes], native: bool, deflate: bool = False, state: State = State.OPEN) -> tuple[Any, ...]:
    protocol = new_protocol(deflate, state)
    outcome = Outcome(protocol)
    drain, settle = accept(protocol, outcome)

    def to_library(data: bytes) -> None:
        protocol.receive_data(data)
        drain()

    scanner = new_packet_scanner(PeerPacket, MAX_PACKET_SIZE, native=native)
    router = FrameRouter(scanner, protocol, to_library, outcome.scanned, in_request=state is State.CONNECTING)
    for turn, chunk in enumerate(chunks):
        push(router, chunk, turn)
        settle()
    router.eof()
    protocol.receive_eof()
    drain()
    return outcome.result()


def read_into(router: FrameRouter, chunk: bytes, updated: Callable[[int], object]) -> None:
    """`chunk` written into the buffers the router offers, as a loop's reads do, each followed by `updated`."""
    while chunk:
        view = router.get_buffer(len(chunk))
        step = min(len(view), len(chunk))
        view[:step] = chunk[:step]
        view.release()
        updated(step)
        chunk = chunk[step:]


def push(router: FrameRouter, chunk: bytes, turn: int) -> None:
    """One read: handed over as bytes, or written into the scanner's buffer, by turns."""
    if turn % 2:
        router.data_received(chunk)
        return
    read_into(router, chunk, router.buffer_updated)


def cuts(stream: bytes, rng: random.Random) -> Iterable[list[bytes]]:
    """Ways to cut `stream` into reads: whole, at every byte boundary (short
    streams) or at every frame-edge neighbourhood and at random (long ones)."""
    yield [stream]
    if len(stream) <= 600:
        points: Iterable[int] = range(1, len(stream))
    else:
        points = sorted({*range(1, 40), *range(len(stream) - 40, len(stream)), *rng.sample(range(len(stream)), 60)})
    for at in points:
        yield [stream[:at], stream[at:]]
    for _ in range(5):
        pieces, rest = [], stream
        while rest:
            step = rng.randint(1, 300)
            pieces.append(rest[:step])
            rest = rest[step:]
        yield pieces


@pytest.mark.parametrize("native", SCANNERS)
@pytest.mark.parametrize("name", list(STREAMS))
def test_same_as_websockets_however_the_stream_is_cut(name: str, native: bool) -> None:
    stream = STREAMS[name]
    rng = random.Random(name)
    for chunks in cuts(stream, rng):
        assert by_router(chunks, native) == by_websockets(chunks), (name, [len(c) for c in chunks])


@pytest.mark.parametrize("native", SCANNERS)
def test_the_handshake_and_the_first_frames_in_one_read(native: bool) -> None:
    request = (
        b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
    )
    stream = request + binary(pkt(11)) + frame(PING, b"p") + binary(pkt(12)) + CLOSE_OK
    for chunks in cuts(stream, random.Random(1)):
        expected = by_websockets(chunks, state=State.CONNECTING)
        assert expected[0][0] == ("request",) and ("packet", 1, b"\x00") in expected[0]
        assert by_router(chunks, native, state=State.CONNECTING) == expected, [len(c) for c in chunks]


@pytest.mark.parametrize("native", SCANNERS)
def test_a_request_that_websockets_refuses_takes_everything_after_it(native: bool) -> None:
    stream = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" + binary(pkt(11))  # no Upgrade: refused
    for chunks in cuts(stream, random.Random(2)):
        protocol = ServerProtocol(max_size=MAX_PACKET_SIZE)
        got: list[Any] = []
        scanner = new_packet_scanner(PeerPacket, MAX_PACKET_SIZE, native=native)

        def to_library(data: bytes, protocol: ServerProtocol = protocol) -> None:
            protocol.receive_data(data)
            for event in protocol.events_received():
                protocol.send_response(protocol.accept(event))  # refuses: 426 or 400

        router = FrameRouter(scanner, protocol, to_library, got.extend)
        for chunk in chunks:
            router.data_received(chunk)
        assert got == [] and protocol.eof_sent and scanner.pending == 0


@pytest.mark.parametrize("native", SCANNERS)
def test_compressed_messages_go_to_websockets_in_order(native: bool) -> None:
    stream = (
        binary(pkt(11))
        + deflated(pkt(40))
        + binary(pkt(12))
        + deflated(pkt(20), first=0x40 | 0x2)[:-3]  # a compressed first fragment...
        + frame(FIN | 0x0, b"")  # ...whose end is cut off: websockets fails it
        + binary(pkt(13))
    )
    for chunks in cuts(stream, random.Random(3)):
        assert by_router(chunks, native, deflate=True) == by_websockets(chunks, deflate=True)


@pytest.mark.parametrize("native", SCANNERS)
def test_random_streams_of_every_shape(native: bool) -> None:
    rng = random.Random(23)
    shapes = [v for v in STREAMS.values() if len(v) < 2000]
    for _ in range(150):
        stream = b"".join(rng.choice(shapes) for _ in range(rng.randint(1, 4)))
        chunks = rng.choice(list(cuts(stream, rng)))
        assert by_router(chunks, native) == by_websockets(chunks)


# -- the scanner's own interface ---------------------------------------------------


def new_scanner(native: bool, max_size: int = MAX_PACKET_SIZE) -> Any:
    return new_packet_scanner(PeerPacket, max_size, native=native)


@pytest.mark.parametrize("native", SCANNERS)
def test_scan_stops_at_each_frame_for_websockets_and_follows_its_fragments(native: bool) -> None:
    scanner = new_scanner(native)
    ping, start, end = frame(PING, b"a"), frame(0x2, b"xy"), frame(FIN | 0x0, b"z")
    scanner.feed(binary(pkt(11)) + ping + binary(pkt(12)) + start + binary(pkt(13)) + end + binary(pkt(14)))
    first = scanner.scan()
    assert [type(x) for x in first] == [PeerPacket, bytes] and first[1] == ping
    assert scanner.scan()[1:] == [start] and scanner.fragmented
    assert scanner.scan() == [binary(pkt(13))]  # inside a fragmented message: websockets' to refuse
    assert scanner.scan() == [end] and not scanner.fragmented
    last = scanner.scan()
    assert [p.data for p in last] == [pkt(14)[11:]] and scanner.pending == 0 and scanner.scan() == []


@pytest.mark.parametrize("native", SCANNERS)
@pytest.mark.parametrize(
    ("max_size", "payload", "decoded"),
    [(20, 20, True), (20, 21, False), (0, 0, True), (0, 1, False)],
    ids=["at the limit", "one over", "zero limit, empty", "zero limit, one byte"],
)
def test_max_size_boundary(native: bool, max_size: int, payload: int, decoded: bool) -> None:
    scanner = new_scanner(native, max_size)
    data = binary(b"\x00" * payload) + binary(b"")
    scanner.feed(data)
    items = scanner.scan()
    if decoded:
        assert type(items[0]) is str and items[1] == "packet too short: 0 bytes, a packet has at least 11"
        assert not scanner.raw
    else:
        # An oversized frame and everything after it go to websockets, which refuses it.
        assert items == [data] and scanner.raw
        scanner.feed(b"more")
        assert scanner.scan() == [b"more"]


@pytest.mark.parametrize("native", SCANNERS)
def test_buffer_protocol_of_reads(native: bool) -> None:
    scanner = new_scanner(native)
    stream = binary(pkt(11)) + binary(pkt(300))
    view = scanner.get_buffer(-1)
    assert len(view) >= _frames.READ_SIZE and not view.readonly
    view[: len(stream) - 5] = stream[:-5]
    scanner.buffer_updated(len(stream) - 5)
    view.release()
    assert [p.data for p in scanner.scan()] == [b""] and scanner.pending == len(binary(pkt(300))) - 5
    view = scanner.get_buffer(-1)  # the partial frame moved to the front
    view[:5] = stream[-5:]
    scanner.buffer_updated(5)
    view.release()
    assert [len(p.data) for p in scanner.scan()] == [289]
    with pytest.raises(ValueError, match="buffer_updated"):
        scanner.buffer_updated(len(scanner.get_buffer(0)) + 1)
    with pytest.raises(ValueError, match="buffer_updated"):
        scanner.buffer_updated(-1)


@pytest.mark.parametrize("native", SCANNERS)
def test_a_full_buffer_is_refused_not_overrun(native: bool) -> None:
    scanner = new_scanner(native, 10)
    free = len(scanner.get_buffer(0))
    with pytest.raises(ValueError, match="do not fit"):
        scanner.feed(b"\x00" * (free + 1))
    scanner.feed(b"\x82\x8a" + b"\x00" * (free - 2))  # a 10-byte frame, then garbage that never ends a frame
    with pytest.raises(BufferError):
        scanner.get_buffer(0)
    assert scanner.take(3) == b"\x82\x8a\x00" and scanner.pending == free - 3
    assert len(scanner.get_buffer(0)) == 3


def test_native_view_held_across_reads_pins_the_buffer() -> None:
    if NATIVE is None:
        pytest.skip("no native module")
    scanner = new_scanner(True)
    stale = scanner.get_buffer(-1)
    size = len(stale)
    stale[:3] = binary(pkt(11))[:3]
    scanner.buffer_updated(3)
    scanner.take(1)
    fresh = scanner.get_buffer(-1)  # a view is alive: nothing moves under it
    assert len(fresh) == size - 3
    stale.release()
    fresh.release()
    assert len(scanner.get_buffer(-1)) == size - 3 + 1  # now it may move
    del scanner
    gc.collect()


def test_the_native_scanner_offers_itself_as_the_free_end_of_its_buffer() -> None:
    """What a loop reads into: asyncio takes len() and recv_into(), TLS reads into slices,
    uvloop takes the buffer; each sees the free end, as a view from get_buffer() would."""
    if NATIVE is None:
        pytest.skip("no native module")
    scanner = new_scanner(True)
    offered = scanner.offer(-1)
    assert offered is scanner and len(offered) == scanner.free == len(scanner.get_buffer(0))
    data = binary(pkt(20, 3)) + binary(pkt(11, 4))
    left, right = socket.socketpair()
    with left, right:
        left.sendall(data[:7])
        assert right.recv_into(offered) == 7
        scanner.buffer_updated(7)
        left.sendall(data[7:])
        tail = scanner.offer(-1)[2:]  # a TLS read after a part was written
        assert isinstance(tail, memoryview) and len(tail) == scanner.free - 2
        with memoryview(scanner.offer(-1)) as head:
            assert right.recv_into(head, 2) == 2
        assert right.recv_into(tail) == len(data) - 9
        tail.release()
    scanner.buffer_updated(len(data) - 7)
    assert [(p.subcmd, len(p.data)) for p in scanner.scan()] == [(3, 9), (4, 0)]
    # Full, or pinned by a view: refused as get_buffer() refuses, nothing overrun.
    scanner.feed(b"\x82\x8a" + b"\x00" * (scanner.free - 2))
    assert len(scanner) == 0
    with pytest.raises(BufferError):
        scanner.offer(0)
    with pytest.raises(TypeError):
        scanner.offer("all")  # type: ignore[arg-type]
    for key in ("x", 1.5):
        with pytest.raises(TypeError):
            scanner[key]  # type: ignore[index]


@pytest.mark.parametrize("native", SCANNERS)
@pytest.mark.parametrize(
    ("args", "error"),
    [
        ((1, None, None), TypeError),
        ((PeerPacket, PeerPacket.subcmd, property(lambda s: 1)), TypeError),  # type: ignore[attr-defined]
        ((PeerPacket, PacketError.__init__, vars(PeerPacket)["data"]), TypeError),
        ((PeerPacket, vars(PeerPacket)["subcmd"], vars(PeerPacket)["data"], -1), ValueError),
        ((PeerPacket, vars(PeerPacket)["subcmd"], vars(PeerPacket)["data"], (1 << 24) + 1), ValueError),
    ],
    ids=["not a type", "a property", "not a slot", "negative max_size", "huge max_size"],
)
def test_hostile_construction(native: bool, args: tuple[Any, ...], error: type[Exception]) -> None:
    cls = NATIVE if native else PyFrameScanner
    with pytest.raises(error):
        cls(*args)  # type: ignore[misc]


def test_native_refuses_a_slot_of_another_class() -> None:
    if NATIVE is None:
        pytest.skip("no native module")

    class Other:
        __slots__ = ("data", "subcmd")

    with pytest.raises(TypeError, match="slot of packet_type"):
        NATIVE(PeerPacket, vars(Other)["subcmd"], vars(PeerPacket)["data"])


def test_native_scanner_leaks_nothing() -> None:
    if NATIVE is None:
        pytest.skip("no native module")
    stream = b"".join(binary(pkt(11 + i)) + binary(b"bad") + frame(PING) for i in range(50))
    slot = vars(PeerPacket)["data"]
    gc.collect()
    before = sys.getrefcount(PeerPacket), sys.getrefcount(slot)
    for _ in range(20):
        scanner = new_scanner(True)
        scanner.feed(stream)
        while scanner.pending:
            scanner.scan()
        view = scanner.get_buffer(-1)
        view.release()
        del scanner, view
    gc.collect()
    assert (sys.getrefcount(PeerPacket), sys.getrefcount(slot)) == before


def test_native_scanner_in_a_cycle_is_collected() -> None:
    if NATIVE is None:
        pytest.skip("no native module")

    class Packet:
        __slots__ = ("data", "subcmd")

    scanner = NATIVE(Packet, vars(Packet)["subcmd"], vars(Packet)["data"])
    Packet.scanner = scanner  # type: ignore[attr-defined]  # scanner -> Packet -> scanner
    scanner.feed(binary(pkt(12)))
    (item,) = scanner.scan()
    assert type(item) is Packet and item.data == b"\x00"
    del scanner, item, Packet
    assert gc.collect() > 0


# -- the peer, over loopback ---------------------------------------------------------

REQUEST = (
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
)

PEER_PATHS = [
    pytest.param("native", id="native", marks=pytest.mark.skipif(NATIVE is None, reason="no native module")),
    pytest.param("python", id="python"),
    pytest.param("websockets", id="websockets-only"),
    *(pytest.param(f"lacks {i.name}", id=f"lacks-{i.name}") for i in _websockets.SCANNING_INTERNALS),
]


@pytest.mark.parametrize("path", PEER_PATHS)
def test_peer_over_loopback_every_path_gives_the_same_packets(
    path: str, monkeypatch: pytest.MonkeyPatch, velnor_log: pytest.LogCaptureFixture
) -> None:
    """Request and frames in one write, then frames cut into small writes: the
    packets in order, the pong answered, text and fragments through websockets."""
    from conftest import Collector, run, until
    from velnor import peer as peer_module

    if path != "native":
        monkeypatch.setattr(_frames, "native_scanner_type", lambda: None)
    if path == "websockets":
        monkeypatch.setattr(_frames, "library_supports_scanning", lambda protocol: False)
    if path.startswith("lacks "):  # a websockets on which one detail the scanner reads fails its check
        broken = tuple(
            dataclasses.replace(i, check=lambda: "it is gone") if f"lacks {i.name}" == path else i
            for i in _websockets.SCANNING_INTERNALS
        )
        monkeypatch.setattr(_websockets, "SCANNING_INTERNALS", broken)
        monkeypatch.setattr(_frames, "_scanning_problem", None)  # looked at again
    fed: list[Opcode] = []
    original_feed = peer_module._Reader.feed
    monkeypatch.setattr(peer_module._Reader, "feed", lambda self, f: (fed.append(f.opcode), original_feed(self, f)))
    packets = [pkt(11 + i * 37 % 2000, code=i % 256) for i in range(300)]
    first = binary(packets[0]) + binary(packets[1])
    rest = (
        frame(PING, b"hi")
        + b"".join(binary(p) for p in packets[2:150])
        + frame(FIN | 0x1, b"text")
        + frame(0x2, packets[150][:5])
        + frame(FIN | 0x0, packets[150][5:])
        + b"".join(binary(p) for p in packets[151:])
        + CLOSE_OK
    )

    async def main() -> bytes:
        collector = Collector()
        async with peer_module.serve_business_peer(collector, compression=None) as peer:
            reader, writer = await asyncio.open_connection("127.0.0.1", peer.port)
            writer.write(REQUEST + first)  # the first packets come with the request
            head = await reader.readuntil(b"\r\n\r\n")
            for at in range(0, len(rest), 777):
                writer.write(rest[at : at + 777])
                await writer.drain()
            got = await collector.wait_for(len(packets))
            assert [p.data for p in got] == [p[11:] for p in packets]
            assert [p.subcmd for p in got] == [i % 256 for i in range(300)]
            answer = head + await reader.read()
            writer.close()
            await until(lambda: not peer.server.connections)
        return answer

    answer = run(main())
    assert answer.startswith(b"HTTP/1.1 101 ") and answer.endswith(b"\x8a\x02hi" + b"\x88\x05\x03\xe8bye")
    if path not in ("native", "python"):  # every frame parsed by websockets (299 whole, one fragmented)
        assert fed.count(Opcode.BINARY) == 300 and fed.count(Opcode.CONT) == 1
    else:  # only what the scanner hands back
        assert fed == [Opcode.TEXT, Opcode.BINARY, Opcode.CONT]
    alone = [r.getMessage() for r in velnor_log.records if "reads through websockets alone" in r.getMessage()]
    said = f"websockets {_websockets.version()}: it is gone; the peer reads through websockets alone"
    assert alone == ([said] if path.startswith("lacks ") else [])


class Counting(PerMessageDeflate):
    """An extension whose decode does something of its own with every frame."""

    def decode(self, frame: Frame, *, max_size: int | None = None) -> Frame:
        return super().decode(frame, max_size=max_size)


@pytest.mark.parametrize(
    ("extension", "scans"),
    [
        (lambda: PerMessageDeflate(False, False, 15, 15), True),
        (lambda: Counting(False, False, 15, 15), False),
        (lambda: None, False),
    ],
    ids=["websockets' deflate", "a subclass with its own decode", "decode replaced on the instance"],
)
def test_frames_an_extension_may_act_on_all_go_to_websockets(extension: Callable[[], Any], scans: bool) -> None:
    ext = extension()
    if ext is None:  # the instance whose decode was replaced
        ext = PerMessageDeflate(False, False, 15, 15)
        ext.decode = lambda frame, **kw: frame  # type: ignore[method-assign]
    protocol = new_protocol(False)
    protocol.extensions = [ext]
    library: list[bytes] = []
    got: list[Any] = []
    router = FrameRouter(new_scanner(False), protocol, library.append, got.extend, in_request=False)
    router.data_received(binary(pkt(11)))
    assert (len(got), len(library)) == ((1, 0) if scans else (0, 1))


@pytest.mark.parametrize("native", SCANNERS)
def test_every_fault_text_is_decode_packets_own(native: bool) -> None:
    """With a limit above the largest packet, packets too long are reached too."""
    good = pkt(MAX_PACKET_SIZE)
    payloads = [
        b"",
        b"\x5a\x5b\xd3",
        pkt(11)[:10],
        b"\x00" * 11,
        good + b"\x00",  # one over: too long, whatever the fields say
        b"\x5a\x5b\xd3\x1f" + b"\xff" * 70_000,
        pkt(14)[:4] + b"\x00\x00\x00\x02" + pkt(14)[8:],  # payload length below 3
        pkt(14)[:9] + b"\xff\xff" + pkt(14)[11:],
        pkt(14)[:4] + b"\xff\xff\xff\xff" + pkt(14)[8:],
        good,
    ]
    scanner = new_scanner(native, 80_000)
    for payload in payloads:
        scanner.feed(binary(payload))
        (item,) = scanner.scan()
        try:
            expected: Any = decode_packet(payload)
        except PacketError as exc:
            expected = str(exc)
        assert item == expected, payload[:12].hex()


# -- the protocol the transport talks to ----------------------------------------------


class Recording(asyncio.Protocol):
    """A connection that records what its transport calls."""

    def __init__(self, eof_answer: bool | None) -> None:
        self.calls: list[tuple[str, tuple[Any, ...]]] = []
        self.eof_answer = eof_answer

    def eof_received(self) -> bool | None:
        self.calls.append(("eof_received", ()))
        return self.eof_answer

    def connection_lost(self, exc: Exception | None) -> None:
        self.calls.append(("connection_lost", (exc,)))

    def pause_writing(self) -> None:
        self.calls.append(("pause_writing", ()))

    def resume_writing(self) -> None:
        self.calls.append(("resume_writing", ()))


def loose_router(native: bool) -> FrameRouter:
    protocol = ServerProtocol()
    scanner = new_packet_scanner(PeerPacket, MAX_PACKET_SIZE, native=native)
    return FrameRouter(scanner, protocol, lambda data: None, lambda items: None)


@pytest.mark.parametrize(
    ("call", "args", "eof_answer"),
    [
        ("eof_received", (), True),  # True keeps the transport half open: the answer must get back
        ("eof_received", (), None),
        ("connection_lost", (None,), None),
        ("connection_lost", (ConnectionResetError("gone"),), None),
        ("pause_writing", (), None),  # write back-pressure reaches the connection
        ("resume_writing", (), None),
    ],
)
@pytest.mark.parametrize("native", SCANNERS)
def test_router_protocol_hands_the_transport_calls_to_the_connection(
    native: bool, call: str, args: tuple[Any, ...], eof_answer: bool | None
) -> None:
    connection = Recording(eof_answer)
    proto = _frames.RouterProtocol(loose_router(native), connection)
    # A loop reads into a protocol that is only a buffered one, never one that also takes bytes.
    assert isinstance(proto, asyncio.BufferedProtocol) and not isinstance(proto, asyncio.Protocol)
    assert getattr(proto, call)(*args) == (eof_answer if call == "eof_received" else None)
    assert connection.calls == [(call, args)]


@pytest.mark.parametrize("native", SCANNERS)
def test_router_protocol_reads_into_the_routers_buffer(native: bool) -> None:
    got: list[Any] = []
    router = loose_router(native)
    router.deliver = got.extend
    router.in_request = False
    router.settled = True
    proto = _frames.RouterProtocol(router, Recording(None))
    for data in (binary(pkt(20, 3)), binary(pkt(11, 4)) + binary(pkt(12, 5))[:9]):
        with memoryview(proto.get_buffer(-1)) as view:  # what a loop takes of what it is given
            view[: len(data)] = data
        proto.buffer_updated(len(data))
    assert [(p.subcmd, len(p.data)) for p in got] == [(3, 9), (4, 0)]
    assert router.reads == 2 and router.scanner.pending == 9  # the cut frame waits for its rest


def test_a_transport_that_keeps_its_protocol_leaves_the_connection_in_place() -> None:
    transport = asyncio.BaseTransport()  # set_protocol is not implemented
    connection = Recording(None)
    assert _frames.read_through(transport, loose_router(False), connection) is False


@pytest.mark.parametrize("path", ["native", "python", "websockets"])
def test_every_loop_reads_the_peers_connections_into_the_buffer(path: str, monkeypatch: pytest.MonkeyPatch) -> None:
    """On the default loop and on uvloop (pytest --loop uvloop) alike, the transport
    talks to a buffered-only protocol: no read arrives as bytes to be copied."""
    from conftest import Collector, run, until
    from velnor import peer as peer_module

    if path != "native":
        monkeypatch.setattr(_frames, "native_scanner_type", lambda: None)
    if path == "websockets":
        monkeypatch.setattr(_frames, "library_supports_scanning", lambda protocol: False)
    copied: list[int] = []
    original = FrameRouter.data_received
    monkeypatch.setattr(FrameRouter, "data_received", lambda self, d: (copied.append(len(d)), original(self, d)))
    packets = [pkt(11 + i, code=i) for i in range(50)]

    async def main() -> tuple[list[PeerPacket], object]:
        collector = Collector()
        async with peer_module.serve_business_peer(collector, compression=None) as peer:
            reader, writer = await asyncio.open_connection("127.0.0.1", peer.port)
            writer.write(REQUEST)
            await reader.readuntil(b"\r\n\r\n")
            for p in packets:
                writer.write(binary(p))
                await writer.drain()
            got = await collector.wait_for(len(packets))
            (connection,) = peer.server.connections
            protocol = connection.transport.get_protocol()
            writer.close()
            await until(lambda: not peer.server.connections)
        return got, protocol

    got, protocol = run(main())
    assert [p.data for p in got] == [p[11:] for p in packets]
    assert type(protocol) is _frames.RouterProtocol
    assert copied == []


def test_a_client_that_stops_reading_pauses_the_peers_writes() -> None:
    """Pings the peer must answer pile up behind a client that reads nothing: the
    transport's pause_writing reaches websockets, and so does the resume."""
    import socket

    from conftest import run, until
    from velnor import peer as peer_module

    ping = frame(0x89, b"p" * 125)

    async def main() -> tuple[bool, bool]:
        async with peer_module.serve_business_peer(lambda p: None, compression=None) as peer:
            sock = socket.socket()
            sock.setblocking(False)
            loop = asyncio.get_running_loop()
            await loop.sock_connect(sock, ("127.0.0.1", peer.port))
            await loop.sock_sendall(sock, REQUEST)
            head = b""
            while b"\r\n\r\n" not in head:
                head += await loop.sock_recv(sock, 4096)
            (connection,) = peer.server.connections
            # A small kernel queue, so that the pongs soon wait in the transport.
            connection.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
            # The client reads nothing more: the pongs fill both kernels' queues, then the transport.
            blob = ping * 32
            async with asyncio.timeout(10):
                while not connection.paused:
                    await loop.sock_sendall(sock, blob)
                    await asyncio.sleep(0)  # the peer answers each batch before the next: little waits unread
            paused = connection.paused
            async with asyncio.timeout(10):
                while connection.paused:  # reading again drains the pongs
                    await loop.sock_recv(sock, 1 << 16)
            resumed = not connection.paused
            sock.close()
            await until(lambda: not peer.server.connections)
        return paused, resumed

    assert run(main()) == (True, True)


def test_packets_over_tls_reach_the_handler_through_the_tls_transport(tmp_path: Any) -> None:
    """The protocol object goes on the TLS layer's transport as on a socket's (both loops)."""
    import ssl
    import subprocess

    from websockets.asyncio.client import connect

    from conftest import Collector, run, until
    from velnor import peer as peer_module

    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(
        [
            *("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert),
            *("-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"),
        ],
        check=True,
        capture_output=True,
        timeout=60,
    )
    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_context.load_cert_chain(cert, key)
    client_context = ssl.create_default_context(cafile=str(cert))
    packets = [pkt(11 + i * 101 % 3000, code=i) for i in range(40)]

    async def main() -> tuple[list[PeerPacket], object]:
        collector = Collector()
        async with peer_module.serve_business_peer(collector, compression=None, ssl=server_context) as peer:
            async with connect(f"wss://127.0.0.1:{peer.port}", ssl=client_context, compression=None) as ws:
                for p in packets:
                    await ws.send(p)
                got = await collector.wait_for(len(packets))
                (connection,) = peer.server.connections
                protocol = connection.transport.get_protocol()
            await until(lambda: not peer.server.connections)
        return got, protocol

    got, protocol = run(main())
    assert [(p.subcmd, p.data) for p in got] == [(p[8], p[11:]) for p in packets]
    assert type(protocol) is _frames.RouterProtocol
