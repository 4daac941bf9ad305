"""The binary text sender: the connection gate, the protected region, its log lines and its result."""

from __future__ import annotations

import asyncio
import sys
from collections.abc import Callable
from typing import Any

import pytest

import velnor.peer_custom_data as pcd
from conftest import Host, RecordingLogger, RecordingWebSocket, drive, packet, suspend, tb_entries

SKIP = "%s notify skipped: business WebSocket not connected"
WARN = "%s data too long; truncating to 65535 bytes before send"
SENT = "Sent %s binary notify source=%s length=%s"
FAILED = "Failed to send %s binary notify: %s"
SKIP_LINE = ("debug", SKIP, ("ln",))
WARN_LINE = ("warning", WARN, ("ln",))
SOURCE_PATH = "velnor/peer_custom_data"
BODY_ENTRY = (SOURCE_PATH, "_send_peer_binary_text")
CAUGHT_ENTRY = (SOURCE_PATH, "velnor.peer_custom_data.PeerCustomDataMixin._send_peer_binary_text")
CODE = 0x42
LONG = "a" * 65536


def success_line(length: int = 5) -> tuple[str, str, tuple[Any, ...]]:
    return ("info", SENT, ("ln", "src", length))


def send(host: Any, subcmd: Any = CODE, text: Any = "hello") -> Any:
    """The coroutine of one sender call (not yet run)."""
    return host._send_peer_binary_text(subcmd, text, "ln", "src")


class Boom(Exception):
    pass


def error_of(log: RecordingLogger) -> BaseException:
    """The exception object written by the one error line, which must be the last call."""
    level, fmt, args = log.calls[-1]
    assert (level, fmt) == ("error", FAILED)
    name, exc = args
    assert name == "ln"
    assert isinstance(exc, BaseException)
    return exc


# --- success -------------------------------------------------------------------


def test_success_sends_one_packet_and_logs_the_byte_length(log: RecordingLogger) -> None:
    ws = RecordingWebSocket()
    assert drive(send(Host(ws), text="héllo")) is True
    assert ws.sent == [packet(CODE, "héllo".encode())]
    assert log.calls == [success_line(6)]
    assert type(log.calls[0][2][2]) is int


class SuspendingSend:
    """send() suspends three times with markers and completes with False."""

    def __init__(self) -> None:
        self.sent: list[bytes] = []
        self.resumed_with: list[Any] = []

    async def send(self, data: bytes) -> bool:
        self.sent.append(data)
        for marker in ("first", "second", "third"):
            self.resumed_with.append(await suspend(marker))
        return False


def test_sender_suspends_exactly_when_send_does_and_ignores_its_result(log: RecordingLogger) -> None:
    ws = SuspendingSend()
    coro = send(Host(ws))
    assert coro.send(None) == "first"
    assert ws.sent == [packet(CODE, b"hello")]
    assert coro.send(1) == "second"
    assert coro.send(2) == "third"
    assert log.calls == []
    with pytest.raises(StopIteration) as stop:
        coro.send(3)
    assert stop.value.value is True
    assert ws.resumed_with == [1, 2, 3]
    assert log.calls == [success_line()]


def test_websocket_is_read_again_for_the_send(log: RecordingLogger) -> None:
    later = RecordingWebSocket()
    host = Host()

    class Replaced(RecordingWebSocket):
        def __bool__(self) -> bool:  # the gate's truth test swaps the connection
            host.websocket = later
            return True

    host.websocket = first = Replaced()
    assert drive(send(host)) is True
    assert first.sent == []
    assert later.sent == [packet(CODE, b"hello")]


# --- skip: the connection gate fails -------------------------------------------


class WebsocketMustNotBeRead(pcd.PeerCustomDataMixin):  # type: ignore[misc]
    def __init__(self, is_connected: Any) -> None:
        self.is_connected = is_connected

    @property
    def websocket(self) -> Any:
        raise AssertionError("websocket read although is_connected is falsy")


class FalsyWebSocket(RecordingWebSocket):
    def __bool__(self) -> bool:
        return False


