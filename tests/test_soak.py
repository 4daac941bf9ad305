"""Leak soak: every path through the native module, many times over.

One round drives every case in CASES through every driver in DRIVERS (a C
asyncio Task, the pure-Python Task, plain coro.send(), and `await` from a
native coroutine), then the protocol cases that need a hand on the coroutine
(close, throw, never awaited, cancellation, reuse, re-entry).  Each case
checks its own result and log levels, so a soak that leaks nothing but
answers wrongly still fails.

Three things must stay flat between a warm-up round and the end:

- live objects per type (gc.get_objects(), counted by type name, after
  gc.collect());
- the reference counts of the objects that pass through the module (host,
  texts, payload, source, logger, websocket);
- resident memory (/proc/self/statm), with a generous bound.

VELNOR_SOAK_ROUNDS raises the number of rounds (CI keeps it small).
"""

from __future__ import annotations

import asyncio
import collections
import gc
import math
import os
import sys
import types
import warnings
from collections.abc import Callable, Coroutine, Generator
from dataclasses import dataclass
from typing import Any

import pytest

import velnor.peer_custom_data as pcd
from conftest import LevelMethods

ROUNDS = int(os.environ.get("VELNOR_SOAK_ROUNDS", "150"))
WARMUP = 5
UNDER_ASAN = os.environ.get("VELNOR_ASAN") == "1"
HEADER = b"\x5a\x5b\xd3\x1f"

# What crosses the module, made at run time so that none is an immortal
# constant (3.12 makes literals and interned strings immortal, and their
# reference counts would prove nothing).
ASCII_TEXT = "".join(["soak-", str(os.getpid())])
WIDE_TEXT = "".join(["h\u00e9 \u20ac \U0001f600 ", str(os.getpid())])
HUGE_TEXT = "\u00e9" * 40000  # 80000 UTF-8 bytes: cut and warned about
SURROGATE_TEXT = "".join(["bad ", chr(0xD800)])
SOURCE = "".join(["soak-", "source"])
PAYLOAD: dict[Any, Any] = {"p50": 1.5, "nested": {"b": [1, 2], "a": "\u00e9"}, "n": os.getpid()}


class Boom(Exception):
    """Raised by the test's own collaborators."""


class Fatal(BaseException):
    """Not an Exception: the sender must let it through."""


@types.coroutine
def suspend() -> Generator[None, Any, Any]:
    return (yield)


class Logger(LevelMethods):
    """Keeps the levels of the current case only, and raises on request."""

    def __init__(self) -> None:
        self.levels: list[str] = []
        self.raises: dict[str, BaseException] = {}

    def _log(self, level: str, fmt: str, *args: Any) -> None:
        assert isinstance(fmt, str) and fmt.count("%s") == len(args)
        self.levels.append(level)
        if level in self.raises:
            raise self.raises[level]


def check_packet(packet: Any) -> None:
    assert type(packet) is bytes
    n = int.from_bytes(packet[9:11], "big")
    assert packet[:4] == HEADER
    assert int.from_bytes(packet[4:8], "big") == n + 3 == len(packet) - 8


class WebSocket:
    """A connection whose send behaves as `mode` says; it keeps no packet.

    ok       async, completes at once        suspend  async, yields 3 times
    raise    async, raises Boom              sync-raise  raises Boom at the call
    none     returns None (not awaitable)    int      returns 5 (not awaitable)
    bad-await  returns an object whose __await__ gives a non-iterator
    future   awaits a future that nobody completes (for cancellation)
    fatal    async, raises Fatal             reenter  closes the running coroutine
    """

    def __init__(self) -> None:
        self.mode = "ok"
        self.sent = 0
        self.running: Any = None  # the coroutine that re-entry closes

    def __bool__(self) -> bool:
        return True

    def send(self, packet: bytes) -> Any:
        check_packet(packet)
        self.sent += 1
        mode = self.mode
        if mode == "sync-raise":
            raise Boom("sync")
        if mode == "none":
            return None
        if mode == "int":
            return 5
        if mode == "bad-await":
            return BadAwaitable()
        if mode == "reenter":
            self.running.close()  # ValueError: coroutine already executing
        return self._send(mode)

    async def _send(self, mode: str) -> Any:
        if mode == "suspend":
            for _ in range(3):
                await suspend()
        elif mode == "raise":
            raise Boom("async")
        elif mode == "fatal":
            raise Fatal()
        elif mode == "future":
            await asyncio.get_running_loop().create_future()
        return False  # ignored by the sender


