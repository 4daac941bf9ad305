"""BusinessPeerClient over real WebSockets on loopback: throughput and order,
connection state, a peer that goes away, reconnection, incoming messages,
the fallback when websockets lacks what the direct write uses, compression
by size, a host that never pauses, and URLs that cannot work."""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import logging
import queue
import re
import socket
import ssl
import subprocess
import threading
import time
import zlib
from collections.abc import Callable, Coroutine
from pathlib import Path
from typing import Any

import pytest
import websockets
from websockets.asyncio.client import ClientConnection
from websockets.asyncio.connection import Connection
from websockets.asyncio.server import ServerConnection, serve
from websockets.exceptions import ConnectionClosed
from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory
from websockets.frames import CTRL_OPCODES, Frame, Opcode
from websockets.protocol import Protocol

import velnor.client
from conftest import FAILED_LINE, LOOPBACK_TIMEOUT, SKIP_LINE, Collector, free_port, run, until
from velnor import _websockets
from velnor.client import BusinessPeerClient, PeerConnection, PeerConnectionError, PeerURLError, ThresholdDeflateFactory
from velnor.peer import PeerPacket, serve_business_peer

# Short waits between reconnection attempts keep the tests quick.
FAST_BACKOFF: dict[str, Any] = {"backoff_initial": 0.02, "backoff_max": 0.1}


def outcome_lines(caplog: pytest.LogCaptureFixture, log_name: str = "custom_data") -> list[logging.LogRecord]:
    """The skip and error lines written for `log_name`."""
    return [
        r for r in caplog.records if r.name == "velnor" and r.msg in (SKIP_LINE, FAILED_LINE) and r.args[0] == log_name
    ]  # type: ignore[index]


# -- throughput and order -------------------------------------------------------


def test_ten_thousand_notifications_in_flight_arrive_once_in_order() -> None:
    count = 10_000

    async def main() -> tuple[list[bool], list[PeerPacket]]:
        got = Collector()
        async with serve_business_peer(got) as peer, BusinessPeerClient(peer.url) as client:
            results = await asyncio.gather(*(client.notify_peer_custom_data(f"n={i}") for i in range(count)))
            await got.wait_for(count)
        # The peer has closed and read everything: a duplicate would be in the list by now.
        return results, got.packets

    results, packets = run(main())
    assert results == [True] * count
    assert [p.text for p in packets] == [f"n={i}" for i in range(count)]
    assert {p.kind for p in packets} == {"custom_data"}


def collector(
    got: list[bytes | str], done: asyncio.Event, count: int
) -> Callable[[ServerConnection], Coroutine[Any, Any, None]]:
    """A server handler that adds each message to `got` and sets `done` at the `count`th."""

    async def collect(ws: ServerConnection) -> None:
        async for message in ws:
            got.append(message)
            if len(got) == count:
                done.set()

    return collect


def test_notifications_wait_for_a_fragmented_message_in_progress() -> None:
    """A packet written while another message is half-sent would be a protocol error."""

    async def main() -> tuple[list[bool], list[bytes | str]]:
        got: list[bytes | str] = []
        done = asyncio.Event()

        collect = collector(got, done, 3)

        async def fragments() -> Any:
            for part in (b"frag-1 ", b"frag-2 ", b"frag-3"):
                yield part
                await asyncio.sleep(0.01)  # notifications are awaited meanwhile

        async with serve(collect, "127.0.0.1", 0) as server:
            url = f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}"
            async with BusinessPeerClient(url) as client:
                assert client.websocket is not None
                streaming = asyncio.create_task(client.websocket.send(fragments()))
                await asyncio.sleep(0)  # the first fragment is out
                results = await asyncio.gather(client.notify_peer_custom_data("a"), client.notify_peer_custom_data("b"))
                await streaming
                await asyncio.wait_for(done.wait(), LOOPBACK_TIMEOUT)
        return results, got

    results, got = run(main())
    assert results == [True, True]
    assert got[0] == b"frag-1 frag-2 frag-3"
    assert [PeerPacket(m[8], m[11:]).text for m in got[1:]] == ["a", "b"]  # type: ignore[arg-type, index]


# -- connection state -------------------------------------------------------------


def test_state_follows_connect_peer_close_and_close() -> None:
    async def main() -> list[tuple[bool, bool]]:
        states = []

        def state() -> tuple[bool, bool]:
            return client.is_connected, client.websocket is not None

        client = BusinessPeerClient("ws://127.0.0.1:1")
        states.append(state())
        async with serve_business_peer(lambda p: None) as peer:
            client = BusinessPeerClient(peer.url)
            async with client:
                states.append(state())
            states.append(state())
            await client.connect()
            states.append(state())
            assert client.websocket is not None and client.websocket.state.name == "OPEN"
        # The peer closed the connection; nobody told the client.
        await until(lambda: not client.is_connected)
        states.append(state())
        await client.close()
        return states

    assert run(main()) == [(False, False), (True, True), (False, False), (True, True), (False, False)]


