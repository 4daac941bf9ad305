"""The send scheduler without sockets: a fake transport buffer, a fake peer
that takes bytes, and a clock in milliseconds.

`FakeConnection` does with the scheduler's decisions what PeerConnection
does with them (write, batch, put in line, flush at the end of a turn, let
the line go, look with the watchdog, abort); hypothesis drives it with
random sends, turns, reads of the peer, pauses of the clock, messages of
websockets' own send, cancellations and closes, and every step checks what
the connection promises: order, the buffer's bound, no success without its
frame written or counted at an abort, the results of one connection all
True and then all False, no stall while the peer takes data.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from velnor._schedule import HOLD_LIMIT, WRITE_QUIET, Decision, SendScheduler, Stall, StallKind

#: The quiet time before a write at once, in the tests' milliseconds.
QUIET = WRITE_QUIET * 1000


@dataclass
class FakeConnection:
    """The asyncio connection's side, with a buffer the fake peer drains."""

    high: int
    send_timeout: float | None
    hold_limit: int = HOLD_LIMIT
    #: What the kernel's send queue takes at once from a write into an empty buffer.
    kernel_max: int = 0
    close_stall: float | None = 1000.0
    close_limit: float | None = None
    sched: SendScheduler[int] = field(init=False)
    now: float = 0.0
    buffer: int = 0  # bytes in asyncio's buffer
    kernel: int = 0  # bytes in the kernel's send queue
    writes: int = 0
    paused: bool = False
    wire: list[int] = field(default_factory=list)  # packet ids, in the order written
    batch: list[int] = field(default_factory=list)
    sizes: dict[int, int] = field(default_factory=dict)
    results: dict[int, bool] = field(default_factory=dict)  # decided outcomes, by id
    order: list[int] = field(default_factory=list)  # ids in the order sent
    cancelled: set[int] = field(default_factory=set)
    due: float | None = None  # the watchdog's next look
    turn: bool = False  # an end of turn is scheduled
    own_active: int | None = None  # the message of websockets' own send being written
    own_in_line: dict[int, bool] = field(default_factory=dict)
    dead: bool = False
    closing: bool = False
    stalls: list[Stall] = field(default_factory=list)
    dropped: int | None = None
    lost: list[int] = field(default_factory=list)  # let in, framed, and dropped unwritten by the abort
    took_at: list[float] = field(default_factory=list)  # when the peer took bytes
    stalled_at: float = 0.0

    def __post_init__(self) -> None:
        self.sched = SendScheduler(self.high, send_timeout=self.send_timeout, hold_limit=self.hold_limit, quiet=QUIET)
        self.low = self.high // 4

    # -- the transport --------------------------------------------------------

    def write(self, ids: list[int]) -> None:
        if self.dead:
            return
        size = sum(self.sizes[i] for i in ids)
        self.writes += 1
        if self.buffer == 0:  # asyncio sends into the socket at once
            size -= (direct := min(size, self.kernel_max - self.kernel))
            self.kernel += direct
        self.buffer += size
        self.wire += ids
        # The bound: the high-water mark plus one frame.
        assert self.buffer <= self.high + max(self.sizes[i] for i in ids)
        if self.buffer > self.high and not self.paused:
            self.paused = True
            self.sched.pause()
            if self.sched.holding:
                self.watch()

    def take(self, n: int) -> None:
        n = min(n, self.kernel + self.buffer)
        if n == 0 or self.dead:
            return
        self.kernel -= n
        if self.kernel < 0:
            self.buffer += self.kernel
            self.kernel = 0
        moved = min(self.buffer, self.kernel_max - self.kernel)
        self.buffer -= moved
        self.kernel += moved
        self.took_at.append(self.now)
        if self.paused and self.buffer <= self.low:
            self.paused = False
            self.sched.resume()
            self.pump()

    def outstanding(self) -> int:
        return self.buffer + self.kernel + sum(self.sizes[i] for i in self.batch)

    # -- the connection ---------------------------------------------------------

    def send(self, size: int) -> int:
        ident = len(self.order)
        self.order.append(ident)
        self.sizes[ident] = size
        if self.dead or self.closing:
            self.results[ident] = False
            return ident
        sched = self.sched
        decision = sched.offer(self.buffer, self.now)
        if decision is Decision.WRITE:
            self.write([ident])
            sched.wrote(size)
            self.results[ident] = True
            self.turn = True
        elif decision is Decision.BATCH:
            self.batch.append(ident)
            self.results[ident] = True
            if sched.add(size):
                self.flush()
            else:
                self.turn = True
        else:
            sched.enqueue(ident)
            self.watch()
            self.pump()
        return ident

    def own(self) -> None:
        if self.dead or self.closing or self.own_active is not None:
            return
        ident = len(self.order)
        self.order.append(ident)
        self.sizes[ident] = 0
        self.own_in_line[ident] = False
        if self.sched.direct:
            self.flush()
            self.sched.hold()
            self.own_active = ident
        else:
            self.sched.enqueue(ident)
            self.watch()
            self.pump()

    def own_done(self) -> None:
        """websockets' own send has written its message (its frames go on the wire now)."""
        if self.own_active is not None:
            if not self.dead:
                self.wire.append(self.own_active)
            self.own_active = None
            self.sched.release()
            self.pump()

    def cancel(self, pick: int) -> None:
        waiting = [i for i in self.sched.line if i not in self.cancelled]
        if waiting:
            self.cancelled.add(waiting[pick % len(waiting)])

    def flush(self) -> None:
        ids, self.batch = self.batch, []
        self.sched.flushed(self.now)
        if ids:
            self.write(ids)

    def end_turn(self) -> None:
        if self.turn:
            self.turn = False
            if self.sched.end_turn(self.now):
                self.flush()
            if self.sched.line:
                self.pump()

    def pump(self) -> None:
        sched = self.sched
        while sched.line:
            if self.dead or self.closing:
                self.fail_line()
                return
            let_go = []
            while (token := sched.next_out(self.buffer)) is not None:
                if token in self.cancelled:
                    continue
                if token in self.own_in_line:
                    self.flush()
                    sched.hold()
                    self.own_active = token
                    break
                self.batch.append(token)
                sched.add(self.sizes[token])
                let_go.append(token)
            if let_go:
                self.flush()
            for token in let_go:
                self.results[token] = True
            if not let_go or sched.paused or sched.holding:
                return

    def fail_line(self) -> None:
        for token in self.sched.take_line():
            if token not in self.cancelled and token not in self.own_in_line:
                self.results[token] = False

    def close(self) -> None:
        if self.dead or self.closing:
            return
        self.flush()
        self.closing = True
        for token in self.sched.start_close(self.now, self.close_stall, self.close_limit):
            if token not in self.cancelled and token not in self.own_in_line:
                self.results[token] = False
        self.due = None
        self.watch()

    # -- the clock and the watchdog ----------------------------------------------

    def watch(self) -> None:
        if self.due is None and not self.dead:
            delay = self.sched.start_watch(self.now, self.outstanding())
            if delay is not None:
                self.due = self.now + delay

    def advance(self, ms: float) -> None:
        until = self.now + ms
        while self.due is not None and self.due <= until:
            self.now = self.due
            self.due = None
            self.look()
        self.now = until

    def look(self) -> None:
        verdict = self.sched.look(self.now, self.outstanding())
        if isinstance(verdict, Stall):
            self.abort(verdict)
        elif verdict is not None:
            self.due = self.now + verdict

    def abort(self, stall: Stall) -> None:
        self.stalls.append(stall)
        self.stalled_at = self.now
        self.dropped = self.sched.dropped(self.buffer) + self.kernel
        # What was let in and never written is in the count, with the buffer.
        assert self.dropped == self.outstanding()
        self.lost += self.batch
        self.batch = []
        self.sched.flushed(self.now)
        self.dead = True
        self.fail_line()

    # -- what holds after every step -------------------------------------------

    def check(self) -> None:
        packets = [i for i in self.order if i not in self.own_in_line]
        # Order: the wire carries packets in the order they were sent.
        assert self.wire == sorted(self.wire)
        assert len(set(self.wire)) == len(self.wire)
        # A success is a packet written, or framed for the turn's write (counted by an abort).
        own = set(self.own_in_line)
        for ident, ok in self.results.items():
            if ok:
                assert ident in self.wire or ident in self.batch or ident in self.lost
            else:
                assert ident not in self.wire and ident not in self.batch and ident not in self.lost
        assert set(self.wire) - own <= {i for i, ok in self.results.items() if ok}
        # One connection's outcomes: all True, then all False (cancelled ones aside).
        decided = [self.results[i] for i in packets if i in self.results and i not in self.cancelled]
        assert decided == sorted(decided, reverse=True)
        assert self.sched.batch == sum(self.sizes[i] for i in self.batch)