GATES: list[Any] = [
    pytest.param(lambda: WebsocketMustNotBeRead(False), id="not-connected"),
    pytest.param(lambda: WebsocketMustNotBeRead(0), id="is_connected-0"),
    pytest.param(lambda: WebsocketMustNotBeRead([]), id="is_connected-empty"),
    pytest.param(lambda: Host(None), id="websocket-None"),
    pytest.param(lambda: Host(FalsyWebSocket()), id="websocket-falsy"),
]


@pytest.mark.parametrize("make_host", GATES)
@pytest.mark.parametrize(
    ("subcmd", "text"),
    [(CODE, "hello"), (256, "hello"), ("x", "hello"), (CODE, b"bytes"), (CODE, None), (CODE, "\ud800")],
    ids=["good", "subcmd-256", "subcmd-str", "text-bytes", "text-None", "lone-surrogate"],
)
def test_skip_when_the_connection_is_down(
    make_host: Callable[[], Any], subcmd: Any, text: Any, log: RecordingLogger
) -> None:
    host = make_host()
    assert drive(send(host, subcmd, text)) is False
    assert log.calls == [SKIP_LINE]
    if isinstance(host, Host):
        assert host.websocket is None or host.websocket.sent == []


# --- errors in the gate reach the caller ---------------------------------------


class RaisingTruth:
    def __init__(self, error: Exception) -> None:
        self.error = error

    def __bool__(self) -> bool:
        raise self.error


class GateHost(pcd.PeerCustomDataMixin):  # type: ignore[misc]
    def __init__(self, is_connected: Callable[[], Any], websocket: Callable[[], Any]) -> None:
        self._is_connected = is_connected
        self._websocket = websocket

    @property
    def is_connected(self) -> Any:
        return self._is_connected()

    @property
    def websocket(self) -> Any:
        return self._websocket()


class Bare(pcd.PeerCustomDataMixin):  # type: ignore[misc]
    pass


class ConnectedOnly(pcd.PeerCustomDataMixin):  # type: ignore[misc]
    is_connected = True


def raise_(error: Exception) -> Callable[[], Any]:
    def f() -> Any:
        raise error

    return f


GATE_ERRORS: list[Any] = [
    pytest.param(lambda e: GateHost(raise_(e), raise_(AssertionError())), id="is_connected-raises"),
    pytest.param(lambda e: GateHost(lambda: RaisingTruth(e), raise_(AssertionError())), id="is_connected-truth-raises"),
    pytest.param(lambda e: GateHost(lambda: True, raise_(e)), id="websocket-raises"),
    pytest.param(lambda e: GateHost(lambda: True, lambda: RaisingTruth(e)), id="websocket-truth-raises"),
]


@pytest.mark.parametrize("make_host", GATE_ERRORS)
def test_gate_errors_propagate_unlogged(make_host: Callable[[Exception], Any], log: RecordingLogger) -> None:
    error = Boom("gate")
    with pytest.raises(Boom) as info:
        drive(send(make_host(error)))
    assert info.value is error
    assert tb_entries(error).count(BODY_ENTRY) == 1
    assert log.calls == []


class CountingHost(pcd.PeerCustomDataMixin):  # type: ignore[misc]
    """Counts every read of the two gate attributes."""

    def __init__(self, is_connected: Any, websocket: Any) -> None:
        self._values = {"is_connected": is_connected, "websocket": websocket}
        self.reads = {"is_connected": 0, "websocket": 0}

    def _read(self, name: str) -> Any:
        self.reads[name] += 1
        return self._values[name]

    is_connected = property(lambda self: self._read("is_connected"))
    websocket = property(lambda self: self._read("websocket"))


