"""Delay statistics of one host: fixed log buckets over sliding windows.

The delay of a delay marker is the peer's wall clock when the packet
arrived minus the marker's `timestamp_ms`.  It is counted in one of a fixed
set of buckets whose edges grow by `BUCKET_RATIO` from `LOW_MS` (0.1 ms) to
`HIGH_MS` (one hour); a percentile is read back as the geometric middle of
its bucket, which is within `MAX_RELATIVE_ERROR` (2%) of the exact
percentile of the same delays anywhere from 0.1 ms to one hour (below
0.1 ms the error is less than 0.1 ms).  A delay below zero or above one
hour says that the two clocks cannot be compared: it is counted apart and
left out of the percentiles.

`DelayStats` keeps one small table of bucket counts per second of the last
minute, and adds each second to one table since the host was first seen
as that second ends, so adding a delay costs one dict update, reading a
window costs at most 60 small tables, and reading everything since the
start costs one table and the current second.  Nothing here reads a clock: the caller passes the time
in, so the statistics can be checked with any clock.
"""

from __future__ import annotations

import json
import math
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

__all__ = [
    "BUCKET_COUNT",
    "BUCKET_RATIO",
    "HIGH_MS",
    "LOW_MS",
    "MAX_MARKER_SIZE",
    "MAX_RELATIVE_ERROR",
    "WINDOWS",
    "DelayChanges",
    "DelayDelta",
    "DelayStats",
    "DelaySummary",
    "bucket_bounds",
    "bucket_of",
    "bucket_value",
    "merge_delay",
    "parse_marker",
]

#: The lower edge of the first fine bucket, in milliseconds.
LOW_MS = 0.1
#: The largest delay that is counted, in milliseconds (one hour).
HIGH_MS = 3_600_000.0
#: Upper edge over lower edge of every bucket above `LOW_MS`.
BUCKET_RATIO = 1.039
#: The most a percentile read from the buckets differs from the exact one,
#: relative to it, from `LOW_MS` to `HIGH_MS`: sqrt(BUCKET_RATIO) - 1.
MAX_RELATIVE_ERROR = math.sqrt(BUCKET_RATIO) - 1
#: Bucket 0 holds 0 <= delay < LOW_MS; bucket i >= 1 holds
#: LOW_MS * BUCKET_RATIO**(i-1) <= delay < LOW_MS * BUCKET_RATIO**i.
BUCKET_COUNT = math.ceil(math.log(HIGH_MS / LOW_MS) / math.log(BUCKET_RATIO)) + 1
#: The windows `DelayStats.summaries` reports, by name: seconds, or None for
#: everything since the host was first seen.
WINDOWS: Mapping[str, float | None] = {"10s": 10.0, "1m": 60.0, "all": None}

_SECONDS_KEPT = 60  # the longest window
_NO_FRAME = 1 << 63  # above any frame count a host sends
_INV_LOW = 1.0 / LOW_MS
_INV_LOG_RATIO = 1.0 / math.log(BUCKET_RATIO)
_log = math.log


def bucket_of(delay_ms: float) -> int:
    """The bucket of a delay from 0 to `HIGH_MS` milliseconds."""
    if delay_ms < LOW_MS:
        return 0
    return min(int(_log(delay_ms * _INV_LOW) * _INV_LOG_RATIO) + 1, BUCKET_COUNT - 1)


def bucket_value(index: int) -> float:
    """The delay a bucket stands for: the geometric middle of its edges (half of `LOW_MS` for bucket 0)."""
    if index == 0:
        return LOW_MS / 2
    value: float = LOW_MS * BUCKET_RATIO ** (index - 0.5)
    return value


def bucket_bounds(index: int) -> tuple[float, float]:
    """The lower and upper edge of a bucket, in milliseconds."""
    if index == 0:
        return 0.0, LOW_MS
    return LOW_MS * BUCKET_RATIO ** (index - 1), LOW_MS * BUCKET_RATIO**index


#: The longest data read as a delay marker (the native module's are under 100 bytes).
MAX_MARKER_SIZE = 1024
#: What the native module writes in front of the frame count of a marker.
_MARKER_PREFIX = b'{"event":"delay_metric","frame_count":'
_MARKER_MIDDLE = b',"timestamp_ms":'


