"""The coroutine protocol of the module's coroutine objects.

Most tests run twice: once on the module's own coroutines and once on
`NativeMixin`, the same two coroutines written as `async def`.  The
interpreter's coroutines are the yardstick, so both runs expect the same
outcome, except where the module words a message its own way.
"""

from __future__ import annotations

import asyncio
import collections.abc
import gc
import inspect
import pickle
import sys
import types
import warnings
import weakref
from collections.abc import Callable, Generator
from typing import Any, ClassVar

import pytest

import velnor.peer_custom_data as pcd
from conftest import Host, RecordingLogger, RecordingWebSocket, drive, packet, tb_entries

SUCCESS = "Sent %s binary notify source=%s length=%s"
FAILURE = "Failed to send %s binary notify: %s"


class NativeMixin:
    """The sender and the custom data notification as native coroutines."""

    async def _send_peer_binary_text(self, subcmd: int, text: str, log_name: str, source: str) -> bool:
        if not self.is_connected or not self.websocket:  # type: ignore[attr-defined]
            pcd.logger.debug("%s notify skipped: business WebSocket not connected", log_name)
            return False
        try:
            data = text.encode("utf-8")[:65535]
            await self.websocket.send(packet(subcmd, data))  # type: ignore[attr-defined]
            pcd.logger.info(SUCCESS, log_name, source, len(data))
            return True
        except Exception as e:
            pcd.logger.error(FAILURE, log_name, e)
            return False

    async def notify_peer_custom_data(self, text: str, source: str = "browser_page") -> bool:
        return await self._send_peer_binary_text(pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA, text, "custom_data", source)


class NativeHost(NativeMixin):
    def __init__(self, websocket: Any = None, is_connected: Any = True) -> None:
        self.websocket = websocket
        self.is_connected = is_connected


@pytest.fixture(params=["module", "native"])
def impl(request: pytest.FixtureRequest) -> type:
    """The host class: the module's mixin, or the native yardstick."""
    return Host if request.param == "module" else NativeHost


def is_module(host_cls: type) -> bool:
    return host_cls is Host


def sent_packet(text: bytes = b"hi") -> bytes:
    return packet(pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA, text)


def success_line(length: int = 2) -> tuple[str, str, tuple[Any, ...]]:
    return ("info", SUCCESS, ("custom_data", "browser_page", length))


class Halt(BaseException):
    """An exception that does not derive from Exception."""


class WebSocket:
    """A connection whose send returns whatever `make()` gives (an awaitable or not)."""

    def __init__(self, make: Callable[[], Any]) -> None:
        self.make = make
        self.sent: list[bytes] = []

    def send(self, data: bytes) -> Any:
        self.sent.append(data)
        return self.make()

    def __bool__(self) -> bool:
        return True


class Awaited:
    """A generator-based awaitable that records what reaches it.

    It yields each of `yields` in turn; what it is sent, thrown or closed with
    goes to `events`.  `on_throw` decides what a thrown exception does:
    "absorb" yields "absorbed" once more and goes on, "return" finishes at
    once, anything else lets it out.
    `on_close` is raised instead of finishing quietly when it is closed.
    """

    def __init__(
        self, yields: tuple[Any, ...] = ("y",), on_throw: str = "raise", on_close: BaseException | None = None
    ):
        self.yields = yields
        self.on_throw = on_throw
        self.on_close = on_close
        self.events: list[Any] = []
        self.started = False

    @types.coroutine
    def run(self) -> Generator[Any, Any, str]:
        self.started = True
        for value in self.yields:
            try:
                self.events.append(("sent", (yield value)))
            except GeneratorExit:
                self.events.append("closed")
                if self.on_close is not None:
                    raise self.on_close from None
                raise
            except BaseException as exc:
                self.events.append(("thrown", exc))
                if self.on_throw == "return":
                    return "awaited result"
                if self.on_throw != "absorb":
                    raise
                self.events.append(("sent", (yield "absorbed")))
        return "awaited result"


class PlainIterator:
    """An awaitable whose iterator has only __next__: no send, throw or close."""

    def __init__(self) -> None:
        self.steps = 0

    def __await__(self) -> PlainIterator:
        return self

    def __iter__(self) -> PlainIterator:
        return self

    def __next__(self) -> Any:
        self.steps += 1
        if self.steps == 1:
            return "y"
        raise StopIteration("done")


def start(coro: Any) -> Any:
    """Run `coro` to its first suspension; return what it yielded."""
    return coro.send(None)


def finish(coro: Any, value: Any = None) -> Any:
    """Resume `coro` with `value`; it must finish now. Return its result."""
    with pytest.raises(StopIteration) as info:
        coro.send(value)
    return info.value.value


async def awaiting(aw: Any) -> Any:
    return await aw


# --- driving ------------------------------------------------------------------


def by_send(coro: Any) -> Any:
    return drive(coro)


def by_next(coro: Any) -> Any:
    it = coro.__await__()
    assert iter(it) is it
    while True:
        try:
            next(it)
        except StopIteration as stop:
            return stop.value


def by_await(coro: Any) -> Any:
    return drive(awaiting(coro))


def by_c_task(coro: Any) -> Any:
    async def main() -> Any:
        task = asyncio.create_task(coro)
        assert type(task) is asyncio.Task  # the C implementation
        return await task

    return asyncio.run(main())


def by_py_task(coro: Any) -> Any:
    async def main() -> Any:
        loop = asyncio.get_running_loop()
        loop.set_task_factory(lambda loop, c: asyncio.tasks._PyTask(c, loop=loop))  # type: ignore[attr-defined]
        return await asyncio.create_task(coro)

    return asyncio.run(main())


DRIVERS = [by_send, by_next, by_await, by_c_task, by_py_task]


@pytest.mark.parametrize("driver", DRIVERS, ids=lambda d: d.__name__)
def test_every_way_of_awaiting_gives_the_same_result(
    impl: type, driver: Callable[[Any], Any], log: RecordingLogger
) -> None:
    ws = RecordingWebSocket(suspensions=3)
    assert driver(impl(ws).notify_peer_custom_data("hi")) is True
    assert ws.sent == [sent_packet()]
    assert log.calls == [success_line()]


def test_suspends_exactly_when_the_awaited_object_does(impl: type, log: RecordingLogger) -> None:
    yielded: list[Any] = []
    awaited = Awaited(yields=("a", "b", "c"))
    ws = WebSocket(awaited.run)
    assert drive(impl(ws).notify_peer_custom_data("hi"), yielded) is True
    assert yielded == ["a", "b", "c"]
    assert awaited.events == [("sent", None)] * 3


def test_nothing_runs_before_the_first_resume(impl: type, log: RecordingLogger) -> None:
    class Watched(impl):  # type: ignore[misc, valid-type]
        reads: ClassVar[list[str]] = []

        def __getattribute__(self, name: str) -> Any:
            type(self).reads.append(name)
            return super().__getattribute__(name)

    host = Watched(RecordingWebSocket())
    coro = type(host).notify_peer_custom_data(host, "hi")
    sender = type(host)._send_peer_binary_text(host, 1, "hi", "x", "y")
    assert Watched.reads == [] and log.calls == []
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    coro.close()
    sender.close()


