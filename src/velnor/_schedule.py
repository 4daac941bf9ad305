"""When the client's connection writes a packet, decided without any I/O.

`SendScheduler` is told what happens to one connection: a packet offered
(with the bytes the transport's buffer holds), the transport pausing and
resuming, a turn of the event loop ending, the close starting, and, at each
look of the watchdog, the time and the bytes still unsent.  It answers with
decisions: write the frame now, add it to the turn's batch, wait in line,
flush the batch, let the next one in line go, abort for a stall.  It never
touches a socket, a future or a clock; the asyncio connection maps its
answers to ``transport.write``, futures and timers, and the tests drive it
with a fake buffer and a clock in milliseconds.

The rules:

- A packet that finds the buffer empty and the connection quiet (nothing
  written for `quiet`, 0.1 ms) is written at once, so a lone notification
  goes out without delay.  Packets that follow it closely (in the same
  loop turn, as a rule), or that find the buffer holding data, are framed
  into the turn's batch, which is written as one write when the turn ends,
  or as soon as it holds `hold_limit` bytes: one system call per burst, not
  per packet, and asyncio adds up its whole buffer at every write, so frames
  written one by one would cost that sum each.
- A packet is let in (written or batched) only while the buffer and the
  batch together are at or under the high-water mark and the transport has
  not paused; otherwise it waits in line, and the line is let go, in order,
  under the same rule.  So the buffer never holds more than the high-water
  mark plus one frame.
- A packet's outcome is decided where it is let in: once in, it is written
  or, if the connection is aborted first, counted among the dropped bytes.
- One watchdog serves the send and the close: while something waits for the
  peer, it looks `checks` times per timeout whether the peer took bytes
  (what was outstanding at the last look, in the buffer, the batch and the
  kernel's send queue, plus what was let in since, is more than what is
  outstanding now); when it took none for a whole timeout, the connection
  is to be aborted.  A slow peer that
  keeps taking data is never a stalled one.
"""

from __future__ import annotations

import collections
import enum
from dataclasses import dataclass

__all__ = ["CLOSE_LOOK_MAX", "HOLD_LIMIT", "STALL_CHECKS", "WRITE_QUIET", "Decision", "SendScheduler", "Stall"]

#: Bytes of frames the turn's batch holds before it is written without
#: waiting for the end of the turn.
HOLD_LIMIT = 16 * 1024
#: A packet is written at once only when the connection has not written for
#: this long (seconds): what follows a write closely is in the same burst,
#: most often the same loop turn, and goes into the turn's batch.  Marking
#: turns by the clock spares a callback per lone packet.
WRITE_QUIET = 0.0001
#: How often, within one send or close timeout, the watchdog looks at
#: whether the peer has taken data.
STALL_CHECKS = 8
#: The longest gap between two looks while closing (seconds), so that the
#: close's overall limit is kept closely when there is no stall timeout.
CLOSE_LOOK_MAX = 0.25


class Decision(enum.Enum):
    """What to do with an offered packet."""

    #: Frame it and write it now: the first of this turn, into an empty buffer.
    WRITE = "write"
    #: Frame it into the turn's batch (then `add` says whether to flush).
    BATCH = "batch"
    #: Put it in line: it is let go by `next_out` in its turn.
    WAIT = "wait"


class StallKind(enum.Enum):
    SEND = "send"
    CLOSE = "close"
    CLOSE_LIMIT = "close limit"


@dataclass(frozen=True, slots=True)
class Stall:
    """The watchdog's verdict: abort the connection."""

    kind: StallKind
    #: Seconds (in the clock's unit) since the peer last took data, or since
    #: the close started for CLOSE_LIMIT.
    seconds: float
    #: The timeout or limit that was reached.
    limit: float
    #: How many packets waited in line.
    waiting: int