STEP = st.one_of(
    st.tuples(st.just("send"), st.one_of(st.integers(2, 200), st.integers(200, 70000))),
    st.tuples(st.just("send"), st.integers(2, 200)),
    st.tuples(st.just("turn"), st.just(0)),
    st.tuples(st.just("take"), st.integers(0, 300_000)),
    st.tuples(st.just("wait"), st.integers(1, 700)),
    st.tuples(st.just("own"), st.just(0)),
    st.tuples(st.just("own_done"), st.just(0)),
    st.tuples(st.just("cancel"), st.integers(0, 1000)),
    st.tuples(st.just("close"), st.just(0)),
)


def play(conn: FakeConnection, steps: list[tuple[str, int]]) -> None:
    for kind, value in steps:
        if kind == "send":
            conn.send(value)
        elif kind == "turn":
            conn.end_turn()
        elif kind == "take":
            conn.take(value)
        elif kind == "wait":
            conn.advance(value)
        elif kind == "own":
            conn.own()
        elif kind == "own_done":
            conn.own_done()
        elif kind == "cancel":
            conn.cancel(value)
        elif kind == "close":
            conn.close()
        conn.check()


@settings(max_examples=400, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    high=st.sampled_from([0, 1000, 65536, 200_000]),
    send_timeout=st.sampled_from([None, 500.0, 1000.0]),
    hold_limit=st.sampled_from([64, 1024, HOLD_LIMIT]),
    kernel_max=st.sampled_from([0, 4096, 100_000]),
    steps=st.lists(STEP, max_size=120),
)
# A turn that has not ended when the stall is said: its batch is dropped and counted, its sends stay True.
@example(
    high=0,
    send_timeout=500.0,
    hold_limit=64,
    kernel_max=0,
    steps=[("send", 2), ("take", 2), ("send", 2), ("send", 2), ("wait", 500)],
)
def test_random_traffic_keeps_every_promise(
    high: int, send_timeout: float | None, hold_limit: int, kernel_max: int, steps: list[tuple[str, int]]
) -> None:
    conn = FakeConnection(high, send_timeout, hold_limit, kernel_max)
    play(conn, steps)
    # A stall is said only after the peer took nothing for the whole timeout.
    for stall in conn.stalls:
        assert stall.seconds >= stall.limit
        if stall.kind is not StallKind.CLOSE_LIMIT:
            assert not [t for t in conn.took_at if conn.stalled_at - stall.seconds < t <= conn.stalled_at]


