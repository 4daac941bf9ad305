"""velnor listen's LineWriter over a real pipe: back-pressure counts lines, not batches, and nothing
queued is lost at close."""

from __future__ import annotations

import asyncio
import os
import threading
from collections.abc import Iterator

import pytest

from velnor.cli import LineWriter

TIMEOUT = 10


@pytest.fixture
def pipe() -> Iterator[tuple[int, int]]:
    read_fd, write_fd = os.pipe()
    yield read_fd, write_fd
    for fd in (read_fd, write_fd):
        try:
            os.close(fd)
        except OSError:
            pass


def read_all(fd: int) -> bytes:
    """Everything written to the pipe until its write end closes."""
    chunks = []
    while chunk := os.read(fd, 65536):
        chunks.append(chunk)
    return b"".join(chunks)


def drain_in_thread(fd: int) -> tuple[threading.Thread, list[bytes]]:
    out: list[bytes] = []
    thread = threading.Thread(target=lambda: out.append(read_all(fd)), daemon=True)
    thread.start()
    return thread, out


@pytest.mark.parametrize(("limit", "lines", "turns"), [(4, 10, 1), (4, 40, 5), (2, 3, 1), (1024, 3000, 1)])
def test_a_wait_ends_once_the_reader_has_taken_the_lines(
    pipe: tuple[int, int], limit: int, lines: int, turns: int
) -> None:
    """Lines written in one loop turn go to the thread as one batch; the
    batch frees all its lines at once, or the waiters past the limit wait
    for ever."""
    read_fd, write_fd = pipe
    thread, out = drain_in_thread(read_fd)

    async def main() -> None:
        writer = LineWriter(write_fd, "utf-8", lambda: None, limit=limit)
        waiters = []
        per_turn = lines // turns
        for turn in range(turns):
            for i in range(per_turn):
                waiter = writer.write(f"line {turn * per_turn + i}")
                if waiter is not None:
                    waiters.append(waiter)
            await asyncio.sleep(0)
        assert waiters, "the limit was never reached: the case shows nothing"
        await asyncio.wait_for(asyncio.gather(*waiters), TIMEOUT)
        # Once caught up, a line is taken without a wait again.
        assert writer.write("after") is None
        writer.close(TIMEOUT)

    asyncio.run(main())
    os.close(write_fd)
    thread.join(TIMEOUT)
    assert out[0].decode().splitlines() == [f"line {i}" for i in range(lines)] + ["after"]


@pytest.mark.parametrize("discard_first", [False, True], ids=["close", "discard then close"])
def test_lines_of_the_last_loop_turn_are_written_at_close(pipe: tuple[int, int], discard_first: bool) -> None:
    """close() right after write(), with no loop turn between them for the
    batch to be handed over; a discard (what Ctrl-C does first) drops what
    comes after it, not what came before."""
    read_fd, write_fd = pipe

    async def main() -> None:
        writer = LineWriter(write_fd, "utf-8", lambda: None)
        await asyncio.sleep(0)
        for i in range(3):
            writer.write(f"last {i}")
        if discard_first:
            writer.discard()
            assert writer.write("dropped") is None
        writer.close(TIMEOUT)

    asyncio.run(main())
    os.close(write_fd)
    assert read_all(read_fd) == b"last 0\nlast 1\nlast 2\n"


def test_a_discard_ends_every_wait(pipe: tuple[int, int]) -> None:
    """Nobody reads the pipe: a wait past the limit ends at discard() and
    not by the reader, so a connection blocked on stdout lets the server close."""
    read_fd, write_fd = pipe
    os.set_blocking(write_fd, True)

    async def main() -> LineWriter:
        writer = LineWriter(write_fd, "utf-8", lambda: None, limit=2)
        big = "x" * 70000  # more than the pipe holds: the thread blocks on it
        waiters = [w for w in (writer.write(big) for _ in range(4)) if w is not None]
        await asyncio.sleep(0.05)
        assert waiters and not any(w.done() for w in waiters)
        writer.discard()
        await asyncio.wait_for(asyncio.gather(*waiters), TIMEOUT)
        return writer

    writer = asyncio.run(main())
    # The thread still holds what it was writing: let it finish before the pipe's descriptors are
    # closed, or it would write the rest into whatever a later test opens under the same number.
    thread, _ = drain_in_thread(read_fd)
    writer.close(TIMEOUT)
    os.close(write_fd)
    thread.join(TIMEOUT)


def test_the_line_that_reaches_the_limit_is_the_first_to_wait(pipe: tuple[int, int]) -> None:
    """With a limit of 3, two lines queued in one turn return None and the third something to await,
    which ends once the reader has taken them."""
    read_fd, write_fd = pipe

    async def main() -> list[bool]:
        writer = LineWriter(write_fd, "utf-8", lambda: None, limit=3)
        results = [writer.write(f"line {i}") for i in range(3)]
        waiter = results[-1]
        assert waiter is not None
        await asyncio.wait_for(waiter, TIMEOUT)
        writer.close(TIMEOUT)
        return [r is None for r in results]

    assert asyncio.run(main()) == [True, True, False]
    os.close(write_fd)
    assert read_all(read_fd) == b"line 0\nline 1\nline 2\n"