def test_an_exception_leaving_the_bodies_names_each_body_once(impl: type, log: RecordingLogger) -> None:
    class Failing(impl):  # type: ignore[misc, valid-type]
        @property
        def websocket(self) -> Any:
            raise KeyError("websocket")

        @websocket.setter
        def websocket(self, value: Any) -> None:
            pass

    coro = Failing(RecordingWebSocket()).notify_peer_custom_data("hi")
    with pytest.raises(KeyError) as info:
        drive(coro)
    entries = tb_entries(info.value)
    bodies = [name for _, name in entries if name in ("notify_peer_custom_data", "_send_peer_binary_text")]
    assert bodies == ["notify_peer_custom_data", "_send_peer_binary_text"]
    if is_module(impl):
        assert ("velnor/peer_custom_data", "_send_peer_binary_text") in entries


def test_the_callers_exception_state_is_seen_inside_and_kept(impl: type, log: RecordingLogger) -> None:
    # A body runs inside its caller's exception state, and an exception handled
    # by the sender does not leak out of it.
    try:
        raise LookupError("caller's")
    except LookupError as exc:
        outer = exc
        assert drive(impl(WebSocket(lambda: 5)).notify_peer_custom_data("hi")) is False
        assert drive(impl(RecordingWebSocket()).notify_peer_custom_data("hi")) is True
        assert sys.exception() is outer
    caught, seen_at_success = log.exc_seen
    assert isinstance(caught, TypeError) and caught.__context__ is outer
    assert seen_at_success is outer


# --- the messages a caller can meet ------------------------------------------


@pytest.mark.parametrize("through", ["coroutine", "await-iterator"])
def test_first_send_must_be_none(impl: type, through: str, log: RecordingLogger) -> None:
    coro = impl(RecordingWebSocket()).notify_peer_custom_data("hi")
    target = coro if through == "coroutine" else coro.__await__()
    with pytest.raises(TypeError, match=r"^can't send non-None value to a just-started coroutine$"):
        target.send("value")
    # The coroutine has not started and can still run.
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    assert drive(target) is True


OPERATIONS: dict[str, Callable[[Any], Any]] = {
    "send": lambda c: c.send(None),
    "throw": lambda c: c.throw(KeyError),
    "close": lambda c: c.close(),
}


@pytest.mark.parametrize("operation", OPERATIONS)
def test_reentering_a_running_coroutine(impl: type, operation: str, log: RecordingLogger) -> None:
    seen: dict[str, Any] = {}

    async def done() -> None:
        pass

    def reenter() -> Any:
        coro = seen["coro"]
        seen["state"] = (coro.cr_running, coro.cr_suspended, coro.cr_await, inspect.getcoroutinestate(coro))
        try:
            OPERATIONS[operation](coro)
        except BaseException as exc:
            seen["error"] = (type(exc), str(exc))
        return done()

    ws = WebSocket(reenter)
    seen["coro"] = coro = impl(ws).notify_peer_custom_data("hi")
    assert drive(coro) is True
    assert seen["error"] == (ValueError, "coroutine already executing")
    assert seen["state"] == (True, False, None, inspect.CORO_RUNNING)
    assert log.calls == [success_line()]


def finished_by_return(host_cls: type) -> Any:
    coro = host_cls(RecordingWebSocket()).notify_peer_custom_data("hi")
    assert drive(coro) is True
    return coro


def finished_by_raise(host_cls: type) -> Any:
    class Failing(host_cls):  # type: ignore[misc, valid-type]
        @property
        def is_connected(self) -> bool:
            raise KeyError("is_connected")

        @is_connected.setter
        def is_connected(self, value: Any) -> None:
            pass

    coro = Failing(RecordingWebSocket()).notify_peer_custom_data("hi")
    with pytest.raises(KeyError):
        drive(coro)
    return coro


def closed_before_start(host_cls: type) -> Any:
    coro = host_cls(RecordingWebSocket()).notify_peer_custom_data("hi")
    assert coro.close() is None
    return coro


REUSES: dict[str, Callable[[Any], Any]] = {
    "send": lambda c: c.send(None),
    "throw": lambda c: c.throw(KeyError("late")),
    "await-again": by_await,
    "await-iterator-send": lambda c: c.__await__().send(None),
}


@pytest.mark.parametrize(
    "finished", [finished_by_return, finished_by_raise, closed_before_start], ids=lambda f: f.__name__
)
@pytest.mark.parametrize("reuse", REUSES)
def test_a_finished_coroutine_cannot_be_reused(
    impl: type, finished: Callable[[type], Any], reuse: str, log: RecordingLogger
) -> None:
    coro = finished(impl)
    with pytest.raises(RuntimeError, match=r"^cannot reuse already awaited coroutine$"):
        REUSES[reuse](coro)
    assert coro.close() is None
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


@pytest.mark.parametrize("first_driver", ["awaited", "sent-to"])
def test_a_coroutine_awaited_elsewhere_cannot_be_awaited(impl: type, first_driver: str, log: RecordingLogger) -> None:
    coro = impl(RecordingWebSocket(suspensions=1)).notify_peer_custom_data("hi")
    first = awaiting(coro) if first_driver == "awaited" else coro
    start(first)
    with pytest.raises(RuntimeError, match=r"^coroutine is being awaited already$"):
        drive(awaiting(coro))
    assert finish(first) is True
    assert log.calls == [success_line()]


# An `async def` the connection hands back that another caller is already
# awaiting: the sender's `await` refuses it, as `await` does, and the send fails.
def test_a_send_that_is_awaited_elsewhere_is_a_failed_send(impl: type, log: RecordingLogger) -> None:
    async def send() -> str:
        return await Awaited().run()

    shared = send()
    other = awaiting(shared)
    start(other)
    assert drive(impl(WebSocket(lambda: shared)).notify_peer_custom_data("hi")) is False
    [(level, fmt, (log_name, exc))] = log.calls
    assert (level, fmt, log_name, type(exc), str(exc)) == (
        "error",
        FAILURE,
        "custom_data",
        RuntimeError,
        "coroutine is being awaited already",
    )
    assert finish(other) == "awaited result"


@pytest.mark.parametrize("via", ["notification", "sender"])
def test_stop_iteration_leaving_a_body_becomes_runtime_error(impl: type, via: str, log: RecordingLogger) -> None:
    stop = StopIteration("from is_connected")

    class Host_(impl):  # type: ignore[misc, valid-type]
        @property
        def is_connected(self) -> bool:
            raise stop

        @is_connected.setter
        def is_connected(self, value: Any) -> None:
            pass

    host = Host_(RecordingWebSocket())
    coro = (
        host.notify_peer_custom_data("hi") if via == "notification" else host._send_peer_binary_text(1, "t", "l", "s")
    )
    with pytest.raises(RuntimeError) as info:
        drive(coro)
    # The interpreter's own coroutines say "coroutine raised StopIteration".
    expected = "generator raised StopIteration" if is_module(impl) else "coroutine raised StopIteration"
    assert str(info.value) == expected
    assert info.value.__cause__ is stop and info.value.__context__ is stop
    assert log.calls == []
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


