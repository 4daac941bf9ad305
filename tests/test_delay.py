"""Delay statistics: percentiles from the buckets against exact percentiles of
random samples, the windows under a hand-driven clock, and marker parsing."""

from __future__ import annotations

import json
import math
import random

import pytest

from velnor.delay import (
    BUCKET_COUNT,
    HIGH_MS,
    LOW_MS,
    MAX_MARKER_SIZE,
    MAX_RELATIVE_ERROR,
    DelayStats,
    bucket_bounds,
    bucket_of,
    parse_marker,
)


def exact(samples: list[float], rank: float) -> float:
    """The nearest-rank percentile: the ceil(rank * n)-th smallest sample."""
    ordered = sorted(samples)
    return ordered[max(1, math.ceil(rank * len(ordered))) - 1]


def log_uniform(rng: random.Random, low: float, high: float) -> float:
    return math.exp(rng.uniform(math.log(low), math.log(high)))


DISTRIBUTIONS = {
    "log-uniform over the whole range": lambda rng: log_uniform(rng, LOW_MS, HIGH_MS),
    "a screencast: around 20 ms": lambda rng: max(LOW_MS, rng.gauss(20.0, 4.0)),
    "sub-millisecond loopback": lambda rng: log_uniform(rng, LOW_MS, 1.0),
    "a long tail": lambda rng: min(HIGH_MS, LOW_MS + rng.paretovariate(1.2)),
    "two clusters far apart": lambda rng: rng.choice((0.3, 45_000.0)) * rng.uniform(0.9, 1.1),
    "near the top": lambda rng: log_uniform(rng, HIGH_MS / 2, HIGH_MS),
}


def test_the_error_bound_is_what_is_promised() -> None:
    assert MAX_RELATIVE_ERROR <= 0.02
    low, high = bucket_bounds(BUCKET_COUNT - 1)
    assert low <= HIGH_MS <= high


@pytest.mark.parametrize("distribution", DISTRIBUTIONS.values(), ids=DISTRIBUTIONS.keys())
def test_percentiles_are_within_two_percent_of_the_exact_ones(distribution: object) -> None:
    rng = random.Random(24)
    for size in (1, 2, 7, 100, 1000, 5000):
        samples = [distribution(rng) for _ in range(size)]  # type: ignore[operator]
        stats = DelayStats(start=0.0)
        for i, delay in enumerate(samples):
            stats.add(delay, i, now=i * 0.001)
        summary = stats.summary(None, now=10.0)
        assert summary.count == size
        assert summary.max_ms == max(samples)
        for rank, got in ((0.50, summary.p50_ms), (0.95, summary.p95_ms), (0.99, summary.p99_ms)):
            want = exact(samples, rank)
            assert got is not None
            assert abs(got - want) <= MAX_RELATIVE_ERROR * want + 1e-12, (size, rank, got, want)
            assert got <= max(samples)  # a bucket's middle never claims more than the largest delay


def test_every_bucket_edge_holds_the_bound() -> None:
    # The values right at and right under each edge are the worst cases.
    for index in range(1, BUCKET_COUNT):
        low, high = bucket_bounds(index)
        for delay in (low * (1 + 1e-9), high * (1 - 1e-9)):
            if delay > HIGH_MS:
                continue
            stats = DelayStats(0.0)
            stats.add(delay, 0, 0.0)
            stats.add(HIGH_MS, 0, 0.0)  # so that the max does not clamp the estimate
            got = stats.summary(None, 1.0).p50_ms
            assert got is not None
            assert abs(got - delay) <= MAX_RELATIVE_ERROR * delay, (index, delay, got)


@pytest.mark.parametrize(
    ("delay", "comparable"),
    [
        (0.0, True),
        (LOW_MS / 2, True),
        (HIGH_MS, True),
        (-0.001, False),
        (-5000.0, False),
        (HIGH_MS + 1, False),
        (math.inf, False),
        (-math.inf, False),
        (math.nan, False),
    ],
)
def test_delays_the_clocks_cannot_compare_are_counted_apart(delay: float, comparable: bool) -> None:
    stats = DelayStats(0.0)
    stats.add(delay, 1, 0.5)
    for window in (10.0, 60.0, None):
        summary = stats.summary(window, 0.9)
        assert (summary.count, summary.not_comparable) == ((1, 0) if comparable else (0, 1))
        if not comparable:
            assert summary.p50_ms is None and summary.max_ms is None


def test_bucket_of_is_monotonic_and_covers_the_range() -> None:
    assert bucket_of(0.0) == 0
    assert bucket_of(LOW_MS) == 1
    assert bucket_of(HIGH_MS) == BUCKET_COUNT - 1
    rng = random.Random(5)
    values = sorted(log_uniform(rng, LOW_MS, HIGH_MS) for _ in range(2000))
    indexes = [bucket_of(v) for v in values]
    assert indexes == sorted(indexes)
    for value, index in zip(values, indexes, strict=True):
        low, high = bucket_bounds(index)
        assert low * (1 - 1e-12) <= value < high * (1 + 1e-12)