def test_connection_refused_gives_a_clear_error() -> None:
    url = f"ws://127.0.0.1:{free_port()}"

    async def main() -> BusinessPeerClient:
        client = BusinessPeerClient(url, reconnect=True)
        with pytest.raises(PeerConnectionError, match=f"^cannot connect to {url}: connection refused$") as caught:
            await client.connect()
        assert isinstance(caught.value.__cause__, ConnectionRefusedError)
        return client

    client = run(main())
    assert not client.is_connected
    assert client.websocket is None


# -- a peer that goes away ----------------------------------------------------------


def test_peer_closing_mid_stream(velnor_log: pytest.LogCaptureFixture) -> None:
    """Once the peer closes, every notification returns False with the skip or error line."""
    close_after = 20

    async def main() -> tuple[list[bool], list[bool]]:
        got = Collector()
        async with serve_business_peer(got) as peer, BusinessPeerClient(peer.url) as client:

            async def close_peer() -> None:
                await got.wait_for(close_after)
                await peer.close()

            closer = asyncio.create_task(close_peer())
            stream: list[bool] = []
            while not closer.done() or len(stream) < close_after * 3:
                stream.append(await client.notify_peer_custom_data(f"n={len(stream)}"))
                await asyncio.sleep(0)
            # Notifications in flight at once, after the close.
            burst = await asyncio.gather(*(client.notify_peer_custom_data("late") for _ in range(100)))
        return stream, burst

    stream, burst = run(main())
    first_false = stream.index(False)
    assert first_false >= 20
    assert stream[first_false:] == [False] * (len(stream) - first_false)
    assert burst == [False] * 100
    assert len(outcome_lines(velnor_log)) == stream.count(False) + len(burst)


def test_send_failing_underneath_becomes_false_with_the_error_line(velnor_log: pytest.LogCaptureFixture) -> None:
    """The peer drops the TCP connection while packets wait for the socket: send raises, nothing escapes."""
    count = 400

    async def drop_on_first_message(ws: ServerConnection) -> None:
        await ws.recv()
        ws.transport.abort()

    async def main() -> list[bool]:
        async with serve(drop_on_first_message, "127.0.0.1", 0, max_size=None) as server:
            port = server.sockets[0].getsockname()[1]
            async with BusinessPeerClient(f"ws://127.0.0.1:{port}", compression=None) as client:
                results = await asyncio.gather(*(client.notify_peer_custom_data("z" * 65535) for _ in range(count)))
                assert not client.is_connected
                return results

    results = run(main())
    assert False in results
    lines = outcome_lines(velnor_log)
    assert len(lines) == results.count(False)
    errors = [r.args[1] for r in lines if r.msg == FAILED_LINE]  # type: ignore[index]
    # Each error line says why: websockets' close, or the connection refusing the packet.
    assert errors and all(isinstance(e, (ConnectionClosed, PeerConnectionError)) and str(e) for e in errors)


# -- reconnection ---------------------------------------------------------------------


def test_reconnect_resumes_on_the_same_port(velnor_log: pytest.LogCaptureFixture) -> None:
    async def main() -> tuple[list[bool], list[PeerPacket], list[PeerPacket]]:
        first, second = Collector(), Collector()
        port = free_port()
        async with serve_business_peer(first, port=port) as peer:
            client = BusinessPeerClient(peer.url, reconnect=True, **FAST_BACKOFF)
            await client.connect()
            assert await client.notify_peer_custom_data("before") is True
            await first.wait_for(1)
        await until(lambda: not client.is_connected)
        while_down = [await client.notify_peer_custom_data("while down") for _ in range(5)]
        # Let a few reconnection attempts fail against the closed port.
        await asyncio.sleep(0.2)
        async with serve_business_peer(second, port=port):
            await until(lambda: client.is_connected)
            assert await client.notify_peer_custom_data("after") is True
            await second.wait_for(1)
        await until(lambda: not client.is_connected)
        # Closing while the client waits to reconnect stops it for good.
        await client.close()
        assert not client.is_connected
        return while_down, first.packets, second.packets

    while_down, first, second = run(main())
    assert while_down == [False] * 5
    assert [r.msg for r in outcome_lines(velnor_log)] == [SKIP_LINE] * 5
    assert [p.text for p in first] == ["before"]
    assert [p.text for p in second] == ["after"]


def test_a_stable_connection_starts_the_failing_time_afresh(velnor_log: pytest.LogCaptureFixture) -> None:
    """Failures, then a connection that stays up past `stable_after`, then failures again: the warning counts
    the tries and the time of the second failing spell only."""
    port = free_port()

    def warnings() -> list[logging.LogRecord]:
        return [r for r in velnor_log.records if r.msg == velnor.client.RETRY_WARN_LINE]

    async def main() -> tuple[logging.LogRecord, float]:
        loop = asyncio.get_running_loop()
        client = BusinessPeerClient(
            f"ws://127.0.0.1:{port}", reconnect=True, retry_first=True, stable_after=0.2, **FAST_BACKOFF
        )
        async with client:
            await until(lambda: len(warnings()) >= 1)  # the first failing spell
            async with serve_business_peer(lambda p: None, port=port):
                await client.wait_connected(10)
                await asyncio.sleep(0.5)  # stable
                seen = len(warnings())
            stopped_at = loop.time()
            await until(lambda: len(warnings()) > seen)
            return warnings()[seen], loop.time() - stopped_at

    first_again, since_stop = run(main())
    tries, failing = first_again.args[1], first_again.args[2]  # type: ignore[index]
    assert tries == 3 and failing <= since_stop, first_again.getMessage()


