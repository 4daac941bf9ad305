"""The native module under threads.

Several threads, each with its own event loop, notify through hosts of one
class at the same time, with the switch interval turned down so that the
interpreter lock changes hands inside the module's calls.  Every result and
every packet is checked.  (Subinterpreters: see test_module_loading.)
"""

from __future__ import annotations

import asyncio
import json
import sys
import threading
from collections.abc import Iterator
from typing import Any

import pytest

import velnor.peer_custom_data as pcd
from conftest import RecordingLogger, packet

CUSTOM = pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA
DELAY = pcd.PEER_BINARY_SUBCMD_DELAY_METRIC
STATS = pcd.PEER_BINARY_SUBCMD_PERFORMANCE_STATS
THREADS = 8
ITERATIONS = 150


class WebSocket:
    """Records packets; yields to its loop once per send; fails when told to."""

    def __init__(self, fail: bool) -> None:
        self.fail = fail
        self.sent: list[bytes] = []

    async def send(self, data: bytes) -> None:
        self.sent.append(data)
        await asyncio.sleep(0)
        if self.fail:
            raise ConnectionError("peer went away")


class Host(pcd.PeerCustomDataMixin):  # type: ignore[misc]
    def __init__(self, websocket: WebSocket) -> None:
        self.websocket = websocket
        self.is_connected = True


@pytest.fixture
def fast_switching() -> Iterator[None]:
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


def thread_texts(tid: int, i: int) -> tuple[str, int, dict[str, Any]]:
    """What thread `tid` sends in iteration `i`: all distinct, some non-ASCII, one long."""
    text = f"t{tid}-i{i}-\u00e9\u20ac\U0001f600" * (1 + (i % 7) * 300)
    return text, tid * 100_000 + i, {"thread": tid, "i": i, "lat": [i, i / 2]}


def test_threads_with_their_own_loops_notify_at_once(monkeypatch: pytest.MonkeyPatch, fast_switching: None) -> None:
    log = RecordingLogger()  # list.append is atomic under the GIL
    monkeypatch.setattr(pcd, "logger", log)
    # Every third thread's connection fails after taking the packet.
    hosts = [Host(WebSocket(fail=tid % 3 == 2)) for tid in range(THREADS)]
    results: dict[int, list[Any]] = {}
    errors: list[BaseException] = []
    start = threading.Barrier(THREADS)

    def worker(tid: int) -> None:
        host = hosts[tid]

        async def main() -> list[Any]:
            out: list[Any] = []
            for i in range(ITERATIONS):
                text, frames, stats = thread_texts(tid, i)
                # Three notifications in flight at once on this loop.
                out += await asyncio.gather(
                    host.notify_peer_custom_data(text, f"src{tid}"),
                    host.notify_peer_delay_metric(frames),
                    host.notify_peer_performance_stats(stats),
                )
            return out

        try:
            start.wait()
            results[tid] = asyncio.run(main())
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(tid,)) for tid in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []

    for tid, host in enumerate(hosts):
        ok = tid % 3 != 2
        assert results[tid] == [ok] * (3 * ITERATIONS)
        sent = host.websocket.sent
        assert len(sent) == 3 * ITERATIONS
        # gather() starts its three coroutines in order, and each sends on
        # its first resume, so the packets of one iteration come in order.
        for i in range(ITERATIONS):
            text, frames, stats = thread_texts(tid, i)
            custom, delay, perf = sent[3 * i : 3 * i + 3]
            assert custom == packet(CUSTOM, text.encode("utf-8"))
            assert delay == packet(DELAY, delay[11:])
            marker = json.loads(delay[11:])
            assert list(marker) == ["event", "frame_count", "timestamp_ms"]
            assert marker["frame_count"] == frames
            assert perf == packet(STATS, json.dumps(stats, separators=(",", ":"), sort_keys=True).encode())

    levels = [level for level, _ in log.lines]
    failing = sum(1 for tid in range(THREADS) if tid % 3 == 2)
    assert levels.count("info") == 3 * ITERATIONS * (THREADS - failing)
    assert levels.count("error") == 3 * ITERATIONS * failing
    assert all(
        line == "Failed to send custom_data binary notify: peer went away"
        for level, line in log.lines
        if level == "error" and "custom_data" in line
    )


def test_one_coroutine_resumed_from_two_threads_is_refused_not_corrupted(fast_switching: None) -> None:
    """While one thread runs a coroutine, another thread's send() gets ValueError."""
    inside = threading.Event()
    release = threading.Event()
    outcome: list[Any] = []

    class BlockingWebSocket:
        def send(self, data: bytes) -> Any:
            inside.set()
            # Holds the coroutine in its running state; wait() drops the GIL.
            release.wait(timeout=30)
            return asyncio.sleep(0)

    host = Host(BlockingWebSocket())  # type: ignore[arg-type]
    coro = host.notify_peer_custom_data("shared")

    def first() -> None:
        try:
            outcome.append(("first", coro.send(None)))
        except BaseException as exc:
            outcome.append(("first", exc))

    runner = threading.Thread(target=first)
    runner.start()
    assert inside.wait(timeout=30)
    with pytest.raises(ValueError, match="coroutine already executing"):
        coro.send(None)
    with pytest.raises(ValueError, match="coroutine already executing"):
        coro.close()
    release.set()
    runner.join()
    # asyncio.sleep(0) yields None once; then the send completes.
    assert outcome == [("first", None)]
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value is True
