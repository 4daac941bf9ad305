"""The native scanner's own delivery of a lone packet (`FrameScanner.route`).

The yardstick is the router's own path: whatever `route` delivers itself
and whatever it hands to the fallback must together give the handler the
same packets, in the same order, with the same counts per host, as the
router alone gives them, however the stream is cut into reads.  Then the
hostile moves: a handler that raises, re-enters, replaces what the scanner
holds or turns the reader busy; arguments of every wrong kind; the
collector; references that must not leak.
"""

from __future__ import annotations

import gc
import random
import sys
from collections.abc import Callable
from typing import Any

import pytest

from conftest import packet
from test_frames import (
    CLOSE_OK,
    FIN,
    PING,
    STREAMS,
    Outcome,
    accept,
    binary,
    by_websockets,
    frame,
    new_protocol,
    pkt,
    read_into,
)
from velnor import _frames
from velnor.hosts import HostRegistry
from velnor.peer import MAX_PACKET_SIZE, PeerPacket, decode_packet
from velnor.peer_commands import PEER_BINARY_SUBCMD_DELAY_METRIC

NATIVE = _frames.native_scanner_type()
pytestmark = pytest.mark.skipif(NATIVE is None, reason="no native module")
HOST_SLOT = vars(PeerPacket)["host"]
DELAY = PEER_BINARY_SUBCMD_DELAY_METRIC


class Protocol:
    """What route() reads of the library's protocol."""

    eof_sent = False


class Route:
    """A native scanner set up to route, recording what went where."""

    def __init__(self, *, ready: bool = True, max_size: int = MAX_PACKET_SIZE, counting: bool = False) -> None:
        self.scanner: Any = _frames.new_packet_scanner(PeerPacket, max_size)
        self.protocol = Protocol()
        self.fallback_reads: list[int] = []
        self.handled: list[PeerPacket] = []
        self.results: list[tuple[object, PeerPacket]] = []
        self.failures: list[tuple[BaseException | None, PeerPacket]] = []
        self.returns: Callable[[PeerPacket], object] = lambda packet: None
        self.registry = HostRegistry(clock=lambda: 5000.0)
        self.host = self.registry.opened("cam-1", True)
        self.scanner.route_to(self.fallback, self.protocol)
        parts: dict[str, Any] = {"handler": self.handler}
        if counting:
            split = self.registry.counting(self.host, self.handler)
            assert split is not None
            parts = {
                "handler": split.forward,
                "packets": split.packets,
                "sizes": split.sizes,
                "slow_subcmd": split.slow_subcmd,
                "slow_handler": split.handler,
            }
        self.scanner.deliver_to(
            host_slot=HOST_SLOT, host="cam-1", on_result=self.on_result, on_failure=self.on_failure, **parts
        )
        self.scanner.ready = ready

    def handler(self, packet: PeerPacket) -> object:
        self.handled.append(packet)
        return self.returns(packet)

    def on_result(self, result: object, packet: PeerPacket) -> None:
        self.results.append((result, packet))

    def on_failure(self, packet: PeerPacket) -> None:
        self.failures.append((sys.exception(), packet))

    def fallback(self, nbytes: int) -> None:
        # What the router does: scan what waits and hand its packets on.
        self.fallback_reads.append(nbytes)
        for item in self.scanner.scan():
            if type(item) is PeerPacket:
                self.handler(item)

    def read(self, data: bytes) -> None:
        view = self.scanner.get_buffer(-1)
        view[: len(data)] = data
        view.release()
        self.scanner.route(len(data))


LONE = binary(pkt(27, code=7))