def test_stop_iteration_from_send_is_a_failed_send(impl: type, log: RecordingLogger) -> None:
    stop = StopIteration("from send")

    def raise_stop() -> Any:
        raise stop

    assert drive(impl(WebSocket(raise_stop)).notify_peer_custom_data("hi")) is False
    assert log.calls == [("error", FAILURE, ("custom_data", stop))]


def _generator() -> Generator[None, None, None]:
    yield


class AwaitGivesInt:
    def __await__(self) -> Any:
        return 5


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: 5, "object int can't be used in 'await' expression"),
        (lambda: None, "object NoneType can't be used in 'await' expression"),
        (_generator, "object generator can't be used in 'await' expression"),
        (AwaitGivesInt, "__await__() returned non-iterator of type 'int'"),
    ],
    ids=["int", "None", "generator", "await-gives-int"],
)
def test_awaiting_what_cannot_be_awaited(
    impl: type, make: Callable[[], Any], message: str, log: RecordingLogger
) -> None:
    # In the sender this is a failed send ...
    assert drive(impl(WebSocket(make)).notify_peer_custom_data("hi")) is False
    [(level, fmt, (log_name, exc))] = log.calls
    assert (level, fmt, log_name, type(exc), str(exc)) == ("error", FAILURE, "custom_data", TypeError, message)

    # ... and in a notification, whose own await is not protected, it propagates.
    class OwnSender(impl):  # type: ignore[misc, valid-type]
        def _send_peer_binary_text(self, *args: Any) -> Any:
            return make()

    with pytest.raises(TypeError) as info:
        drive(OwnSender().notify_peer_custom_data("hi"))
    assert str(info.value) == message


def _refused(error: type[BaseException], call: Callable[[], Any]) -> None:
    with pytest.raises(error):
        call()


NEVER_AWAITED_LIFECYCLES: dict[str, tuple[Callable[[Any], None], bool]] = {
    "dropped": (lambda c: None, True),
    "first-send-rejected": (lambda c: _refused(TypeError, lambda: c.send(1)), True),
    "closed": (lambda c: c.close(), False),
    "thrown-into": (lambda c: _refused(KeyError, lambda: c.throw(KeyError("k"))), False),
    "finished": (lambda c: drive(c), False),
}


@pytest.mark.parametrize("lifecycle", NEVER_AWAITED_LIFECYCLES)
def test_never_awaited_warning(impl: type, lifecycle: str, log: RecordingLogger) -> None:
    use, warns = NEVER_AWAITED_LIFECYCLES[lifecycle]
    ws = RecordingWebSocket()
    coro = impl(ws).notify_peer_custom_data("hi")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        use(coro)
        where = (__file__, sys._getframe().f_lineno + 1)
        del coro
        gc.collect()
    messages = [(w.category, str(w.message)) for w in caught]
    qualname = impl.notify_peer_custom_data.__qualname__
    assert messages == ([(RuntimeWarning, f"coroutine '{qualname}' was never awaited")] if warns else [])
    # It points at the line that let the coroutine go, and its source is
    # the coroutine (tracemalloc shows where that was allocated).
    for w in caught:
        assert (w.filename, w.lineno) == where
        assert type(w.source).__name__ == "coroutine" and w.source.__qualname__ == qualname
    if lifecycle != "finished":
        assert ws.sent == []


@pytest.mark.parametrize(
    ("name", "args"),
    [
        ("_send_peer_binary_text", (1, "t", "l", "s")),
        ("notify_peer_custom_data", ("t",)),
        ("notify_peer_delay_metric", (12,)),
        ("notify_peer_performance_stats", ({},)),
    ],
)
def test_names_of_the_module_coroutines(name: str, args: tuple[Any, ...], log: RecordingLogger) -> None:
    ws = RecordingWebSocket()
    coro = getattr(Host(ws), name)(*args)
    assert coro.__name__ == name
    assert coro.__qualname__ == f"PeerCustomDataMixin.{name}"
    assert coro.cr_code is getattr(pcd.PeerCustomDataMixin, name).__code__
    assert asyncio.iscoroutine(coro)
    assert inspect.isawaitable(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    with pytest.warns(RuntimeWarning, match=rf"^coroutine 'PeerCustomDataMixin\.{name}' was never awaited$"):
        del coro
        gc.collect()
    assert ws.sent == [] and log.calls == []


def test_a_coroutine_cannot_be_pickled(impl: type) -> None:
    coro = impl(RecordingWebSocket()).notify_peer_custom_data("hi")
    cls = type(coro)
    names = {cls.__qualname__, f"{cls.__module__}.{cls.__qualname__}"}
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError) as info:
            pickle.dumps(coro, protocol)
        assert str(info.value) in {f"cannot pickle '{n}' object" for n in names}
    coro.close()


# --- delegation to the awaited object (PEP 380) ------------------------------


def test_values_sent_in_reach_the_awaited_object(impl: type, log: RecordingLogger) -> None:
    awaited = Awaited(yields=("a", "b"))
    coro = impl(WebSocket(awaited.run)).notify_peer_custom_data("hi")
    assert start(coro) == "a"
    assert coro.send("first") == "b"
    assert finish(coro, "second") is True
    assert awaited.events == [("sent", "first"), ("sent", "second")]


NOT_RAISABLE = "exceptions must be classes or instances deriving from BaseException, not int"

# case: (awaited object, what is thrown, what throw() gives, the error line's
# exception: None for no error line, "thrown" for the thrown one itself)
THROWN: dict[str, tuple[Callable[[], Any], Any, str, Any]] = {
    "absorbed": (lambda: Awaited(on_throw="absorb"), ValueError("x"), "yields 'absorbed'", None),
    "absorbed-and-returned": (lambda: Awaited(on_throw="return"), ValueError("x"), "returns True", None),
    "base-exception-absorbed": (lambda: Awaited(on_throw="return"), Halt("x"), "returns True", None),
    "exception-comes-back": (Awaited, ValueError("x"), "returns False", "thrown"),
    "exception-type-comes-back": (Awaited, ValueError, "returns False", ValueError),
    "base-exception-comes-back": (Awaited, Halt("x"), "raises", None),
    "generator-exit": (Awaited, GeneratorExit("x"), "raises", None),
    "no-throw-method": (PlainIterator, ValueError("x"), "returns False", "thrown"),
    # the awaited object refuses a non-exception; the TypeError lands in the sender
    "not-an-exception": (Awaited, 5, "returns False", (TypeError, NOT_RAISABLE)),
}


