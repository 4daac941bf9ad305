"""Every entry point of the coroutine protocol, in every state, with every
kind of argument, side by side with the same coroutines written as
``async def``.

Each case builds one scenario twice (the module's coroutine and the native
yardstick), brings the coroutine into a state, calls one entry point there
and records everything a caller can observe: the result or the exception
(type and message), the warnings, the ``cr_*`` attributes, what reached the
awaited object and the log lines, then closes the coroutine and records
again.  The two records must be equal.
"""

from __future__ import annotations

import asyncio
import inspect
import sys
import types
import warnings
from collections.abc import Callable, Generator
from typing import Any

import pytest

import velnor.peer_custom_data as pcd
from conftest import RecordingLogger, packet
from test_coroutine_protocol import NativeMixin


class Halt(BaseException):
    """Not an Exception: the sender lets it through."""


class CtorRaises(Exception):
    def __init__(self, *args: Any) -> None:
        raise LookupError("constructor failed")


class CtorGivesInt(Exception):
    def __new__(cls, *args: Any) -> Any:
        return 5


def _traceback() -> types.TracebackType:
    try:
        raise ValueError("for its traceback")
    except ValueError as exc:
        assert exc.__traceback__ is not None
        return exc.__traceback__


TB = _traceback()

# throw() arguments: valid, wrong type, bad traceback, constructors that fail.
THROWS: dict[str, tuple[Any, ...]] = {
    "class": (ValueError,),
    "instance": (ValueError("thrown"),),
    "class+value": (ValueError, "thrown"),
    "class+value+tb": (ValueError, "thrown", TB),
    "class+tuple": (ValueError, ("a", "b")),
    "not-an-exception": (5,),
    "instance+value": (ValueError("thrown"), 1),
    "bad-traceback": (ValueError, None, 5),
    "constructor-raises": (CtorRaises, "arg"),
    "constructor-gives-int": (CtorGivesInt, "arg"),
    "base-exception": (Halt,),
    "generator-exit": (GeneratorExit,),
    "generator-exit+bad-traceback": (GeneratorExit, None, 5),
    "generator-exit-instance+value": (GeneratorExit("g"), 1),
}


class Awaited:
    """A generator-based awaitable: yields once, records what reaches it."""

    def __init__(self, events: list[Any]) -> None:
        self.events = events

    @types.coroutine
    def run(self) -> Generator[Any, Any, Any]:
        try:
            self.events.append(("sent", (yield "y")))
        except BaseException as exc:
            self.events.append(("thrown", type(exc).__name__, str(exc)))
            raise
        return "done"


class PlainIterator:
    """An awaitable whose iterator has __next__ only: no send, throw or close."""

    def __init__(self, events: list[Any]) -> None:
        self.events = events
        self.steps = 0

    def __await__(self) -> PlainIterator:
        return self

    def __iter__(self) -> PlainIterator:
        return self

    def __next__(self) -> Any:
        self.steps += 1
        self.events.append(("next", self.steps))
        if self.steps == 1:
            return "y"
        raise StopIteration("done")


AWAITED: dict[str, Callable[[list[Any]], Any]] = {
    "generator": lambda events: Awaited(events).run(),
    "iterator": PlainIterator,
    "coroutine": lambda events: _native_send(Awaited(events)),
}


async def _native_send(awaited: Awaited) -> Any:
    return await awaited.run()


class WebSocket:
    def __init__(self, awaited: str, events: list[Any]) -> None:
        self.awaited = awaited
        self.events = events

    def send(self, data: bytes) -> Any:
        self.events.append(("packet", data.hex()))
        return AWAITED[self.awaited](self.events)

    def __bool__(self) -> bool:
        return True


class Hooks:
    """Where a scenario runs Python code from inside the body."""

    def __init__(self) -> None:
        self.on_gate: Callable[[], None] | None = None
        self.on_info: Callable[[], None] | None = None