def parse_marker(data: bytes) -> tuple[int, float] | None:
    """The frame count and timestamp (ms) of a delay marker's data, or None if it is not one.

    The marker as the native module writes it is read without the JSON
    decoder; any other JSON object with an integer ``frame_count`` and a
    numeric ``timestamp_ms`` is read with it.  Data longer than
    `MAX_MARKER_SIZE` bytes is not a marker.
    """
    if data.startswith(_MARKER_PREFIX) and data.endswith(b"}"):
        frames, middle, digits = data[len(_MARKER_PREFIX) : -1].partition(_MARKER_MIDDLE)
        # Digits only, as JSON writes a whole number (int() would also take
        # signs, blanks and underscores); a leading zero is for the decoder.
        if (
            middle
            and frames.isdigit()
            and digits.isdigit()
            and (frames[0] != 48 or len(frames) == 1)
            and (digits[0] != 48 or len(digits) == 1)
        ):
            return int(frames), int(digits)
    if len(data) > MAX_MARKER_SIZE:
        return None
    try:
        marker = json.loads(data)
    except (ValueError, RecursionError):  # RecursionError: nested deeper than the decoder goes
        return None
    if not isinstance(marker, dict):
        return None
    frame_count, stamp = marker.get("frame_count"), marker.get("timestamp_ms")
    # bool is an int too, and not a count; NaN and infinities are not times.
    if type(frame_count) is not int or not (type(stamp) is int or (type(stamp) is float and math.isfinite(stamp))):
        return None
    return frame_count, stamp


@dataclass(frozen=True, slots=True)
class DelaySummary:
    """The delays of one window.  Delays are in milliseconds; the percentiles
    are None while the window holds no comparable delay."""

    #: The window's length in seconds; None for everything since the host was first seen.
    window: float | None
    #: Delays counted (from 0 to one hour).
    count: int
    p50_ms: float | None
    p95_ms: float | None
    p99_ms: float | None
    #: The largest delay, exact.
    max_ms: float | None
    #: Frames per second, from the rise of the markers' frame counts over the
    #: window (None before two markers have arrived).
    frames_per_second: float | None
    #: Delays below zero or above one hour: the clocks cannot be compared.
    not_comparable: int


class _Second:
    """The delays of one second (their count is the sum of `counts`)."""

    __slots__ = ("counts", "frames", "max", "not_comparable", "second", "sum")

    def __init__(self, second: int) -> None:
        self.second = second
        self.counts: dict[int, int] = {}
        self.sum = 0.0
        self.max = -1.0
        self.frames = 0
        self.not_comparable = 0


def _count_delay(slot: _Second, delay_ms: float) -> None:
    """Count one delay in its second: its bucket, sum and max, or apart when
    clocks cannot be compared (below 0, past HIGH_MS, NaN)."""
    if 0.0 <= delay_ms <= HIGH_MS:
        # HIGH_MS lies 0.2 of a bucket under the last edge: no rounding reaches past it.
        index = int(_log(delay_ms * _INV_LOW) * _INV_LOG_RATIO) + 1 if delay_ms >= LOW_MS else 0
        counts = slot.counts
        counts[index] = counts.get(index, 0) + 1
        slot.sum += delay_ms
        if delay_ms > slot.max:
            slot.max = delay_ms
    else:  # also NaN
        slot.not_comparable += 1