@pytest.mark.parametrize("through", ["coroutine", "await-iterator"])
@pytest.mark.parametrize("case", THROWN)
def test_throw_goes_to_the_awaited_object_first(impl: type, case: str, through: str, log: RecordingLogger) -> None:
    make, exc, outcome, error = THROWN[case]
    awaited = make()
    ws = WebSocket(awaited.run if isinstance(awaited, Awaited) else lambda: awaited)
    coro = impl(ws).notify_peer_custom_data("hi")
    target = coro if through == "coroutine" else coro.__await__()
    assert start(target) == "y"

    if outcome == "yields 'absorbed'":
        assert target.throw(exc) == "absorbed"
        assert finish(target) is True
    elif outcome.startswith("returns"):
        with pytest.raises(StopIteration) as stop:
            target.throw(exc)
        assert stop.value.value is (outcome == "returns True")
    else:
        with pytest.raises(type(exc)) as info:
            target.throw(exc)
        assert info.value is exc

    if isinstance(awaited, Awaited):
        first_event = awaited.events[0]
        if isinstance(exc, GeneratorExit) or exc == 5:
            assert first_event == "closed"
        else:
            assert first_event[0] == "thrown"
            assert first_event[1] is exc or type(first_event[1]) is exc
    assert ws.sent == [sent_packet()]

    if error is None:
        expected = (
            [("info", ("custom_data", "browser_page", 2))] if outcome in ("yields 'absorbed'", "returns True") else []
        )
        assert [(level, args) for level, _, args in log.calls] == expected
    else:
        [(level, fmt, (log_name, logged))] = log.calls
        assert (level, fmt, log_name) == ("error", FAILURE, "custom_data")
        if error == "thrown":
            assert logged is exc
        elif isinstance(error, tuple):
            assert (type(logged), str(logged)) == error
        else:
            assert type(logged) is error and logged is awaited.events[0][1]
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


# A StopIteration too: it is raised before the first step, outside the rule
# that turns one leaving the body into RuntimeError.
@pytest.mark.parametrize("exc_type", [KeyError, StopIteration])
def test_throw_into_a_coroutine_that_never_started(impl: type, exc_type: type, log: RecordingLogger) -> None:
    ws = RecordingWebSocket()
    coro = impl(ws).notify_peer_custom_data("hi")
    exc = exc_type("early")
    with pytest.raises(exc_type) as info:
        coro.throw(exc)
    assert info.value is exc
    assert info.value.__cause__ is None
    assert tb_entries(exc)[-1][1] == "notify_peer_custom_data"
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert ws.sent == [] and log.calls == []


class SubKeyError(KeyError):
    pass


class MadeAsAnInt(Exception):
    def __new__(cls, *args: Any) -> Any:
        return 5


def _a_traceback() -> types.TracebackType:
    try:
        raise KeyError("for its traceback")
    except KeyError as exc:
        assert exc.__traceback__ is not None
        return exc.__traceback__


# throw(type, value[, tb]) makes the exception as `raise` would, where no
# awaited object's throw() does it first: in a coroutine that never started,
# and in one that awaits an iterator without throw().  A constructor that
# fails gives its own error, which takes the traceback passed in.
CONSTRUCTED: dict[str, Callable[[], tuple[Any, ...]]] = {
    "value-is-an-instance-of-a-subclass": lambda: (KeyError, SubKeyError("k")),
    "constructor-fails": lambda: (UnicodeDecodeError, "one argument", _a_traceback()),
    "constructor-gives-a-non-exception": lambda: (MadeAsAnInt, "v"),
}


@pytest.mark.parametrize("state", ["created", "suspended"])
@pytest.mark.parametrize("case", CONSTRUCTED)
def test_what_a_deprecated_throw_makes(case: str, state: str, log: RecordingLogger) -> None:
    def raised(host_cls: type) -> Any:
        log.calls.clear()
        args = CONSTRUCTED[case]()
        coro = host_cls(WebSocket(PlainIterator)).notify_peer_custom_data("hi")
        if state == "suspended":
            start(coro)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            try:
                coro.throw(*args)
            except StopIteration as stop:
                assert stop.value is False
                [(_, _, (_, exc))] = log.calls  # the sender's failed send
            except BaseException as caught:
                exc = caught
        seen = {"type": type(exc), "message": str(exc), "is the value": exc is args[1]}
        return seen | {"traceback passed in": "_a_traceback" in [name for _, name in tb_entries(exc)]}

    assert raised(Host) == raised(NativeHost)


class ClosesWith:
    """An awaited iterator without throw() whose close() raises `error`."""

    def __init__(self, error: BaseException | None = None) -> None:
        self.error = error

    def __await__(self) -> ClosesWith:
        return self

    def __next__(self) -> Any:
        return "y"

    def close(self) -> None:
        if self.error is not None:
            raise self.error


# The interpreter raises what a throw() brings back where the body awaits, and
# there a StopIteration is the awaited result: the sender goes on as after a
# completed send.
@pytest.mark.parametrize(
    ("awaited", "thrown"),
    [
        pytest.param(lambda: PlainIterator(), lambda: StopIteration("s"), id="no-throw-method"),
        pytest.param(lambda: ClosesWith(StopIteration("c")), lambda: GeneratorExit(), id="close-raises-stop"),
    ],
)
def test_a_stop_iteration_raised_at_the_await_is_the_awaited_result(
    impl: type, awaited: Callable[[], Any], thrown: Callable[[], BaseException], log: RecordingLogger
) -> None:
    obj = awaited()
    # The sender itself: a notification closes it for a GeneratorExit, and a
    # close() that makes the body return is an error (see below).
    coro = impl(WebSocket(lambda: obj))._send_peer_binary_text(
        pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA, "hi", "custom_data", "browser_page"
    )
    assert start(coro) == "y"
    with pytest.raises(StopIteration) as stop:
        coro.throw(thrown())
    assert stop.value.value is True
    assert log.calls == [success_line()]
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


DEPRECATED = "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead."


class Deeper:
    """What an `async def` in the middle awaits: yields, and takes whatever is thrown."""

    def __await__(self) -> Generator[Any, Any, str]:
        try:
            yield "deep"
        except BaseException as exc:
            return f"took {type(exc).__name__}"
        return "done"


async def middle() -> Any:
    return await Deeper()


def throw_target(coro: Any, via: str) -> Any:
    if via == "outer-async-def":
        return awaiting(coro)
    return coro.__await__() if via == "await-iterator" else coro


def deprecated_throw(
    host_cls: type, awaited: str, via: str, args: tuple[Any, ...], action: str = "always"
) -> tuple[Any, ...]:
    """The warnings and the outcome of one throw(*args) on a suspended notification."""
    make = Awaited(on_throw="absorb").run if awaited == "generator" else middle
    target = throw_target(host_cls(WebSocket(make)).notify_peer_custom_data("hi"), via)
    start(target)
    # A new filter makes the registries that "default" reads start afresh.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(action)
        where = sys._getframe().f_lineno + 2
        try:
            outcome: Any = ("yields", target.throw(*args))
        except BaseException as exc:
            outcome = ("raises", type(exc).__name__, str(exc), getattr(exc, "value", None))
    target.close()
    # Each warning points at the line that called throw().
    assert {(w.filename, w.lineno) for w in caught} <= {(__file__, where)}
    return [(w.category, str(w.message)) for w in caught], outcome