class BadAwaitable:
    def __await__(self) -> Any:
        return 42


class Host(pcd.PeerCustomDataMixin):  # type: ignore[misc]
    def __init__(self, websocket: Any) -> None:
        self.websocket = websocket
        self.is_connected = True


class RaisingHost(pcd.PeerCustomDataMixin):  # type: ignore[misc]
    """Reading is_connected raises an instance of `error`."""

    def __init__(self, error: type[BaseException]) -> None:
        self.error = error

    @property
    def is_connected(self) -> bool:
        raise self.error("is_connected")


class TextWithEncode(str):
    """A str subclass: its own encode() is called, not the fast path."""

    def encode(self, *args: Any, **kwargs: Any) -> bytes:
        return b"sub:" + str.encode(self, *args, **kwargs)


class RaisingEncode:
    def encode(self, encoding: str) -> bytes:
        raise Boom("encode")


class RaisingIndex:
    def __index__(self) -> int:
        raise Boom("index")


@dataclass
class Ctx:
    host: Host
    ws: WebSocket
    log: Logger
    raising_host: RaisingHost  # is_connected raises Boom
    stopping_host: RaisingHost  # is_connected raises StopIteration
    offline_host: Host  # is_connected true, websocket None


@dataclass(frozen=True)
class Case:
    """`make` builds the coroutine; the outcome is True/False or an exception type."""

    name: str
    make: Callable[[Ctx], Coroutine[Any, Any, Any]]
    outcome: bool | type[BaseException]
    levels: tuple[str, ...]
    ws_mode: str = "ok"
    connected: Any = True
    raises: tuple[tuple[str, type[BaseException]], ...] = ()
    suspends: bool = False  # needs a driver that passes yields through


def send_text(subcmd: Any, text: Any) -> Callable[[Ctx], Coroutine[Any, Any, Any]]:
    return lambda c: c.host._send_peer_binary_text(subcmd, text, "soak", SOURCE)


def custom(text: Any) -> Callable[[Ctx], Coroutine[Any, Any, Any]]:
    return lambda c: c.host.notify_peer_custom_data(text, SOURCE)


def circular() -> dict[str, Any]:
    d: dict[str, Any] = {}
    d["self"] = d
    return d


SENT = ("info",)
FAILED = ("error",)
SKIPPED = ("debug",)

