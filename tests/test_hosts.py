"""Named hosts: the name rule at the client and at the peer's handshake, one
history per name across reconnects, and the registry's bounds."""

from __future__ import annotations

import logging
from typing import Any

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import InvalidStatus

from conftest import Collector, run, until
from velnor import peer_commands
from velnor.client import BusinessPeerClient
from velnor.delay import MAX_MARKER_SIZE
from velnor.hosts import HOST_HEADER, NAME_RULE, HostRegistry, check_host_name, host_name_problem
from velnor.peer import PeerPacket, serve_business_peer

GOOD_NAMES = ["a", "cam-1", "Z9", "host.example_2", "0", "a" * 64, "x-" * 32]
BAD_NAMES = [
    pytest.param("", id="empty"),
    pytest.param("a" * 65, id="65 characters"),
    pytest.param("cam 1", id="space"),
    pytest.param("127.0.0.1:5000", id="colon, like an address"),
    pytest.param("-cam", id="leading dash"),
    pytest.param("_other", id="leading underscore"),
    pytest.param(".cam", id="leading dot"),
    pytest.param("cam\n", id="trailing newline"),
    pytest.param("caméra", id="not ASCII"),
    pytest.param("cam/1", id="slash"),
]


@pytest.mark.parametrize("name", GOOD_NAMES)
def test_good_names(name: str) -> None:
    assert host_name_problem(name) is None
    assert check_host_name(name) == name
    assert BusinessPeerClient("ws://127.0.0.1:1", name=name).name == name


@pytest.mark.parametrize("name", BAD_NAMES)
def test_the_client_refuses_a_bad_name_naming_the_rule(name: str) -> None:
    with pytest.raises(ValueError, match="1 to 64 characters: ASCII letters, digits") as caught:
        BusinessPeerClient("ws://127.0.0.1:1", name=name)
    assert NAME_RULE in str(caught.value)


@pytest.mark.parametrize("name", [b"cam", 7, ["cam"]])
def test_a_name_that_is_not_a_str_is_a_type_error(name: Any) -> None:
    with pytest.raises(TypeError, match="a host name is a str"):
        BusinessPeerClient("ws://127.0.0.1:1", name=name)


@pytest.mark.parametrize(
    "headers",
    [{HOST_HEADER: "x"}, [("x-velnor-host", "x")]],
    ids=["dict", "pairs in another case"],
)
def test_the_name_cannot_also_come_through_additional_headers(headers: Any) -> None:
    with pytest.raises(ValueError, match="use name="):
        BusinessPeerClient("ws://127.0.0.1:1", name="cam", additional_headers=headers)


def test_other_additional_headers_still_go_out_with_the_name() -> None:
    seen: list[Any] = []

    async def main() -> None:
        def remember(connection: Any, request: Any) -> None:
            seen.append(request.headers)

        async with serve_business_peer(Collector(), process_request=remember) as peer:
            async with BusinessPeerClient(peer.url, name="cam-1", additional_headers={"X-Trace": "7"}):
                pass

    run(main())
    assert seen[0]["X-Trace"] == "7"
    assert seen[0][HOST_HEADER] == "cam-1"


@pytest.mark.parametrize(
    ("headers", "reason"),
    [
        *[
            pytest.param([(HOST_HEADER, p.values[0])], NAME_RULE, id=p.id)
            for p in BAD_NAMES
            if p.values[0].isprintable() and p.values[0].isascii()
        ],
        pytest.param([(HOST_HEADER, "a"), (HOST_HEADER, "b")], f"more than one {HOST_HEADER}", id="two headers"),
    ],
)
def test_the_peer_refuses_a_bad_name_at_the_handshake(
    headers: list[tuple[str, str]], reason: str, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.WARNING, logger="velnor")
    handler = Collector()

    async def main() -> InvalidStatus:
        async with serve_business_peer(handler) as peer:
            with pytest.raises(InvalidStatus) as caught:
                async with connect(peer.url, additional_headers=headers):
                    pass
            assert len(peer.hosts) == 0
            return caught.value

    refused = run(main())
    assert refused.response.status_code == 400
    assert reason in refused.response.body.decode()
    assert any("refused the handshake" in r.getMessage() and reason in r.getMessage() for r in caplog.records)
    assert handler.packets == []