DEPRECATED_THROWS = pytest.mark.parametrize(
    "args",
    [(KeyError, "k"), (KeyError, None, None), (KeyError("k"), 1), (KeyError, None, 5)],
    ids=["type-value", "type-none-none", "refused-instance-value", "refused-traceback"],
)


# One deprecated throw() call, one DeprecationWarning, however deep it goes:
# through an outer `async def`, through the module's coroutine and an
# `async def` that it awaits, refused or not.  Under the default filters
# for every way in; under "always" for all but an outer `async def`, below.
@pytest.mark.parametrize("awaited", ["generator", "async-def-awaiting-further"])
@pytest.mark.parametrize(
    ("via", "action"),
    [(via, "default") for via in ("direct", "outer-async-def", "await-iterator")]
    + [("direct", "always"), ("await-iterator", "always")],
)
@DEPRECATED_THROWS
def test_one_deprecated_throw_warns_once(
    awaited: str, via: str, action: str, args: tuple[Any, ...], log: RecordingLogger
) -> None:
    warned, outcome = deprecated_throw(Host, awaited, via, args, action)
    assert warned == [(DeprecationWarning, DEPRECATED)]
    assert (warned, outcome) == deprecated_throw(NativeHost, awaited, via, args, action)
    if action == "always":
        # "always" records nothing in the caller's registry: nothing is
        # left there that would keep a later warning at that line quiet.
        registry = globals().get("__warningregistry__", {})
        assert [key for key in registry if isinstance(key, tuple) and key[0] == DEPRECATED] == []


# The interpreter's coroutine warns, then passes the arguments on to the
# module's await iterator, whose throw() cannot tell that call from a
# caller's own: a second warning, at the same place with the same text, so
# that only "always" shows it (docs/compatibility.md).
@pytest.mark.parametrize("awaited", ["generator", "async-def-awaiting-further"])
@DEPRECATED_THROWS
def test_an_outer_async_def_passes_a_deprecated_throw_on(
    awaited: str, args: tuple[Any, ...], log: RecordingLogger
) -> None:
    warned, outcome = deprecated_throw(Host, awaited, "outer-async-def", args)
    native_warned, native_outcome = deprecated_throw(NativeHost, awaited, "outer-async-def", args)
    assert native_warned == [(DeprecationWarning, DEPRECATED)]
    assert (warned, outcome) == (native_warned * 2, native_outcome)


class FilterAddingShow:
    """A showwarning that adds a filter: every registry is stale afterwards."""

    def __init__(self) -> None:
        self.shown: list[Any] = []

    def __call__(self, message: Any, category: type, *rest: Any, **kw: Any) -> None:
        self.shown.append((category, str(message)))
        warnings.filterwarnings("ignore", message="nothing this test gives")


# Showing the one warning may change the filters, which makes warnings
# forget every registry: the module's coroutine passes the call on without
# a second warning to forget.
@pytest.mark.parametrize("awaited", ["generator", "async-def-awaiting-further"])
@pytest.mark.parametrize("via", ["direct", "await-iterator"])
@DEPRECATED_THROWS
def test_a_showwarning_that_changes_the_filters_sees_one_warning(
    awaited: str, via: str, args: tuple[Any, ...], log: RecordingLogger
) -> None:
    def run(host_cls: type) -> Any:
        show = FilterAddingShow()
        make = Awaited(on_throw="absorb").run if awaited == "generator" else middle
        target = throw_target(host_cls(WebSocket(make)).notify_peer_custom_data("hi"), via)
        start(target)
        with warnings.catch_warnings():
            warnings.simplefilter("default")
            warnings.showwarning = show
            try:
                outcome: Any = ("yields", target.throw(*args))
            except BaseException as exc:
                outcome = ("raises", type(exc).__name__, str(exc))
        target.close()
        return show.shown, outcome

    shown, outcome = run(Host)
    assert shown == [(DeprecationWarning, DEPRECATED)]
    assert (shown, outcome) == run(NativeHost)


@pytest.mark.parametrize("via", ["direct", "outer-async-def"])
def test_a_deprecated_throw_turned_into_an_error_leaves_the_coroutine_alone(
    impl: type, via: str, log: RecordingLogger
) -> None:
    coro = impl(WebSocket(middle)).notify_peer_custom_data("hi")
    target = throw_target(coro, via)
    start(target)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            target.throw(KeyError, "k")
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    with pytest.raises(StopIteration) as stop:
        target.throw(KeyError("k"))  # the innermost awaitable takes it and returns
    assert stop.value.value is True


# The sender it awaits was closed behind its back: the throw() goes no
# further than that sender, which refuses it, and the one warning is the
# notification's own.
def test_a_deprecated_throw_past_a_sender_closed_elsewhere_warns_once(impl: type, log: RecordingLogger) -> None:
    coro = impl(WebSocket(Awaited().run)).notify_peer_custom_data("hi")
    start(coro)
    coro.cr_await.close()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError, match=r"^cannot reuse already awaited coroutine$"):
            coro.throw(KeyError, "k")
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, DEPRECATED)]
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


def test_an_await_iterator_that_outlived_its_awaiter_warns_itself(log: RecordingLogger) -> None:
    coro = Host(WebSocket(Awaited().run)).notify_peer_custom_data("hi")
    outer = awaiting(coro)
    start(outer)
    iterator = outer.cr_await
    del outer  # closes the coroutine too
    gc.collect()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            iterator.throw(KeyError, "k")
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, DEPRECATED)]


class LooksUpThrow:
    """An awaited iterator whose throw() lookup drives the coroutine that awaits it."""

    def __init__(self) -> None:
        self.coro: Any = None
        self.seen: list[Any] = []
        self.steps = 0

    def __await__(self) -> LooksUpThrow:
        return self

    def __next__(self) -> Any:
        self.steps += 1
        if self.steps > 1:
            raise StopIteration("from next")
        return "y"

    def __getattr__(self, name: str) -> Any:
        if name == "throw":
            state = inspect.getcoroutinestate(self.coro)
            try:
                self.seen.append((state, "yields", self.coro.send(None)))
            except BaseException as exc:
                self.seen.append((state, type(exc).__name__, str(exc)))
        raise AttributeError(name)


# The coroutine is suspended while throw() is looked up on what it awaits, and
# runs only around the call.
def test_the_coroutine_waits_while_throw_is_looked_up(impl: type, log: RecordingLogger) -> None:
    obj = LooksUpThrow()
    obj.coro = coro = impl(WebSocket(lambda: obj))._send_peer_binary_text(
        pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA, "hi", "custom_data", "browser_page"
    )
    start(coro)
    with pytest.raises(RuntimeError) as info:
        coro.throw(KeyError("k"))
    assert str(info.value) == "cannot reuse already awaited coroutine"
    assert obj.seen == [(inspect.CORO_SUSPENDED, "StopIteration", "True")]
    assert log.calls == [success_line()]


class ThrowLookupFails(PlainIterator):
    """An awaited iterator whose throw() cannot even be looked up."""

    def __getattr__(self, name: str) -> Any:
        if name == "throw":
            raise ValueError("no throw here")
        raise AttributeError(name)