CASES: list[Case] = [
    # success, through each method and each way of encoding
    Case("ascii", custom(ASCII_TEXT), True, SENT),
    Case("wide", custom(WIDE_TEXT), True, SENT),
    Case("huge", custom(HUGE_TEXT), True, ("warning", "info")),
    Case("str-subclass", custom(TextWithEncode(ASCII_TEXT)), True, SENT),
    Case("default-source", lambda c: c.host.notify_peer_custom_data(ASCII_TEXT), True, SENT),
    Case("keywords", lambda c: c.host.notify_peer_custom_data(source=SOURCE, text=ASCII_TEXT), True, SENT),
    Case("unbound", lambda c: Host.notify_peer_custom_data(c.host, ASCII_TEXT), True, SENT),
    Case("delay", lambda c: c.host.notify_peer_delay_metric(12, SOURCE), True, SENT),
    Case("delay-odd-count", lambda c: c.host.notify_peer_delay_metric([math.nan, WIDE_TEXT]), True, SENT),
    Case("stats", lambda c: c.host.notify_peer_performance_stats(PAYLOAD, SOURCE), True, SENT),
    Case("suspending-send", custom(ASCII_TEXT), True, SENT, ws_mode="suspend", suspends=True),
    Case("subcmd-true", send_text(True, ASCII_TEXT), True, SENT),
    # skip
    Case("not-connected", custom(ASCII_TEXT), False, SKIPPED, connected=0),
    Case("no-websocket", lambda c: c.offline_host.notify_peer_custom_data(ASCII_TEXT), False, SKIPPED),
    # sender failures: the error line and False
    Case("bytes-text", custom(ASCII_TEXT.encode()), False, FAILED),
    Case("none-text", custom(None), False, FAILED),
    Case("surrogate-text", custom(SURROGATE_TEXT), False, FAILED),
    Case("raising-encode", custom(RaisingEncode()), False, FAILED),
    Case("subcmd-256", send_text(256, ASCII_TEXT), False, FAILED),
    Case("subcmd-str", send_text("7", WIDE_TEXT), False, FAILED),
    Case("subcmd-index-raises", send_text(RaisingIndex(), ASCII_TEXT), False, FAILED),
    Case("subcmd-huge-int", send_text(1 << 80, HUGE_TEXT), False, ("warning", "error")),
    Case("send-raises", custom(WIDE_TEXT), False, FAILED, ws_mode="raise"),
    Case("send-raises-at-call", custom(ASCII_TEXT), False, FAILED, ws_mode="sync-raise"),
    Case("send-returns-none", custom(ASCII_TEXT), False, FAILED, ws_mode="none"),
    Case("send-returns-int", custom(ASCII_TEXT), False, FAILED, ws_mode="int"),
    Case("send-bad-await", custom(ASCII_TEXT), False, FAILED, ws_mode="bad-await"),
    Case("send-reenters", custom(ASCII_TEXT), False, FAILED, ws_mode="reenter"),
    Case("info-raises", custom(ASCII_TEXT), False, ("info", "error"), raises=(("info", Boom),)),
    Case("warning-raises", custom(HUGE_TEXT), False, ("warning", "error"), raises=(("warning", Boom),)),
    # what the sender lets through
    Case("error-raises", custom(None), Boom, FAILED, raises=(("error", Boom),)),
    Case("debug-raises", custom(ASCII_TEXT), Boom, SKIPPED, connected=False, raises=(("debug", Boom),)),
    Case("send-fatal", custom(ASCII_TEXT), Fatal, (), ws_mode="fatal"),
    Case("is-connected-raises", lambda c: c.raising_host.notify_peer_custom_data(ASCII_TEXT), Boom, ()),
    Case("is-connected-stop", lambda c: c.stopping_host.notify_peer_delay_metric(1), RuntimeError, ()),
    # JSON errors, raised by the notification itself
    Case("delay-bytes", lambda c: c.host.notify_peer_delay_metric(b"x"), TypeError, ()),
    Case("delay-circular", lambda c: c.host.notify_peer_delay_metric(circular()), ValueError, ()),
    Case("stats-set", lambda c: c.host.notify_peer_performance_stats({"s": {1}}), TypeError, ()),
    Case("stats-circular", lambda c: c.host.notify_peer_performance_stats(circular()), ValueError, ()),
    Case("stats-mixed-keys", lambda c: c.host.notify_peer_performance_stats({"a": 1, 2: 3}), TypeError, ()),
]


# ---- Drivers: four ways of running a coroutine to its end ---------------------


def drive_send(coro: Any, loop: asyncio.AbstractEventLoop) -> Any:
    """coro.send(None) until it returns, as a pure-Python scheduler would."""
    while True:
        try:
            coro.send(None)
        except StopIteration as stop:
            return stop.value


def drive_c_task(coro: Any, loop: asyncio.AbstractEventLoop) -> Any:
    """asyncio's C Task, which resumes the coroutine through am_send."""
    return loop.run_until_complete(loop.create_task(coro))


def drive_py_task(coro: Any, loop: asyncio.AbstractEventLoop) -> Any:
    """The pure-Python Task, which calls coro.send() and coro.throw()."""
    return loop.run_until_complete(asyncio.tasks._PyTask(coro, loop=loop))  # type: ignore[attr-defined]


def drive_await(coro: Any, loop: asyncio.AbstractEventLoop) -> Any:
    """`await` from a native coroutine (the await iterator), driven by send()."""

    async def outer() -> Any:
        return await coro

    return drive_send(outer(), loop)


DRIVERS = [drive_send, drive_c_task, drive_py_task, drive_await]


def run_case(case: Case, ctx: Ctx, driver: Callable[[Any, asyncio.AbstractEventLoop], Any], loop: Any) -> None:
    ctx.ws.mode = case.ws_mode
    ctx.host.is_connected = case.connected
    ctx.log.levels.clear()
    ctx.log.raises = {level: exc("logger") for level, exc in case.raises}
    coro = case.make(ctx)
    ctx.ws.running = coro
    try:
        if isinstance(case.outcome, bool):
            result = driver(coro, loop)
            assert result is case.outcome, (case.name, result)
        else:
            with pytest.raises(case.outcome):
                driver(coro, loop)
        assert tuple(ctx.log.levels) == case.levels, (case.name, ctx.log.levels)
    finally:
        ctx.ws.running = None
        ctx.log.raises = {}
        ctx.host.is_connected = True