#: name -> (reads, whether the last read went straight to the handler)
READS: dict[str, tuple[list[bytes], bool]] = {
    "one whole packet": ([LONE], True),
    "the smallest packet": ([binary(pkt(11))], True),
    "the largest packet": ([binary(pkt(MAX_PACKET_SIZE))], True),
    "16-bit length form": ([binary(pkt(200))], True),
    "64-bit length form": ([binary(pkt(20), form=64)], True),
    "the rest of a frame cut in two": ([LONE[:5], LONE[5:]], True),
    "the header cut after its length": ([LONE[:2], LONE[2:]], True),
    "two packets in one read": ([LONE + LONE], False),
    "a packet and the start of the next": ([LONE + LONE[:3]], False),
    "half a frame": ([LONE[:10]], False),
    "a bad packet": ([binary(b"\x00" * 11)], False),
    "too short a packet": ([binary(b"\x5a\x5b")], False),
    "unmasked": ([binary(pkt(20), mask=None)], False),
    "a reserved bit": ([frame(FIN | 0x40 | 0x2, pkt(20))], False),
    "not the last fragment": ([frame(0x2, pkt(20))], False),
    "a text message": ([frame(FIN | 0x1, b"hello")], False),
    "a ping": ([frame(PING, b"p")], False),
    "a close": ([CLOSE_OK], False),
    "a packet inside a fragmented message": ([frame(0x2, b"ab"), LONE], False),
    "past max_size": ([binary(b"\x00" * (MAX_PACKET_SIZE + 1))], False),
}


def scanned(stream: bytes) -> list[tuple[int, bytes]]:
    """The packets of `stream` as the pure scanner alone finds them (frames for the library skipped)."""
    scanner = _frames.PyFrameScanner(PeerPacket, vars(PeerPacket)["subcmd"], vars(PeerPacket)["data"])
    scanner.feed(stream)
    found: list[tuple[int, bytes]] = []
    while items := scanner.scan():
        found += [(p.subcmd, p.data) for p in items if type(p) is PeerPacket]
    return found


@pytest.mark.parametrize(("reads", "direct"), READS.values(), ids=READS.keys())
def test_only_a_lone_whole_packet_goes_straight_to_the_handler(reads: list[bytes], direct: bool) -> None:
    route = Route()
    for data in reads[:-1]:
        route.read(data)
    before = len(route.fallback_reads)
    route.read(reads[-1])
    assert route.scanner.routed == int(direct)
    assert route.fallback_reads[before:] == ([] if direct else [0])  # every other read goes to the fallback, once
    if direct:
        assert [(p.subcmd, p.data) for p in route.handled] == scanned(b"".join(reads))
        assert [p.host for p in route.handled] == ["cam-1"]
        assert route.scanner.pending == 0 and route.results == [] and route.failures == []


@pytest.mark.parametrize(
    ("state", "value"),
    [("ready", False), ("eof_sent", True)],
    ids=["the reader is busy", "the library has sent its eof"],
)
def test_a_lone_packet_waits_for_the_router_when(state: str, value: bool) -> None:
    route = Route()
    if state == "ready":
        route.scanner.ready = value
    else:
        route.protocol.eof_sent = value
    route.read(LONE)
    assert route.scanner.routed == 0 and route.fallback_reads == [0]
    assert [p.subcmd for p in route.handled] == [7]  # the fallback had it, as before


MARKER = b'{"event":"delay_metric","frame_count":3,"timestamp_ms":4999990}'
SAMPLES = [
    LONE,
    binary(pkt(11, code=3)),
    binary(packet(DELAY, MARKER)),
    binary(packet(DELAY, b"not a marker")),
    binary(b"\x00" * 12),
    frame(PING, b"x"),
    binary(pkt(300, code=250)),
]


def random_reads(rng: random.Random) -> tuple[list[bytes], list[int], list[bool]]:
    """Frames from SAMPLES, the sizes of the reads that bring them, the reader idle or not on each."""
    frames = [rng.choice(SAMPLES) for _ in range(rng.randint(1, 12))]
    cuts = [rng.randint(1, 400) for _ in range(rng.randint(0, 12))]
    return frames, cuts, [rng.random() < 0.6 for _ in cuts]


@pytest.mark.parametrize("seed", range(10))
def test_route_gives_the_handler_what_the_router_alone_gives(seed: int) -> None:
    rng = random.Random(seed)
    for _ in range(30):
        check_against_the_router(*random_reads(rng))