def test_close_during_backoff_does_not_hang() -> None:
    async def main() -> BusinessPeerClient:
        async with serve_business_peer(lambda p: None) as peer:
            client = BusinessPeerClient(peer.url, reconnect=True, backoff_initial=3600, backoff_max=3600)
            await client.connect()
        await until(lambda: not client.is_connected)
        await asyncio.wait_for(client.close(), 5)
        return client

    client = run(main())
    assert not client.is_connected


# -- incoming messages --------------------------------------------------------------


@pytest.mark.parametrize("callback_kind", ["sync", "async"])
def test_on_message_gets_what_the_peer_sends(callback_kind: str, velnor_log: pytest.LogCaptureFixture) -> None:
    """Messages arrive in order; a callback that raises is logged and reading goes on."""
    received: list[str | bytes] = []
    done = asyncio.Event()

    def on_message(message: str | bytes) -> None:
        if message == "boom":
            raise RuntimeError("callback failed")
        received.append(message)
        if message == "last":
            done.set()

    async def on_message_async(message: str | bytes) -> None:
        await asyncio.sleep(0)
        on_message(message)

    async def talk(ws: ServerConnection) -> None:
        for message in ("hello", b"\x00\x01", "boom", "last"):
            await ws.send(message)
        await ws.wait_closed()

    async def main() -> None:
        async with serve(talk, "127.0.0.1", 0) as server:
            port = server.sockets[0].getsockname()[1]
            callback = on_message if callback_kind == "sync" else on_message_async
            async with BusinessPeerClient(f"ws://127.0.0.1:{port}", on_message=callback):
                await done.wait()

    run(main())
    assert received == ["hello", b"\x00\x01", "last"]
    failures = [r for r in velnor_log.records if r.name == "velnor" and r.levelno == logging.ERROR]
    assert len(failures) == 1 and failures[0].exc_info is not None


def test_close_called_from_on_message_returns_and_stops_the_client(velnor_log: pytest.LogCaptureFixture) -> None:
    """The callback runs in the client's reader: a close from there ends the reader instead of waiting for it."""
    closed = asyncio.Event()

    async def talk(ws: ServerConnection) -> None:
        await ws.send("bye")
        await ws.wait_closed()

    async def main() -> tuple[bool, bool, list[bool]]:
        client: BusinessPeerClient

        async def on_message(message: str | bytes) -> None:
            await client.close()
            closed.set()

        async with serve(talk, "127.0.0.1", 0) as server:
            port = server.sockets[0].getsockname()[1]
            client = BusinessPeerClient(f"ws://127.0.0.1:{port}", on_message=on_message, reconnect=True)
            await client.connect()
            await asyncio.wait_for(closed.wait(), 10)
            with pytest.raises(PeerConnectionError, match=r"the client is closed$"):
                await client.wait_connected(1)  # not reconnecting either
            after = [await client.notify_peer_custom_data("after") for _ in range(2)]
            return client.is_connected, client.websocket is None, after

    assert run(main()) == (False, True, [False, False])
    assert [r.getMessage() for r in velnor_log.records if r.levelno >= logging.ERROR] == []


# -- what websockets offers the fast path -----------------------------------------


@pytest.mark.parametrize("internal", [i.name for i in _websockets.CLIENT_INTERNALS])
def test_without_an_internal_it_needs_every_message_takes_websockets_own_send(
    internal: str, monkeypatch: pytest.MonkeyPatch, velnor_log: pytest.LogCaptureFixture
) -> None:
    """A websockets release on which one detail the direct write uses fails its check: one debug line,
    every message through websockets' own send, and nothing else changes."""
    monkeypatch.setattr(
        _websockets,
        "CLIENT_INTERNALS",
        tuple(
            dataclasses.replace(i, check=lambda: "it is gone") if i.name == internal else i
            for i in _websockets.CLIENT_INTERNALS
        ),
    )
    monkeypatch.setattr(PeerConnection, "_missing", None)
    count = 300
    own_sends = 0
    own_send = ClientConnection.send

    async def counting_send(self: ClientConnection, *args: Any, **kwargs: Any) -> None:
        nonlocal own_sends
        own_sends += 1
        await own_send(self, *args, **kwargs)

    monkeypatch.setattr(ClientConnection, "send", counting_send)

    async def main() -> tuple[list[bool], list[PeerPacket], list[bool]]:
        got = Collector()
        async with serve_business_peer(got) as peer:
            async with BusinessPeerClient(peer.url, max_buffer=256 * 1024, compression=None) as client:
                results = await asyncio.gather(
                    *(client.notify_peer_custom_data(f"{i}:{'p' * 8000}") for i in range(count))
                )
            # A second connection does not look again.
            async with BusinessPeerClient(peer.url) as again:
                second = [await again.notify_peer_custom_data("again")]
            await got.wait_for(count + 1)
        return results, got.packets, second

    results, packets, second = run(main())
    assert (results, second, own_sends) == ([True] * count, [True], count + 1)
    assert [p.text.split(":")[0] for p in packets[:count]] == [str(i) for i in range(count)]
    lines = [r.getMessage() for r in velnor_log.records if r.name == "velnor" and "own send" in r.getMessage()]
    assert lines == [f"websockets {websockets.__version__}: it is gone; every message takes websockets' own send"]


