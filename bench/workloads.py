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
from dataclasses import dataclass
from typing import Any

from velnor.peer_commands import PEER_BINARY_SUBCMD_CUSTOM_DATA as CUSTOM_DATA
from velnor.peer_commands import PEER_BINARY_SUBCMD_DELAY_METRIC as DELAY_METRIC
from velnor.peer_commands import PEER_BINARY_SUBCMD_PERFORMANCE_STATS as PERFORMANCE_STATS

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
    # Edge cases only: the host's websocket is None, or its send is a plain
    # function that returns None.
    no_websocket: bool = False
    sync_send: bool = False
    # Arguments of other types than the annotations name; the Cython peer,
    # which turns the annotations into type checks, is left out.
    wrong_types: bool = False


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

# Non-ASCII texts that travel whole: CJK is a UCS-2 str of 3-byte characters,
# emoji a UCS-4 str of 4-byte ones.
TEXT_CJK_1K = "漢字かな" * 85 + "漢"  # 1023 bytes
TEXT_CJK_16K = "漢字かな" * 1365  # 16380 bytes
TEXT_EMOJI_1K = "😀🎉" * 128  # 1024 bytes
TEXT_EMOJI_16K = "😀🎉" * 2048  # 16384 bytes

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


def _failed(
    code: int,
    text: str,
    log_name: str,
    error: tuple[str, str] = (SendFailed.__name__, SEND_ERROR_TEXT),
    sent: bool = True,
) -> Expected:
    """The error line with `error` (type name, text); the packet was handed
    to send when `sent`."""
    packets = (packet(code, cut_utf8(text.encode("utf-8"))),) if sent else ()
    return Expected(False, packets, ((*FAILED, (log_name, error)),))


def _selfcheck() -> None:
    # The spelled-out JSON must be what json.dumps gives with the module's
    # arguments; if this fails the table above is wrong, not a peer.
    assert json.dumps(STATS_8, separators=(",", ":"), sort_keys=True) == STATS_8_JSON
    assert json.loads(DELAY_JSON) == {"event": "delay_metric", "frame_count": 12, "timestamp_ms": FROZEN_MS}
    assert len(TEXT_16.encode()) == 16 and len(TEXT_64K_ASCII.encode()) == MAX_DATA and TEXT_64K_ASCII.isascii()
    raw = TEXT_CUT.encode()
    assert len(raw) > 65536 and len(cut_utf8(raw)) < MAX_DATA
    # The packet builder against a packet written out by hand.
    assert packet(CUSTOM_DATA, "hé".encode()) == bytes.fromhex("5a5bd31f 00000006 07 0003 68c3a9")
    assert len(cut_utf8(("é" * 32768).encode())) == 65534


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
    *(
        Workload(
            key,
            f"custom_data, {len(text.encode())} B {script}",
            "notify_peer_custom_data",
            (text,),
            _sent(CUSTOM_DATA, text, "custom_data", "browser_page"),
        )
        for key, script, text in (
            ("cjk_1k", "CJK", TEXT_CJK_1K),
            ("cjk_16k", "CJK", TEXT_CJK_16K),
            ("emoji_1k", "emoji", TEXT_EMOJI_1K),
            ("emoji_16k", "emoji", TEXT_EMOJI_16K),
        )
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


def _custom(key: str, title: str, text: str, **kw: object) -> Workload:
    return Workload(
        key, title, "notify_peer_custom_data", (text,), _sent(CUSTOM_DATA, text, "custom_data", "browser_page"), **kw
    )  # type: ignore[arg-type]


def _sender(key: str, title: str, subcmd: object, expected: Expected, **kw: object) -> Workload:
    return Workload(
        key, title, "_send_peer_binary_text", (subcmd, TEXT_16, "custom_data", "browser_page"), expected, **kw
    )  # type: ignore[arg-type]


NESTED_STATS = {"b": 1, "a": {"d": [1, 2], "c": "é"}}

# Not timed: cases at the edges of the packet format and of the failure
# handling, so that the pure-Python and Cython peers are known to behave as
# the native module does beyond the timed workloads.
EDGE_CASES: tuple[Workload, ...] = (
    _custom("edge_empty", "empty text", ""),
    _custom("edge_e_acute", "two-byte character", "hé"),
    _custom("edge_exact", "exactly 65535 bytes, non-ASCII", "é" * 32767 + "a"),
    _custom("edge_65536", "65536 bytes ASCII: cut by one byte", "a" * 65536),
    _custom("edge_32768_e", "32768 x é: cut before the last character", "é" * 32768),
    _custom("edge_emoji", "4-byte characters, cut", "\U0001f600" * 16384 + "ab"),
    Workload(
        "edge_surrogate",
        "lone surrogate",
        "notify_peer_custom_data",
        ("a\ud800b",),
        _failed(
            CUSTOM_DATA,
            "",
            "custom_data",
            sent=False,
            error=(
                "UnicodeEncodeError",
                "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed",
            ),
        ),
    ),
    Workload(
        "edge_no_websocket",
        "websocket None",
        "notify_peer_custom_data",
        (TEXT_16,),
        Expected(False, (), ((*SKIPPED, ("custom_data",)),)),
        no_websocket=True,
    ),
    Workload(
        "edge_sync_send",
        "send returns None",
        "notify_peer_custom_data",
        (TEXT_16,),
        _failed(
            CUSTOM_DATA,
            TEXT_16,
            "custom_data",
            error=("TypeError", "object NoneType can't be used in 'await' expression"),
        ),
        sync_send=True,
    ),
    _sender("edge_subcmd_true", "subcmd True", True, _sent(1, TEXT_16, "custom_data", "browser_page")),
    _sender(
        "edge_subcmd_256",
        "subcmd 256",
        256,
        _failed(CUSTOM_DATA, "", "custom_data", sent=False, error=("ValueError", "bytes must be in range(0, 256)")),
    ),
    _sender(
        "edge_subcmd_str",
        "subcmd a str",
        "7",
        _failed(
            CUSTOM_DATA,
            "",
            "custom_data",
            sent=False,
            error=("TypeError", "'str' object cannot be interpreted as an integer"),
        ),
        wrong_types=True,
    ),
    Workload(
        "edge_text_none",
        "text None",
        "notify_peer_custom_data",
        (None,),
        _failed(
            CUSTOM_DATA,
            "",
            "custom_data",
            sent=False,
            error=("AttributeError", "'NoneType' object has no attribute 'encode'"),
        ),
        wrong_types=True,
    ),
    Workload(
        "edge_source_none",
        "source None",
        "notify_peer_custom_data",
        (TEXT_16, None),
        Expected(True, (packet(CUSTOM_DATA, TEXT_16.encode()),), ((*SENT, ("custom_data", ("NoneType", "None"), 16)),)),
        wrong_types=True,
    ),
    Workload(
        "edge_stats_nested",
        "nested statistics",
        "notify_peer_performance_stats",
        (NESTED_STATS,),
        _sent(PERFORMANCE_STATS, '{"a":{"c":"\\u00e9","d":[1,2]},"b":1}', "performance_stats", "stats"),
    ),
    Workload(
        "edge_frame_float",
        "frame count 12.5",
        "notify_peer_delay_metric",
        (12.5,),
        _sent(
            DELAY_METRIC,
            '{"event":"delay_metric","frame_count":12.5,"timestamp_ms":%d}' % FROZEN_MS,
            "delay_metric",
            "screencast",
        ),
        wrong_types=True,
    ),
)