def test_a_named_host_keeps_one_history_across_reconnects() -> None:
    handler = Collector()

    async def main() -> HostRegistry:
        async with serve_business_peer(handler) as peer:
            for turn in range(3):
                async with BusinessPeerClient(peer.url, name="cam-1") as client:
                    for frame in range(5):
                        assert await client.notify_peer_delay_metric(turn * 100 + frame)
                    assert await client.notify_peer_custom_data("hi")
                await until(lambda turn=turn: len(handler.packets) == (turn + 1) * 6)
                await until(lambda: peer.hosts.hosts["cam-1"].connections_open == 0)
            return peer.hosts

    hosts = run(main())
    assert [h.name for h in hosts] == ["cam-1"]
    host = hosts.hosts["cam-1"]
    assert host.named
    assert (host.connections_total, host.reconnects, host.connections_open) == (3, 2, 0)
    assert host.closed_at is not None
    assert host.packets == {
        peer_commands.PEER_BINARY_SUBCMD_DELAY_METRIC: 15,
        peer_commands.PEER_BINARY_SUBCMD_CUSTOM_DATA: 3,
    }
    assert host.bad == {}
    everything = hosts.summaries(host)["all"]
    assert everything.count == 15 and everything.not_comparable == 0
    # delays on loopback: small and positive
    assert everything.max_ms is not None and 0 <= everything.max_ms < 5000
    assert {p.host for p in handler.packets} == {"cam-1"}


def test_without_a_name_each_connection_is_a_host_named_by_its_address() -> None:
    handler = Collector()

    async def main() -> tuple[HostRegistry, list[str]]:
        locals_: list[str] = []
        async with serve_business_peer(handler) as peer:
            for _ in range(2):
                async with BusinessPeerClient(peer.url) as client:
                    host, port = client.websocket.local_address[:2]  # type: ignore[union-attr]
                    locals_.append(f"{host}:{port}")
                    assert await client.notify_peer_custom_data("x")
                await handler.wait_for(len(locals_))
            await until(lambda: all(h.connections_open == 0 for h in peer.hosts))
            return peer.hosts, locals_

    hosts, addresses = run(main())
    assert [h.name for h in hosts] == addresses
    assert all(not h.named and h.connections_total == 1 and h.reconnects == 0 for h in hosts)
    assert [p.host for p in handler.packets] == addresses


def test_two_connections_of_one_name_at_once_are_one_host() -> None:
    async def main() -> None:
        async with serve_business_peer(Collector()) as peer:
            async with BusinessPeerClient(peer.url, name="twin"), BusinessPeerClient(peer.url, name="twin"):
                await until(lambda: "twin" in peer.hosts.hosts and peer.hosts.hosts["twin"].connections_open == 2)
                await until(lambda: peer.hosts.hosts["twin"].connections_open == 2)
            await until(lambda: peer.hosts.hosts["twin"].connections_open == 0)
            host = peer.hosts.hosts["twin"]
            assert (host.connections_total, host.reconnects, len(peer.hosts)) == (2, 1, 1)

    run(main())


def test_bad_messages_are_counted_for_their_host_by_reason() -> None:
    def packet(code: int, data: bytes) -> bytes:
        return (
            b"\x5a\x5b\xd3\x1f"
            + (len(data) + 3).to_bytes(4, "big")
            + bytes([code])
            + len(data).to_bytes(2, "big")
            + data
        )

    async def main() -> dict[str, int]:
        handler = Collector()
        async with serve_business_peer(handler) as peer:
            async with connect(peer.url, additional_headers=[(HOST_HEADER, "noisy")]) as ws:
                await ws.send("text")
                await ws.send(b"\x00" * 3)
                await ws.send(b"\x00" * 20)
                await ws.send(packet(7, b"hi") + b"!")
                await ws.send(packet(peer_commands.PEER_BINARY_SUBCMD_DELAY_METRIC, b"not a marker"))
                await ws.send(packet(7, b"ok"))
                await handler.wait_for(2)
            return peer.hosts.hosts["noisy"].bad

    assert run(main()) == {"text": 1, "short": 1, "header": 1, "payload_length": 1, "marker": 1}


def test_a_failing_handler_does_not_stop_the_counting() -> None:
    def fails(packet: PeerPacket) -> None:
        raise RuntimeError("boom")

    async def main() -> int:
        async with serve_business_peer(fails) as peer:
            async with BusinessPeerClient(peer.url, name="h") as client:
                for i in range(3):
                    await client.notify_peer_delay_metric(i)
            await until(lambda: peer.hosts.hosts["h"].delay.total()[0] == 3)
            return sum(peer.hosts.hosts["h"].packets.values())

    assert run(main()) == 3


def test_the_watcher_hears_the_host_name() -> None:
    names: list[tuple[str, str]] = []

    class Watcher:
        def opened(self, name: str) -> Any:
            names.append(("opened", name))
            return lambda packet: None

        def closed(self, name: str) -> None:
            names.append(("closed", name))

    async def main() -> None:
        async with serve_business_peer(Collector(), watcher=Watcher()) as peer:
            async with BusinessPeerClient(peer.url, name="cam-9"):
                pass
            await until(lambda: len(names) == 2)

    run(main())
    assert names == [("opened", "cam-9"), ("closed", "cam-9")]


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