class DelayStats:
    """The delays of one host: the last minute second by second, and all of them since `start`.

    `start` is the time (in seconds, of the clock whose time is passed to
    `add` and `summary`) from which frames per second "since first seen"
    are counted.  The peer passes its wall clock, the one the delays are
    measured with: a step of that clock moves the windows with it.
    """

    def __init__(self, start: float) -> None:
        self.start = start
        self._ring = [_Second(-1) for _ in range(_SECONDS_KEPT)]
        self._slot = self._ring[0]
        self._first_marker: float | None = None  # time of the first marker
        self._last_frame = _NO_FRAME  # no rise is counted before a first frame count
        # Everything folded out of the ring; counts by bucket, only those above 0.
        self._counts: dict[int, int] = {}
        self._n = 0
        self._sum = 0.0
        self._max = -1.0
        self._frames = 0
        self._not_comparable = 0

    def add(self, delay_ms: float, frame_count: int, now: float) -> None:
        """Count one marker's delay and frame count, arrived at `now` (seconds)."""
        # Once per marker: keep the work fixed and small.
        slot = self._slot
        if int(now) != slot.second:
            slot = self._roll(int(now), now)
        if frame_count > self._last_frame:
            slot.frames += frame_count - self._last_frame
        self._last_frame = frame_count  # a restarted host counts again from its new start
        _count_delay(slot, delay_ms)

    def _roll(self, second: int, now: float) -> _Second:
        if self._first_marker is None:
            self._first_marker = now
        # The second that ends goes into the counts since the start at once
        # (and stays in the ring for the windows), so that those counts are
        # read from one table and the current second.
        self._fold(self._slot)
        # The slot was folded when its own second ended.  (It can be this very
        # second when the wall clock stepped back: then that second starts again.)
        slot = self._ring[second % _SECONDS_KEPT]
        slot.second = second
        slot.counts = {}
        slot.frames = slot.not_comparable = 0
        slot.sum = 0.0
        slot.max = -1.0
        self._slot = slot
        return slot

    def _fold(self, slot: _Second) -> None:
        counts = self._counts
        for index, n in slot.counts.items():
            counts[index] = counts.get(index, 0) + n
        self._n += sum(slot.counts.values())
        self._sum += slot.sum
        if slot.max > self._max:
            self._max = slot.max
        self._frames += slot.frames
        self._not_comparable += slot.not_comparable

    def absorb(self, other: DelayStats) -> None:
        """Add everything `other` counted to the counts since the start (none to the windows)."""
        counts = self._counts
        for index, n in other.sparse_counts().items():
            counts[index] = counts.get(index, 0) + n
        n, total, not_comparable = other.total()
        self._n += n
        self._sum += total
        self._not_comparable += not_comparable
        self._max = max(self._max, other._max, other._slot.max)
        self._frames += other._frames + other._slot.frames

    def _seconds(self, window: float | None, now: float) -> list[_Second]:
        """The seconds of the ring in `window`; for None, the one that has not been folded yet."""
        if window is None:
            return [self._slot]
        oldest = int(now) - math.ceil(window) + 1
        return [slot for slot in self._ring if oldest <= slot.second <= int(now)]

    def counts(self, window: float | None = None, now: float = 0.0) -> list[int]:
        """The count of every bucket over `window` seconds up to `now`, or since the start (None)."""
        counts = [0] * BUCKET_COUNT
        for index, n in self.sparse_counts(window, now).items():
            counts[index] = n
        return counts

    def sparse_counts(self, window: float | None = None, now: float = 0.0) -> dict[int, int]:
        """`counts`, only the buckets above 0, by bucket."""
        counts = dict(self._counts) if window is None else {}
        for slot in self._seconds(window, now):
            for index, n in slot.counts.items():
                counts[index] = counts.get(index, 0) + n
        return counts

    def total(self) -> tuple[int, float, int]:
        """Since the start: the delays counted, their sum in ms, and those not comparable."""
        live = self._seconds(None, 0.0)
        return (
            self._n + sum(sum(s.counts.values()) for s in live),
            self._sum + sum(s.sum for s in live),
            self._not_comparable + sum(s.not_comparable for s in live),
        )

    def summary(self, window: float | None, now: float) -> DelaySummary:
        """The delays of the last `window` seconds up to `now`, or since the start (None)."""
        slots = self._seconds(window, now)
        counts = self.counts(window, now)
        count = sum(sum(s.counts.values()) for s in slots)
        biggest = max((s.max for s in slots), default=-1.0)
        frames = sum(s.frames for s in slots)
        not_comparable = sum(s.not_comparable for s in slots)
        if window is None:
            count += self._n
            biggest = max(biggest, self._max)
            frames += self._frames
            not_comparable += self._not_comparable
            since = self.start
        else:
            since = int(now) - math.ceil(window) + 1
            if self._first_marker is not None:
                since = max(since, self._first_marker)
        span = now - since
        fps = frames / span if self._first_marker is not None and span > 0 else None
        p50, p95, p99 = percentiles(counts, (0.50, 0.95, 0.99), biggest)
        return DelaySummary(
            window=window,
            count=count,
            p50_ms=p50,
            p95_ms=p95,
            p99_ms=p99,
            max_ms=biggest if count else None,
            frames_per_second=fps,
            not_comparable=not_comparable,
        )

    def summaries(self, now: float) -> dict[str, DelaySummary]:
        """A summary of each of `WINDOWS`, by name."""
        return {name: self.summary(window, now) for name, window in WINDOWS.items()}


def percentiles(counts: Sequence[int], ranks: Iterable[float], biggest: float) -> list[float | None]:
    """The delay at each rank (0 to 1) of bucket `counts`: the middle of the
    bucket holding the ceil(rank * n)-th smallest delay, never above
    `biggest`.  None for every rank when the counts are all zero."""
    ranks = list(ranks)
    total = sum(counts)
    if not total:
        return [None] * len(ranks)
    wanted = [max(1, math.ceil(rank * total)) for rank in ranks]
    found: list[float | None] = []
    seen = 0
    index = 0
    for target in wanted:  # ranks in increasing order
        while seen + counts[index] < target:
            seen += counts[index]
            index += 1
        found.append(min(bucket_value(index), biggest))
    return found