# An error other than AttributeError while looking up throw() goes to the
# caller of the sender's throw(), and the sender still waits where it was:
# here the notification, which it leaves.
def test_an_awaited_throw_that_cannot_be_looked_up_fails_the_throw(impl: type, log: RecordingLogger) -> None:
    coro = impl(WebSocket(ThrowLookupFails)).notify_peer_custom_data("hi")
    start(coro)
    sender = coro.cr_await
    with pytest.raises(ValueError, match=r"^no throw here$"):
        coro.throw(KeyError("k"))
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert inspect.getcoroutinestate(sender) == inspect.CORO_SUSPENDED
    assert finish(sender) is True
    assert log.calls == [success_line()]


def test_cr_frame_shows_the_arguments(impl: type, log: RecordingLogger) -> None:
    host = impl(WebSocket(Awaited().run))
    coro = host.notify_peer_custom_data("hi")
    assert inspect.getcoroutinelocals(coro) == {"self": host, "text": "hi", "source": "browser_page"}
    start(coro)
    assert inspect.getcoroutinelocals(coro) == {"self": host, "text": "hi", "source": "browser_page"}
    sender = coro.cr_await
    assert {k: v for k, v in inspect.getcoroutinelocals(sender).items() if k != "data"} == {
        "self": host,
        "subcmd": pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA,
        "text": "hi",
        "log_name": "custom_data",
        "source": "browser_page",
    }
    coro.close()
    assert inspect.getcoroutinelocals(coro) == {}


def test_a_caller_editing_or_clearing_cr_frame_changes_nothing(log: RecordingLogger) -> None:
    # The interpreter's cr_frame.clear() closes a suspended coroutine; the
    # module's frame stands in for the coroutine, and clearing it does
    # nothing (docs/compatibility.md).
    ws = RecordingWebSocket(suspensions=1)
    host = Host(ws)
    coro = host.notify_peer_custom_data("hi")
    start(coro)
    frame = coro.cr_frame
    frame.f_locals["text"] = "changed"
    frame.clear()
    assert inspect.getcoroutinelocals(coro) == {"self": host, "text": "hi", "source": "browser_page"}
    assert finish(coro) is True
    assert ws.sent == [sent_packet()]


class ClearsFrameInSend:
    """A connection whose send() clears the frame of the coroutine that awaits it."""

    def __init__(self) -> None:
        self.coro: Any = None
        self.outcome: Any = None

    def send(self, data: bytes) -> Any:
        try:
            self.outcome = ("returns", self.coro.cr_frame.clear())
        except RuntimeError as exc:
            self.outcome = ("raises", str(exc))
        return Awaited(yields=()).run()


# While the body runs, the interpreter refuses to clear its frame; the
# module's frame clears nothing then either, and the notification goes on
# (docs/compatibility.md: no public C API lets the frame refuse).
def test_clearing_cr_frame_while_the_body_runs(impl: type, log: RecordingLogger) -> None:
    ws = ClearsFrameInSend()
    sender = impl(ws)._send_peer_binary_text(pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA, "hi", "custom_data", "browser_page")
    ws.coro = sender
    assert drive(sender) is True
    if is_module(impl):
        assert ws.outcome == ("returns", None)
    else:
        assert ws.outcome == ("raises", "cannot clear an executing frame")


def make_notification(host: Any) -> Any:
    return host.notify_peer_custom_data("hi")  # the line cr_origin names


@pytest.fixture
def origin_tracking() -> Generator[None, None, None]:
    before = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(2)
    yield
    sys.set_coroutine_origin_tracking_depth(before)


def test_cr_origin_names_where_the_coroutine_was_made(impl: type, origin_tracking: None) -> None:
    coro = make_notification(impl(RecordingWebSocket()))
    here = sys._getframe().f_lineno - 1, sys._getframe().f_code.co_name
    assert coro.cr_origin == (
        (__file__, make_notification.__code__.co_firstlineno + 1, "make_notification"),
        (__file__, *here),
    )
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del coro
        gc.collect()
    [warning] = caught
    qualname = impl.notify_peer_custom_data.__qualname__
    assert warning.category is RuntimeWarning
    assert str(warning.message) == "\n".join(
        [
            f"coroutine '{qualname}' was never awaited",
            "Coroutine created at (most recent call last)",
            f'  File "{__file__}", line {here[0]}, in {here[1]}',
            "    coro = make_notification(impl(RecordingWebSocket()))",
            f'  File "{__file__}", line {make_notification.__code__.co_firstlineno + 1}, in make_notification',
            '    return host.notify_peer_custom_data("hi")  # the line cr_origin names',
        ]
    )


def make_deeper(host: Any, levels: int) -> Any:
    return make_notification(host) if levels == 0 else make_deeper(host, levels - 1)


@pytest.mark.parametrize("depth", [1, 2, 5])
def test_cr_origin_goes_as_deep_as_asked(depth: int) -> None:
    def origin(host_cls: type) -> Any:
        before = sys.get_coroutine_origin_tracking_depth()
        sys.set_coroutine_origin_tracking_depth(depth)
        try:
            coro = make_deeper(host_cls(RecordingWebSocket()), 3)
        finally:
            sys.set_coroutine_origin_tracking_depth(before)
        coro.close()
        return coro.cr_origin

    got = origin(Host)
    assert len(got) == depth
    assert got == origin(NativeHost)


# When the lines of where the coroutine was made cannot be had, the
# interpreter reports that error as unraisable and gives the bare warning;
# a RuntimeWarning raised there counts as the warning given.
@pytest.mark.parametrize("raised", [ValueError("no lines"), RuntimeWarning("lines as a warning")], ids=repr)
def test_origin_lines_that_fail_leave_the_bare_warning(
    impl: type, raised: BaseException, origin_tracking: None, monkeypatch: pytest.MonkeyPatch
) -> None:
    def getline(*args: Any) -> str:
        raise raised

    unraisable: list[Any] = []
    coro = make_notification(impl(RecordingWebSocket()))
    kind, qualname = type(coro), impl.notify_peer_custom_data.__qualname__
    # Only while the coroutine goes: pytest's own reports read linecache.
    with monkeypatch.context() as patched, warnings.catch_warnings(record=True) as caught:
        patched.setattr("linecache.getline", getline)
        patched.setattr(sys, "unraisablehook", lambda u: unraisable.append((u.exc_value, u.object)))
        warnings.simplefilter("always")
        del coro
        gc.collect()
    assert [(u[0], type(u[1])) for u in unraisable] == [(raised, kind)]
    expected = (
        [] if isinstance(raised, RuntimeWarning) else [(RuntimeWarning, f"coroutine '{qualname}' was never awaited")]
    )
    assert [(w.category, str(w.message)) for w in caught] == expected


def test_no_origin_without_tracking(impl: type) -> None:
    coro = impl(RecordingWebSocket()).notify_peer_custom_data("hi")
    assert coro.cr_origin is None
    coro.close()