@pytest.mark.parametrize(
    ("is_connected", "websocket", "reads", "result"),
    [
        # The gate's truth test, then the fresh read just before the send.
        pytest.param(True, RecordingWebSocket(), {"is_connected": 1, "websocket": 2}, True, id="connected"),
        pytest.param(False, RecordingWebSocket(), {"is_connected": 1, "websocket": 0}, False, id="disconnected"),
        pytest.param(True, FalsyWebSocket(), {"is_connected": 1, "websocket": 1}, False, id="falsy-websocket"),
        # A failing send still read each attribute only as often.
        pytest.param(
            True, RecordingWebSocket(error=Boom()), {"is_connected": 1, "websocket": 2}, False, id="send-fails"
        ),
    ],
)
def test_gate_reads_each_attribute_as_often_as_the_contract_says(
    is_connected: Any, websocket: Any, reads: dict[str, int], result: bool, log: RecordingLogger
) -> None:
    host = CountingHost(is_connected, websocket)
    assert drive(send(host)) is result
    assert host.reads == reads


@pytest.mark.parametrize(("cls", "name"), [(Bare, "is_connected"), (ConnectedOnly, "websocket")])
def test_missing_gate_attribute_propagates(cls: type[Any], name: str, log: RecordingLogger) -> None:
    with pytest.raises(AttributeError) as info:
        drive(send(cls()))
    assert info.value.name == name
    assert log.calls == []


# --- failures in the protected region: error line and False --------------------


def reference_error(subcmd: Any, text: Any) -> Exception:
    """What Python itself raises for the encoding and the one-byte subcommand."""
    try:
        text.encode("utf-8")
        bytes([subcmd])
    except Exception as e:
        return e
    raise AssertionError("no error")


@pytest.mark.parametrize(
    ("subcmd", "text"),
    [
        pytest.param(CODE, b"bytes", id="text-bytes"),
        pytest.param(CODE, 5, id="text-int"),
        pytest.param(CODE, None, id="text-None"),
        pytest.param(CODE, "a\ud800b", id="lone-surrogate"),
        pytest.param(CODE, "\u20ac" * 30000 + "\udfff", id="lone-surrogate-past-the-cut"),
        pytest.param(256, "hello", id="subcmd-256"),
        pytest.param(-1, "hello", id="subcmd--1"),
        pytest.param(2**64, "hello", id="subcmd-2**64"),
        pytest.param("x", "hello", id="subcmd-str"),
        pytest.param(1.5, "hello", id="subcmd-float"),
        pytest.param(None, "hello", id="subcmd-None"),
        pytest.param(256, LONG, id="subcmd-256-after-warning"),
    ],
)
def test_bad_arguments_give_the_error_line(subcmd: Any, text: Any, log: RecordingLogger) -> None:
    ws = RecordingWebSocket()
    assert drive(send(Host(ws), subcmd, text)) is False
    assert ws.sent == []
    expected = reference_error(subcmd, text)
    exc = error_of(log)
    assert (type(exc), str(exc)) == (type(expected), str(expected))
    assert log.calls[:-1] == ([WARN_LINE] if text is LONG else [])


def test_subcommand_messages(log: RecordingLogger) -> None:
    drive(send(Host(RecordingWebSocket()), 256))
    assert str(error_of(log)) == "bytes must be in range(0, 256)"


class SyncSend:
    """A connection whose send is a plain function."""

    def __init__(self, returns: Any = None, raises: Exception | None = None) -> None:
        self.sent: list[bytes] = []
        self.returns = returns
        self.raises = raises

    def send(self, data: bytes) -> Any:
        self.sent.append(data)
        if self.raises is not None:
            raise self.raises
        return self.returns


class DeletesItselfFromHost(RecordingWebSocket):
    """Truthy for the gate, then gone from the host before the send."""

    host: Any

    def __bool__(self) -> bool:
        del self.host.websocket
        return True


class NoSend:
    pass


def gone_at_send() -> tuple[Any, Any]:
    ws = DeletesItselfFromHost()
    ws.host = Host(ws)
    return ws.host, ws