class HookLogger(RecordingLogger):
    def __init__(self, hooks: Hooks) -> None:
        super().__init__()
        self.hooks = hooks

    def _log(self, level: str, fmt: str, *args: Any, **kwargs: Any) -> None:
        super()._log(level, fmt, *args, **kwargs)
        if level == "info" and self.hooks.on_info is not None:
            hook, self.hooks.on_info = self.hooks.on_info, None
            hook()


class HostBase:
    def __init__(self, websocket: WebSocket, hooks: Hooks) -> None:
        self.websocket = websocket
        self.hooks = hooks

    @property
    def is_connected(self) -> bool:
        if self.hooks.on_gate is not None:
            hook, self.hooks.on_gate = self.hooks.on_gate, None
            hook()
        return True


class ModuleHost(HostBase, pcd.PeerCustomDataMixin):  # type: ignore[misc]
    pass


class NativeHost(HostBase, NativeMixin):
    pass


def describe(value: Any) -> Any:
    """What a caller can tell of a value, without type names that differ by design."""
    if isinstance(value, (str, int, bool, type(None), bytes)):
        return value
    if hasattr(value, "__next__") and hasattr(value, "send"):
        return "await-iterator"
    if asyncio.iscoroutine(value):
        return "coroutine"
    return type(value).__name__


def attempt(call: Callable[[], Any]) -> tuple[Any, ...]:
    """The result of `call`, with the warnings it issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result: tuple[Any, ...] = ("value", describe(call()))
        except StopIteration as stop:
            result = ("stop", describe(stop.value))
        except BaseException as exc:
            cause = exc.__cause__
            result = ("raise", type(exc).__name__, str(exc), type(cause).__name__ if cause else None)
    return result, [(w.category.__name__, str(w.message)) for w in caught]


def snapshot(coro: Any) -> tuple[Any, ...]:
    return (coro.cr_running, inspect.getcoroutinestate(coro), describe(coro.cr_await))


def am_send(coro: Any) -> Any:
    """One step of asyncio's C Task, which drives the coroutine by am_send."""
    loop = asyncio.new_event_loop()
    try:
        task = asyncio.Task(coro, loop=loop)
        assert type(task) is asyncio.Task
        loop.call_soon(loop.stop)
        loop.run_forever()
        first = task.done()
        if not first:
            task.cancel()
            loop.run_until_complete(asyncio.wait([task]))
        exc = task.exception()
        return (first, type(exc).__name__ if exc else describe(task.result()))
    finally:
        loop.close()


def _await(coro: Any, keep: list[Any]) -> Any:
    outer = _awaiting(coro)
    keep.append(outer)
    return outer.send(None)


async def _awaiting(aw: Any) -> Any:
    return await aw


def entries(keep: list[Any]) -> dict[str, Callable[[Any], Any]]:
    table: dict[str, Callable[[Any], Any]] = {
        "send(None)": lambda c: c.send(None),
        "send(1)": lambda c: c.send(1),
        "close()": lambda c: c.close(),
        "__await__()": lambda c: c.__await__(),
        "__next__": lambda c: next(c.__await__()),
        "iterator.send(1)": lambda c: c.__await__().send(1),
        "await": lambda c: _await(c, keep),
    }
    for name, args in THROWS.items():
        table[f"throw:{name}"] = lambda c, args=args: c.throw(*args)
    return table


ENTRY_NAMES = list(entries([]))

STATES = [
    "created",
    "running-first",
    "running-resumed",
    "suspended-on-generator",
    "suspended-on-iterator",
    "suspended-on-coroutine",
    "finished-by-return",
    "finished-by-raise",
    "closed-before-start",
]


