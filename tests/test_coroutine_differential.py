"""Random sequences of coroutine protocol calls, on the module and on ``async def``.

Each sequence builds two worlds the same way: a host of the module's mixin,
and a host of ``PeerCustomDataMixin`` below, the same two coroutines written
as ``async def`` to the same steps.  It picks what ``websocket.send`` returns
(one of ``AWAITED``), which coroutine to drive (the sender called directly,
or a notification), and a few calls from ``OPS``: send, throw in its forms
(valid, deprecated, refused), close, the same through the await iterator and
through an outer ``async def`` that awaits the coroutine.  After every call
both worlds must agree on the result or exception (type and message), the
warnings, the coroutine's state and what it awaits, the packets ``send``
saw, what reached the awaited object, and the log lines.

The sequences come from fixed seeds, so a run is reproducible; a failure
names the seed and the calls.  ``VELNOR_DIFF_SEQUENCES`` sets how many run
(default ``CI_SEQUENCES``), ``VELNOR_DIFF_SEED`` the first seed.

Awaited objects here make no body return during close(): the module reports
that case as RuntimeError "coroutine ignored GeneratorExit" where the
interpreter's coroutines say nothing, on purpose (test_coroutine_protocol
holds that rule).
"""

from __future__ import annotations

import inspect
import os
import random
import re
import types
import warnings
from collections.abc import Callable, Generator
from typing import Any

import pytest

import velnor.peer_custom_data as pcd
from conftest import RecordingLogger
from test_protocol_table import TB, PlainIterator

CI_SEQUENCES = 30000
SEQUENCES = int(os.environ.get("VELNOR_DIFF_SEQUENCES", CI_SEQUENCES))
FIRST_SEED = int(os.environ.get("VELNOR_DIFF_SEED", 0))
MAX_CALLS = 5


class PeerCustomDataMixin:
    """The yardstick: the sender and the custom data notification as ``async def``."""

    async def _send_peer_binary_text(self, subcmd: int, text: str, log_name: str, source: str) -> bool:
        if not self.is_connected or not self.websocket:  # type: ignore[attr-defined]
            pcd.logger.debug("%s notify skipped: business WebSocket not connected", log_name)
            return False
        try:
            data_bytes = text.encode("utf-8")
            if len(data_bytes) > 65535:
                pcd.logger.warning("%s data too long; truncating to 65535 bytes before send", log_name)
                data_bytes = data_bytes[:65535]
            payload = bytes([subcmd]) + len(data_bytes).to_bytes(2, "big") + data_bytes
            header = b"\x5a\x5b\xd3\x1f"
            packet = header + len(payload).to_bytes(4, "big") + payload
            await self.websocket.send(packet)  # type: ignore[attr-defined]
            pcd.logger.info("Sent %s binary notify source=%s length=%s", log_name, source, len(data_bytes))
            return True
        except Exception as e:
            pcd.logger.error("Failed to send %s binary notify: %s", log_name, e)
            return False

    async def notify_peer_custom_data(self, text: str, source: str = "browser_page") -> bool:
        return await self._send_peer_binary_text(pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA, text, "custom_data", source)

    async def notify_peer_delay_metric(self, frame_count: int, source: str = "screencast") -> bool:
        marker = pcd.json.dumps(
            {"event": "delay_metric", "frame_count": frame_count, "timestamp_ms": int(pcd.time.time() * 1000)},
            separators=(",", ":"),
        )
        return await self._send_peer_binary_text(pcd.PEER_BINARY_SUBCMD_DELAY_METRIC, marker, "delay_metric", source)


class FixedClock:
    """``time`` for both worlds: the delay metric's marker is the same in each."""

    @staticmethod
    def time() -> float:
        return 1700000000.5


# What a host's own ``_send_peer_binary_text`` returns in the kinds that
# override it: values that StopIteration would take apart if handed over
# carelessly (a tuple as its arguments, a StopIteration instance as itself).
SENDER_RESULTS: dict[str, Any] = {
    "returns-tuple": (1, 2),
    "returns-exception": KeyError("v"),
    "returns-stop-iteration": StopIteration("s"),
}


def overriding_sender(result: Any) -> Callable[..., Any]:
    async def _send_peer_binary_text(self: Any, subcmd: int, text: str, log_name: str, source: str) -> Any:
        await self.websocket.send(text.encode())
        return result

    return _send_peer_binary_text


KINDS = ["sender", "notification", "delay-metric", *SENDER_RESULTS]


class Halt(BaseException):
    """Not an Exception: the sender lets it through."""


# --- what websocket.send returns -------------------------------------------------
#
# Each maker takes the world's event list (what reached the awaited object
# goes there) and the world itself, and returns the object send() returns.