def _send_text_instead(self: Protocol, data: bytes, fin: bool = True) -> None:
    Protocol.send_text(self, data, fin)


def _unfinished(data: bytes) -> bytes:
    frame = FRAME_BINARY(data)
    return bytes([frame[0] & 0x7F]) + frame[1:]


def _long_lengths_in_eight_bytes(data: bytes) -> bytes:
    """Right up to 125 bytes; past that, the length always in the 8-byte form (not what websockets writes)."""
    if len(data) < 126:
        return FRAME_BINARY(data)
    mask = b"\x01\x02\x03\x04"
    return b"\x82\xff" + len(data).to_bytes(8, "big") + mask + websockets.frames.apply_mask(data, mask)


FRAME_BINARY = _websockets.frame_binary
ALL_INTERNALS = (*_websockets.CLIENT_INTERNALS, *_websockets.PEER_INTERNALS, *_websockets.SCANNING_INTERNALS)
_connection_init = Connection.__init__
_protocol_fail = Protocol.fail


def _forgets_ping_timeout(self: Connection, *args: Any, **kwargs: Any) -> None:
    _connection_init(self, *args, **kwargs)
    self.ping_timeout = None


def _fails_normally(self: Protocol, code: int, reason: str = "") -> None:
    _protocol_fail(self, 1000, reason)


#: eof_sent an int once set: what websockets itself compares still holds, what velnor reads does not.
_eof_sent_int = property(
    lambda self: self.__dict__.get("eof", False),
    lambda self, value: self.__dict__.__setitem__("eof", int(value) if value else False),
)


def _parses_no_frame(self: Protocol) -> Any:
    while True:
        yield


def test_every_internal_has_one_name_and_works_on_the_installed_websockets() -> None:
    """The three groups name each detail once, and each check passes here (else a group's fallback
    would be taken everywhere, and the tests of the fast paths would test nothing)."""
    names = [i.name for i in ALL_INTERNALS]
    assert len(names) == len(set(names))
    assert {i.name: i.problem() for i in ALL_INTERNALS} == dict.fromkeys(names)
    assert (_websockets.client_missing(), _websockets.peer_missing(), _websockets.scanning_missing()) == (None,) * 3


@pytest.mark.parametrize(
    ("internal", "owner", "name", "changed"),
    [
        ("Protocol.send_binary", Protocol, "send_binary", _send_text_instead),
        ("Protocol.extensions", Protocol, "extensions", property(lambda self: None, lambda self, value: None)),
        ("frames.apply_mask", _websockets, "_apply_mask", lambda data, mask: data),
        ("client frames", _websockets, "frame_binary", _unfinished),
        ("client frames", _websockets, "frame_binary", _long_lengths_in_eight_bytes),
        ("client.process_exception", _websockets, "process_exception", lambda exc: None),
        ("ServerConnection.process_event", ServerConnection, "process_event", lambda self: None),
        ("Connection.ping_interval/ping_timeout", Connection, "__init__", _forgets_ping_timeout),
        ("Connection.keepalive", Connection, "keepalive", lambda self: None),
        ("Connection.ping", Connection, "ping", None),
        ("Connection.send_context", Connection, "send_context", lambda self: contextlib.nullcontext()),
        ("Protocol.fail", Protocol, "fail", _fails_normally),
        ("Protocol.eof_sent", Protocol, "eof_sent", _eof_sent_int),
        ("Protocol.max_message_size", Protocol, "max_message_size", property(lambda s: None, lambda s, v: None)),
        ("ServerProtocol.extensions", Protocol, "extensions", property(lambda self: (), lambda self, value: None)),
        ("ServerProtocol.parse", Protocol, "parse", _parses_no_frame),
        ("Connection.data_received/eof_received", Connection, "eof_received", None),
        ("Connection.send_data", Connection, "send_data", lambda self: None),
    ],
)
def test_each_check_notices_a_websockets_that_changed_underneath(
    internal: str, owner: object, name: str, changed: object, monkeypatch: pytest.MonkeyPatch
) -> None:
    """Every detail's check passes on the websockets installed, and fails once that detail behaves otherwise."""
    (found,) = [i for i in ALL_INTERNALS if i.name == internal]
    assert found.problem() is None
    monkeypatch.setattr(owner, name, changed, raising=False)
    assert found.problem() is not None
    assert (_websockets.client_missing() or _websockets.peer_missing() or _websockets.scanning_missing()) is not None