#: What `DelayDelta.take` gives: the first marker's time, the first and last
#: frame counts, and each second's buckets (bucket, count), sum, max, frame
#: rise and delays not comparable, in the order the seconds came.
DelayChanges = dict[str, Any]


class DelayDelta(DelayStats):
    """The delays of one host since they were last taken, as a peer that
    reports to another process counts them (see `velnor.workers`).

    `add` keeps each second's buckets apart, and `take` hands them over
    and starts again; `DelayStats.merge` adds them to the statistics of the
    process that shows them, which then read as if it had counted every
    marker itself.  The rise of the frame counts across two takes is left
    to `merge`, which knows the last frame count before them.  Nothing of
    `DelayStats` but `add` is kept up to date here.
    """

    def __init__(self, start: float) -> None:
        super().__init__(start)
        self._clear()

    def _clear(self) -> None:
        self._by_second: dict[int, _Second] = {}
        self._current = _Second(-1)
        self._first: float | None = None
        self._first_frame: int | None = None
        self._first_second = 0
        self._last_frame = _NO_FRAME

    def __bool__(self) -> bool:
        return self._first is not None

    def add(self, delay_ms: float, frame_count: int, now: float) -> None:
        """Count one marker's delay and frame count, arrived at `now` (seconds)."""
        # Once per marker: keep the work fixed and small.
        second = int(now)
        slot = self._current
        if second != slot.second:
            found = self._by_second.get(second)
            if found is None:
                found = self._by_second[second] = _Second(second)
            self._current = slot = found
        if self._first is None:
            self._first = now
            self._first_frame = frame_count
            self._first_second = second
        elif frame_count > self._last_frame:
            slot.frames += frame_count - self._last_frame
        self._last_frame = frame_count
        _count_delay(slot, delay_ms)

    def take(self) -> DelayChanges | None:
        """What was added since the last take (None if nothing), and start again."""
        if self._first is None:
            return None
        changes: DelayChanges = {
            "first": self._first,
            "first_frame": self._first_frame,
            "first_second": self._first_second,
            "last_frame": self._last_frame,
            "seconds": [
                [s.second, sorted(s.counts.items()), s.sum, s.max, s.frames, s.not_comparable]
                for s in self._by_second.values()
            ],
        }
        self._clear()
        return changes


def _merge_second(stats: DelayStats, second: int, row: list[Any]) -> None:
    """Add one second of a `DelayDelta.take` to `stats`."""
    _, buckets, total, biggest, frames, not_comparable = row
    slot = stats._slot
    folded = False
    if second > slot.second:
        slot = stats._roll(second, float(second))
    elif second < slot.second:
        # A second that came late (from another process): it is in the
        # ring if the ring still holds it, and in the counts since the start
        # at once, as every second but the current one is.
        folded = True
        slot = stats._ring[second % _SECONDS_KEPT]
        if slot.second < second:  # what it holds is out of every window, and folded
            slot.second = second
            slot.counts = {}
            slot.frames = slot.not_comparable = 0
            slot.sum = 0.0
            slot.max = -1.0
        elif slot.second > second:  # older than the ring
            slot = _Second(second)
    counts = slot.counts
    for index, n in buckets:
        counts[index] = counts.get(index, 0) + n
    slot.sum += total
    slot.max = max(slot.max, biggest)
    slot.frames += frames
    slot.not_comparable += not_comparable
    if folded:
        late = _Second(second)
        late.counts = dict(buckets)
        late.sum, late.max, late.frames, late.not_comparable = total, biggest, frames, not_comparable
        stats._fold(late)


def merge_delay(stats: DelayStats, changes: DelayChanges) -> None:
    """Add what a `DelayDelta` took to `stats`, as if `stats` had counted each marker."""
    if stats._first_marker is None or changes["first"] < stats._first_marker:
        first_marker = changes["first"]
    else:
        first_marker = stats._first_marker
    first_frame = changes["first_frame"]
    rise = first_frame - stats._last_frame if first_frame > stats._last_frame else 0
    for row in changes["seconds"]:
        second = row[0]
        if rise and second == changes["first_second"]:
            row = [*row[:4], row[4] + rise, row[5]]
            rise = 0
        _merge_second(stats, second, row)
    stats._first_marker = first_marker
    stats._last_frame = changes["last_frame"]