SEND_ERROR = Boom("send")
# (make host and its connection, expected (type, message) or the very object, send called with the packet)
SEND_FAILURES: list[Any] = [
    pytest.param(
        gone_at_send, (AttributeError, "'Host' object has no attribute 'websocket'"), False, id="websocket-gone"
    ),
    pytest.param(
        lambda: (Host(NoSend()), None), (AttributeError, "'NoSend' object has no attribute 'send'"), False, id="no-send"
    ),
    pytest.param(lambda: (Host(ws := SyncSend(raises=SEND_ERROR)), ws), SEND_ERROR, True, id="send-raises"),
    pytest.param(
        lambda: (Host(ws := SyncSend()), ws),
        (TypeError, "object NoneType can't be used in 'await' expression"),
        True,
        id="send-returns-None",
    ),
    pytest.param(
        lambda: (Host(ws := SyncSend(returns=5)), ws),
        (TypeError, "object int can't be used in 'await' expression"),
        True,
        id="send-returns-int",
    ),
    pytest.param(lambda: (Host(ws := RecordingWebSocket(error=SEND_ERROR)), ws), SEND_ERROR, True, id="awaited-raises"),
    pytest.param(
        lambda: (Host(ws := RecordingWebSocket(2, error=SEND_ERROR)), ws), SEND_ERROR, True, id="awaited-raises-later"
    ),
]


@pytest.mark.parametrize(("make", "expected", "called"), SEND_FAILURES)
def test_send_failures_give_the_error_line(
    make: Callable[[], Any], expected: Any, called: bool, log: RecordingLogger
) -> None:
    host, ws = make()
    assert drive(send(host)) is False
    exc = error_of(log)
    if isinstance(expected, BaseException):
        assert exc is expected
    else:
        assert (type(exc), str(exc)) == expected
    assert len(log.calls) == 1
    if ws is not None:
        assert ws.sent == ([packet(CODE, b"hello")] if called else [])


def test_failing_warning_line_gives_the_error_line_and_sends_nothing(log: RecordingLogger) -> None:
    log.raises["warning"] = failure = Boom("warning")
    ws = RecordingWebSocket()
    assert drive(send(Host(ws), text=LONG)) is False
    assert ws.sent == []
    assert log.calls == [WARN_LINE, ("error", FAILED, ("ln", failure))]


def test_failing_success_line_gives_the_error_line_after_the_send(log: RecordingLogger) -> None:
    log.raises["info"] = failure = Boom("info")
    ws = RecordingWebSocket()
    assert drive(send(Host(ws))) is False
    assert ws.sent == [packet(CODE, b"hello")]
    assert log.calls == [success_line(), ("error", FAILED, ("ln", failure))]


class KeepsTracebackAtErrorLine(RecordingLogger):
    def error(self, fmt: str, *args: Any, **kw: Any) -> None:
        self.entries = tb_entries(args[1])
        super().error(fmt, *args, **kw)


@pytest.mark.parametrize(
    ("ws", "subcmd"),
    [(RecordingWebSocket(error=Boom("send")), CODE), (RecordingWebSocket(), 256)],
    ids=["raised-by-send", "raised-by-the-module"],
)
def test_error_line_runs_while_the_caught_exception_is_handled(
    ws: RecordingWebSocket, subcmd: int, monkeypatch: pytest.MonkeyPatch
) -> None:
    log = KeepsTracebackAtErrorLine()
    monkeypatch.setattr(pcd, "logger", log)
    outer = KeyError("outer")
    try:
        raise outer
    except KeyError:
        assert drive(send(Host(ws), subcmd)) is False
        assert sys.exception() is outer
    assert sys.exception() is None
    assert log.exc_seen == [error_of(log)]
    assert log.entries.count(CAUGHT_ENTRY) == 1


# --- what escapes the protected region -----------------------------------------


@pytest.mark.parametrize(
    "error", [KeyboardInterrupt(), SystemExit(3), asyncio.CancelledError()], ids=lambda e: type(e).__name__
)
def test_base_exceptions_from_send_propagate_unlogged(error: BaseException, log: RecordingLogger) -> None:
    ws = RecordingWebSocket(1, error=error)
    with pytest.raises(BaseException) as info:
        drive(send(Host(ws)))
    assert info.value is error
    assert tb_entries(error).count(BODY_ENTRY) == 1
    assert log.calls == []