@pytest.mark.parametrize(
    ("changes", "scannable"),
    [
        ({}, True),
        ({"eof_sent": 0}, False),  # an int where websockets keeps a bool
        ({"max_message_size": None}, False),  # no limit: nothing to apply the same way
        ({"extensions": ()}, False),
        ({"eof_sent": None}, False),
    ],
    ids=["websockets' own", "eof_sent an int", "no max_message_size", "extensions a tuple", "eof_sent missing"],
)
def test_a_connection_is_scanned_only_with_the_state_of_the_types_the_scanner_reads(
    changes: dict[str, Any], scannable: bool
) -> None:
    from websockets.server import ServerProtocol

    protocol = ServerProtocol()
    fields = {name: getattr(protocol, name) for name in ("eof_sent", "max_message_size", "extensions")}
    state = type("State", (), {**fields, **changes})()
    assert _websockets.protocol_can_be_scanned(protocol) is True
    assert _websockets.protocol_can_be_scanned(state) is scannable


def test_a_check_that_cannot_run_is_a_check_that_failed() -> None:
    def broken() -> str | None:
        raise KeyError("gone")

    assert _websockets.Internal("Protocol.thing", broken).problem() == "Protocol.thing: KeyError: 'gone'"


def test_each_client_frame_has_a_fresh_mask_across_the_block_of_random_bytes() -> None:
    """Three blocks' worth of frames: every mask is four random bytes of its own, and every frame unmasks
    to its data."""
    frames = [FRAME_BINARY(b"velnor %d" % i) for i in range(3 * 4096 // 4 + 1)]
    masks = [frame[2:6] for frame in frames]
    assert all(len(mask) == 4 for mask in masks)
    assert len(set(masks)) > len(masks) - 3  # 32 random bits each: a repeat or two at most
    for i, frame in enumerate(frames):
        assert websockets.frames.apply_mask(frame[6:], frame[2:6]) == b"velnor %d" % i


# -- compression --------------------------------------------------------------------


class RecordingDeflateFactory(ServerPerMessageDeflateFactory):
    """websockets' server-side deflate, recording the RSV1 bit and size of every data frame it decodes."""

    def __init__(self, seen: list[tuple[bool, int]]) -> None:
        super().__init__(server_max_window_bits=12, client_max_window_bits=12, compress_settings={"memLevel": 5})
        self.seen = seen

    def process_request_params(self, params: Any, accepted: Any) -> Any:
        response, extension = super().process_request_params(params, accepted)
        decode = extension.decode

        def recording(frame: Frame, *, max_size: int | None = None) -> Frame:
            if frame.opcode not in CTRL_OPCODES:
                self.seen.append((frame.rsv1, len(frame.data)))
            return decode(frame, max_size=max_size)

        extension.decode = recording  # type: ignore[method-assign]
        return response, extension


@pytest.mark.parametrize(
    ("client_options", "peer_deflate", "compressed"),
    [
        pytest.param(
            {}, True, [False, False, False, True, True, True], id="defaults, deflate peer: from 1,024 B compressed"
        ),
        pytest.param({}, False, None, id="defaults, peer without compression"),
        pytest.param({"compression_threshold": 0}, True, [True] * 6, id="threshold 0: everything compressed"),
        pytest.param(
            {"compression_threshold": 1035},
            True,
            [False, False, False, False, True, True],
            id="a packet of exactly the threshold is compressed",
        ),
        pytest.param({"compression": None}, True, None, id="compression=None: nothing offered"),
    ],
)
def test_short_messages_go_uncompressed_and_peers_of_both_kinds_decode_all(
    client_options: dict[str, Any], peer_deflate: bool, compressed: list[bool] | None
) -> None:
    """`compressed`: RSV1 of each message as the deflate peer decoded it; None: deflate was not agreed."""
    # Packets of 11 B to 65.5 KB, two of them on either side of the default threshold (1,023 and 1,024 B).
    texts = ["", "x" * 16, "w" * 1012, "v" * 1013, "y" * 1024, '{"p50_ms": 16.4, "samples": 120} ' * 1985]

    async def main() -> tuple[list[PeerPacket], list[tuple[bool, int]]]:
        got = Collector()
        seen: list[tuple[bool, int]] = []
        options: dict[str, Any] = {"compression": None}
        if peer_deflate:
            options["extensions"] = [RecordingDeflateFactory(seen)]
        async with serve_business_peer(got, **options) as peer, BusinessPeerClient(peer.url, **client_options) as c:
            for text in texts:
                assert await c.notify_peer_custom_data(text) is True
            await got.wait_for(len(texts))
        return got.packets, seen

    packets, seen = run(main())
    assert [p.text for p in packets] == texts
    if compressed is None:
        assert seen == []
    else:
        assert [rsv1 for rsv1, _ in seen] == compressed
        assert seen[-1][1] < len(texts[-1]) // 10  # the long JSON text crossed the wire compressed


@pytest.mark.parametrize(
    ("settings", "level"),
    [(None, 1), ({"level": 9, "memLevel": 5}, 9)],
    ids=["by default level 1", "the caller's settings kept"],
)
def test_compressed_messages_use_zlib_level_one(settings: dict[str, int] | None, level: int) -> None:
    """What the negotiated extension puts on the wire is level 1's output (a third of the default level's CPU),
    unless the factory was given settings of its own."""
    factory = ThresholdDeflateFactory(0) if settings is None else ThresholdDeflateFactory(0, compress_settings=settings)
    extension = factory.process_response_params([], [])
    data = ('{"p50_ms": 16.4, "samples": 120, "frame": %d} ' * 400 % tuple(range(400))).encode()
    sent = extension.encode(Frame(Opcode.BINARY, data)).data

    def deflated(level: int) -> bytes:
        encoder = zlib.compressobj(level, zlib.DEFLATED, -extension.local_max_window_bits, memLevel=5)
        return (encoder.compress(data) + encoder.flush(zlib.Z_SYNC_FLUSH))[:-4]

    assert deflated(1) != deflated(9) != deflated(6)  # the text tells the levels apart
    assert sent == deflated(level)


# -- the send path, in order of outcomes ----------------------------------------------


def test_a_transport_failing_during_the_loop_yield_turns_only_later_sends_false(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    """The host lets its loop run during the 8th send of a burst, and the transport fails then: the 8th packet
    was written before, so its send succeeded; the results read all True, then all False."""
    monkeypatch.setattr(velnor.client, "YIELD_AFTER", 0.0)  # the 8th send yields
    yielded = PeerConnection._let_the_loop_run

    async def failing_during_the_yield(self: PeerConnection) -> None:
        self.transport.abort()  # as a reset under the socket would, while the loop runs
        await yielded(self)

    monkeypatch.setattr(PeerConnection, "_let_the_loop_run", failing_during_the_yield)

    async def main() -> list[bool]:
        async with serve_business_peer(lambda p: None) as peer:
            async with BusinessPeerClient(peer.url, compression=None) as client:
                return [await client.notify_peer_custom_data(f"n{i}") for i in range(12)]

    assert run(main()) == [True] * 8 + [False] * 4


# -- the event loop -------------------------------------------------------------------


def test_a_host_sending_back_to_back_lets_its_loop_run() -> None:
    """The peer (a thread of its own) pings every 0.1 s and gives up after 0.3 s without a pong; the host
    awaits notifications without pause for 1.5 s.  The connection survives and other tasks run."""
    ready: queue.Queue[int] = queue.Queue()
    stop = threading.Event()

    def peer() -> None:
        # velnor's own peer reads far faster than the host can send, so what
        # decides whether its pings are answered is the host's loop, not a
        # backlog of frames in front of the pong.
        async def main() -> None:
            async with serve_business_peer(
                lambda packet: None, compression=None, ping_interval=0.1, ping_timeout=0.3
            ) as server:
                ready.put(server.port)
                while not stop.is_set():
                    await asyncio.sleep(0.01)

        asyncio.run(main())

    thread = threading.Thread(target=peer, daemon=True)
    thread.start()

    async def main() -> tuple[int, bool, int]:
        port = ready.get(timeout=10)
        ticks = 0

        async def ticker() -> None:
            nonlocal ticks
            while True:
                await asyncio.sleep(0)
                ticks += 1

        async with BusinessPeerClient(f"ws://127.0.0.1:{port}") as client:
            other = asyncio.create_task(ticker())
            await asyncio.sleep(0)
            ticks = 0
            sent = 0
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline:
                if not await client.notify_peer_custom_data("0123456789abcdef"):
                    break
                sent += 1
            other.cancel()
            return sent, client.is_connected, ticks

    try:
        sent, connected, ticks = run(main())
    finally:
        stop.set()
        thread.join(10)
    assert connected, f"the peer dropped the connection after {sent} notifications"
    assert ticks > 10


# -- URLs that can never work, and a TLS mismatch --------------------------------------


@pytest.mark.parametrize(
    ("url", "cause"),
    [
        ("http://127.0.0.1:8765", "scheme isn't ws or wss"),
        ("ws://127.0.0.1:99999", "Port out of range"),
        ("ws://:8765", "hostname isn't provided"),
        ("127.0.0.1:8765", "scheme isn't ws or wss"),
    ],
)
def test_a_url_that_can_never_work_is_refused_at_construction(url: str, cause: str) -> None:
    with pytest.raises(PeerURLError, match=f"^cannot connect to {re.escape(url)}: {cause}") as caught:
        BusinessPeerClient(url)
    assert isinstance(caught.value, PeerConnectionError) and isinstance(caught.value, ValueError)


def test_wss_to_a_plain_peer_says_the_peer_did_not_speak_tls() -> None:
    async def main() -> str:
        async with serve_business_peer(lambda p: None) as peer:
            client = BusinessPeerClient(peer.url.replace("ws://", "wss://"), open_timeout=5)
            with pytest.raises(PeerConnectionError) as caught:
                await client.connect()
            return str(caught.value)

    message = run(main())
    assert "the peer did not speak TLS" in message, message


def test_wss_to_an_untrusted_certificate_says_so_not_that_tls_was_missing(tmp_path: Path) -> None:
    """The peer spoke TLS, with a self-signed certificate: the message names the verification, not a plain peer."""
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
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    async def main() -> str:
        async with serve_business_peer(lambda p: None, ssl=context) as peer:
            client = BusinessPeerClient(peer.url.replace("ws://", "wss://"), open_timeout=5)
            with pytest.raises(PeerConnectionError) as caught:
                await client.connect()
            return str(caught.value)

    message = run(main())
    assert "certificate verify failed" in message and "did not speak TLS" not in message, message


def test_wait_connected_names_why_the_client_stopped() -> None:
    """With retry_first the first attempt runs in the background; a cause that ends it is what wait_connected says."""

    async def main() -> str:
        client = BusinessPeerClient(
            f"ws://127.0.0.1:{free_port()}", reconnect=True, retry_first=True, compression="zstd"
        )
        await client.connect()
        with pytest.raises(PeerConnectionError) as caught:
            await client.wait_connected(timeout=10)
        await client.close()
        return str(caught.value)

    message = run(main())
    assert message.endswith(": the client stopped: unsupported compression: zstd"), message


# -- bounds and defaults -------------------------------------------------------------

KIB, MIB = 1024, 2**20


@pytest.mark.parametrize(
    ("options", "refused"),
    [
        ({"max_buffer": 132 * KIB}, None),  # the smallest: two of the largest frames
        ({"max_buffer": 132 * KIB - 1}, "max_buffer must be at least 135168 bytes"),
        ({"send_timeout": 0.001}, None),
        ({"send_timeout": None}, None),
        ({"send_timeout": 0}, "send_timeout must be positive"),
        ({"send_timeout": -1.0}, "send_timeout must be positive"),
        ({"close_limit": None}, None),
        ({"close_limit": 0}, "close_limit must be positive"),
        ({"compression_threshold": 0}, None),
        ({"compression_threshold": -1}, "compression_threshold must not be negative"),
        ({"backoff_initial": 2.0, "backoff_max": 2.0}, None),
        ({"backoff_initial": 0}, "backoff needs 0 < backoff_initial <= backoff_max"),
        ({"backoff_initial": 2.0, "backoff_max": 1.0}, "backoff needs 0 < backoff_initial <= backoff_max"),
        ({"backoff_factor": 1}, None),
        ({"backoff_factor": 0.99}, "backoff_factor must be at least 1"),
        ({"stable_after": 0}, None),
        ({"stable_after": -0.1}, "stable_after must not be negative"),
        ({"reconnect": True, "retry_first": True}, None),
        ({"retry_first": True}, "retry_first needs reconnect=True"),
        ({"write_limit": 2**20}, "write_limit is set by BusinessPeerClient"),
        ({"create_connection": PeerConnection}, "create_connection is set by BusinessPeerClient"),
        ({"name": "h1", "additional_headers": {"x-velnor-host": "h2"}}, "header is set by BusinessPeerClient"),
        ({"name": "h1", "additional_headers": [("X-VELNOR-HOST", "h2")]}, "header is set by BusinessPeerClient"),
    ],
    ids=lambda v: ("refused" if v else "accepted") if not isinstance(v, dict) else ",".join(f"{k}={v[k]!r}" for k in v),
)
def test_each_bound_of_the_constructor_is_kept_to_the_value(options: dict[str, Any], refused: str | None) -> None:
    """Each limit accepts its boundary and refuses the first value past it, with the message that names it."""
    if refused is None:
        BusinessPeerClient("ws://127.0.0.1:8765", **options)
    else:
        with pytest.raises(ValueError, match=re.escape(refused)):
            BusinessPeerClient("ws://127.0.0.1:8765", **options)


def test_the_defaults_are_what_the_client_says() -> None:
    """Send timeout 10 s, a write buffer of 4 MiB (its high-water mark one largest frame and its room
    under it, the low one a quarter of that), close limit 60 s, uncompressed under 1,024 bytes."""

    async def main() -> tuple[Any, ...]:
        async with serve_business_peer(lambda p: None) as peer, BusinessPeerClient(peer.url) as client:
            connection = client.websocket
            assert connection is not None
            return (
                client.send_timeout,
                connection.send_timeout,
                client.close_limit,
                connection.transport.get_write_buffer_limits(),
                connection._own_below,
            )

    send_timeout, connection_timeout, close_limit, (low, high), own_below = run(main())
    assert (send_timeout, connection_timeout, close_limit, own_below) == (10.0, 10.0, 60.0, 1024)
    assert high == 4 * MIB - 66 * KIB and low == high // 4


def test_a_deflate_factory_of_the_callers_own_is_offered_once() -> None:
    async def main() -> tuple[str, int]:
        async with serve_business_peer(lambda p: None) as peer:
            async with BusinessPeerClient(peer.url, extensions=[ThresholdDeflateFactory(10)]) as client:
                assert client.websocket is not None and client.websocket.request is not None
                offered = client.websocket.request.headers["Sec-WebSocket-Extensions"]
                (agreed,) = client.websocket.protocol.extensions
                return offered, agreed.threshold  # type: ignore[attr-defined]

    offered, threshold = run(main())
    assert offered.count("permessage-deflate") == 1 and threshold == 10, offered


def test_connect_while_connected_is_refused() -> None:
    async def main() -> bool:
        async with serve_business_peer(lambda p: None) as peer, BusinessPeerClient(peer.url) as client:
            with pytest.raises(RuntimeError, match="already connected"):
                await client.connect()
            return await client.notify_peer_custom_data("still up")

    assert run(main()) is True


def test_the_kernel_queue_of_a_closed_socket_is_unknown_not_empty() -> None:
    class Transport(asyncio.BaseTransport):
        def __init__(self, sock: socket.socket) -> None:
            super().__init__()
            self.sock = sock

        def get_extra_info(self, name: str, default: Any = None) -> Any:
            return self.sock if name == "socket" else default

    with socket.socket() as sock:
        pass
    assert velnor.client.kernel_unsent(Transport(sock)) is None


# -- a transport that fails under a write, and a connection lost ------------------------


def test_a_write_the_transport_fails_under_returns_false(request: pytest.FixtureRequest) -> None:
    """The transport closes inside the write of a packet (as when the socket reports a reset there): that
    notification is not sent, and says why."""
    if request.config.getoption("--loop") == "uvloop":
        pytest.skip("the failing write is the transport's write patched, which uvloop's transports do not allow")

    async def main() -> tuple[bool, bool, bool]:
        async with serve_business_peer(lambda p: None) as peer:
            async with BusinessPeerClient(peer.url, compression=None) as client:
                assert client.websocket is not None
                transport = client.websocket.transport
                before = await client.notify_peer_custom_data("before")
                await asyncio.sleep(0.01)  # a quiet connection: the next packet is written at once
                transport.write = lambda data: transport.abort()  # type: ignore[method-assign]
                failed = await client.notify_peer_custom_data("lost in the write")
                return before, failed, client.is_connected

    assert run(main()) == (True, False, False)


@pytest.mark.parametrize(
    ("sent", "send_timeout", "line"),
    [
        pytest.param(0, 10.0, None, id="nothing sent: nothing to warn of"),
        pytest.param(3, 10.0, "3 notifications returned True in the last 10.0 s", id="three sent"),
        pytest.param(1, 2.5, "1 notification returned True in the last 2.5 s", id="the window is the send timeout"),
        pytest.param(1, None, "1 notification returned True in the last 10.0 s", id="no send timeout: 10 s"),
    ],
)
def test_a_connection_lost_underneath_says_what_true_may_have_cost(
    sent: int, send_timeout: float | None, line: str | None, velnor_log: pytest.LogCaptureFixture
) -> None:
    async def main() -> None:
        got = Collector()
        async with serve_business_peer(got) as peer:
            client = BusinessPeerClient(peer.url, send_timeout=send_timeout)
            async with client:
                for i in range(sent):
                    assert await client.notify_peer_custom_data(f"n{i}") is True
                await got.wait_for(sent)
                assert client.websocket is not None
                client.websocket.transport.abort()  # the TCP connection is gone, no close frame
                await until(lambda: not client.is_connected)

    run(main())
    lost = [r.getMessage() for r in velnor_log.records if r.msg == velnor.client.LOST_LINE]
    if line is None:
        assert lost == []
    else:
        (message,) = lost
        assert message.startswith("lost the connection to ws://127.0.0.1:") and "(code 1006)" in message, message
        assert message.endswith(f"; {line} (at most that many may not have reached the peer)"), message


# -- compression of fragmented messages -------------------------------------------------


def test_a_fragmented_message_left_uncompressed_does_not_leave_the_next_one_raw() -> None:
    """websockets' own send, fragmented: a short message goes uncompressed whole, and the long one after it
    is compressed whole, its continuation frames too; a deflate peer decodes both."""

    async def main() -> tuple[list[bytes | str], list[tuple[bool, int]]]:
        got: list[bytes | str] = []
        seen: list[tuple[bool, int]] = []
        done = asyncio.Event()

        collect = collector(got, done, 3)

        async with serve(collect, "127.0.0.1", 0, compression=None, extensions=[RecordingDeflateFactory(seen)]) as s:
            async with BusinessPeerClient(f"ws://127.0.0.1:{s.sockets[0].getsockname()[1]}") as client:
                assert client.websocket is not None
                await client.websocket.send([b"ab", b"cd"])
                await client.websocket.send([b"x" * 2000, b"y" * 2000])
                await client.websocket.send([b"e" * 10, b"f" * 2000])
                await asyncio.wait_for(done.wait(), LOOPBACK_TIMEOUT)
        return got, seen

    got, seen = run(main())
    assert got == [b"abcd", b"x" * 2000 + b"y" * 2000, b"e" * 10 + b"f" * 2000]
    # RSV1 is set on a compressed message's first frame only; its size says whether it was compressed.
    # websockets ends a fragmented message with an empty final frame.  RSV1 is set on a compressed
    # message's first frame only; the size of the others says whether they were compressed.
    assert [rsv1 for rsv1, _ in seen] == [False, False, False, True, False, False, False, False, False]
    assert seen[4][1] < 100  # the long message's second frame was compressed
    assert seen[7][1] == 2000  # the message that started short stays uncompressed to its end
