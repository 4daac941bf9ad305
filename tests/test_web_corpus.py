"""One packet corpus, three decoders: Python's decode_packet, decoder.js in node (here) and in Chromium
(test_web_browser.py)."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest
from make_packets import expand, render

from _browser import tool_env
from _web import (
    CASES,
    CORPUS_DIR,
    DECODER,
    check_against_python,
    corpus_bytes,
    python_result,
    random_packets,
    require_node,
    run_in_node,
)


def test_the_corpus_file_is_what_make_packets_writes() -> None:
    assert (CORPUS_DIR / "packets.json").read_text(encoding="utf-8") == render()


def test_the_corpus_covers_every_kind_and_both_ends() -> None:
    sizes = {len(b) for b in corpus_bytes()}
    assert {0, 10, 11, 12, 65545, 65546, 65547} <= sizes
    subcmds = {case["expect"].get("subcmd") for case in CASES}
    assert {0x00, 0x07, 0x08, 0x09, 0xFF} <= subcmds
    assert any(case["expect"].get("utf8") is False for case in CASES)


@pytest.mark.parametrize("case", CASES, ids=[case["name"] for case in CASES])
def test_python_decoder_meets_the_corpus(case: dict[str, Any]) -> None:
    result = python_result(expand(case["parts"]))
    expect = case["expect"]
    if "error" in expect:
        assert result == {"ok": False, "errorName": "PacketError", "error": expect["error"]}
        return
    assert result["ok"], result
    assert (result["subcmd"], len(result["data"]) // 2, result["text"] is not None) == (
        expect["subcmd"],
        expect["data_size"],
        expect["utf8"],
    )
    if "text" in expect:
        assert result["text"] == expect["text"]


def test_node_decoder_agrees_with_python_on_the_corpus() -> None:
    check_against_python(run_in_node(DECODER, corpus_bytes()), corpus_bytes(), [c["name"] for c in CASES])


def test_node_decoder_agrees_with_python_on_bent_packets() -> None:
    cases = random_packets(3000, seed=17)
    check_against_python(run_in_node(DECODER, cases), cases, [f"random {i}: {c.hex()}" for i, c in enumerate(cases)])


def test_node_decoder_refuses_what_holds_no_bytes(tmp_path: Path) -> None:
    import subprocess

    script = tmp_path / "check.mjs"
    script.write_text(
        f"import {{ decodePacket, PacketError }} from {DECODER.as_uri()!r};\n"
        "const out = [];\n"
        'for (const value of ["5a5bd31f", 11, null, undefined, {}, [0x5a, 0x5b, 0xd3, 0x1f]]) {\n'
        "  try { decodePacket(value); out.push('accepted'); }\n"
        "  catch (e) { out.push(e instanceof TypeError && !(e instanceof PacketError) ? 'TypeError' : String(e)); }\n"
        "}\n"
        "console.log(JSON.stringify(out));\n",
        encoding="utf-8",
    )
    proc = subprocess.run(
        [require_node(), str(script)], capture_output=True, text=True, timeout=60, check=False, env=tool_env()
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == '["TypeError","TypeError","TypeError","TypeError","TypeError","TypeError"]'


#: Faults planted in a copy of decoder.js: (what it gets wrong, text replaced, replacement).
PLANTED = [
    ("drops a leading byte order mark", "ignoreBOM: true", "ignoreBOM: false"),
    ("replaces bad UTF-8 instead of refusing it", "fatal: true", "fatal: false"),
    ("takes one byte too many", "size > MAX_PACKET_SIZE", "size > MAX_PACKET_SIZE + 1"),
    ("takes a packet one byte short", "size < MIN_PACKET_SIZE", "size < MIN_PACKET_SIZE - 1"),
    ("reads the payload length little-endian", "getUint32(4, false)", "getUint32(4, true)"),
    ("does not check the data length", "dataLength + 3 !== payloadLength", "false"),
    ("checks three header bytes", "HEADER.some(", "HEADER.slice(0, 3).some("),
    ("reads the code from the wrong byte", "PeerPacket(bytes[8]", "PeerPacket(bytes[9]"),
    ("ignores a view's offset", "message.buffer, message.byteOffset, message.byteLength", "message.buffer"),
    ("hands out a view of the message", "bytes.slice(MIN_PACKET_SIZE)", "bytes.subarray(MIN_PACKET_SIZE)"),
    ("checks the size before the header", "if (HEADER.some(", "if (size <= MAX_PACKET_SIZE && HEADER.some("),
]


@pytest.mark.parametrize(("fault", "old", "new"), PLANTED, ids=[p[0] for p in PLANTED])
def test_the_corpus_finds_a_planted_fault(tmp_path: Path, fault: str, old: str, new: str) -> None:
    source = DECODER.read_text(encoding="utf-8")
    assert source.count(old) == 1, f"the decoder no longer holds {old!r}: update the planted fault"
    broken = tmp_path / "decoder.js"
    broken.write_text(source.replace(old, new), encoding="utf-8")
    with pytest.raises(AssertionError):
        check_against_python(run_in_node(broken, corpus_bytes()), corpus_bytes(), [c["name"] for c in CASES])