def test_cancelling_the_waiting_task(log: RecordingLogger) -> None:
    class Hangs(RecordingWebSocket):
        async def send(self, data: bytes) -> Any:
            self.sent.append(data)
            await asyncio.get_running_loop().create_future()

    ws = Hangs()

    async def main() -> None:
        task = asyncio.ensure_future(send(Host(ws)))
        await asyncio.sleep(0)
        assert ws.sent == [packet(CODE, b"hello")]
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert log.calls == []


def test_failing_error_line_propagates_with_the_send_failure_as_context(log: RecordingLogger) -> None:
    log.raises["error"] = failure = Boom("error line")
    send_error = Boom("send")
    with pytest.raises(Boom) as info:
        drive(send(Host(RecordingWebSocket(error=send_error))))
    assert info.value is failure
    assert failure.__context__ is send_error
    assert log.calls == [("error", FAILED, ("ln", send_error))]


def test_failing_skip_line_propagates(log: RecordingLogger) -> None:
    log.raises["debug"] = failure = Boom("skip line")
    with pytest.raises(Boom) as info:
        drive(send(Host(None)))
    assert info.value is failure
    assert failure.__context__ is None
    assert tb_entries(failure).count(BODY_ENTRY) == 1


# --- the logger is the module global, looked up at every use --------------------


def test_logger_is_looked_up_when_the_line_is_written(monkeypatch: pytest.MonkeyPatch) -> None:
    first, second = RecordingLogger(), RecordingLogger()
    host = Host(RecordingWebSocket())
    monkeypatch.setattr(pcd, "logger", first)
    coro = send(host)
    monkeypatch.setattr(pcd, "logger", second)
    assert drive(coro) is True
    monkeypatch.setattr(pcd, "logger", first)
    assert drive(send(host)) is True
    assert first.calls == second.calls == [success_line()]


def test_deleted_logger_on_the_skip_path(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delattr(pcd, "logger")
    with pytest.raises(NameError) as info:
        drive(send(Host(None)))
    assert str(info.value) == "name 'logger' is not defined"


def test_deleted_logger_in_the_protected_region(monkeypatch: pytest.MonkeyPatch) -> None:
    # The success line fails and is caught; the error line then fails the same way.
    monkeypatch.delattr(pcd, "logger")
    ws = RecordingWebSocket()
    with pytest.raises(NameError) as info:
        drive(send(Host(ws)))
    assert ws.sent == [packet(CODE, b"hello")]
    assert str(info.value) == "name 'logger' is not defined"
    assert isinstance(info.value.__context__, NameError)
    assert str(info.value.__context__) == "name 'logger' is not defined"


# --- concurrency ------------------------------------------------------------------


def test_concurrent_sends_go_out_in_the_order_the_coroutines_first_ran(log: RecordingLogger) -> None:
    class Overlapping(RecordingWebSocket):
        """Each send waits until all three are in flight."""

        async def send(self, data: bytes) -> Any:
            self.sent.append(data)
            await self.all_in

    ws = Overlapping()
    host = Host(ws)

    async def main() -> tuple[int, list[Any]]:
        ws.all_in = asyncio.get_running_loop().create_future()
        coros = {name: host._send_peer_binary_text(CODE, name, "ln", name) for name in ("one", "two", "three")}
        tasks = [asyncio.ensure_future(coros[name]) for name in ("three", "one", "two")]
        for _ in range(10):
            await asyncio.sleep(0)
        in_flight = len(ws.sent)
        ws.all_in.set_result(None)
        return in_flight, await asyncio.gather(*tasks)

    assert asyncio.run(main()) == (3, [True, True, True])
    assert ws.sent == [packet(CODE, b"three"), packet(CODE, b"one"), packet(CODE, b"two")]
    assert sorted(args for _, _, args in log.calls) == sorted([("ln", "three", 5), ("ln", "one", 3), ("ln", "two", 3)])
