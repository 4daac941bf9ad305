"""The workloads of the benchmark, and what each must produce.

A workload is one notification call on a host: which method, with which
arguments, with the connection up or down, with a send that succeeds or
raises.  Its `Expected` outcome (result, packets handed to ``send``, logger
calls) is worked out here independently of every implementation: packets
are assembled field by field, the cut is found by decoding, and the JSON
texts are spelled out.  The equivalence check holds every implementation to
it, and the floor sends exactly these packets.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any

from velnor.peer_commands import (
    PEER_BINARY_SUBCMD_CUSTOM_DATA as CUSTOM_DATA,
    PEER_BINARY_SUBCMD_DELAY_METRIC as DELAY_METRIC,
    PEER_BINARY_SUBCMD_PERFORMANCE_STATS as PERFORMANCE_STATS,
)

HEADER = b"\x5a\x5b\xd3\x1f"
MAX_DATA = 65535

# The four log lines: (logger method, format string).
SKIPPED = ("debug", "%s notify skipped: business WebSocket not connected")
TRUNCATING = ("warning", "%s data too long; truncating to 65535 bytes before send")
SENT = ("info", "Sent %s binary notify source=%s length=%s")
FAILED = ("error", "Failed to send %s binary notify: %s")

# The clock every implementation sees during the equivalence check, so that
# delay markers are reproducible: 1700000000.5 s is 1700000000500 ms.
FROZEN_CLOCK = 1700000000.5
FROZEN_MS = 1700000000500


class SendFailed(ConnectionError):
    """What the failing connection raises; a fresh instance per send."""


SEND_ERROR_TEXT = "connection closed by peer"


def packet(code: int, data: bytes) -> bytes:
    """The packet for `data` (already cut) under subcommand `code`."""
    assert 0 <= len(data) <= MAX_DATA
    return HEADER + (len(data) + 3).to_bytes(4, "big") + bytes([code]) + len(data).to_bytes(2, "big") + data


def cut_utf8(data: bytes) -> bytes:
    """`data` cut to at most 65535 bytes at the last character boundary.

    Found by decoding the first 65535 bytes and dropping an incomplete
    character at the end, not by scanning for continuation bytes as the
    implementations do.
    """
    if len(data) <= MAX_DATA:
        return data
    return data[:MAX_DATA].decode("utf-8", errors="ignore").encode("utf-8")


@dataclass(frozen=True)
class Expected:
    """What one run of a workload must do."""

    result: bool
    packets: tuple[bytes, ...]
    # (logger method, format string, arguments); an exception argument is
    # given as its (type name, str()).
    logs: tuple[tuple[str, str, tuple[Any, ...]], ...]

    @property
    def packet(self) -> bytes:
        return self.packets[0]

    @property
    def data_len(self) -> int:
        return len(self.packet) - 11


@dataclass(frozen=True)
class Workload:
    key: str  # short id, used in file names and the raw results
    title: str  # row label in the report
    method: str  # the coroutine method called on the host
    args: tuple[Any, ...]  # its positional arguments after self
    expected: Expected
    connected: bool = True
    send_fails: bool = False
    # Part of the memory figures (tracemalloc) as well as the timings.
    memory: bool = False
    notes: str = field(default="", compare=False)


TEXT_16 = "0123456789abcdef"
# The largest ASCII text that travels whole: 65535 bytes, a 65546-byte packet.
TEXT_64K_ASCII = ("The quick brown fox jumps over the lazy dog. " * 1457)[:MAX_DATA]


def _cut_text() -> str:
    """Over 64 KiB of UTF-8 from 1-, 2- and 3-byte characters (a UCS-2
    str), long enough to be cut and shifted so that byte 65535 falls inside
    a character: the cut must back off to a boundary."""
    unit = "Grüße, naïve café — "  # 20 characters, 26 bytes
    text = unit * 3200  # 83200 bytes
    while len(cut_utf8(text.encode("utf-8"))) == MAX_DATA:
        text = "a" + text
    return text


TEXT_CUT = _cut_text()

STATS_8 = {
    "p99_ms": 41.0,
    "count": 1200,
    "p50_ms": 12.5,
    "window_s": 10,
    "max_ms": 77.125,
    "dropped": 3,
    "mean_ms": 14.75,
    "p90_ms": 20.25,
}
# Spelled out: sorted keys, no whitespace.
STATS_8_JSON = (
    '{"count":1200,"dropped":3,"max_ms":77.125,"mean_ms":14.75,'
    '"p50_ms":12.5,"p90_ms":20.25,"p99_ms":41.0,"window_s":10}'
)
FRAME_COUNT = 12
DELAY_JSON = '{"event":"delay_metric","frame_count":12,"timestamp_ms":%d}' % FROZEN_MS


def _sent(code: int, text: str, log_name: str, source: str) -> Expected:
    raw = text.encode("utf-8")
    data = cut_utf8(raw)
    logs = []
    if len(raw) > MAX_DATA:
        logs.append((*TRUNCATING, (log_name,)))
    logs.append((*SENT, (log_name, source, len(data))))
    return Expected(True, (packet(code, data),), tuple(logs))


def _failed(code: int, text: str, log_name: str) -> Expected:
    data = cut_utf8(text.encode("utf-8"))
    return Expected(False, (packet(code, data),), ((*FAILED, (log_name, (SendFailed.__name__, SEND_ERROR_TEXT))),))


def _selfcheck() -> None:
    # The spelled-out JSON must be what json.dumps gives with the module's
    # arguments; if this fails the table above is wrong, not a peer.
    assert json.dumps(STATS_8, separators=(",", ":"), sort_keys=True) == STATS_8_JSON
    assert json.loads(DELAY_JSON) == {"event": "delay_metric", "frame_count": 12, "timestamp_ms": FROZEN_MS}
    assert len(TEXT_16.encode()) == 16 and len(TEXT_64K_ASCII.encode()) == MAX_DATA and TEXT_64K_ASCII.isascii()
    raw = TEXT_CUT.encode()
    assert len(raw) > 65536 and len(cut_utf8(raw)) < MAX_DATA


_selfcheck()

WORKLOADS: tuple[Workload, ...] = (
    Workload(
        "custom_16",
        "custom_data, 16 B ASCII",
        "notify_peer_custom_data",
        (TEXT_16,),
        _sent(CUSTOM_DATA, TEXT_16, "custom_data", "browser_page"),
        memory=True,
    ),
    Workload(
        "custom_64k",
        "custom_data, 64 KiB ASCII (65535 B)",
        "notify_peer_custom_data",
        (TEXT_64K_ASCII,),
        _sent(CUSTOM_DATA, TEXT_64K_ASCII, "custom_data", "browser_page"),
        memory=True,
    ),
    Workload(
        "custom_cut",
        "custom_data, %d B non-ASCII, cut" % len(TEXT_CUT.encode()),
        "notify_peer_custom_data",
        (TEXT_CUT,),
        _sent(CUSTOM_DATA, TEXT_CUT, "custom_data", "browser_page"),
        memory=True,
    ),
    Workload(
        "delay_metric",
        "delay_metric",
        "notify_peer_delay_metric",
        (FRAME_COUNT,),
        _sent(DELAY_METRIC, DELAY_JSON, "delay_metric", "screencast"),
    ),
    Workload(
        "stats_8",
        "performance_stats, 8 keys",
        "notify_peer_performance_stats",
        (STATS_8,),
        _sent(PERFORMANCE_STATS, STATS_8_JSON, "performance_stats", "stats"),
    ),
    Workload(
        "skip",
        "skip: connection down",
        "notify_peer_custom_data",
        (TEXT_16,),
        Expected(False, (), ((*SKIPPED, ("custom_data",)),)),
        connected=False,
    ),
    Workload(
        "sender_16",
        "_send_peer_binary_text direct, 16 B",
        "_send_peer_binary_text",
        (CUSTOM_DATA, TEXT_16, "custom_data", "browser_page"),
        _sent(CUSTOM_DATA, TEXT_16, "custom_data", "browser_page"),
    ),
    Workload(
        "error",
        "error: send raises",
        "notify_peer_custom_data",
        (TEXT_16,),
        _failed(CUSTOM_DATA, TEXT_16, "custom_data"),
        send_fails=True,
    ),
)

BY_KEY = {w.key: w for w in WORKLOADS}
