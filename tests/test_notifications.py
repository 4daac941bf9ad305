"""The three notifications: custom data, delay metric and performance statistics.

Argument binding, defaults and the keyword forms of all three methods are in
test_method_objects.py; this file covers what their bodies do.
"""

from __future__ import annotations

import gc
import json
import types
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest

import velnor.peer_commands as peer_commands
import velnor.peer_custom_data as pcd
from conftest import Host, RecordingLogger, RecordingWebSocket, drive, packet, tb_entries

SOURCE_PATH = "velnor/peer_custom_data"
SENT = "Sent %s binary notify source=%s length=%s"
SKIP = "%s notify skipped: business WebSocket not connected"
WARN = "%s data too long; truncating to 65535 bytes before send"
FAILED = "Failed to send %s binary notify: %s"
CUSTOM = peer_commands.PEER_BINARY_SUBCMD_CUSTOM_DATA
DELAY = peer_commands.PEER_BINARY_SUBCMD_DELAY_METRIC
STATS = peer_commands.PEER_BINARY_SUBCMD_PERFORMANCE_STATS


@dataclass(frozen=True)
class Notification:
    method: str
    code_name: str
    log_name: str
    source: str
    arg: Any


NOTIFICATIONS = [
    Notification("notify_peer_custom_data", "PEER_BINARY_SUBCMD_CUSTOM_DATA", "custom_data", "browser_page", "hello"),
    Notification("notify_peer_delay_metric", "PEER_BINARY_SUBCMD_DELAY_METRIC", "delay_metric", "screencast", 12),
    Notification(
        "notify_peer_performance_stats", "PEER_BINARY_SUBCMD_PERFORMANCE_STATS", "performance_stats", "stats", {"k": 1}
    ),
]
each_notification = pytest.mark.parametrize("n", NOTIFICATIONS, ids=lambda n: n.log_name)


class OwnSenderHost(Host):
    """A host with its own sender, which records its arguments and returns `result`."""

    def __init__(self, result: Any = True) -> None:
        super().__init__(RecordingWebSocket())
        self.result = result
        self.sender_calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []

    async def _send_peer_binary_text(self, *args: Any, **kwargs: Any) -> Any:
        self.sender_calls.append((args, kwargs))
        return self.result

    @property
    def text(self) -> Any:
        """The text handed to the one sender call."""
        [((_, text, _, _), _)] = self.sender_calls
        return text


class Clock:
    """Stands in for the module global `time`; counts its readings."""

    def __init__(self, reading: Any = 1700000000.5) -> None:
        self.reading = reading
        self.readings = 0

    def time(self) -> Any:
        self.readings += 1
        return self.reading


@pytest.fixture
def clock(monkeypatch: pytest.MonkeyPatch) -> Clock:
    c = Clock()
    monkeypatch.setattr(pcd, "time", c)
    return c


def reference_error(call: Callable[[], Any]) -> tuple[type[BaseException], str]:
    try:
        call()
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("no error")


# --- what the three have in common ----------------------------------------------


@each_notification
@pytest.mark.parametrize("result", [True, False, None, "anything", object()], ids=repr)
def test_own_sender_gets_four_positionals_and_its_result_is_returned(
    n: Notification, result: Any, clock: Clock, log: RecordingLogger
) -> None:
    host = OwnSenderHost(result)
    assert drive(getattr(host, n.method)(n.arg)) is result
    [(args, kwargs)] = host.sender_calls
    assert kwargs == {}
    assert len(args) == 4
    assert (args[0], args[2], args[3]) == (getattr(peer_commands, n.code_name), n.log_name, n.source)
    assert type(args[1]) is str
    assert log.calls == []


@each_notification
def test_code_is_read_when_the_coroutine_first_runs(
    n: Notification, clock: Clock, log: RecordingLogger, monkeypatch: pytest.MonkeyPatch
) -> None:
    ws = RecordingWebSocket()
    coro = getattr(Host(ws), n.method)(n.arg)
    monkeypatch.setattr(pcd, n.code_name, 0xEE)
    assert drive(coro) is True
    [sent] = ws.sent
    assert sent[8] == 0xEE


class SenderMustNotBeLookedUp(Host):
    @property
    def _send_peer_binary_text(self) -> Any:
        raise AssertionError("sender looked up")


