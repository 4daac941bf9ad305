"""The host's collaborators as the bench supplies them: connections, loggers
and a clock.  The same objects are given to every implementation."""

from __future__ import annotations

import asyncio
import contextlib
from collections.abc import Iterator
from typing import Any

from workloads import SEND_ERROR_TEXT, SendFailed


class NullWebSocket:
    """A connection whose ``send`` is an ``async def`` that completes at once."""

    async def send(self, packet: bytes) -> None:
        return None


class FailingWebSocket:
    """A connection whose ``send`` raises (a new exception each time, so
    tracebacks do not pile up on one instance)."""

    async def send(self, packet: bytes) -> None:
        raise SendFailed(SEND_ERROR_TEXT)


class RecordingWebSocket:
    """Keeps every packet; raises after keeping it when `fails`."""

    def __init__(self, fails: bool = False) -> None:
        self.sent: list[bytes] = []
        self.fails = fails

    async def send(self, packet: bytes) -> None:
        self.sent.append(packet)
        if self.fails:
            raise SendFailed(SEND_ERROR_TEXT)


class RecordingSyncWebSocket(RecordingWebSocket):
    """Keeps every packet, with a plain ``send`` that returns None: nothing
    to await."""

    def send(self, packet: bytes) -> None:  # type: ignore[override]
        self.sent.append(packet)


def canonical_arg(arg: Any) -> Any:
    """A log argument in a comparable form: an exception becomes its type
    name and text; anything else must keep its type as well as its value
    (the length is an int, not a str that prints the same)."""
    if isinstance(arg, BaseException):
        return (type(arg).__name__, str(arg))
    return arg if type(arg) in (str, int) else (type(arg).__name__, repr(arg))


class RecordingLogger:
    """The four logger methods; records (method, format, arguments)."""

    def __init__(self) -> None:
        self.calls: list[tuple[str, str, tuple[Any, ...]]] = []

    def _record(self, level: str, fmt: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        if kwargs:
            args = (*args, ("keywords", tuple(sorted(kwargs))))
        self.calls.append((level, fmt, tuple(canonical_arg(a) for a in args)))

    def debug(self, fmt: str, *args: Any, **kwargs: Any) -> None:
        self._record("debug", fmt, args, kwargs)

    def info(self, fmt: str, *args: Any, **kwargs: Any) -> None:
        self._record("info", fmt, args, kwargs)

    def warning(self, fmt: str, *args: Any, **kwargs: Any) -> None:
        self._record("warning", fmt, args, kwargs)

    def error(self, fmt: str, *args: Any, **kwargs: Any) -> None:
        self._record("error", fmt, args, kwargs)


class NullLogger:
    """The least logger: the four methods, doing nothing."""

    def debug(self, fmt: str, *args: Any) -> None:
        pass

    info = warning = error = debug


class FrozenClock:
    """Stands in for the ``time`` module: ``time()`` always returns `now`."""

    def __init__(self, now: float) -> None:
        self.now = now

    def time(self) -> float:
        return self.now


@contextlib.contextmanager
def patched_globals(modules: list[Any], **values: Any) -> Iterator[None]:
    """Rebind module globals (``logger``, ``time``) for the duration."""
    saved = [(m, name, getattr(m, name)) for m in modules for name in values]
    try:
        for m in modules:
            for name, value in values.items():
                setattr(m, name, value)
        yield
    finally:
        for m, name, value in saved:
            setattr(m, name, value)


class DidSuspend(AssertionError):
    pass


def run_direct(coro: Any) -> Any:
    """One ``send(None)``; the coroutine must finish without suspending."""
    try:
        yielded = coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise DidSuspend(f"{coro!r} suspended and yielded {yielded!r}")


def run_in_loop(loop: asyncio.AbstractEventLoop, coro: Any) -> Any:
    """Await `coro` inside a task of the running `loop`."""

    async def main() -> Any:
        return await coro

    return loop.run_until_complete(main())
