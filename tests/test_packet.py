"""The peer binary packet: header, the two length fields, the subcommand byte and the UTF-8 data.

Packets are only ever built by the sender, so every case here goes through
`_send_peer_binary_text` with the connection up and checks the one packet
handed to `websocket.send`.
"""

from __future__ import annotations

from typing import Any

import pytest

from conftest import HEADER, Host, RecordingLogger, RecordingWebSocket, drive

LIMIT = 65535
WARNING = ("warning", "%s data too long; truncating to 65535 bytes before send", ("ln",))


def success(length: int) -> tuple[str, str, tuple[Any, ...]]:
    return ("info", "Sent %s binary notify source=%s length=%s", ("ln", "src", length))


def send(code: Any, text: Any) -> bytes:
    ws = RecordingWebSocket()
    assert drive(Host(ws)._send_peer_binary_text(code, text, "ln", "src")) is True
    [sent] = ws.sent
    return sent


def test_worked_example(log: RecordingLogger) -> None:
    assert send(0x10, "hé") == bytes.fromhex("5a5bd31f 00000006 10 0003 68c3a9")
    assert log.calls == [success(3)]


class Index:
    """Not an int, but convertible to one the way bytes([x]) accepts."""

    def __index__(self) -> int:
        return 7


@pytest.mark.parametrize(
    ("code", "byte"),
    [(0, "00"), (255, "ff"), (True, "01"), (False, "00"), (0x42, "42"), (Index(), "07")],
    ids=["0", "255", "True", "False", "0x42", "__index__"],
)
def test_empty_text_and_the_subcommand_byte(code: Any, byte: str, log: RecordingLogger) -> None:
    assert send(code, "") == bytes.fromhex("5a5bd31f 00000003" + byte + "0000")
    assert log.calls == [success(0)]


A = "a"
E = "é"  # 2 bytes
EURO = "€"  # 3 bytes
EMOJI = "😀"  # 4 bytes

# (text, number of data bytes carried). An encoding longer than the limit is
# cut at the last character boundary at or before byte 65535, so the data is
# always whole characters.
TEXTS = [
    pytest.param("hello", 5, id="ascii"),
    pytest.param("café", 5, id="latin-1"),
    pytest.param("€ ≠ ∞", 11, id="bmp"),
    pytest.param(EMOJI * 2, 8, id="astral"),
    pytest.param("aé€😀", 10, id="mixed"),
    pytest.param(A * LIMIT, LIMIT, id="ascii-exactly-at-limit"),
    pytest.param(E * 32767 + A, LIMIT, id="two-byte-exactly-at-limit"),
    pytest.param(A * 65531 + EMOJI, LIMIT, id="four-byte-ends-at-limit"),
    pytest.param(A * (LIMIT + 1), LIMIT, id="ascii-one-over"),
    pytest.param(A * 200_000, LIMIT, id="ascii-far-over"),
    pytest.param("aé€😀" * 7000, 65533, id="mixed-far-over"),
    pytest.param(A * LIMIT + E, LIMIT, id="char-starts-at-byte-65535"),
    pytest.param(EURO * 21846, LIMIT, id="three-byte-boundary-at-limit"),
    pytest.param(E * 32768, 65534, id="two-byte-straddles"),
    pytest.param(A * 65533 + EURO, 65533, id="three-byte-straddles"),
    pytest.param(A * 65532 + EMOJI, 65532, id="four-byte-straddles-by-one"),
    pytest.param(A * 65533 + EMOJI, 65533, id="four-byte-straddles-by-two"),
    pytest.param(A * 65534 + EMOJI, 65534, id="four-byte-straddles-by-three"),
]


@pytest.mark.parametrize(("text", "n"), TEXTS)
def test_length_fields_agree_with_the_data_and_the_packet(text: str, n: int, log: RecordingLogger) -> None:
    data = text.encode("utf-8")
    sent = send(0x42, text)
    assert sent[:4] == HEADER
    assert int.from_bytes(sent[4:8], "big") == len(sent) - 8 == n + 3
    assert sent[8] == 0x42
    assert int.from_bytes(sent[9:11], "big") == n == len(sent) - 11
    assert sent[11:] == data[:n]
    assert sent[11:].decode("utf-8") == text[: len(sent[11:].decode("utf-8"))]  # whole characters only
    assert log.calls == ([WARNING] if len(data) > LIMIT else []) + [success(n)]


def test_largest_packet(log: RecordingLogger) -> None:
    sent = send(0x42, A * (LIMIT + 10))
    assert len(sent) == 65546
    assert sent[4:11] == bytes.fromhex("00010002 42 ffff")


class StrWithOwnEncode(str):
    encoded: bytes

    def encode(self, *args: Any, **kwargs: Any) -> bytes:  # type: ignore[override]
        self.calls.append((args, kwargs))
        return self.encoded


class NotAStr:
    encoded: bytes

    def encode(self, *args: Any, **kwargs: Any) -> bytes:
        self.calls.append((args, kwargs))
        return self.encoded


@pytest.mark.parametrize("cls", [StrWithOwnEncode, NotAStr])
@pytest.mark.parametrize(
    ("encoded", "carried"),
    [
        pytest.param(b"own bytes", b"own bytes", id="short"),
        pytest.param(b"a" * 65534 + "é".encode(), b"a" * 65534, id="cut-before-split-char"),
        pytest.param(b"b" * 70000, b"b" * LIMIT, id="cut-at-limit"),
    ],
)
def test_text_object_is_encoded_by_its_own_encode(
    cls: type[Any], encoded: bytes, carried: bytes, log: RecordingLogger
) -> None:
    text = cls("not these characters") if cls is StrWithOwnEncode else cls()
    text.calls = []
    text.encoded = encoded
    sent = send(0x42, text)
    assert text.calls == [(("utf-8",), {})]
    assert sent[11:] == carried
    assert int.from_bytes(sent[9:11], "big") == len(carried)
    assert log.calls == ([WARNING] if len(encoded) > LIMIT else []) + [success(len(carried))]