def check_against_the_router(frames: list[bytes], cuts: list[int], ready: list[bool]) -> None:
    """However the stream is cut and whenever the reader is busy, the packets
    reach the handler once each and in order, and the host's counts are those
    of the registry's own handler."""
    stream = b"".join(frames)
    route = Route(counting=True)
    counted = route.registry.handler(route.host, route.handler)

    def fallback(nbytes: int) -> None:
        # The router: every packet through the registry's handler; a frame for the library dropped.
        while items := route.scanner.scan():
            for item in items:
                if type(item) is PeerPacket:
                    counted(item)

    route.scanner.route_to(fallback, route.protocol)
    at = 0
    for i, cut in enumerate(cuts):
        route.scanner.ready = ready[i] if i < len(ready) else True
        route.read(stream[at : at + cut])
        at += cut
    route.read(stream[at:])
    want = scanned(stream)
    assert [(p.subcmd, p.data) for p in route.handled] == want
    twin = HostRegistry(clock=route.registry.clock)
    twin_host = twin.opened("cam-1", True)
    twin_handle = twin.handler(twin_host, lambda packet: None)
    for subcmd, data in want:
        twin_handle(decode_packet(packet(subcmd, data)))
    assert (route.host.packets, route.host.bytes, route.host.bad) == (twin_host.packets, twin_host.bytes, twin_host.bad)
    assert route.registry.summaries(route.host) == twin.summaries(twin_host)


def by_route(chunks: list[bytes], ready: list[bool]) -> tuple[Any, ...]:
    """What websockets and the handler see when the loop calls the native scanner's
    route() on every read, the reader idle on the reads `ready` says (by turns)."""
    protocol = new_protocol(False)
    outcome = Outcome(protocol)
    drain, settle = accept(protocol, outcome)

    def to_library(data: bytes) -> None:
        protocol.receive_data(data)
        drain()

    scanner: Any = _frames.new_packet_scanner(PeerPacket, MAX_PACKET_SIZE)
    router = _frames.FrameRouter(scanner, protocol, to_library, outcome.scanned, in_request=False)
    assert router.routes
    scanner.deliver_to(
        host_slot=HOST_SLOT,
        host="",
        handler=lambda packet: outcome.scanned([packet]),
        on_result=print,
        on_failure=print,
    )
    for turn, chunk in enumerate(chunks):
        idle = ready[turn % len(ready)]

        def updated(step: int) -> None:
            scanner.ready = router.settled and idle  # noqa: B023 (called within this turn)
            router.read(step)

        read_into(router, chunk, updated)
        settle()
    router.eof()
    protocol.receive_eof()
    drain()
    return outcome.result()


@pytest.mark.parametrize("name", STREAMS)
@pytest.mark.parametrize("ready", [[True], [True, False], [False, True, True]], ids=["always", "by twos", "by threes"])
def test_route_gives_websockets_and_the_handler_what_websockets_alone_sees(name: str, ready: list[bool]) -> None:
    """The streams of the scanners' own tests, whole and a byte a read (each frame's
    last byte makes it a lone whole frame): the same messages, answers and close
    codes as websockets alone."""
    stream = STREAMS[name]
    for chunks in ([stream], [stream[i : i + 1] for i in range(min(len(stream), 300))] + [stream[300:]]):
        chunks = [c for c in chunks if c]
        assert by_route(chunks, ready) == by_websockets(chunks)


# -- what the handler does ---------------------------------------------------


class Boom(Exception):
    pass


@pytest.mark.parametrize(
    ("returns", "back"),
    [
        (lambda packet: None, False),  # the common case: nothing comes back
        (lambda packet: "done", True),
        (lambda packet: 0, True),  # falsy is not None
    ],
    ids=["None", "a value", "a falsy value"],
)
def test_a_result_other_than_none_goes_back_to_the_reader(returns: Callable[[PeerPacket], object], back: bool) -> None:
    route = Route()
    route.returns = returns
    route.read(LONE)
    route.read(LONE)
    assert len(route.handled) == 2 and route.fallback_reads == []
    assert route.results == ([(returns(p), p) for p in route.handled] if back else [])