# ---- Protocol cases: a hand on the coroutine --------------------------------


def protocol_round(ctx: Ctx, loop: asyncio.AbstractEventLoop) -> None:
    host, log = ctx.host, ctx.log
    ctx.ws.mode = "suspend"

    # close() while suspended in send: GeneratorExit runs through, no log line.
    log.levels.clear()
    coro = host.notify_peer_custom_data(WIDE_TEXT, SOURCE)
    assert coro.send(None) is None
    assert coro.close() is None
    assert coro.cr_frame is None and log.levels == []

    # throw() of an Exception into the suspended send: the sender reports False.
    coro = host.notify_peer_performance_stats(PAYLOAD)
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.throw(Boom("thrown"))
    assert stop.value.value is False and log.levels == ["error"]

    # throw() of a BaseException comes back out unchanged.
    log.levels.clear()
    coro = host._send_peer_binary_text(1, ASCII_TEXT, "soak", SOURCE)
    coro.__await__().send(None)
    with pytest.raises(Fatal):
        coro.throw(Fatal())
    assert log.levels == []

    # throw() and close() before the first send, and after the end.
    coro = host.notify_peer_delay_metric(1)
    with pytest.raises(Boom):
        coro.throw(Boom("early"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)
    coro = host.notify_peer_custom_data(ASCII_TEXT)
    assert coro.close() is None
    assert coro.close() is None

    # A first send of a value other than None is refused; the coroutine is
    # still new and warns when dropped.
    coro = host.notify_peer_custom_data(ASCII_TEXT)
    with pytest.raises(TypeError, match="non-None"):
        coro.send(SOURCE)
    del coro

    # Never awaited: a RuntimeWarning from the finaliser, and nothing sent.
    sent = ctx.ws.sent
    coro = host.notify_peer_delay_metric(3, SOURCE)
    del coro
    assert ctx.ws.sent == sent

    # Awaiting a finished coroutine again, and one that is awaited already.
    ctx.ws.mode = "ok"
    coro = host.notify_peer_custom_data(ASCII_TEXT)
    assert drive_send(coro, loop) is True
    with pytest.raises(RuntimeError, match="cannot reuse"):
        drive_await(coro, loop)
    ctx.ws.mode = "suspend"
    coro = host.notify_peer_custom_data(ASCII_TEXT)
    outer = coro.__await__()
    outer.send(None)
    with pytest.raises(RuntimeError, match="being awaited"):
        drive_await(coro, loop)
    outer.close()

    # A suspended coroutine that is dropped is closed by its finaliser.
    coro = host.notify_peer_custom_data(ASCII_TEXT)
    coro.send(None)
    del coro

    # Cancellation of a task waiting in send, through both Task types.
    ctx.ws.mode = "future"
    for task_type in (asyncio.Task, asyncio.tasks._PyTask):  # type: ignore[attr-defined]
        log.levels.clear()

        async def cancel_it(task_type: Any = task_type) -> None:
            task = task_type(host.notify_peer_custom_data(ASCII_TEXT), loop=loop)
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        loop.run_until_complete(cancel_it())
        assert log.levels == []

    # Binding errors: TypeError from the call, no coroutine made.
    for call in (
        lambda: host.notify_peer_custom_data(),
        lambda: host.notify_peer_custom_data(ASCII_TEXT, SOURCE, SOURCE),
        lambda: host.notify_peer_delay_metric(1, frame_count=2),
        lambda: host.notify_peer_performance_stats(PAYLOAD, sauce=SOURCE),
        lambda: host._send_peer_binary_text(1, ASCII_TEXT),
        lambda: Host.notify_peer_custom_data(text=ASCII_TEXT),
    ):
        with pytest.raises(TypeError):
            call()

    # A missing global: NameError from the body, nothing sent.
    saved = pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA
    del pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA
    try:
        with pytest.raises(NameError):
            drive_send(host.notify_peer_custom_data(ASCII_TEXT), loop)
    finally:
        pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA = saved


def one_round(ctx: Ctx, loop: asyncio.AbstractEventLoop) -> None:
    for case in CASES:
        for driver in DRIVERS:
            run_case(case, ctx, driver, loop)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        protocol_round(ctx, loop)
        gc.collect()
    never_awaited = [w for w in caught if "was never awaited" in str(w.message)]
    # The coroutine given a non-None first value, and the one never awaited.
    assert len(never_awaited) == 2, [str(w.message) for w in caught]
    del caught, never_awaited


# ---- Measuring -----------------------------------------------------------------


def live_objects() -> collections.Counter[str]:
    gc.collect()
    gc.collect()
    return collections.Counter(f"{type(o).__module__}.{type(o).__qualname__}" for o in gc.get_objects())


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture
def ctx(monkeypatch: pytest.MonkeyPatch) -> Ctx:
    log = Logger()
    monkeypatch.setattr(pcd, "logger", log)
    ws = WebSocket()
    return Ctx(
        host=Host(ws),
        ws=ws,
        log=log,
        raising_host=RaisingHost(Boom),
        stopping_host=RaisingHost(StopIteration),
        offline_host=Host(None),
    )


def passed_through(ctx: Ctx) -> dict[str, object]:
    return {
        "host": ctx.host,
        "websocket": ctx.ws,
        "logger": ctx.log,
        "ascii text": ASCII_TEXT,
        "wide text": WIDE_TEXT,
        "huge text": HUGE_TEXT,
        "surrogate text": SURROGATE_TEXT,
        "source": SOURCE,
        "payload": PAYLOAD,
    }


def test_soak_objects_and_refcounts_stay_flat(ctx: Ctx) -> None:
    loop = asyncio.new_event_loop()
    try:
        # The unraisable hook would see nothing here: a suspended coroutine
        # that is collected closes cleanly.  Anything reported is a fault.
        unraisable: list[Any] = []
        old_hook = sys.unraisablehook
        sys.unraisablehook = unraisable.append
        try:
            for _ in range(WARMUP):
                one_round(ctx, loop)
            # The first count fills caches of its own (the ABC caches that
            # isinstance checks on new classes add to); it is not compared.
            live_objects()
            one_round(ctx, loop)
            watched = passed_through(ctx)
            refs_before = {name: sys.getrefcount(obj) for name, obj in watched.items()}
            before = live_objects()
            for _ in range(ROUNDS):
                one_round(ctx, loop)
            after = live_objects()
            refs_after = {name: sys.getrefcount(obj) for name, obj in watched.items()}
        finally:
            sys.unraisablehook = old_hook
        assert unraisable == []
    finally:
        loop.close()

    print(
        f"soak objects: {sum(before.values())} live -> {sum(after.values())} over {ROUNDS} rounds; "
        f"refcounts {refs_before} -> {refs_after}"
    )
    assert refs_after == refs_before
    own_types = {f"velnor.peer_custom_data.{name}" for name in ("coroutine", "coroutine_wrapper", "coroutine_function")}
    assert {t: after[t] - before[t] for t in own_types} == {t: 0 for t in own_types}
    # A leak of one object per case and round would show as thousands; a few
    # objects of slack absorb caches that fill once (asyncio, re, logging).
    grown = {t: after[t] - before[t] for t in after if after[t] - before[t] > 2}
    assert grown == {}, f"object counts grew over {ROUNDS} rounds: {grown}"


@pytest.mark.skipif(UNDER_ASAN, reason="ASan's quarantine holds freed memory, so RSS grows by design")
def test_soak_rss_stays_bounded(ctx: Ctx) -> None:
    loop = asyncio.new_event_loop()
    try:
        for _ in range(WARMUP):
            one_round(ctx, loop)
        gc.collect()
        start = rss_bytes()
        for _ in range(ROUNDS):
            one_round(ctx, loop)
        gc.collect()
        end = rss_bytes()
    finally:
        loop.close()
    # Every round sends several 64 KiB packets and fails with tracebacks; a
    # leak of any of them per round would pass this bound well within the
    # rounds CI runs (a round leaks at most ~100 KiB before it shows).
    print(f"soak RSS: {start / 2**20:.1f} MiB -> {end / 2**20:.1f} MiB over {ROUNDS} rounds")
    assert end - start < max(16 * 2**20, ROUNDS * 100 * 2**10 // 2)