def scenario(host_cls: type, kind: str, state: str, entry: str, monkeypatch: pytest.MonkeyPatch) -> list[Any]:
    """Everything observable when `entry` is called on a `kind` coroutine in `state`."""
    hooks = Hooks()
    logger = HookLogger(hooks)
    monkeypatch.setattr(pcd, "logger", logger)
    events: list[Any] = []
    awaited = state.removeprefix("suspended-on-") if state.startswith("suspended-on-") else "generator"
    host = host_cls(WebSocket(awaited, events), hooks)
    if kind == "sender":
        coro = host._send_peer_binary_text(pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA, "hi", "custom_data", "browser_page")
    else:
        coro = host.notify_peer_custom_data("hi")
    keep: list[Any] = []
    call = entries(keep)[entry]
    record: list[Any] = []

    def enter() -> None:
        record.append(("inside", attempt(lambda: call(coro)), snapshot(coro)))

    if state == "created":
        pass
    elif state == "running-first":
        hooks.on_gate = enter
    elif state == "running-resumed":
        hooks.on_info = enter
    elif state.startswith("suspended"):
        record.append(("start", attempt(lambda: coro.send(None))))
    elif state == "finished-by-return":
        record.append(("start", attempt(lambda: coro.send(None))))
        record.append(("finish", attempt(lambda: coro.send(None))))
    elif state == "finished-by-raise":
        record.append(("start", attempt(lambda: coro.send(None))))
        record.append(("finish", attempt(lambda: coro.throw(Halt("stop")))))
    elif state == "closed-before-start":
        record.append(("close", attempt(coro.close)))

    if state in ("running-first", "running-resumed"):
        # Drive it; the hook calls the entry point from inside the body.
        record.append(("drive-1", attempt(lambda: coro.send(None))))
        record.append(("drive-2", attempt(lambda: coro.send(None))))
    else:
        record.append(("entry", attempt(lambda: call(coro))))
    record.append(("after", snapshot(coro)))
    record.append(("closing", attempt(coro.close), snapshot(coro)))
    for outer in keep:
        record.append(("outer-close", attempt(outer.close)))
    record.append(("events", events))
    record.append(("log", logger.lines))
    return record


@pytest.mark.parametrize("entry", ENTRY_NAMES)
@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("kind", ["sender", "notification"])
def test_the_module_answers_every_entry_point_as_async_def_does(
    kind: str, state: str, entry: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    native = scenario(NativeHost, kind, state, entry, monkeypatch)
    module = scenario(ModuleHost, kind, state, entry, monkeypatch)
    assert module == native


@pytest.mark.parametrize("state", ["created", "suspended-on-generator", "finished-by-return"])
@pytest.mark.parametrize("kind", ["sender", "notification"])
def test_asyncio_c_task_drives_the_module_as_async_def(kind: str, state: str, monkeypatch: pytest.MonkeyPatch) -> None:
    """am_send, through one step of the C Task (then cancelled if pending)."""

    def run(host_cls: type) -> list[Any]:
        hooks = Hooks()
        logger = HookLogger(hooks)
        monkeypatch.setattr(pcd, "logger", logger)
        events: list[Any] = []
        host = host_cls(WebSocket("generator", events), hooks)
        coro = (
            host._send_peer_binary_text(pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA, "hi", "custom_data", "browser_page")
            if kind == "sender"
            else host.notify_peer_custom_data("hi")
        )
        record: list[Any] = []
        if state != "created":
            record.append(attempt(lambda: coro.send(None)))
        if state == "finished-by-return":
            record.append(attempt(lambda: coro.send(None)))
        record.append(attempt(lambda: am_send(coro)))
        record.append(snapshot(coro))
        return [*record, events, logger.lines]

    assert run(ModuleHost) == run(NativeHost)


def test_the_table_reaches_the_states_it_names(monkeypatch: pytest.MonkeyPatch) -> None:
    """The yardstick itself: each running state really calls from inside the body."""
    for state in ("running-first", "running-resumed"):
        record = scenario(NativeHost, "sender", state, "send(None)", monkeypatch)
        inside = [item for item in record if item[0] == "inside"]
        assert inside, state
        (_, (result, _), snap) = inside[0]
        assert result == ("raise", "ValueError", "coroutine already executing", None)
        assert snap[:2] == (True, inspect.CORO_RUNNING)
    assert packet(pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA, b"hi").hex() in str(
        scenario(NativeHost, "sender", "suspended-on-generator", "send(None)", monkeypatch)
    )
    assert sys.version_info[:2] == (3, 12)