def test_an_exception_from_the_handler_is_handled_while_on_failure_runs() -> None:
    route = Route()
    raised = Boom("no")
    route.returns = lambda packet: (_ for _ in ()).throw(raised)
    outer = KeyError("outer")
    try:
        raise outer
    except KeyError:
        route.read(LONE)
        assert sys.exception() is outer  # the caller's own handled exception is back
    assert route.failures == [(raised, route.handled[0])]
    route.returns = lambda packet: None
    route.read(LONE)  # and the next read is delivered as ever
    assert route.scanner.routed == 2 and len(route.failures) == 1 and route.scanner.pending == 0


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_an_exception_that_is_not_an_exception_goes_on_up(exc_type: type[BaseException]) -> None:
    route = Route()

    def raise_it(packet: PeerPacket) -> None:
        raise exc_type

    route.returns = raise_it
    with pytest.raises(exc_type):
        route.read(LONE)
    assert route.failures == [] and route.scanner.pending == 0
    route.returns = lambda packet: None
    route.read(LONE)  # not stuck inside a call
    assert route.scanner.routed == 2 and route.fallback_reads == []


@pytest.mark.parametrize("where", ["on_result", "on_failure"])
def test_an_exception_from_the_readers_callbacks_goes_on_up(where: str) -> None:
    route = Route()

    def broken(*args: object) -> None:
        raise Boom(where)

    setattr(route, where, broken)
    route.scanner.deliver_to(
        host_slot=HOST_SLOT, host="cam-1", handler=route.handler, on_result=route.on_result, on_failure=route.on_failure
    )
    route.returns = (lambda packet: 1) if where == "on_result" else (lambda packet: 1 / 0)
    with pytest.raises(Boom, match=where):
        route.read(LONE)
    route.returns = lambda packet: None
    route.read(LONE)
    assert route.scanner.routed == 2


def test_a_handler_that_turns_the_reader_busy_hands_its_none_back() -> None:
    route = Route()

    def busy(packet: PeerPacket) -> None:
        route.scanner.ready = False  # as pausing the reader does

    route.returns = busy
    route.read(LONE)
    assert route.results == [(None, route.handled[0])]
    route.read(LONE)
    assert route.scanner.routed == 1 and route.fallback_reads == [0]


def test_a_handler_that_reads_again_does_not_deliver_twice_or_out_of_order() -> None:
    route = Route()
    second = binary(pkt(20, code=9))

    def again(packet: PeerPacket) -> None:
        if packet.subcmd == 7:
            route.read(second)  # re-entered from the handler: the router's turn

    route.returns = again
    route.read(LONE)
    assert [p.subcmd for p in route.handled] == [7, 9]
    assert route.scanner.routed == 1 and route.fallback_reads == [0]
    route.read(LONE)  # and after it, straight again
    assert route.scanner.routed == 2


def test_a_handler_that_replaces_itself_and_the_fallback_is_safe() -> None:
    """The handler running, the fallback and the reader's callbacks are held while they run,
    whoever drops the scanner's references to them meanwhile."""
    route = Route()
    calls: list[str] = []

    class Once:
        def __init__(self) -> None:
            self.name = "first"

        def __call__(self, packet: PeerPacket) -> None:
            route.scanner.deliver_to(
                host_slot=HOST_SLOT,
                host="cam-2",
                handler=lambda p: calls.append(p.host),
                on_result=route.on_result,
                on_failure=route.on_failure,
            )
            route.scanner.route_to(lambda n: calls.append("new fallback"), route.protocol)
            gc.collect()
            calls.append(self.name)  # self is still alive

    route.scanner.deliver_to(
        host_slot=HOST_SLOT, host="cam-1", handler=Once(), on_result=route.on_result, on_failure=route.on_failure
    )
    route.read(LONE)
    route.read(LONE)
    route.read(LONE + LONE)
    assert calls == ["first", "cam-2", "new fallback"]


def test_the_protocols_eof_sent_is_read_with_care() -> None:
    route = Route()

    class Turns:
        @property
        def eof_sent(self) -> bool:
            route.scanner.ready = False  # Python code ran: the reader went busy
            return False

    class Fails:
        @property
        def eof_sent(self) -> bool:
            raise Boom("eof_sent")

    class Feeds:
        @property
        def eof_sent(self) -> bool:
            route.scanner.feed(binary(pkt(20, code=9)))  # Python code ran: more bytes arrived
            return False

    route.scanner.route_to(route.fallback, Feeds())
    route.read(LONE)
    assert [p.subcmd for p in route.handled] == [7, 9]  # both, in order, by the router
    assert route.scanner.routed == 0 and route.fallback_reads == [0]
    route.handled.clear()
    route.fallback_reads.clear()
    route.scanner.route_to(route.fallback, Turns())
    route.read(LONE)
    assert route.scanner.routed == 0 and route.fallback_reads == [0]
    route.scanner.ready = True
    route.scanner.route_to(route.fallback, Fails())
    with pytest.raises(Boom):
        route.read(LONE)
    assert route.handled and route.scanner.routed == 0