@types.coroutine
def _yielding(events: list[Any], values: tuple[str, ...], absorb: bool) -> Generator[Any, Any, str]:
    for value in values:
        try:
            events.append(("sent", (yield value)))
        except GeneratorExit:
            events.append("closed")
            raise
        except BaseException as exc:
            events.append(("thrown", describe(exc)))
            if not absorb or isinstance(exc, Halt):
                raise
            events.append(("sent", (yield "absorbed")))
    return "result"


class Immediate:
    """Completes at once, without yielding."""

    def __await__(self) -> Generator[Any, Any, str]:
        return "at once"
        yield  # a generator that never yields


class GeneratorAwaitable:
    """__await__ is a plain generator function."""

    def __init__(self, events: list[Any]) -> None:
        self.events = events

    def __await__(self) -> Generator[Any, Any, str]:
        try:
            self.events.append(("sent", (yield "g1")))
            self.events.append(("sent", (yield "g2")))
        except BaseException as exc:
            self.events.append(("thrown", describe(exc)))
            raise
        return "gen result"


class Stubborn:
    """An iterator whose throw() and close() fail."""

    def __init__(self, events: list[Any]) -> None:
        self.events = events

    def __await__(self) -> Stubborn:
        return self

    def __next__(self) -> Any:
        return self.send(None)

    def send(self, value: Any) -> Any:
        self.events.append(("sent", value))
        return "s1"

    def throw(self, *args: Any) -> Any:
        self.events.append(("thrown", [describe(a) for a in args]))
        raise ValueError("throw failed")

    def close(self) -> None:
        self.events.append("closed")
        raise Halt("close failed")


class Reentrant(PlainIterator):
    """Looking up its throw() drives the coroutine under test, then finds none."""

    def __init__(self, events: list[Any], world: World) -> None:
        super().__init__(events)
        self.world: World | None = world

    def __getattr__(self, name: str) -> Any:
        if name == "throw" and self.world is not None:
            coro = self.world.coro
            self.events.append(("lookup", inspect.getcoroutinestate(coro), attempt(lambda: coro.send(None))))
        raise AttributeError(name)


class Watching(PlainIterator):
    """Reads the coroutine's cr_await and state from inside its own throw() and close()."""

    def __init__(self, events: list[Any], world: World) -> None:
        super().__init__(events)
        self.world: World | None = world

    def seen(self) -> Any:
        if self.world is None or self.world.coro is None:
            return None
        coro = self.world.coro
        return inspect.getcoroutinestate(coro), coro.cr_running, coro.cr_suspended, self.world.label(coro.cr_await)

    def throw(self, *args: Any) -> Any:
        self.events.append(("throw sees", self.seen()))
        raise ValueError("watched")

    def close(self) -> None:
        self.events.append(("close sees", self.seen()))


async def _raising() -> Any:
    raise ValueError("send failed")


async def _further(events: list[Any]) -> Any:
    return await _yielding(events, ("f1", "f2"), absorb=True)


AWAITED: dict[str, Callable[[list[Any], World], Any]] = {
    "yields-once": lambda ev, w: _yielding(ev, ("y1",), absorb=False),
    "yields-twice": lambda ev, w: _yielding(ev, ("y1", "y2"), absorb=True),
    "raises": lambda ev, w: _raising(),
    "returns-at-once": lambda ev, w: Immediate(),
    "async-def": lambda ev, w: _further(ev),
    "generator-awaitable": lambda ev, w: GeneratorAwaitable(ev),
    "throw-close-fail": lambda ev, w: Stubborn(ev),
    "neither": lambda ev, w: PlainIterator(ev),
    "reentrant-lookup": lambda ev, w: Reentrant(ev, w),
    "watches-cr-await": lambda ev, w: Watching(ev, w),
    "not-awaitable": lambda ev, w: 5,
}


class WebSocket:
    def __init__(self, world: World) -> None:
        self.world = world

    def send(self, packet: bytes) -> Any:
        self.world.packets.append(packet)
        return AWAITED[self.world.awaited](self.world.events, self.world)

    def __bool__(self) -> bool:
        return True


# --- the calls -------------------------------------------------------------------


# throw() arguments, made fresh for each world.
THROWS: dict[str, Callable[[], tuple[Any, ...]]] = {
    "instance": lambda: (KeyError("k"),),
    "class": lambda: (KeyError,),
    "class+value": lambda: (KeyError, "k"),
    "class+value+tb": lambda: (KeyError, "k", TB),
    "instance+none+none": lambda: (KeyError("k"), None, None),
    "refused-traceback": lambda: (KeyError, None, 5),
    "refused-instance+value": lambda: (KeyError("k"), 1),
    "not-an-exception": lambda: (5,),
    "stop-iteration": lambda: (StopIteration("s"),),
    "generator-exit": lambda: (GeneratorExit(),),
    "generator-exit+value": lambda: (GeneratorExit, "g"),
    "halt": lambda: (Halt("h"),),
}