@pytest.mark.parametrize("through", ["coroutine", "await-iterator"])
@pytest.mark.parametrize("kind", ["generator", "no-close-method"])
def test_close_closes_the_awaited_object(impl: type, kind: str, through: str, log: RecordingLogger) -> None:
    awaited: Any = Awaited() if kind == "generator" else PlainIterator()
    coro = impl(WebSocket(awaited.run if kind == "generator" else lambda: awaited)).notify_peer_custom_data("hi")
    target = coro if through == "coroutine" else coro.__await__()
    start(target)
    assert target.close() is None
    if kind == "generator":
        assert awaited.events == ["closed"]
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert coro.cr_frame is None
    assert log.calls == []
    assert coro.close() is None


class CloseLookupFails(PlainIterator):
    """An awaited iterator whose close() cannot even be looked up."""

    def __getattr__(self, name: str) -> Any:
        if name == "close":
            raise ValueError("no close here")
        raise AttributeError(name)


# An error other than AttributeError while looking up the awaited object's
# close() has nobody to go to: it is reported as unraisable, and the close
# goes on.
def test_an_awaited_close_that_cannot_be_looked_up_is_unraisable(
    impl: type, log: RecordingLogger, monkeypatch: pytest.MonkeyPatch
) -> None:
    awaited = CloseLookupFails()
    coro = impl(WebSocket(lambda: awaited)).notify_peer_custom_data("hi")
    start(coro)
    unraisable: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append((type(u.exc_value), u.object)))
    assert coro.close() is None
    assert unraisable == [(ValueError, awaited)]
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert log.calls == []


def test_close_reports_a_body_that_returns_instead_of_exiting(log: RecordingLogger) -> None:
    # The awaited object's close() fails with an Exception; the sender handles
    # it as a failed send and returns False instead of letting GeneratorExit
    # out.  The module reports that; CPython 3.12's own coroutines drop the
    # returned value silently, so there is no native run here.
    failure = ValueError("close failed")
    awaited = Awaited(on_close=failure)
    coro = Host(WebSocket(awaited.run)).notify_peer_custom_data("hi")
    start(coro)
    with pytest.raises(RuntimeError, match=r"^coroutine ignored GeneratorExit$"):
        coro.close()
    assert awaited.events == ["closed"]
    assert log.calls == [("error", FAILURE, ("custom_data", failure))]
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


# --- introspection through the states ------------------------------------------


def test_state_attributes_through_the_lifecycle(impl: type, log: RecordingLogger) -> None:
    seen: dict[str, Any] = {}
    awaited = Awaited()

    def send() -> Any:
        seen["running"] = observe(seen["coro"])
        seen["awaitable"] = awaited.run()
        return seen["awaitable"]

    def observe(c: Any) -> tuple[Any, ...]:
        return (inspect.getcoroutinestate(c), c.cr_running, c.cr_suspended, c.cr_await, c.cr_frame is None)

    seen["coro"] = coro = impl(WebSocket(send)).notify_peer_custom_data("hi")
    assert coro.cr_code is impl.notify_peer_custom_data.__code__
    assert observe(coro) == (inspect.CORO_CREATED, False, False, None, False)

    start(coro)
    assert seen["running"] == (inspect.CORO_RUNNING, True, False, None, False)
    state, running, suspended, inner, no_frame = observe(coro)
    assert (state, running, suspended, no_frame) == (inspect.CORO_SUSPENDED, False, True, False)
    # The notification awaits the sender, which awaits what send() returned.
    assert inner.__qualname__ == impl._send_peer_binary_text.__qualname__
    assert inspect.getcoroutinestate(inner) == inspect.CORO_SUSPENDED
    assert inner.cr_await is seen["awaitable"]

    assert finish(coro) is True
    assert observe(coro) == (inspect.CORO_CLOSED, False, False, None, True)
    assert inspect.getcoroutinestate(inner) == inspect.CORO_CLOSED


# --- garbage collection ----------------------------------------------------------


@pytest.mark.parametrize("kept", ["coroutine", "await-iterator", "nothing"])
@pytest.mark.parametrize("state", ["created", "suspended", "finished", "failed", "closed"])
def test_coroutines_and_hosts_are_freed(impl: type, state: str, kept: str, log: RecordingLogger) -> None:
    # A host that keeps its own coroutine, or an await iterator of it, makes
    # a reference cycle with it; without one, letting the coroutine go frees
    # what it holds at once.
    awaited = Awaited()
    halt = Halt()
    host = impl(WebSocket(awaited.run))
    coro = host.notify_peer_custom_data("hi")
    if kept != "nothing":
        host.pending = coro if kept == "coroutine" else coro.__await__()
    if state != "created":
        start(coro)
    if state == "finished":
        finish(coro)
    elif state == "failed":
        with pytest.raises(Halt):
            coro.throw(halt)
        halt.__traceback__ = None  # its frames would keep the host alive
    elif state == "closed":
        coro.close()
    refs = [weakref.ref(host), weakref.ref(coro)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del host, coro  # inside: an automatic collection may come first
        gc.collect()
    qualname = impl.notify_peer_custom_data.__qualname__
    assert [str(w.message) for w in caught] == (
        [f"coroutine '{qualname}' was never awaited"] if state == "created" else []
    )
    del caught  # the warning's source is the coroutine
    gc.collect()
    assert [r() for r in refs] == [None, None]
    # A suspended coroutine that is collected is closed, and so is what it awaits.
    assert (
        awaited.events
        == {
            "created": [],
            "suspended": ["closed"],
            "finished": [("sent", None)],
            "failed": [("thrown", halt)],
            "closed": ["closed"],
        }[state]
    )


# A coroutine that goes while an exception is raised (here: sorted() lets
# go of its list as int() refuses the coroutine) warns or closes, and the
# exception goes on as it was.
@pytest.mark.parametrize("state", ["created", "suspended"])
def test_letting_a_coroutine_go_keeps_the_exception_being_raised(impl: type, state: str, log: RecordingLogger) -> None:
    awaited = Awaited()
    coro = impl(WebSocket(awaited.run)).notify_peer_custom_data("hi")
    if state == "suspended":
        start(coro)
    only = iter([coro])
    del coro  # sorted()'s own list holds the last reference
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError, match=r"^int\(\) argument must be "):
            sorted(only, key=int)
    assert [w.category for w in caught] == ([RuntimeWarning] if state == "created" else [])
    assert awaited.events == ([] if state == "created" else ["closed"])


def test_a_cycle_through_the_awaited_object_is_collected(impl: type, log: RecordingLogger) -> None:
    class Keeper:
        coro: Any = None

        def __await__(self) -> Generator[str, None, None]:
            yield "y"

    keeper = Keeper()
    host = impl(WebSocket(lambda: keeper))  # noqa: F821 - called by start(), before the del below
    keeper.coro = coro = host.notify_peer_custom_data("hi")
    start(coro)
    refs = [weakref.ref(coro), weakref.ref(keeper), weakref.ref(host)]
    del coro, keeper, host
    gc.collect()
    assert [r() for r in refs] == [None, None, None]
    assert log.calls == []