class SendScheduler[T]:
    """The write decisions of one connection; `T` is whatever stands for a
    packet in line (the asyncio connection uses its futures)."""

    def __init__(
        self,
        high: int,
        *,
        send_timeout: float | None,
        hold_limit: int = HOLD_LIMIT,
        checks: int = STALL_CHECKS,
        window: float = 10.0,
        quiet: float = WRITE_QUIET,
    ) -> None:
        if high < 0 or hold_limit <= 0 or checks <= 0:
            raise ValueError("high must be >= 0, hold_limit and checks positive")
        self.high = high
        self.hold_limit = hold_limit
        self.send_timeout = send_timeout
        self.checks = checks
        self.quiet = quiet
        self.line: collections.deque[T] = collections.deque()
        #: The transport asked to pause writing and has not resumed.
        self.paused = False
        #: A message of websockets' own send is being written: nothing else
        #: goes until it is done.
        self.holding = False
        #: Bytes framed into the turn's batch and not yet written.
        self.batch = 0
        #: When the connection last wrote (a packet at once, or a batch).
        self.wrote_at = float("-inf")
        self.resumes = 0
        self.closing = False
        #: Packets let in (their sends succeed), since the connection opened,
        #: and the bytes of their frames.
        self.accepted = 0
        self.written = 0
        # -- the watchdog
        self.watching = False
        self.moved_at = 0.0
        self.seen_outstanding = 0
        self.seen_written = 0
        self.seen_resumes = 0
        self._close_stall: float | None = None
        self._close_limit: float | None = None
        self._close_started = 0.0
        # -- (time, accepted) marks, for `recent`
        self.window = send_timeout if send_timeout is not None else window
        # A few marks per window, kept for a stall's length (one timeout) and
        # the window before it.
        self._marks: collections.deque[tuple[float, int]] = collections.deque(maxlen=3 * checks + 2)
        #: When the peer last took data before a stall (else +inf).
        self.stalled_from = float("inf")
        self._last_mark = float("-inf")

    # -- offering a packet ------------------------------------------------------

    def offer(self, buffered: int, now: float) -> Decision:
        """Where a packet goes, with `buffered` bytes in the transport's buffer.

        WRITE and BATCH let it in (then call `wrote` or `add`); WAIT means
        `enqueue` it.
        """
        if self.line or self.holding or self.paused or buffered + self.batch > self.high:
            return Decision.WAIT
        if self.batch or buffered or now - self.wrote_at < self.quiet:
            return Decision.BATCH
        self.wrote_at = now
        return Decision.WRITE

    def wrote(self, size: int) -> None:
        """A packet let in by WRITE was written, a frame of `size` bytes."""
        self.accepted += 1
        self.written += size

    def add(self, size: int) -> bool:
        """A frame of `size` bytes went into the batch; True: write the batch now."""
        self.accepted += 1
        self.written += size
        self.batch += size
        return self.batch >= self.hold_limit

    def flushed(self, now: float) -> None:
        """The batch was written (or dropped with the transport)."""
        self.batch = 0
        self.wrote_at = now

    def end_turn(self, now: float) -> bool:
        """The loop turn ended; True: write the batch."""
        self.mark(now)
        return self.batch > 0

    def enqueue(self, token: T) -> None:
        self.line.append(token)

    def next_out(self, buffered: int) -> T | None:
        """The next packet in line that may go now, taken off the line; None
        while the line is empty or must wait.  The caller frames it and calls
        `add` (or, for a message of websockets' own send, `hold`), or drops
        it without a call if its sender has gone."""
        if not self.line or self.holding or self.paused or self.closing or buffered + self.batch > self.high:
            return None
        return self.line.popleft()

    def hold(self) -> None:
        """A message of websockets' own send is being written."""
        self.holding = True

    def release(self) -> None:
        """websockets' own send is done with its message."""
        self.holding = False

    def pause(self) -> None:
        self.paused = True

    def resume(self) -> None:
        self.paused = False
        self.resumes += 1

    def take_line(self) -> list[T]:
        """Everything in line, taken off it (to fail)."""
        taken = list(self.line)
        self.line.clear()
        return taken

    @property
    def direct(self) -> bool:
        """Whether a packet offered now could be let in, buffer permitting."""
        return not (self.line or self.holding or self.paused)

    # -- closing and aborting ----------------------------------------------------

    def start_close(self, now: float, stall: float | None, limit: float | None) -> list[T]:
        """The close starts: what waits in line is returned to fail at once,
        and the watchdog is to be started afresh (`start_watch`) to watch the
        close: a stall after `stall`, at most `limit` in all."""
        self.closing = True
        self._close_stall, self._close_limit, self._close_started = stall, limit, now
        self.watching = False
        return self.take_line()

    def dropped(self, buffered: int) -> int:
        """Bytes an abort drops besides the kernel's: the buffer's and the batch's."""
        return buffered + self.batch

    # -- the watchdog --------------------------------------------------------------

    def _timeout(self) -> float | None:
        return self._close_stall if self.closing else self.send_timeout

    def interval(self) -> float | None:
        """The time between two looks, or None when there is nothing to bound."""
        timeout = self._timeout()
        if self.closing:
            if timeout is None:
                return CLOSE_LOOK_MAX if self._close_limit is not None else None
            return min(timeout / self.checks, CLOSE_LOOK_MAX)
        return None if timeout is None else timeout / self.checks

    def waits_for_peer(self) -> bool:
        """Whether something waits on the peer taking data."""
        return self.closing or self.paused or (bool(self.line) and not self.holding)

    def start_watch(self, now: float, outstanding: int) -> float | None:
        """Start watching, if not already; the delay to the first look, or
        None when no look is needed (already watching, or no timeout)."""
        if self.watching:
            return None
        delay = self.interval()
        if delay is None:
            return None
        self.watching = True
        self.moved_at = now
        self.seen_outstanding, self.seen_written = outstanding, self.written
        self.seen_resumes = self.resumes
        return delay

    def look(self, now: float, outstanding: int) -> float | Stall | None:
        """One look of the watchdog: the delay to the next look, a Stall, or
        None once nothing needs watching (the watch stops)."""
        self.mark(now)
        if not (self.closing or self.line or self.holding):
            self.watching = False
            return None
        # What the peer took since the last look: what was outstanding then,
        # plus what was let in since, minus what is outstanding now.
        taken = self.seen_outstanding + self.written - self.seen_written - outstanding
        if taken > 0 or self.resumes != self.seen_resumes or not self.waits_for_peer():
            self.moved_at = now
        self.seen_outstanding, self.seen_written, self.seen_resumes = outstanding, self.written, self.resumes
        timeout = self._timeout()
        stalled = now - self.moved_at
        if timeout is not None and stalled >= timeout:
            self.watching = False
            self.stalled_from = self.moved_at
            kind = StallKind.CLOSE if self.closing else StallKind.SEND
            return Stall(kind, stalled, timeout, len(self.line))
        if self.closing and self._close_limit is not None and now - self._close_started >= self._close_limit:
            self.watching = False
            return Stall(StallKind.CLOSE_LIMIT, now - self._close_started, self._close_limit, 0)
        delay = self.interval()
        if delay is None:
            self.watching = False
        return delay

    # -- what True cost ------------------------------------------------------------

    def mark(self, now: float) -> None:
        """Note how many packets were let in by `now` (kept a few per window)."""
        if now - self._last_mark >= self.window / self.checks:
            self._marks.append((now, self.accepted))
            self._last_mark = now

    def recent(self, now: float) -> tuple[int, float]:
        """(how many packets were let in, over how many seconds): an upper
        bound of what a peer that died now may have lost.

        The span is the last `window`, or, after a stall, the window before
        the peer last took data and everything since: what a stalled peer
        loses was let in before it stopped.  The count starts at the newest
        mark at least that old (or at the start), so it is never fewer.
        """
        start = min(now, self.stalled_from) - self.window
        base = 0
        for at, count in self._marks:
            if at > start:
                break
            base = count
        return self.accepted - base, now - start