@settings(max_examples=200, deadline=None, database=None)
@given(
    steps=st.lists(st.tuples(st.just("send"), st.integers(2, 70000)), min_size=1, max_size=200),
    takes=st.lists(st.integers(1, 100_000), min_size=1, max_size=50),
)
def test_a_peer_that_keeps_taking_data_is_never_a_stall(steps: list[tuple[str, int]], takes: list[int]) -> None:
    """A slow peer that takes a few bytes more often than once per timeout: the line is slow, never aborted."""
    conn = FakeConnection(65536, 1000.0)
    play(conn, steps)
    for n in takes * 20:
        conn.advance(900)
        conn.take(n)
        conn.end_turn()
        conn.check()
        if not conn.sched.line and not conn.buffer:
            break
    assert conn.stalls == []


@pytest.mark.parametrize("progress_at", [0, 130, 600, 990])
@pytest.mark.parametrize("checks", [None, 4, 8])
def test_a_stall_is_said_within_one_look_of_the_timeout(progress_at: int, checks: int | None) -> None:
    """The peer takes bytes once at `progress_at` ms and then nothing: the abort comes after the whole
    timeout since then, and at most one look (timeout / checks) later."""
    timeout = 1000.0
    conn = FakeConnection(1000, timeout)
    if checks is not None:
        conn.sched = SendScheduler(1000, send_timeout=timeout, checks=checks, quiet=QUIET)
    looks = conn.sched.checks
    for _ in range(3):
        conn.send(900)  # over the mark: the rest waits in line
    assert conn.sched.line
    conn.advance(progress_at)
    conn.take(10)
    last = conn.now
    while not conn.stalls and conn.now < 10 * timeout:
        conn.advance(1)
    (stall,) = conn.stalls
    assert stall.kind is StallKind.SEND
    assert timeout <= conn.now - last <= timeout + timeout / looks
    assert conn.sched.checks == (8 if checks is None else checks)  # eight looks per timeout by default