def test_windows_see_only_their_seconds_and_all_sees_everything() -> None:
    stats = DelayStats(start=1000.0)
    # One delay per second for 200 s: second k has delay k + 1 ms.
    for k in range(200):
        stats.add(k + 1.0, k * 30, 1000.0 + k + 0.5)
    now = 1000.0 + 199.9
    ten, minute, everything = (stats.summary(w, now) for w in (10.0, 60.0, None))
    assert ten.count == 10 and ten.max_ms == 200.0
    assert minute.count == 60
    assert everything.count == 200 and everything.max_ms == 200.0
    # The smallest delay of the last 10 s is 191 ms, so its median is above it.
    assert ten.p50_ms is not None and 191 * 0.98 <= ten.p50_ms <= 200
    assert everything.p50_ms is not None and abs(everything.p50_ms - 100) <= 2
    for summary in (ten, minute, everything):
        assert summary.frames_per_second is not None
        assert summary.frames_per_second == pytest.approx(30, rel=0.12)


def test_a_silence_longer_than_the_ring_leaves_the_windows_empty_and_keeps_the_total() -> None:
    stats = DelayStats(0.0)
    for k in range(90):
        stats.add(5.0, k, k + 0.1)
    later = 90 + 500.0
    assert stats.summary(10.0, later).count == 0
    assert stats.summary(60.0, later).count == 0
    assert stats.summary(10.0, later).p99_ms is None
    assert stats.summary(None, later).count == 90
    # and the ring goes on working after the silence
    stats.add(7.0, 100, later)
    assert stats.summary(10.0, later + 0.5).count == 1
    assert stats.summary(None, later + 0.5).count == 91
    assert stats.total()[0] == 91
    assert stats.total()[1] == pytest.approx(90 * 5.0 + 7.0)


def test_a_restarted_frame_count_is_not_a_negative_rate() -> None:
    stats = DelayStats(0.0)
    for k in range(20):  # 10 frames a second, then the host restarts its count
        stats.add(1.0, (k % 10) * 1, k * 0.1)
    fps = stats.summary(10.0, 2.0).frames_per_second
    assert fps is not None and fps >= 0
    # 18 rises of one frame in 2 s (the restart is not counted)
    assert fps == pytest.approx(9.0, rel=0.01)


def test_no_rate_before_a_marker() -> None:
    summary = DelayStats(0.0).summary(10.0, 5.0)
    assert summary.count == 0 and summary.frames_per_second is None


MARKERS = [
    (b'{"event":"delay_metric","frame_count":12,"timestamp_ms":1700000000500}', (12, 1700000000500)),
    (b'{"event": "delay_metric", "frame_count": 3, "timestamp_ms": 17.5}', (3, 17.5)),
    (b'{"timestamp_ms":5,"frame_count":0}', (0, 5)),
    (b'{"event":"delay_metric","frame_count":-1,"timestamp_ms":5}', (-1, 5)),
    (b'{"event":"delay_metric","frame_count":1.5,"timestamp_ms":5}', None),
    (b'{"event":"delay_metric","frame_count":true,"timestamp_ms":5}', None),
    (b'{"event":"delay_metric","frame_count":1,"timestamp_ms":"5"}', None),
    (b'{"event":"delay_metric","frame_count":1,"timestamp_ms":NaN}', None),
    (b'{"event":"delay_metric","frame_count":1}', None),
    (b'{"event":"delay_metric","frame_count":12,"timestamp_ms":17x}', None),
    (b'{"event":"delay_metric","frame_count":1,"timestamp_ms":5', None),
    (b"[1, 2]", None),
    (b"not json", None),
    (b"\xff\xfe", None),
    (b"", None),
]


@pytest.mark.parametrize(("data", "expected"), MARKERS)
def test_parse_marker(data: bytes, expected: tuple[int, float] | None) -> None:
    assert parse_marker(data) == expected


def test_the_quick_path_agrees_with_the_json_decoder() -> None:
    rng = random.Random(3)
    for _ in range(500):
        frames, stamp = rng.randrange(0, 2**40), rng.randrange(0, 2**45)
        text = json.dumps(
            {"event": "delay_metric", "frame_count": frames, "timestamp_ms": stamp}, separators=(",", ":")
        )
        assert parse_marker(text.encode()) == (frames, stamp)


def reference_marker(data: bytes) -> tuple[int, float] | None:
    """What a marker means, read by the JSON decoder alone."""
    if len(data) > MAX_MARKER_SIZE:
        return None
    try:
        marker = json.loads(data)
    except (ValueError, RecursionError):
        return None
    if not isinstance(marker, dict):
        return None
    frames, stamp = marker.get("frame_count"), marker.get("timestamp_ms")
    if type(frames) is not int or not (type(stamp) is int or (type(stamp) is float and math.isfinite(stamp))):
        return None
    return frames, stamp


def mutated_markers(seed: int, count: int) -> list[bytes]:
    """Markers as the native module writes them, with a few bytes changed, put in or taken out."""
    rng = random.Random(seed)
    alphabet = b'0123456789 +-_.eE,:{}"x\x00\xff'
    found = []
    for _ in range(count):
        data = bytearray(
            b'{"event":"delay_metric","frame_count":%d,"timestamp_ms":%d}' % (rng.randrange(1000), rng.randrange(2**41))
        )
        for _ in range(rng.randrange(1, 4)):
            at = rng.randrange(len(data) + 1)
            what = rng.randrange(3)
            if what == 0 and at < len(data):
                data[at] = rng.choice(alphabet)
            elif what == 1:
                data.insert(at, rng.choice(alphabet))
            elif at < len(data):
                del data[at]
        found.append(bytes(data))
    return found


def test_the_quick_path_reads_mutated_markers_as_the_json_decoder_does() -> None:
    for data in mutated_markers(seed=24, count=20_000):
        assert parse_marker(data) == reference_marker(data), data