@pytest.mark.parametrize(
    "count",
    [0, 1, 2**62, 2**63 - 27, 2**63 - 1, 2**63, 2**80, -5, True, 2.5],
    ids=[
        "0",
        "1",
        "2**62",
        "just below the native limit",
        "the native limit",
        "past it",
        "2**80",
        "negative",
        "a bool",
        "a float",
    ],
)
def test_counts_are_added_to_as_the_registrys_handler_adds_to_them(count: object) -> None:
    route = Route(counting=True)
    route.host.packets[7] = count  # type: ignore[assignment]
    route.host.bytes[7] = count  # type: ignore[assignment]
    route.read(LONE)
    assert route.failures == [] and route.scanner.routed == 1
    assert (route.host.packets[7], route.host.bytes[7]) == (count + 1, count + 27)  # type: ignore[operator]
    assert type(route.host.packets[7]) is type(count + 1)  # type: ignore[operator]


def test_counts_that_cannot_be_added_to_fail_the_packet_as_the_registrys_handler_does() -> None:
    route = Route(counting=True)
    route.host.packets[7] = "many"  # type: ignore[assignment]
    forwarded: list[PeerPacket] = []
    counted = HostRegistry().handler(route.host, forwarded.append)
    with pytest.raises(TypeError) as python_error:
        counted(decode_packet(pkt(27, code=7)))
    route.read(LONE)
    ((exc, packet),) = route.failures
    assert type(exc) is python_error.type and route.handled == forwarded == []
    assert packet.subcmd == 7


@pytest.mark.parametrize(
    ("host", "tracked"), [("cam-1", False), (type("Name", (str,), {})("cam-1"), True)], ids=["str", "str subclass"]
)
def test_a_packet_of_atoms_alone_is_left_to_the_collector_only_when_it_cannot_be_in_a_cycle(
    host: str, tracked: bool
) -> None:
    """A routed packet holds an int, a bytes object and its host: when the host is a
    plain str nothing can lead back to the packet, so the collector need not track it."""
    route = Route()
    route.scanner.deliver_to(
        host_slot=HOST_SLOT, host=host, handler=route.handler, on_result=route.on_result, on_failure=route.on_failure
    )
    route.read(LONE)
    (packet,) = route.handled
    assert gc.is_tracked(packet) is tracked and packet.host == "cam-1"


# -- arguments -----------------------------------------------------------------


def fresh() -> Any:
    return _frames.new_packet_scanner(PeerPacket, MAX_PACKET_SIZE)