TARGETS = ["coro", "iterator", "outer"]
OPS: list[tuple[str, str, str]] = []
for _target in TARGETS:
    OPS += [(_target, "send", "None"), (_target, "close", "")]
    OPS += [(_target, "throw", name) for name in THROWS]
    if _target != "outer":
        OPS.append((_target, "send", "value"))
OPS.append(("iterator", "next", ""))
# A caller writing into cr_frame's locals: the next read shows the
# coroutine's own again.
OPS.append(("coro", "edit-locals", ""))


def describe(obj: Any) -> Any:
    """A value both worlds can compare: exceptions by type and message."""
    if isinstance(obj, BaseException):
        return (type(obj).__name__, strip_addresses(str(obj)), describe(getattr(obj, "value", None)))
    if isinstance(obj, type):
        return obj.__name__
    if isinstance(obj, (str, int, bytes, bool, type(None))):
        return obj
    if isinstance(obj, tuple):
        return tuple(describe(o) for o in obj)
    return type(obj).__name__


# The locals cr_frame shows that both worlds have: the module binds no
# local of the sender's own (``data_bytes``, ``packet``, ...).
SHOWN_LOCALS = ("self", "subcmd", "text", "log_name", "source", "frame_count", "marker")


def shown_locals(coro: Any) -> Any:
    """What ``inspect.getcoroutinelocals`` shows, read as a caller reads it."""
    shown = inspect.getcoroutinelocals(coro)
    return sorted((name, describe(shown[name])) for name in SHOWN_LOCALS if name in shown)


def registry_keys() -> list[Any]:
    """What this module's warning registry holds: under "always" nothing
    records a warning there, so a key would keep a later one quiet."""
    return sorted(repr(key) for key in globals().get("__warningregistry__", {}) if key != "version")


def strip_addresses(text: str) -> str:
    return re.sub(r" at 0x[0-9a-fA-F]+", "", text)


def as_default_filters_show(caught: list[warnings.WarningMessage]) -> list[warnings.WarningMessage]:
    """The warnings of one call as the default action shows them: a repeat of
    the same text and category from the same line is shown once.

    An outer ``async def`` passes a deprecated throw() on to the module's
    await iterator after warning, and the iterator warns again (the same
    text at the same place); that second warning shows only under "always".
    """
    seen: set[tuple[Any, ...]] = set()
    shown = []
    for w in caught:
        key = (w.category, str(w.message), w.filename, w.lineno)
        if key not in seen:
            seen.add(key)
            shown.append(w)
    return shown


def attempt(call: Callable[[], Any]) -> Any:
    try:
        return ("returns", describe(call()))
    except StopIteration as stop:
        return ("stops", describe(stop.value))
    except BaseException as exc:
        return ("raises", describe(exc), describe(exc.__cause__), describe(exc.__context__))


async def awaiting(aw: Any) -> Any:
    return await aw


