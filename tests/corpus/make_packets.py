"""Write tests/corpus/packets.json: the packets both decoders are checked on.

    python tests/corpus/make_packets.py

Each case is written as parts (hex, or a hex unit repeated), so a 64 KiB
packet takes a line, with what a decoder must make of it: the code, the
data size and the text (null when the data is not UTF-8), or the exact
error message.  The expectations come from the packet layout alone, not
from either decoder; tests/test_web_corpus.py holds both decoders to them,
and checks that this script still writes the file as it is.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Any

CORPUS = Path(__file__).with_name("packets.json")
HEADER = "5a5bd31f"
Part = str | dict[str, Any]


def u32(n: int) -> str:
    return n.to_bytes(4, "big").hex()


def u16(n: int) -> str:
    return n.to_bytes(2, "big").hex()


def frame(
    code: int, data: list[Part], size: int, *, payload: int | None = None, data_len: int | None = None
) -> list[Part]:
    """The parts of a packet whose data is `data` (`size` bytes), with length fields that may lie."""
    payload = size + 3 if payload is None else payload
    data_len = size if data_len is None else data_len
    return [HEADER + u32(payload) + f"{code:02x}" + u16(data_len), *data]


def rep(unit: str, times: int) -> dict[str, Any]:
    return {"repeat": unit, "times": times}


def valid(
    name: str, code: int, data: list[Part], size: int, text: str | None, text_shown: bool = True
) -> dict[str, Any]:
    expect: dict[str, Any] = {"subcmd": code, "data_size": size, "utf8": text is not None}
    if text_shown:
        expect["text"] = text
    return {"name": name, "parts": frame(code, data, size), "expect": expect}


def text_case(name: str, code: int, text: str) -> dict[str, Any]:
    data = text.encode()
    return valid(name, code, [data.hex()] if data else [], len(data), text)


def invalid(name: str, parts: list[Part], error: str) -> dict[str, Any]:
    return {"name": name, "parts": parts, "expect": {"error": error}}


def too_short(size: int) -> str:
    return f"packet too short: {size} bytes, a packet has at least 11"


def wrong_header(first4: str) -> str:
    spaced = " ".join(first4[i : i + 2] for i in range(0, 8, 2))
    return f"wrong header {spaced}, expected 5a 5b d3 1f"


def too_long(size: int) -> str:
    return f"packet too long: {size} bytes carry {size - 11} data bytes, at most 65535 are allowed"


def payload_mismatch(field: int, size: int) -> str:
    return f"payload length field says {field} but the packet carries {size - 8} payload bytes"


def data_mismatch(field: int, payload: int) -> str:
    return (
        f"data length field says {field} but the payload length field says {payload} (that is {payload - 3} data bytes)"
    )


def cases() -> list[dict[str, Any]]:
    out = [
        # Every kind, codes that are not ours, and the two ends of the byte.
        *(text_case(f"code 0x{code:02x}", code, "hé") for code in (0x00, 0x06, 0x07, 0x08, 0x09, 0x10, 0xFF)),
        text_case("empty data", 0x07, ""),
        text_case("one byte", 0x07, "a"),
        valid("255 bytes: the data length's low byte full", 0x07, [rep("61", 255)], 255, "a" * 255, False),
        valid("256 bytes: the data length's high byte starts", 0x07, [rep("61", 256)], 256, "a" * 256, False),
        valid("65534 bytes", 0x07, [rep("62", 65534)], 65534, "b" * 65534, False),
        valid("65535 bytes: the largest packet", 0x07, [rep("63", 65535)], 65535, "c" * 65535, False),
        # Multi-byte characters, whole and cut.
        text_case("two-byte characters", 0x07, "naïve café"),
        text_case("three-byte characters", 0x07, "東京 €"),
        text_case("four-byte characters", 0x07, "🚀 𝄞"),
        valid(
            "65535 bytes ending in a whole four-byte character",
            0x07,
            [rep("61", 65531), "f09f9a80"],
            65535,
            "a" * 65531 + "🚀",
            False,
        ),
        valid(
            "32767 é then the first byte of one more: cut at byte 65535", 0x07, [rep("c3a9", 32767), "c3"], 65535, None
        ),
        valid("cut after 1 of 4 bytes", 0x07, ["61f0"], 2, None),
        valid("cut after 2 of 4 bytes", 0x07, ["61f09f"], 3, None),
        valid("cut after 3 of 4 bytes", 0x07, ["61f09f9a"], 4, None),
        valid("cut after 2 of 3 bytes", 0x07, ["61e69d"], 3, None),
        valid("a lone continuation byte", 0x07, ["6180"], 2, None),
        valid("an overlong slash", 0x07, ["c0af"], 2, None),
        valid("an encoded surrogate", 0x07, ["eda080"], 3, None),
        valid("past U+10FFFF", 0x07, ["f4908080"], 4, None),
        valid("byte FF", 0x07, ["ff"], 1, None),
        text_case("U+FFFF and U+10FFFF are text", 0x07, "\uffff\U0010ffff"),
        text_case("a byte order mark is data", 0x07, "\ufeffhi"),
        text_case("NUL bytes", 0x07, "a\x00b\x00"),
        text_case("markup is text", 0x07, '<img src=x onerror="alert(1)"><script>alert(2)</script>'),
        text_case("a delay marker", 0x08, '{"event":"delay_metric","frame_count":12,"timestamp_ms":1700000000500}'),
        text_case("performance statistics", 0x09, '{"a":{"c":"\\u00e9","d":[1,2]},"b":1}'),
        # Too short, in every way.
        invalid("empty", [], too_short(0)),
        invalid("a one-byte message", ["5a"], too_short(1)),
        invalid("the header alone", [HEADER], too_short(4)),
        invalid("an empty packet less its last byte", [HEADER + u32(3) + "07" + "00"], too_short(10)),
        invalid("ten bytes of anything: short comes first", ["00" * 10], too_short(10)),
        # Bad magic.
        *(
            invalid(f"header byte {i} wrong", [bad + u32(3) + "070000"], wrong_header(bad))
            for i, bad in enumerate(
                HEADER[: 2 * i] + f"{int(HEADER[2 * i : 2 * i + 2], 16) ^ 0x01:02x}" + HEADER[2 * i + 2 :]
                for i in range(4)
            )
        ),
        invalid("the header backwards", ["1fd35b5a" + u32(3) + "070000"], wrong_header("1fd35b5a")),
        invalid("70000 bytes of zeros: the header comes before the size", [rep("00", 70000)], wrong_header("00000000")),
        # Too long.
        invalid(
            "65536 data bytes, the data length wrapped to 0",
            frame(0x07, [rep("61", 65536)], 65536, data_len=0),
            too_long(65547),
        ),
        invalid(
            "65536 data bytes, fields saying 65535",
            frame(0x07, [rep("61", 65536)], 65536, payload=65538, data_len=65535),
            too_long(65547),
        ),
        # Length fields that do not agree.
        *(
            invalid(f"payload length {what}", frame(0x07, ["6869"], 2, payload=field), payload_mismatch(field, 13))
            for what, field in [
                ("one more", 6),
                ("one less", 4),
                ("0", 0),
                ("FFFFFFFF", 0xFFFFFFFF),
                ("of the largest packet on a small one", 65538),
            ]
        ),
        *(
            invalid(f"data length {what}", frame(0x07, ["6869"], 2, data_len=field), data_mismatch(field, 5))
            for what, field in [("one more", 3), ("one less", 1), ("FFFF on a small packet", 0xFFFF)]
        ),
        invalid(
            "data length says more than the payload, both wrong alike",
            frame(0x07, ["6869"], 2, payload=6, data_len=3),
            payload_mismatch(6, 13),
        ),
        # Trailing and missing bytes.
        invalid("one trailing byte", [*frame(0x07, ["6869"], 2), "00"], payload_mismatch(5, 14)),
        invalid(
            "two packets in one message",
            [*frame(0x07, ["6869"], 2), *frame(0x07, ["6869"], 2)],
            payload_mismatch(5, 26),
        ),
        invalid("the last data byte missing", frame(0x07, ["68"], 1, payload=5, data_len=2), payload_mismatch(5, 12)),
        invalid(
            "the largest packet less one byte",
            frame(0x07, [rep("63", 65534)], 65534, payload=65538, data_len=65535),
            payload_mismatch(65538, 65545),
        ),
    ]
    names = [case["name"] for case in out]
    assert len(names) == len(set(names)), "case names must be unique"
    return out


def render() -> str:
    return json.dumps(cases(), indent=1, ensure_ascii=False) + "\n"


def expand(parts: list[Part]) -> bytes:
    """The bytes of a case."""
    out = bytearray()
    for part in parts:
        out += bytes.fromhex(part) if isinstance(part, str) else bytes.fromhex(part["repeat"]) * part["times"]
    return bytes(out)


if __name__ == "__main__":
    CORPUS.write_text(render(), encoding="utf-8")
    print(f"wrote {len(cases())} cases to {CORPUS}", file=sys.stderr)