GOOD = {"host_slot": HOST_SLOT, "host": "h", "handler": print, "on_result": print, "on_failure": print}
COUNTS = {"packets": {}, "sizes": {}, "slow_subcmd": DELAY, "slow_handler": print}


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda s: s.route(1), RuntimeError, "no fallback"),
        (lambda s: s.route_to(print), TypeError, "exactly 2"),
        (lambda s: s.route_to(1, Protocol()), TypeError, "fallback must be callable"),
        (lambda s: s.deliver_to(), TypeError, "needs host_slot"),
        (lambda s: s.deliver_to(HOST_SLOT, "h", print, print, print), TypeError, "positional"),
        (lambda s: s.deliver_to(**{**GOOD, "host_slot": vars(PeerPacket)["data"].__get__}), TypeError, "slot"),
        (
            lambda s: s.deliver_to(**{**GOOD, "host_slot": vars(type("X", (), {"__slots__": ("a",)}))["a"]}),
            TypeError,
            "slot of packet_type",
        ),
        (lambda s: s.deliver_to(**{**GOOD, "host": b"h"}), TypeError, "str"),
        (lambda s: s.deliver_to(**{**GOOD, "handler": 3}), TypeError, "handler must be callable"),
        (lambda s: s.deliver_to(**{**GOOD, "on_result": None}), TypeError, "on_result must be callable"),
        (lambda s: s.deliver_to(**{**GOOD, "on_failure": "x"}), TypeError, "on_failure must be callable"),
        (lambda s: s.deliver_to(**GOOD, **{**COUNTS, "slow_handler": 1}), TypeError, "slow_handler must be callable"),
        (lambda s: s.deliver_to(**GOOD, **{**COUNTS, "packets": []}), TypeError, "packets must be a dict"),
        (lambda s: s.deliver_to(**GOOD, **{**COUNTS, "sizes": ()}), TypeError, "sizes must be a dict"),
        (lambda s: s.deliver_to(**GOOD, **{**COUNTS, "slow_handler": None}), TypeError, "go together"),
        (lambda s: s.deliver_to(**GOOD, packets={}), TypeError, "go together"),
        (lambda s: s.deliver_to(**GOOD, packets={}, sizes={}), TypeError, "go together"),
        (lambda s: s.deliver_to(**GOOD, **{**COUNTS, "slow_subcmd": "8"}), TypeError, "integer"),
        (lambda s: delattr(s, "ready"), AttributeError, "cannot be deleted"),
        (lambda s: setattr(s, "routed", 3), AttributeError, "not writable"),
    ],
)
def test_wrong_arguments_are_refused_and_change_nothing(
    call: Callable[[Any], object], error: type[Exception], match: str
) -> None:
    scanner = fresh()
    with pytest.raises(error, match=match):
        call(scanner)
    assert scanner.ready is False and scanner.routed == 0 and scanner.pending == 0


def test_a_read_the_buffer_did_not_offer_is_refused_before_anything_is_delivered() -> None:
    route = Route()
    with pytest.raises(ValueError, match="offered"):
        route.scanner.route(route.scanner.free + 1)
    with pytest.raises(ValueError, match="offered"):
        route.scanner.route(-1)
    assert route.handled == [] and route.fallback_reads == [] and route.scanner.pending == 0


def test_ready_takes_any_truth_value_and_refuses_a_broken_one() -> None:
    scanner = fresh()

    class Broken:
        def __bool__(self) -> bool:
            raise Boom("bool")

    scanner.ready = [1]
    assert scanner.ready is True
    with pytest.raises(Boom):
        scanner.ready = Broken()
    assert scanner.ready is True


# -- the collector and references ------------------------------------------------


@pytest.mark.parametrize(
    "field", ["fallback", "protocol", "handler", "on_result", "on_failure", "slow_handler", "packets"]
)
def test_a_cycle_through_what_the_scanner_routes_to_is_collected(field: str) -> None:
    import weakref

    class Holder:
        def __call__(self, *args: object) -> None:
            pass

    holder = Holder()
    scanner = fresh()
    holder.scanner = scanner  # type: ignore[attr-defined]
    gone = weakref.ref(holder)
    parts: dict[str, Any] = {"fallback": print, "protocol": Protocol(), **GOOD, **COUNTS}
    parts[field] = {7: holder} if field == "packets" else holder
    scanner.route_to(parts.pop("fallback"), parts.pop("protocol"))
    scanner.deliver_to(**parts)
    del holder, scanner, parts
    gc.collect()
    assert gone() is None


def test_routing_holds_no_reference_it_does_not_own() -> None:
    route = Route(counting=True)
    result = object()
    route.returns = lambda packet: result if packet.subcmd == 7 else 1 / 0
    other = binary(pkt(20, code=5))
    for _ in range(50):  # warm up: small ints, caches, the dicts' size
        route.read(LONE)
        route.read(other)
    route.handled.clear()
    route.results.clear()
    route.failures.clear()
    before = (sys.getrefcount(result), sys.getrefcount(route.handler), sys.getrefcount(route.on_result))
    blocks = sys.getallocatedblocks()
    for _ in range(2000):
        route.read(LONE)
        route.read(other)
        route.handled.clear()
        route.results.clear()
        route.failures.clear()
    assert (sys.getrefcount(result), sys.getrefcount(route.handler), sys.getrefcount(route.on_result)) == before
    assert sys.getallocatedblocks() - blocks < 200
    assert route.host.packets == {7: 2050, 5: 2050}