def test_the_registry_forgets_the_longest_closed_host_first_and_keeps_its_counts() -> None:
    clock = Clock()
    hosts = HostRegistry(max_hosts=2, clock=clock)
    a = hosts.opened("a", True)
    b = hosts.opened("b", True)
    hosts.handler(a, lambda p: None)(PeerPacket(1, b"xy"))
    hosts.closed(a)
    hosts.closed(b)
    hosts.opened("b", True)  # b reopens: a is now the longest closed
    hosts.opened("c", True)
    assert [h.name for h in hosts] == ["b", "c"]
    assert hosts.forgotten.connections_total == 1
    assert hosts.forgotten.packets == {1: 1} and hosts.forgotten.bytes == {1: 13}
    # Every host open: none can be forgotten, the bound gives way rather than lose an open host.
    hosts.opened("d", True)
    assert [h.name for h in hosts] == ["b", "c", "d"]
    assert hosts.get("a") is None


def test_a_forgotten_name_that_comes_back_starts_a_new_history() -> None:
    clock = Clock()
    hosts = HostRegistry(max_hosts=1, clock=clock)
    first = hosts.opened("a", True)
    hosts.closed(first)
    hosts.closed(hosts.opened("b", True))
    again = hosts.opened("a", True)
    assert again is not first and again.connections_total == 1
    with pytest.raises(ValueError, match="max_hosts"):
        HostRegistry(max_hosts=0)


def test_the_summary_line_names_host_and_windows() -> None:
    clock = Clock()
    hosts = HostRegistry(clock=clock)
    host = hosts.opened("cam-1", True)
    handle = hosts.handler(host, lambda p: None)
    for frame in range(31):
        clock.now += 1 / 30
        stamp = int(clock.now * 1000 - 20)
        handle(
            PeerPacket(
                peer_commands.PEER_BINARY_SUBCMD_DELAY_METRIC,
                b'{"event":"delay_metric","frame_count":%d,"timestamp_ms":%d}' % (frame, stamp),
            )
        )
    (line,) = hosts.summary_lines()
    assert line.startswith("host=cam-1 open=1 connections=1 packets=31 bad=0; delay 10s: n=31 p50=")
    assert "delay 1m: n=31" in line and "delay all: n=31" in line
    summary = hosts.summaries(host)["10s"]
    assert summary.p50_ms is not None and 19 <= summary.p50_ms <= 21.5
    assert summary.frames_per_second == pytest.approx(30, rel=0.05)


def test_a_connection_that_dies_mid_stream_ends_for_its_host_and_a_reconnect_carries_on() -> None:
    async def main() -> tuple[int, int, int, int]:
        handler = Collector()
        async with serve_business_peer(handler) as peer:
            client = BusinessPeerClient(peer.url, name="h")
            await client.connect()
            for i in range(50):
                assert await client.notify_peer_custom_data(str(i))
            await handler.wait_for(50)
            assert client.websocket is not None
            client.websocket.transport.abort()  # the network dies: no close frame
            host = peer.hosts.hosts["h"]
            await until(lambda: host.connections_open == 0)
            await client.close()
            async with BusinessPeerClient(peer.url, name="h") as again:
                assert await again.notify_peer_custom_data("back")
                await handler.wait_for(51)
                open_now = host.connections_open
            return sum(host.packets.values()), host.connections_total, host.reconnects, open_now

    assert run(main()) == (51, 2, 1, 1)


@pytest.mark.parametrize(
    "data",
    [
        b"[" * 5000,
        b"[" * MAX_MARKER_SIZE,
        b'{"a":' * (MAX_MARKER_SIZE // 5),
        b"x" * 65535,
        b'{"frame_count":1,"timestamp_ms":1e999}',
    ],
    ids=["deep list", "deep list within the size", "deep object within the size", "largest packet", "infinite time"],
)
def test_a_hostile_marker_still_reaches_the_handler_and_is_counted_as_bad(data: bytes) -> None:
    seen: list[PeerPacket] = []
    hosts = HostRegistry()
    host = hosts.opened("h", True)
    handle = hosts.handler(host, seen.append)
    packet = PeerPacket(peer_commands.PEER_BINARY_SUBCMD_DELAY_METRIC, data)
    handle(packet)
    assert seen == [packet]
    assert host.bad == {"marker": 1}
    assert host.delay.total()[0] == 0
