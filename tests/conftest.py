"""Shared fixtures: a recording logger and WebSocket, a host, and drivers.

The recording objects stand in for the host's own collaborators (its logger
and its connection), never for the module under test.
"""

from __future__ import annotations

import asyncio
import logging
import socket
import sys
import traceback
import types
from collections.abc import Awaitable, Callable, Coroutine, Generator
from typing import Any

import pytest

import velnor.peer_custom_data as pcd
from velnor.peer import PeerPacket

HEADER = b"\x5a\x5b\xd3\x1f"
#: The mixin's skip and error lines, as the notifications log them.
SKIP_LINE = "%s notify skipped: business WebSocket not connected"
FAILED_LINE = "Failed to send %s binary notify: %s"
#: Seconds a loopback test may take before it fails instead of hanging.
LOOPBACK_TIMEOUT = 30


def packet(code: int, data: bytes) -> bytes:
    """The packet the module must build for `data` under subcommand `code`."""
    return HEADER + (len(data) + 3).to_bytes(4, "big") + bytes([code]) + len(data).to_bytes(2, "big") + data


def tb_entries(exc: BaseException) -> list[tuple[str, str]]:
    """(file name, function name) of each traceback entry of `exc`, oldest first."""
    return [(f.f_code.co_filename, f.f_code.co_name) for f, _ in traceback.walk_tb(exc.__traceback__)]


class LevelMethods:
    """The four level methods a logger needs here, each handing the call to
    ``_log(level, fmt, *args, **kwargs)``."""

    def _log(self, level: str, fmt: str, *args: Any, **kwargs: Any) -> None:
        raise NotImplementedError

    def debug(self, fmt: str, *args: Any, **kw: Any) -> None:
        self._log("debug", fmt, *args, **kw)

    def info(self, fmt: str, *args: Any, **kw: Any) -> None:
        self._log("info", fmt, *args, **kw)

    def warning(self, fmt: str, *args: Any, **kw: Any) -> None:
        self._log("warning", fmt, *args, **kw)

    def error(self, fmt: str, *args: Any, **kw: Any) -> None:
        self._log("error", fmt, *args, **kw)


class RecordingLogger(LevelMethods):
    """Records every call as (level, format, args); optionally raises."""

    def __init__(self, raises: dict[str, BaseException] | None = None) -> None:
        self.calls: list[tuple[str, str, tuple[Any, ...]]] = []
        self.raises = raises or {}
        self.exc_seen: list[BaseException | None] = []

    def _log(self, level: str, fmt: str, *args: Any, **kwargs: Any) -> None:
        assert not kwargs, f"logger.{level} got keywords {kwargs}"
        self.calls.append((level, fmt, args))
        self.exc_seen.append(sys.exception())
        if level in self.raises:
            raise self.raises[level]

    @property
    def lines(self) -> list[tuple[str, str]]:
        """(level, rendered message) for each call."""
        return [(level, fmt % args) for level, fmt, args in self.calls]


@types.coroutine
def suspend(value: Any = None) -> Generator[Any, Any, Any]:
    """Yield once to whoever drives the coroutine; return what it sends."""
    return (yield value)


class RecordingWebSocket:
    """A connection whose async send records the packet.

    `suspensions` is how many times send() yields before completing,
    `result` what it completes with, `error` what it raises after recording.
    """

    def __init__(self, suspensions: int = 0, result: Any = None, error: BaseException | None = None) -> None:
        self.sent: list[bytes] = []
        self.suspensions = suspensions
        self.result = result
        self.error = error

    async def send(self, data: bytes) -> Any:
        self.sent.append(data)
        for _ in range(self.suspensions):
            await suspend()
        if self.error is not None:
            raise self.error
        return self.result

    def __bool__(self) -> bool:
        return True


class Host(pcd.PeerCustomDataMixin):  # type: ignore[misc]
    def __init__(self, websocket: Any = None, is_connected: Any = True) -> None:
        self.websocket = websocket
        self.is_connected = is_connected


def drive(coro: Coroutine[Any, Any, Any] | Awaitable[Any], values: list[Any] | None = None) -> Any:
    """Run `coro` to its end by send(), without an event loop; returns its result.

    Every value it yields is appended to `values` when that is given.
    """
    send = coro.send  # type: ignore[union-attr]
    while True:
        try:
            yielded = send(None)
        except StopIteration as stop:
            return stop.value
        if values is not None:
            values.append(yielded)


@pytest.fixture
def log(monkeypatch: pytest.MonkeyPatch) -> RecordingLogger:
    """The module's `logger` global, replaced by a recorder for the test."""
    recorder = RecordingLogger()
    monkeypatch.setattr(pcd, "logger", recorder)
    return recorder


@pytest.fixture
def ws() -> RecordingWebSocket:
    return RecordingWebSocket()


@pytest.fixture
def host(ws: RecordingWebSocket) -> Host:
    return Host(ws)


@pytest.fixture
def run_in_loop() -> Callable[[Awaitable[Any]], Any]:
    """Await an awaitable inside a fresh asyncio event loop (C Task)."""

    def run(aw: Awaitable[Any]) -> Any:
        async def main() -> Any:
            return await aw

        return asyncio.run(main())

    return run


class Collector:
    """A packet handler that lets a test wait for the n-th packet."""

    def __init__(self) -> None:
        self.packets: list[PeerPacket] = []
        self.changed = asyncio.Event()

    def __call__(self, packet: PeerPacket) -> None:
        self.packets.append(packet)
        self.changed.set()

    async def wait_for(self, count: int) -> list[PeerPacket]:
        while len(self.packets) < count:
            self.changed.clear()
            await self.changed.wait()
        return self.packets


# -- loopback tests -----------------------------------------------------------

#: What makes the event loop of `run`: asyncio's own, or uvloop's with `pytest --loop uvloop`.
new_loop: Callable[[], asyncio.AbstractEventLoop] = asyncio.new_event_loop


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--loop",
        choices=("asyncio", "uvloop"),
        default="asyncio",
        help="the event loop the loopback tests run on (default: asyncio)",
    )


def pytest_configure(config: pytest.Config) -> None:
    global new_loop
    if config.getoption("--loop") == "uvloop":
        import uvloop  # a missing uvloop fails the run: it was asked for

        new_loop = uvloop.new_event_loop


def run(coro: Coroutine[Any, Any, Any]) -> Any:
    """Run `coro` in a fresh event loop (see `new_loop`); a hang fails the test instead of stalling it."""

    async def bounded() -> Any:
        return await asyncio.wait_for(coro, LOOPBACK_TIMEOUT)

    return asyncio.run(bounded(), loop_factory=new_loop)


async def until(condition: Callable[[], bool], timeout: float = 10) -> None:
    """Wait until `condition()` holds, at most `timeout` seconds."""
    async with asyncio.timeout(timeout):
        while not condition():
            await asyncio.sleep(0.005)


def free_port() -> int:
    """A loopback port that nothing listens on just now."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port: int = sock.getsockname()[1]
        return port


@pytest.fixture
def velnor_log(caplog: pytest.LogCaptureFixture) -> pytest.LogCaptureFixture:
    """Every velnor and asyncio record, down to debug."""
    caplog.set_level(logging.DEBUG, logger="velnor")
    caplog.set_level(logging.DEBUG, logger="asyncio")
    return caplog