@pytest.mark.parametrize("size", [100, 1024, 5000])
def test_the_held_bytes_are_written_at_sixteen_kib(size: int) -> None:
    """Behind a buffer that holds data, small frames are written together once 16 KiB are framed
    (1 KiB frames reach it exactly with the 16th)."""
    conn = FakeConnection(1 << 20, None)
    conn.send(size)  # into an empty buffer: written at once
    conn.end_turn()
    writes = []
    while len(writes) < 3:
        before = len(conn.wire)
        conn.advance(1)  # far apart: only the buffer holding data keeps them together
        conn.send(size)
        if len(conn.wire) > before:
            writes.append(len(conn.wire) - before)
    frames = -(-16 * 1024 // size)
    assert writes == [frames, frames, frames]


def test_packets_of_one_turn_share_one_write_and_the_first_goes_at_once() -> None:
    """A socket that takes every write at once: one write for the first packet of a turn, one for the rest."""
    conn = FakeConnection(1 << 20, 1000.0, kernel_max=1 << 20)
    first = conn.send(20)
    assert (conn.wire, conn.writes, conn.buffer) == ([first], 1, 0)  # a lone notification is not held back
    rest = [conn.send(20) for _ in range(5)]
    assert conn.wire == [first]
    conn.end_turn()
    assert (conn.wire, conn.writes) == ([first, *rest], 2)
    conn.take(conn.kernel)
    conn.kernel_max = 0  # from now on the socket takes nothing at once
    conn.advance(1)
    alone = conn.send(20)  # the first of a new turn, into an empty buffer: at once
    assert conn.wire[-1] == alone and conn.buffer == 20
    conn.end_turn()
    # Behind a buffer that holds data, even the first of a turn waits for the turn's write.
    held = conn.send(20)
    assert conn.wire[-1] != held
    conn.end_turn()
    assert conn.wire[-1] == held
    # Once the peer has taken everything, the next turn's first packet goes at once again.
    conn.take(conn.buffer + conn.kernel)
    conn.advance(1)
    again = conn.send(20)
    assert conn.wire[-1] == again


@pytest.mark.parametrize(("gap", "at_once"), [(0.0, False), (QUIET / 2, False), (QUIET, True), (5.0, True)])
def test_only_a_packet_after_a_quiet_spell_is_written_at_once(gap: float, at_once: bool) -> None:
    """A socket that takes everything: what follows a write closely joins the batch, the rest goes at once."""
    conn = FakeConnection(1 << 20, None, kernel_max=1 << 20)
    conn.send(20)
    conn.advance(gap)
    later = conn.send(20)
    assert (conn.wire[-1] == later) is at_once
    conn.end_turn()
    assert conn.wire[-1] == later and conn.writes == 2
    # The turn's write counts as a write: what follows it closely joins the next batch.
    conn.advance(QUIET / 2)
    third = conn.send(20)
    assert conn.wire[-1] == later
    conn.end_turn()
    assert conn.wire[-1] == third


def test_close_fails_the_line_at_once_and_its_watchdog_bounds_the_handshake() -> None:
    """close() while packets wait: they fail when the close starts, not at the abort; what was let in is
    written first; a peer that keeps taking the backlog keeps the close going, one that stops is aborted."""
    conn = FakeConnection(1000, 1000.0, close_stall=300.0)
    ids = [conn.send(600) for _ in range(5)]
    waiting = list(conn.sched.line)
    assert waiting
    conn.close()
    assert [conn.results[i] for i in waiting] == [False] * len(waiting)
    assert not conn.sched.line and not conn.stalls
    for _ in range(10):  # the peer takes a little every 200 ms: no abort
        conn.advance(200)
        conn.take(50)
    assert not conn.stalls
    conn.advance(300 + 300 / 8)
    (stall,) = conn.stalls
    assert stall.kind is StallKind.CLOSE and stall.limit == 300.0
    assert conn.dropped == conn.buffer
    assert [conn.results[i] for i in ids] == [True] * (len(ids) - len(waiting)) + [False] * len(waiting)


def test_an_abort_counts_the_frames_of_the_turn_not_yet_written() -> None:
    """Packets let in this turn (their sends returned) and not yet written are dropped by the abort: counted."""
    conn = FakeConnection(1000, 500.0)
    conn.send(900)  # written
    conn.send(50)  # framed for the turn's write
    conn.send(60)
    waiting = conn.send(10)  # over the mark: in line
    assert conn.sched.line and [conn.sizes[i] for i in conn.batch] == [50, 60]
    conn.advance(600)
    (stall,) = conn.stalls
    assert stall.kind is StallKind.SEND and stall.waiting == 1
    assert conn.dropped == 900 + 50 + 60
    assert conn.results[waiting] is False


def test_a_paused_transport_lets_nothing_go_until_it_resumes() -> None:
    """Under the high-water mark but not yet at the low one, the line still waits for resume_writing."""
    conn = FakeConnection(1000, None)
    conn.send(1200)  # over the mark: paused
    line = [conn.send(100) for _ in range(3)]
    conn.take(400)  # 800 left: under the high-water mark, over the low one
    conn.pump()
    assert not set(line) & set(conn.wire)
    conn.take(600)  # under the low-water mark: resumed
    assert set(line) <= set(conn.wire)


def test_nothing_goes_while_websockets_own_send_writes_its_message() -> None:
    conn = FakeConnection(1 << 20, None)
    conn.own()
    packets = [conn.send(10) for _ in range(3)]
    conn.take(1 << 20)
    conn.pump()
    assert conn.wire == []
    conn.own_done()
    assert conn.wire == [0, *packets]


def test_the_close_limit_bounds_a_close_that_keeps_moving() -> None:
    conn = FakeConnection(1 << 20, 1000.0, close_stall=300.0, close_limit=2000.0)
    conn.send(500_000)
    conn.close()
    while not conn.stalls:
        conn.advance(100)
        conn.take(100)
    (stall,) = conn.stalls
    assert stall.kind is StallKind.CLOSE_LIMIT
    assert 2000 <= conn.now <= 2000 + 250


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((-1,), {"send_timeout": 1.0}),
        ((0,), {"send_timeout": 1.0, "hold_limit": 0}),
        ((0,), {"send_timeout": None, "checks": 0}),
    ],
)
def test_nonsense_bounds_are_refused(args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
    with pytest.raises(ValueError):
        SendScheduler(*args, **kwargs)


def test_recent_counts_at_least_the_packets_of_the_last_window() -> None:
    """The upper bound logged at an abort: never fewer than what went in during the window."""
    sched: SendScheduler[int] = SendScheduler(1 << 30, send_timeout=1000.0)
    sent_at = []
    for t in range(0, 5000, 10):
        sched.end_turn(float(t))
        sched.wrote(10)
        sent_at.append(t)
        now = float(t)
        exact = sum(1 for s in sent_at if s > now - 1000)
        count, span = sched.recent(now)
        assert exact <= count <= exact + 1000 / 8 / 10 + 1 and span == 1000


def test_after_a_stall_recent_counts_what_went_in_before_the_peer_stopped() -> None:
    """The peer takes nothing from 100 ms on; the abort comes a timeout later, when nothing has gone in for
    longer than a window: what the log counts still covers every packet let in since."""
    conn = FakeConnection(1000, 1000.0)
    for _ in range(30):
        conn.advance(10)
        conn.send(300)  # the first few go in, the rest wait
    conn.advance(1)
    conn.take(100)
    let_in = sum(conn.results.values())
    assert let_in and conn.sched.line
    while not conn.stalls:
        conn.advance(50)
    count, span = conn.sched.recent(conn.now)
    assert count >= let_in and span >= 2000


# -- the boundaries of letting a packet in ----------------------------------------------

HIGH = 1000


def scheduler_in(state: str, buffered: int) -> SendScheduler[int]:
    """A scheduler with the high-water mark at 1000 bytes, after a packet that left `buffered` bytes in the
    buffer, in `state`: "open", "paused", "holding" (websockets' own send writes), "line" (one waits),
    "closing"."""
    sched: SendScheduler[int] = SendScheduler(HIGH, send_timeout=1000.0, quiet=QUIET)
    assert sched.offer(0, 0.0) is Decision.WRITE
    sched.wrote(buffered)
    if state == "paused":
        sched.pause()
    elif state == "holding":
        sched.hold()
    elif state == "line":
        sched.enqueue(-1)
    elif state == "closing":
        sched.enqueue(-1)
        sched.start_close(0.0, 1000.0, None)
    return sched


@pytest.mark.parametrize(
    ("state", "buffered", "batch", "decision"),
    [
        ("open", HIGH - 1, 0, Decision.BATCH),
        ("open", HIGH, 0, Decision.BATCH),  # at the mark: still let in
        ("open", HIGH + 1, 0, Decision.WAIT),
        ("open", HIGH - 10, 10, Decision.BATCH),  # the batch counts with the buffer
        ("open", HIGH - 10, 11, Decision.WAIT),
        ("paused", 0, 0, Decision.WAIT),  # drained under the mark, but not resumed yet
        ("holding", 0, 0, Decision.WAIT),
        ("line", 0, 0, Decision.WAIT),  # nobody overtakes the line
    ],
)
def test_a_packet_is_let_in_only_at_or_under_the_mark_of_an_open_quiet_line(
    state: str, buffered: int, batch: int, decision: Decision
) -> None:
    sched = scheduler_in(state, buffered)
    if batch:
        sched.add(batch)
    assert sched.offer(buffered, 10.0) is decision


@pytest.mark.parametrize(
    ("state", "buffered", "goes"),
    [
        ("line", HIGH, True),  # at the mark: the first in line goes
        ("line", HIGH + 1, False),
        ("paused", 0, False),
        ("holding", 0, False),
        ("closing", 0, False),
    ],
)
def test_the_line_is_let_go_only_at_or_under_the_mark_of_an_open_connection(
    state: str, buffered: int, goes: bool
) -> None:
    sched = scheduler_in(state, 0)
    if state in ("paused", "holding", "closing"):
        sched.enqueue(7)
    token = sched.next_out(buffered)
    assert (token is not None) is goes


# -- the watchdog in its rarer states ---------------------------------------------------


def look_until_stall(
    sched: SendScheduler[int], now: float, outstanding: Any, until: float
) -> tuple[float, Stall | None]:
    """Run the watchdog from its start at `now`; `outstanding(now)` is what the peer has not taken yet."""
    delay = sched.start_watch(now, outstanding(now))
    assert delay is not None
    while now < until:
        now += delay
        verdict = sched.look(now, outstanding(now))
        if isinstance(verdict, Stall):
            return now, verdict
        if verdict is None:
            return now, None
        delay = verdict
    return now, None


@pytest.mark.parametrize("stall", [10.0, 60.0, None])
def test_a_close_that_keeps_moving_ends_within_a_quarter_second_of_its_limit(stall: float | None) -> None:
    """In seconds, as the client runs it: however long the close's stall timeout (or none at all), the
    watchdog looks at least every 0.25 s, so the close limit is kept closely."""
    sched: SendScheduler[int] = SendScheduler(1 << 20, send_timeout=10.0)
    sched.wrote(500_000)
    sched.start_close(0.0, stall, 2.0)
    now, verdict = look_until_stall(sched, 0.0, lambda t: 500_000 - int(t * 1000), 100.0)
    assert isinstance(verdict, Stall) and verdict.kind is StallKind.CLOSE_LIMIT
    assert 2.0 <= now < 2.25 and verdict.limit == 2.0


@pytest.mark.parametrize(("paused", "stalls"), [(True, True), (False, False)])
def test_websockets_own_send_stalls_only_behind_a_paused_transport(paused: bool, stalls: bool) -> None:
    """websockets' own send writes a message while the peer takes nothing: behind a paused transport it
    waits for the peer (a stall after the timeout); unpaused it waits for its own producer (never a stall)."""
    sched: SendScheduler[int] = SendScheduler(HIGH, send_timeout=1000.0)
    sched.hold()
    if paused:
        sched.pause()
    else:
        sched.enqueue(1)  # a packet waits behind it: the watchdog runs
    now, verdict = look_until_stall(sched, 0.0, lambda t: 5000, 10_000.0)
    if stalls:
        assert isinstance(verdict, Stall) and verdict.kind is StallKind.SEND
        assert 1000.0 <= now <= 1000.0 + 1000.0 / 8
    else:
        assert verdict is None and now >= 10_000.0


def test_a_wait_long_after_the_last_one_gets_a_whole_timeout() -> None:
    """The watchdog stops when the line empties; a packet that waits much later is timed from then."""
    sched: SendScheduler[int] = SendScheduler(HIGH, send_timeout=1000.0)
    sched.wrote(HIGH + 1)
    sched.enqueue(1)
    assert sched.start_watch(0.0, HIGH + 1) is not None
    assert sched.next_out(HIGH) == 1  # the peer took a byte: the line goes
    sched.add(10)
    assert sched.look(125.0, HIGH + 10) is None  # nothing waits: the watch stops
    sched.enqueue(2)  # a minute later
    now, verdict = look_until_stall(sched, 60_000.0, lambda t: HIGH + 10, 70_000.0)
    assert isinstance(verdict, Stall) and 61_000.0 <= now <= 61_125.0


def test_a_transport_that_resumes_writing_is_a_peer_that_takes_data() -> None:
    """Where the bytes the kernel holds cannot be told apart, a resume is the sign that the peer took some:
    a line that waits across resumes is slow, never stalled."""
    sched: SendScheduler[int] = SendScheduler(HIGH, send_timeout=1000.0)
    sched.wrote(HIGH + 1)
    sched.pause()
    sched.enqueue(1)
    delay = sched.start_watch(0.0, HIGH + 1)
    assert delay is not None
    now = 0.0
    for _ in range(40):  # five timeouts
        now += delay
        sched.resume()
        sched.pause()
        verdict = sched.look(now, HIGH + 1)
        assert not isinstance(verdict, Stall) and verdict is not None
        delay = verdict