# -- through the peer, one packet a read ---------------------------------------------


def peer_paths() -> list[Any]:
    return [pytest.param("native", id="native"), pytest.param("python", id="python scanner")]


async def paced_client(peer: Any, items: list[bytes | str], wait: Callable[[int], Any], name: str = "cam-1") -> None:
    """Send each message alone, after the one before it was taken in (so each comes in a read of its own)."""
    from websockets.asyncio.client import connect

    async with connect(peer.url, additional_headers={"X-Velnor-Host": name}, compression=None) as ws:
        for i, item in enumerate(items):
            await ws.send(item)
            await wait(i)


SEQUENCE: list[bytes | str] = [
    packet(7, b"x" * 16),
    packet(3, b""),
    packet(DELAY, MARKER),
    b"\x00" * 12,  # not a packet
    packet(7, b"y" * 40),
    "a text",
    packet(DELAY, b"no marker"),
    packet(250, b"z" * 1000),
]


@pytest.mark.parametrize("path", peer_paths())
def test_paced_packets_reach_the_handler_and_the_hosts_counts_as_before(
    path: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    """The same messages, one a read, through the native scanner's own delivery and
    through the pure scanner's path: the same packets, hosts and counts."""
    from conftest import Collector, run, until
    from velnor.peer import serve_business_peer

    if path == "python":
        monkeypatch.setattr(_frames, "native_scanner_type", lambda: None)

    async def main() -> tuple[list[tuple[int, bytes, str]], Any, int]:
        collector = Collector()
        registry = HostRegistry(clock=lambda: 5000.0)
        routed = []
        async with serve_business_peer(collector, compression=None, hosts=registry) as peer:

            async def wait(i: int) -> None:
                host = registry.get("cam-1")
                # Each message counted once: a packet, or a bad message ("marker" is a packet's).
                await until(
                    lambda: host is not None and sum(host.packets.values()) + len(host.bad) - ("marker" in host.bad) > i
                )
                (connection,) = peer.server.connections
                routed.append(getattr(connection.router.scanner, "routed", 0))

            await paced_client(peer, SEQUENCE, wait)
            await until(lambda: not peer.server.connections)
        host = registry.get("cam-1")
        return [(p.subcmd, p.data, p.host) for p in collector.packets], host, routed[-1]

    got, host, routed = run(main())
    assert got == [(p[8], p[11:], "cam-1") for p in SEQUENCE if type(p) is bytes and p[:4] == b"\x5a\x5b\xd3\x1f"]
    assert host.packets == {7: 2, 3: 1, DELAY: 2, 250: 1}
    assert host.bytes == {7: 16 + 40 + 22, 3: 11, DELAY: len(MARKER) + 9 + 22, 250: 1011}
    assert host.bad == {"text": 1, "marker": 1, "header": 1}
    assert host.delay.summaries(5000.0)["all"].count == 1  # the one marker that reads
    # Straight from the native scanner: each good packet but the first of the
    # connection and the first after a bad message (the reader counts those).
    assert routed == (0 if path == "python" else 3)


def test_an_awaitable_from_a_directly_delivered_packet_holds_the_next_one() -> None:
    """An async handler, one packet a read: the second packet waits, and reading
    pauses, until the first packet's coroutine has finished."""
    import asyncio

    from conftest import run, until
    from velnor.peer import serve_business_peer

    async def main() -> list[str]:
        events: list[str] = []
        release = asyncio.Event()

        async def handler(packet: PeerPacket) -> None:
            events.append(f"start {packet.subcmd}")
            if packet.subcmd == 2:
                await release.wait()
            events.append(f"end {packet.subcmd}")

        async with serve_business_peer(handler, compression=None) as peer:
            from websockets.asyncio.client import connect

            async with connect(peer.url, compression=None) as ws:
                for code in (1, 2):
                    await ws.send(packet(code, b"d"))
                    await until(lambda code=code: f"start {code}" in events)
                (connection,) = peer.server.connections
                assert connection.router.scanner.routed == 1  # packet 2 went straight
                await ws.send(packet(3, b"d"))
                await asyncio.sleep(0.05)  # time enough for packet 3 to be read, were reading on
                (connection,) = peer.server.connections
                held = (list(events), connection.reader.paused, connection.router.scanner.ready)
                release.set()
                await until(lambda: "end 3" in events)
                events.append(f"held: {held}")
        return events

    assert run(main()) == [
        "start 1",
        "end 1",
        "start 2",
        "end 2",
        "start 3",
        "end 3",
        "held: (['start 1', 'end 1', 'start 2'], True, False)",  # paused, and not ready for the scanner
    ]


def test_a_handler_failing_on_a_directly_delivered_packet_is_logged_with_its_traceback(
    velnor_log: pytest.LogCaptureFixture,
) -> None:
    from conftest import run, until
    from velnor.peer import HANDLER_FAILED, serve_business_peer

    seen: list[int] = []

    def handler(packet: PeerPacket) -> None:
        seen.append(packet.subcmd)
        if packet.subcmd == 2:
            raise Boom("on packet 2")

    async def main() -> int:
        from websockets.asyncio.client import connect

        async with serve_business_peer(handler, compression=None) as peer:
            async with connect(peer.url, compression=None) as ws:
                for code in (1, 2, 3):
                    await ws.send(packet(code, b"d"))
                    await until(lambda code=code: len(seen) == code)
                (connection,) = peer.server.connections
                return int(connection.router.scanner.routed)

    assert run(main()) == 2 and seen == [1, 2, 3]
    (record,) = [r for r in velnor_log.records if r.msg == HANDLER_FAILED]
    assert record.exc_info is not None and record.exc_info[1].args == ("on packet 2",)
    assert record.args == (PeerPacket(2, b"d").kind,)


class CountsTwice(HostRegistry):
    """A registry whose handler does more than count: the scanner must not go around it."""

    def handler(self, host: Any, forward: Any) -> Any:
        inner = super().handler(host, forward)

        def handle(packet: PeerPacket) -> object:
            host.count_bad("seen by the subclass")
            return inner(packet)

        return handle


def test_a_registry_whose_handler_does_more_gets_every_packet() -> None:
    from conftest import Collector, run, until
    from velnor.peer import serve_business_peer

    async def main() -> Any:
        from websockets.asyncio.client import connect

        collector = Collector()
        registry = CountsTwice()
        async with serve_business_peer(collector, compression=None, hosts=registry) as peer:
            async with connect(peer.url, compression=None, additional_headers={"X-Velnor-Host": "cam-1"}) as ws:
                for code in (1, 2, 3):
                    await ws.send(packet(code, b"d"))
                    await until(lambda code=code: len(collector.packets) == code)
                (connection,) = peer.server.connections
                routed = connection.router.scanner.routed
        return routed, registry.get("cam-1")

    routed, host = run(main())
    assert routed == 2  # straight from the scanner, and still through the subclass's handler
    assert host.bad == {"seen by the subclass": 3} and host.packets == {1: 1, 2: 1, 3: 1}


def test_what_arrives_once_the_reader_closes_the_connection_is_dropped() -> None:
    """A text that is not UTF-8 closes the connection with no bad message in a row:
    a packet alone in a read after it reaches no handler."""
    import asyncio

    from conftest import Collector, run, until
    from test_frames import REQUEST
    from velnor.peer import serve_business_peer

    async def main() -> tuple[list[int], int]:
        collector = Collector()
        async with serve_business_peer(collector, compression=None) as peer:
            reader, writer = await asyncio.open_connection("127.0.0.1", peer.port)
            writer.write(REQUEST)
            await reader.readuntil(b"\r\n\r\n")
            (connection,) = peer.server.connections
            for code in (1, 2):
                writer.write(binary(pkt(11, code=code)))
                await until(lambda code=code: len(collector.packets) == code)
            writer.write(frame(FIN | 0x1, b"\xc3\x28"))
            await reader.readexactly(2)  # the peer's close frame is on its way
            writer.write(binary(pkt(11, code=3)))  # before the client's close
            await asyncio.sleep(0.05)
            routed = connection.router.scanner.routed
            writer.close()
        return [p.subcmd for p in collector.packets], routed

    codes, routed = run(main())
    assert codes == [1, 2] and routed == 1  # packet 2 went straight; packet 3 was dropped