@pytest.mark.parametrize("close_error", ["base-exception", "exception"])
def test_error_while_closing_a_collected_coroutine_is_unraisable(
    impl: type, close_error: str, log: RecordingLogger, monkeypatch: pytest.MonkeyPatch
) -> None:
    reported: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    error = Halt("while closing") if close_error == "base-exception" else ValueError("while closing")
    coro = impl(WebSocket(Awaited(on_close=error).run)).notify_peer_custom_data("hi")
    start(coro)
    del coro
    gc.collect()
    qualname = impl.notify_peer_custom_data.__qualname__
    if close_error == "base-exception":
        [unraisable] = reported
        assert unraisable.exc_value is error
        assert unraisable.object.__qualname__ == qualname
        assert log.calls == []
    else:
        # The sender turns the failed close into False (see
        # test_close_reports_a_body_that_returns_instead_of_exiting): the
        # module reports that, CPython 3.12's coroutines stay silent.
        assert log.calls == [("error", FAILURE, ("custom_data", error))]
        if is_module(impl):
            [unraisable] = reported
            assert (type(unraisable.exc_value), str(unraisable.exc_value)) == (
                RuntimeError,
                "coroutine ignored GeneratorExit",
            )
            assert unraisable.object.__qualname__ == qualname
        else:
            assert reported == []


# --- cancellation ------------------------------------------------------------------


@pytest.mark.parametrize("task_kind", ["c-task", "py-task"])
def test_cancelling_the_task_while_the_send_waits(impl: type, task_kind: str, log: RecordingLogger) -> None:
    ws = WebSocket(lambda: asyncio.get_running_loop().create_future())

    async def main() -> None:
        loop = asyncio.get_running_loop()
        if task_kind == "py-task":
            loop.set_task_factory(lambda loop, c: asyncio.tasks._PyTask(c, loop=loop))  # type: ignore[attr-defined]
        task = asyncio.create_task(impl(ws).notify_peer_custom_data("hi"))
        await asyncio.sleep(0)
        assert ws.sent == [sent_packet()]
        task.cancel("stop now")
        with pytest.raises(asyncio.CancelledError) as info:
            await task
        assert info.value.args == ("stop now",)
        assert task.cancelled()

    asyncio.run(main())
    assert log.calls == []


# --- what driving a coroutine keeps alive ---------------------------------------
#
# With the collector off, whatever the interpreter frees at once must be
# freed at once here too: a weak reference to an object of the driving code
# dies as soon as that code is done with it, whoever keeps the await
# iterator or the awaited object.


class Marker:
    """An object to hold a weak reference to."""


@pytest.fixture
def no_collector() -> Generator[None, None, None]:
    gc.collect()
    gc.disable()
    yield
    gc.enable()


# Each case drives a notification and returns what tells whether something
# it should have let go of is still alive.
Alive = Callable[[], bool]


def watcher_keeps_cr_await(host_cls: type, kept: list[Any]) -> Alive:
    async def outer(coro: Any) -> Any:
        marker = Marker()
        kept.append(weakref.ref(marker))
        return await coro

    o = outer(host_cls(WebSocket(Awaited().run)).notify_peer_custom_data("hi"))
    start(o)
    kept.append(o.cr_await)  # the watcher
    finish(o)
    return lambda: kept[0]() is not None


def loop_over_the_await_iterator(host_cls: type, kept: list[Any]) -> Alive:
    marker = Marker()
    it = host_cls(WebSocket(Awaited().run)).notify_peer_custom_data("hi").__await__()
    kept.append(it)
    with pytest.raises(StopIteration):
        while True:
            it.send(None)
    ref = weakref.ref(marker)
    return lambda: ref() is not None


def in_the_callers_frame(host_cls: type, kept: list[Any]) -> Alive:
    def steps(host: Any) -> None:
        it = host.notify_peer_custom_data("hi").__await__()
        it.send(None)
        kept.append(it)  # the iterator outlives both frames

    marker = Marker()
    steps(host_cls(WebSocket(Awaited(yields=("a", "b")).run)))
    ref = weakref.ref(marker)
    return lambda: ref() is not None


def yield_from_in_a_generator(host_cls: type, kept: list[Any]) -> Alive:
    def gen(coro: Any) -> Generator[Any, Any, Any]:
        it = coro.__await__()
        return (yield from it)

    coro = host_cls(WebSocket(Awaited().run)).notify_peer_custom_data("hi")
    g = gen(coro)
    next(g)
    ref = weakref.ref(coro)
    del coro, g  # the generator is closed, and the coroutine with it
    return lambda: ref() is not None


def stepped_once_and_left(host_cls: type, kept: list[Any]) -> Alive:
    def step(host: Any) -> None:
        it = host.notify_peer_custom_data("hi").__await__()
        it.send(None)

    awaited = Awaited()
    step(host_cls(WebSocket(awaited.run)))
    return lambda: awaited.events != ["closed"]  # closed when step() returned


LIFETIMES = [
    watcher_keeps_cr_await,
    loop_over_the_await_iterator,
    in_the_callers_frame,
    yield_from_in_a_generator,
    stepped_once_and_left,
]


@pytest.mark.parametrize("case", LIFETIMES, ids=[c.__name__ for c in LIFETIMES])
def test_driving_keeps_nothing_alive_that_async_def_frees(
    impl: type, case: Callable[[type, list[Any]], Alive], no_collector: None, log: RecordingLogger
) -> None:
    kept: list[Any] = []  # what a watcher keeps
    alive = case(impl, kept)
    assert not alive()
    kept.clear()


# The interpreter collects a coroutine that only its frame refers to (it is
# closed), and so does the module: cr_frame holds neither the coroutine nor,
# while the coroutine lives, the locals it shows, so a host that keeps its
# coroutine is no reason to keep either.
@pytest.mark.parametrize("host_keeps_it", [False, True], ids=["unreferenced", "host-keeps-it"])
def test_holding_cr_frame_lets_the_coroutine_go(impl: type, host_keeps_it: bool, no_collector: None) -> None:
    awaited = Awaited()
    host = impl(WebSocket(awaited.run))
    coro = host.notify_peer_custom_data("hi")
    if host_keeps_it:
        host.task = coro
    start(coro)
    frame = coro.cr_frame
    ref = weakref.ref(coro)
    del coro, host
    if host_keeps_it:
        gc.collect()  # a cycle: only the collector frees it
    assert ref() is None
    assert awaited.events == ["closed"]
    assert frame.f_locals["text"] == "hi"  # the frame keeps what it showed


# A finished coroutine holds nothing of its call, whether or not its frame
# was ever read: the host goes as soon as the caller lets go of it.
@pytest.mark.parametrize("read_frame", [False, True], ids=["frame-never-read", "frame-read"])
def test_a_finished_coroutine_lets_go_of_its_host(impl: type, read_frame: bool, no_collector: None) -> None:
    host = impl(RecordingWebSocket())
    coro = host.notify_peer_custom_data("hi")
    if read_frame:
        assert coro.cr_frame is not None
    ref = weakref.ref(host)
    del host
    assert drive(coro) is True
    assert ref() is None
    assert coro.cr_frame is None