class World:
    def __init__(self, mixin: type, kind: str, awaited: str) -> None:
        self.kind = kind
        self.awaited = awaited
        self.packets: list[bytes] = []
        self.events: list[Any] = []
        self.log = RecordingLogger()
        namespace: dict[str, Any] = {"is_connected": True}
        if kind in SENDER_RESULTS:
            namespace["_send_peer_binary_text"] = overriding_sender(SENDER_RESULTS[kind])
        host_cls = type("Host", (mixin,), namespace)
        self.host = host_cls()
        self.host.websocket = WebSocket(self)
        if kind == "sender":
            self.coro = self.host._send_peer_binary_text(pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA, "hi", "ln", "src")
        elif kind == "delay-metric":
            self.coro = self.host.notify_peer_delay_metric(12)
        else:
            self.coro = self.host.notify_peer_custom_data("hi")
        self.iterator: Any = None
        self.outer: Any = None

    def target(self, name: str) -> Any:
        if name == "iterator":
            if self.iterator is None:
                self.iterator = self.coro.__await__()
            return self.iterator
        if name == "outer":
            if self.outer is None:
                self.outer = awaiting(self.coro)
            return self.outer
        return self.coro

    def call(self, op: tuple[str, str, str]) -> Any:
        target_name, method, arg = op
        target = self.target(target_name)
        if method == "next":
            return attempt(lambda: next(target))
        if method == "send":
            return attempt(lambda: target.send(None if arg == "None" else "v"))
        if method == "close":
            return attempt(target.close)
        if method == "edit-locals":
            return self.edit_locals()
        args = THROWS[arg]()
        return attempt(lambda: target.throw(*args))

    def edit_locals(self) -> Any:
        frame = self.coro.cr_frame
        if frame is None:
            return "no frame"
        for name in SHOWN_LOCALS:
            frame.f_locals[name] = "edited"
        return "edited"

    def snapshot(self) -> Any:
        def state(c: Any) -> Any:
            if c is None:
                return None
            return (
                inspect.getcoroutinestate(c),
                c.cr_running,
                c.cr_suspended,
                self.label(c.cr_await),
                c.cr_frame is None,
            )

        return (
            state(self.coro),
            state(self.outer),
            shown_locals(self.coro),
            list(self.packets),
            list(self.events),
            self.lines(),
            registry_keys(),
        )

    def label(self, obj: Any) -> Any:
        if obj is None:
            return None
        # An outer `await` holds the native coroutine itself, and the
        # module's await iterator (its type is the module's own choice).
        if obj is self.coro or (type(obj).__module__, type(obj).__name__) == (pcd.__name__, "coroutine_wrapper"):
            return "the coroutine"
        if getattr(obj, "__qualname__", "").endswith("._send_peer_binary_text"):
            return ("sender", inspect.getcoroutinestate(obj), self.label(obj.cr_await))
        return type(obj).__name__

    def lines(self) -> list[Any]:
        return [(level, fmt, describe(args)) for level, fmt, args in self.log.calls]

    def step(self, op: tuple[str, str, str], monkeypatch: pytest.MonkeyPatch) -> Any:
        monkeypatch.setattr(pcd, "logger", self.log)
        monkeypatch.setattr(pcd, "time", FixedClock)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            outcome = self.call(op)
        if op[0] == "outer":
            caught = as_default_filters_show(caught)
        return outcome, [(w.category.__name__, strip_addresses(str(w.message))) for w in caught], self.snapshot()

    def teardown(self, monkeypatch: pytest.MonkeyPatch) -> Any:
        """Closes what is left, as the caller would; what that gives, then the warnings of letting go."""
        monkeypatch.setattr(pcd, "logger", self.log)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            closed = [attempt(t.close) for t in (self.outer, self.iterator, self.coro) if t is not None]
            for value in self.__dict__.values():
                if isinstance(value, Reentrant):
                    value.world = None
            self.outer = self.iterator = self.coro = None
        return closed, [(w.category.__name__, strip_addresses(str(w.message))) for w in caught], self.lines()


def sequence(seed: int) -> tuple[str, str, list[tuple[str, str, str]]]:
    rng = random.Random(seed)
    kind = rng.choice(KINDS)
    awaited = rng.choice(sorted(AWAITED))
    calls = [rng.choice(OPS) for _ in range(rng.randint(1, MAX_CALLS))]
    # Most interesting sequences start the coroutine first.
    if rng.random() < 0.8:
        calls.insert(0, (rng.choice(TARGETS), "send", "None"))
    return kind, awaited, calls


def compare(seed: int, monkeypatch: pytest.MonkeyPatch) -> None:
    kind, awaited, calls = sequence(seed)
    native = World(PeerCustomDataMixin, kind, awaited)
    module = World(pcd.PeerCustomDataMixin, kind, awaited)
    # Read before the first call too: a frame made now must show what the
    # coroutine binds later.
    if native.snapshot() != module.snapshot():
        pytest.fail(
            f"seed {seed}: {kind} before any call:\n  async def: {native.snapshot()}\n  module:    {module.snapshot()}"
        )
    for i, op in enumerate(calls):
        expected = native.step(op, monkeypatch)
        got = module.step(op, monkeypatch)
        if got != expected:
            pytest.fail(
                f"seed {seed}: {kind} awaiting {awaited!r}, calls {calls}\n"
                f"call {i} {op}:\n  async def: {expected}\n  module:    {got}"
            )
    expected_end = native.teardown(monkeypatch)
    got_end = module.teardown(monkeypatch)
    if got_end != expected_end:
        pytest.fail(
            f"seed {seed}: {kind} awaiting {awaited!r}, calls {calls}\n"
            f"teardown:\n  async def: {expected_end}\n  module:    {got_end}"
        )


def test_random_sequences_agree_with_async_def(monkeypatch: pytest.MonkeyPatch) -> None:
    for seed in range(FIRST_SEED, FIRST_SEED + SEQUENCES):
        compare(seed, monkeypatch)


def test_the_sequences_reach_every_call_and_awaited_object() -> None:
    """The seeds CI runs cover every call and every kind of awaited object."""
    seen_ops: set[tuple[str, str, str]] = set()
    seen_awaited: set[str] = set()
    for seed in range(FIRST_SEED, FIRST_SEED + SEQUENCES):
        _, awaited, calls = sequence(seed)
        seen_awaited.add(awaited)
        seen_ops.update(calls)
    assert seen_awaited == set(AWAITED)
    assert seen_ops == set(OPS)