@each_notification
def test_deleted_code_raises_before_the_sender_is_looked_up(
    n: Notification, clock: Clock, log: RecordingLogger, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.delattr(pcd, n.code_name)
    with pytest.raises(NameError) as info:
        drive(getattr(SenderMustNotBeLookedUp(RecordingWebSocket()), n.method)(n.arg))
    assert str(info.value) == f"name '{n.code_name}' is not defined"
    assert info.value.name == n.code_name  # as the interpreter's own NameError
    assert tb_entries(info.value).count((SOURCE_PATH, n.method)) == 1
    assert log.calls == []


# --- custom data -------------------------------------------------------------------


def test_custom_data_passes_the_very_text_object() -> None:
    class Text(str):
        pass

    text = Text("opaque")
    host = OwnSenderHost()
    drive(host.notify_peer_custom_data(text, None))
    assert host.sender_calls == [((CUSTOM, text, "custom_data", None), {})]
    assert host.text is text


@pytest.mark.parametrize(
    ("connected", "text", "result", "sent", "lines"),
    [
        pytest.param(
            True,
            "hello",
            True,
            [packet(CUSTOM, b"hello")],
            [("info", SENT, ("custom_data", "browser_page", 5))],
            id="sent",
        ),
        pytest.param(False, "hello", False, [], [("debug", SKIP, ("custom_data",))], id="not-connected"),
        pytest.param(False, b"bytes", False, [], [("debug", SKIP, ("custom_data",))], id="not-connected-bytes"),
        pytest.param(
            True,
            "é" * 32768,
            True,
            [packet(CUSTOM, "é".encode() * 32767)],
            [("warning", WARN, ("custom_data",)), ("info", SENT, ("custom_data", "browser_page", 65534))],
            id="long",
        ),
    ],
)
def test_custom_data_through_the_sender(
    connected: bool, text: Any, result: bool, sent: list[bytes], lines: list[Any], log: RecordingLogger
) -> None:
    ws = RecordingWebSocket()
    assert drive(Host(ws, connected).notify_peer_custom_data(text)) is result
    assert ws.sent == sent
    assert log.calls == lines


def test_custom_data_text_that_cannot_be_encoded(log: RecordingLogger) -> None:
    ws = RecordingWebSocket()
    assert drive(Host(ws).notify_peer_custom_data(None)) is False
    assert ws.sent == []
    [(level, fmt, (name, exc))] = log.calls
    assert (level, fmt, name) == ("error", FAILED, "custom_data")
    assert isinstance(exc, AttributeError)


# --- delay metric ---------------------------------------------------------------------

EXAMPLE_MARKER = '{"event":"delay_metric","frame_count":12,"timestamp_ms":1700000000500}'


def test_delay_metric_example(clock: Clock, log: RecordingLogger) -> None:
    ws = RecordingWebSocket()
    assert drive(Host(ws).notify_peer_delay_metric(12)) is True
    assert len(EXAMPLE_MARKER) == 70
    assert ws.sent == [packet(DELAY, EXAMPLE_MARKER.encode())]
    assert log.calls == [("info", SENT, ("delay_metric", "screencast", 70))]
    assert clock.readings == 1


@pytest.mark.parametrize(
    ("frame_count", "written"),
    [
        (12, "12"),
        (12.5, "12.5"),
        (True, "true"),
        (None, "null"),
        ("12", '"12"'),
        ([1, 2], "[1,2]"),
        ({"b": 1, "a": [2]}, '{"b":1,"a":[2]}'),  # insertion order: keys are not sorted
        ("é", '"\\u00e9"'),
        ("😀", '"\\ud83d\\ude00"'),
        (float("nan"), "NaN"),
        (float("-inf"), "-Infinity"),
    ],
    ids=repr,
)
def test_delay_metric_frame_count_as_json(frame_count: Any, written: str, clock: Clock) -> None:
    host = OwnSenderHost()
    drive(host.notify_peer_delay_metric(frame_count))
    assert host.text == '{"event":"delay_metric","frame_count":%s,"timestamp_ms":1700000000500}' % written


class Reading:
    """A clock reading with its own multiplication; its product converts to 4242."""

    def __init__(self) -> None:
        self.factors: list[Any] = []

    def __mul__(self, other: Any) -> Any:
        self.factors.append(other)

        class Product:
            def __int__(self) -> int:
                return 4242

        return Product()


@pytest.mark.parametrize(
    ("reading", "ms"),
    [
        (1700000000.5, 1700000000500),
        (-0.0015, -1),  # truncated toward zero
        (1699999999.9999, 1699999999999),
        (5, 5000),
        (0.0, 0),
        (2**70, 2**70 * 1000),  # an int is multiplied exactly
    ],
    ids=repr,
)
def test_delay_metric_timestamp(reading: Any, ms: int, clock: Clock) -> None:
    clock.reading = reading
    host = OwnSenderHost()
    drive(host.notify_peer_delay_metric(1))
    assert host.text.endswith(f',"timestamp_ms":{ms}}}')


def test_delay_metric_timestamp_through_the_readings_own_operators(clock: Clock) -> None:
    clock.reading = reading = Reading()
    host = OwnSenderHost()
    drive(host.notify_peer_delay_metric(1))
    assert host.text.endswith(',"timestamp_ms":4242}')
    assert reading.factors == [1000]
    assert type(reading.factors[0]) is int


class FrameCount:
    """A frame count object through which the clock finds the dict that holds it."""


def test_delay_metric_builds_a_new_dict_and_reads_the_clock_after_two_members(monkeypatch: pytest.MonkeyPatch) -> None:
    dumps_calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
    seen_by_clock: list[list[list[str]]] = []
    current: list[FrameCount] = []

    def dumps(*args: Any, **kwargs: Any) -> str:
        dumps_calls.append((args, kwargs))
        return "FIXED"

    def time() -> float:
        holders = [d for d in gc.get_referrers(current[-1]) if type(d) is dict and "event" in d]
        seen_by_clock.append([list(d) for d in holders])
        return 1.5

    monkeypatch.setattr(pcd, "json", types.SimpleNamespace(dumps=dumps))
    monkeypatch.setattr(pcd, "time", types.SimpleNamespace(time=time))
    ws = RecordingWebSocket()
    host = Host(ws)
    counts = [FrameCount(), FrameCount()]
    for count in counts:
        current.append(count)
        assert drive(host.notify_peer_delay_metric(count)) is True

    assert ws.sent == [packet(DELAY, b"FIXED")] * 2
    assert seen_by_clock == [[["event", "frame_count"]]] * 2
    (args1, kwargs1), (args2, kwargs2) = dumps_calls
    for args, count in ((args1, counts[0]), (args2, counts[1])):
        [marker] = args
        assert type(marker) is dict
        assert list(marker.items()) == [("event", "delay_metric"), ("frame_count", count), ("timestamp_ms", 1500)]
        assert marker["frame_count"] is count
    assert args1[0] is not args2[0]
    assert list(kwargs1) == list(kwargs2) == ["separators"]
    assert kwargs1["separators"] == (",", ":")
    assert type(kwargs1["separators"]) is tuple
    assert kwargs1["separators"] is kwargs2["separators"]


def test_delay_metric_with_the_connection_down_still_reads_the_clock(clock: Clock, log: RecordingLogger) -> None:
    assert drive(Host(None).notify_peer_delay_metric(12)) is False
    assert clock.readings == 1
    assert log.calls == [("debug", SKIP, ("delay_metric",))]


def delete(name: str) -> Callable[[pytest.MonkeyPatch, Clock], None]:
    return lambda mp, clock: mp.delattr(pcd, name)


def rebind(name: str, value: Any) -> Callable[[pytest.MonkeyPatch, Clock], None]:
    return lambda mp, clock: mp.setattr(pcd, name, value)


def read(value: float) -> Callable[[pytest.MonkeyPatch, Clock], None]:
    return lambda mp, clock: setattr(clock, "reading", value)


NAN, INF = float("nan"), float("inf")
# (frame count, how the module or clock is changed, expected exception, clock readings)
DELAY_FAULTS: list[Any] = [
    pytest.param(12, delete("json"), (NameError, "name 'json' is not defined"), 0, id="json-deleted"),
    pytest.param(12, rebind("json", types.SimpleNamespace()), (AttributeError, None), 0, id="json-without-dumps"),
    pytest.param(12, delete("time"), (NameError, "name 'time' is not defined"), 0, id="time-deleted"),
    pytest.param(12, rebind("time", types.SimpleNamespace()), (AttributeError, None), 0, id="time-without-time"),
    pytest.param(12, read(NAN), reference_error(lambda: int(NAN * 1000)), 1, id="clock-nan"),
    pytest.param(12, read(INF), reference_error(lambda: int(INF * 1000)), 1, id="clock-inf"),
    pytest.param(b"bytes", None, reference_error(lambda: json.dumps(b"bytes")), 1, id="frame-count-unserialisable"),
]


@pytest.mark.parametrize(("frame_count", "change", "expected", "readings"), DELAY_FAULTS)
@pytest.mark.parametrize("connected", [True, False], ids=["up", "down"])
def test_delay_metric_faults_propagate_with_nothing_sent(
    frame_count: Any,
    change: Callable[[pytest.MonkeyPatch, Clock], None] | None,
    expected: tuple[type[BaseException], str | None],
    readings: int,
    connected: bool,
    clock: Clock,
    log: RecordingLogger,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    if change is not None:
        change(monkeypatch, clock)
    ws = RecordingWebSocket()
    with pytest.raises(expected[0]) as info:
        drive(Host(ws, connected).notify_peer_delay_metric(frame_count))
    if expected[1] is not None:
        assert str(info.value) == expected[1]
    assert tb_entries(info.value).count((SOURCE_PATH, "notify_peer_delay_metric")) == 1
    assert clock.readings == readings
    assert ws.sent == []
    assert log.calls == []


# --- performance statistics -------------------------------------------------------------

EXAMPLE_STATS = '{"a":{"c":"\\u00e9","d":[1,2]},"b":1}'


def test_performance_stats_example(log: RecordingLogger) -> None:
    ws = RecordingWebSocket()
    assert drive(Host(ws).notify_peer_performance_stats({"b": 1, "a": {"d": [1, 2], "c": "é"}})) is True
    assert len(EXAMPLE_STATS) == 36
    assert ws.sent == [packet(STATS, EXAMPLE_STATS.encode())]
    assert log.calls == [("info", SENT, ("performance_stats", "stats", 36))]


@pytest.mark.parametrize(
    ("payload", "written"),
    [
        ({}, "{}"),
        (["b", {"z": 1, "y": 2}], '["b",{"y":2,"z":1}]'),
        ({"z": {"y": {"x": 1, "w": 2}}, "a": 0}, '{"a":0,"z":{"y":{"w":2,"x":1}}}'),
        ({10: "x", 2: "y"}, '{"2":"y","10":"x"}'),
        ({1.5: "f", False: "b"}, '{"false":"b","1.5":"f"}'),
        ({"x": float("nan")}, '{"x":NaN}'),
        ([3, 1, 2], "[3,1,2]"),
        ("é😀", '"\\u00e9\\ud83d\\ude00"'),
        (7, "7"),
        (None, "null"),
    ],
    ids=repr,
)
def test_performance_stats_as_json(payload: Any, written: str) -> None:
    host = OwnSenderHost()
    drive(host.notify_peer_performance_stats(payload))
    assert host.text == written


class SelfContaining(dict[str, Any]):
    def __init__(self) -> None:
        super().__init__(me=self)


def stats_dumps(payload: Any) -> str:
    return json.dumps(payload, separators=(",", ":"), sort_keys=True)


@pytest.mark.parametrize(
    "payload",
    [{"a": 1, 1: 2}, {"s": {1, 2}}, {"b": b"x"}, {(1, 2): 0}, SelfContaining()],
    ids=["mixed-keys", "set", "bytes", "tuple-key", "self-containing"],
)
@pytest.mark.parametrize("connected", [True, False], ids=["up", "down"])
def test_performance_stats_that_cannot_be_serialised(payload: Any, connected: bool, log: RecordingLogger) -> None:
    expected = reference_error(lambda: stats_dumps(payload))
    ws = RecordingWebSocket()
    with pytest.raises(expected[0]) as info:
        drive(Host(ws, connected).notify_peer_performance_stats(payload))
    assert str(info.value) == expected[1]
    assert tb_entries(info.value).count((SOURCE_PATH, "notify_peer_performance_stats")) == 1
    assert ws.sent == []
    assert log.calls == []


def test_performance_stats_with_json_deleted(log: RecordingLogger, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delattr(pcd, "json")
    ws = RecordingWebSocket()
    with pytest.raises(NameError) as info:
        drive(Host(ws).notify_peer_performance_stats({}))
    assert str(info.value) == "name 'json' is not defined"
    assert info.value.name == "json"
    assert ws.sent == [] and log.calls == []


def test_both_json_notifications_call_dumps_with_the_shared_separators(
    clock: Clock, log: RecordingLogger, monkeypatch: pytest.MonkeyPatch
) -> None:
    calls: list[tuple[tuple[Any, ...], list[tuple[str, Any]]]] = []

    def dumps(*args: Any, **kwargs: Any) -> str:
        calls.append((args, list(kwargs.items())))
        return "FIXED"

    monkeypatch.setattr(pcd, "json", types.SimpleNamespace(dumps=dumps))
    ws = RecordingWebSocket()
    host = Host(ws)
    payloads = [{"k": 1}, [2]]
    for payload in payloads:
        assert drive(host.notify_peer_performance_stats(payload)) is True
    assert drive(host.notify_peer_delay_metric(3)) is True

    assert ws.sent == [packet(STATS, b"FIXED")] * 2 + [packet(DELAY, b"FIXED")]
    (stats1, kw1), (stats2, kw2), (_, kw3) = calls
    assert stats1 == (payloads[0],) and stats1[0] is payloads[0]
    assert stats2 == (payloads[1],) and stats2[0] is payloads[1]
    assert [name for name, _ in kw1] == ["separators", "sort_keys"]
    assert kw1[1][1] is True
    separators = kw1[0][1]
    assert separators == (",", ":")
    assert kw2[0][1] is separators
    assert kw3 == [("separators", separators)] and kw3[0][1] is separators


def test_performance_stats_serialised_when_the_coroutine_first_runs(log: RecordingLogger) -> None:
    payload: dict[str, int] = {"a": 1}
    ws = RecordingWebSocket(suspensions=1)
    coro = Host(ws).notify_peer_performance_stats(payload)
    payload["b"] = 2
    coro.send(None)  # suspended inside send
    payload["c"] = 3
    assert drive(coro) is True
    assert ws.sent == [packet(STATS, b'{"a":1,"b":2}')]


class FixedJson:
    """Stands in for `json`: dumps() returns `text`, whatever it is given."""

    def __init__(self, text: str) -> None:
        self.text = text

    def dumps(self, *args: Any, **kwargs: Any) -> str:
        return self.text


JSON_KINDS = [n for n in NOTIFICATIONS if n.log_name != "custom_data"]


@pytest.mark.parametrize("n", JSON_KINDS, ids=lambda n: n.log_name)
@pytest.mark.parametrize(
    ("text", "nbytes"),
    [
        ("x" * 65535, 65535),
        ("x" * 65536, 65536),
        ("\u00e9" * 32767 + "x", 65535),  # non-ASCII, 2 bytes a character
        ("\u00e9" * 32768, 65536),
        ("\u20ac" * 21845, 65535),
        ("\U0001f600" * 16384, 65536),
    ],
    ids=["ascii-limit", "ascii-over", "latin1-limit", "latin1-over", "bmp-limit", "astral-over"],
)
@pytest.mark.parametrize("connected", [True, False], ids=["up", "down"])
def test_json_text_longer_than_a_packet_is_refused_not_cut(
    n: Notification, text: str, nbytes: int, connected: bool, log: RecordingLogger, monkeypatch: pytest.MonkeyPatch
) -> None:
    """Cut, a JSON text is not JSON any more: one that does not fit is refused
    from the await, with nothing sent or logged, whether or not the
    connection is up (as for a payload that cannot be serialised)."""
    monkeypatch.setattr(pcd, "json", FixedJson(text))
    ws = RecordingWebSocket()
    coro = getattr(Host(ws, connected), n.method)(n.arg)
    if nbytes <= 65535:
        assert drive(coro) is connected
        assert ws.sent == ([packet(getattr(peer_commands, n.code_name), text.encode())] if connected else [])
        return
    with pytest.raises(ValueError) as info:
        drive(coro)
    assert str(info.value) == (
        f"{n.log_name} JSON text is {nbytes} UTF-8 bytes, more than the 65535 a packet carries; nothing was sent"
    )
    assert tb_entries(info.value).count((SOURCE_PATH, n.method)) == 1
    assert ws.sent == [] and log.calls == []


def test_the_real_json_of_an_oversized_payload_is_refused(log: RecordingLogger) -> None:
    ws = RecordingWebSocket()
    with pytest.raises(ValueError, match="performance_stats JSON text is 70002 UTF-8 bytes"):
        drive(Host(ws).notify_peer_performance_stats("x" * 70000))
    assert ws.sent == [] and log.calls == []


def test_custom_data_longer_than_a_packet_is_still_cut(log: RecordingLogger) -> None:
    ws = RecordingWebSocket()
    assert drive(Host(ws).notify_peer_custom_data("x" * 70000)) is True
    assert ws.sent == [packet(CUSTOM, b"x" * 65535)]
    assert log.calls == [
        ("warning", WARN, ("custom_data",)),
        ("info", SENT, ("custom_data", "browser_page", 65535)),
    ]
