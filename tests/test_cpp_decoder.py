"""include/velnor/packet.hpp held to the packet corpus and to Python's decoder, built by each
C++ compiler at hand with warnings as errors."""

from __future__ import annotations

import itertools
import json
import random
import subprocess
from pathlib import Path
from typing import Any

import pytest

from _browser import tool_env
from _cpp import CPP_DIR, INCLUDE, compile_program, compilers
from _web import CASES, corpus_bytes, python_result, random_packets
from conftest import Host, RecordingWebSocket
from conftest import run as run_coroutine

DECODE_CASES = CPP_DIR / "decode_cases.cpp"


@pytest.fixture(scope="module", params=compilers())
def decode_cases(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Path:
    cxx: str = request.param
    return compile_program(cxx, DECODE_CASES, tmp_path_factory.mktemp(cxx) / "decode_cases")


def run(program: Path, cases: list[bytes]) -> list[dict[str, Any]]:
    proc = subprocess.run(
        [str(program)],
        input="".join(case.hex() + "\n" for case in cases),
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
        env=tool_env(),
    )
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()]


def expected(data: bytes) -> dict[str, Any]:
    """What the C++ program must print for `data`: Python's decoder's verdict, in its shape."""
    result = python_result(data)
    if not result["ok"]:
        return {"ok": False, "error": result["error"]}
    return {
        "ok": True,
        "subcmd": result["subcmd"],
        "kind": result["kind"],
        "data": result["data"],
        "utf8": result["text"] is not None,
        "reencoded": True,
    }


def check(program: Path, cases: list[bytes], names: list[str]) -> None:
    results = run(program, cases)
    assert len(results) == len(cases)
    for name, data, result in zip(names, cases, results, strict=True):
        # Compared apart from the assert: pytest's diff of two 64 KiB values takes minutes.
        agrees = result == expected(data)
        assert agrees, f"{name}: C++ {short(result)}, Python {short(expected(data))}"


def short(result: dict[str, Any]) -> str:
    return json.dumps({k: v[:40] + "..." if isinstance(v, str) and len(v) > 40 else v for k, v in result.items()})


def in_packet(data: bytes) -> bytes:
    return b"\x5a\x5b\xd3\x1f" + (len(data) + 3).to_bytes(4, "big") + b"\x07" + len(data).to_bytes(2, "big") + data


def utf8_cases() -> list[bytes]:
    """Every one- and two-byte sequence, and three- and four-byte ones around each edge of
    strict UTF-8 (overlong forms, surrogates, past U+10FFFF, cut characters)."""
    rng = random.Random(5)
    seqs = [bytes([a]) for a in range(256)]
    seqs += [bytes([a, b]) for a, b in itertools.product(range(256), repeat=2)]
    edges = [0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5]
    seqs += [bytes(t) for t in itertools.product(edges, repeat=3)]
    seqs += [bytes(t) for t in itertools.product(edges, repeat=4)]
    seqs += [b"ok " + s + b" ok" for s in rng.sample(seqs, 3000)]
    return [in_packet(s) for s in seqs]


def test_the_header_meets_the_corpus(decode_cases: Path) -> None:
    check(decode_cases, corpus_bytes(), [case["name"] for case in CASES])


def test_the_header_agrees_with_python_on_bent_packets(decode_cases: Path) -> None:
    cases = random_packets(3000, seed=23)
    check(decode_cases, cases, [f"random {i}: {c.hex()}" for i, c in enumerate(cases)])


def test_the_header_reads_utf8_as_strictly_as_python(decode_cases: Path) -> None:
    cases = utf8_cases()
    check(decode_cases, cases, [c[11:].hex() for c in cases])


def test_the_header_encodes_as_the_native_module_does(decode_cases: Path) -> None:
    """Every length up to the largest packet and past it, the cut falling inside
    characters of one to four bytes."""
    texts = ["", "hé", "x" * 65535, "x" * 65536, "é" * 32768, "a" + "é" * 32767, "東" * 21846, "🚀" * 16384]
    texts += ["b" * n + "🚀" for n in range(65530, 65536)]
    host = Host(RecordingWebSocket())
    for text in texts:
        assert run_coroutine(host.notify_peer_custom_data(text))
    proc = subprocess.run(
        [str(decode_cases)],
        input="".join(f"encode {t.encode().hex()}\n" for t in texts),
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
        env=tool_env(),
    )
    assert proc.returncode == 0, proc.stderr
    encoded = [bytes.fromhex(line) for line in proc.stdout.splitlines()]
    assert len(encoded) == len(texts)
    for text, mine, native in zip(texts, encoded, host.websocket.sent, strict=True):
        agrees = mine == native
        assert agrees, (
            f"{len(text)} characters, {len(text.encode())} bytes: C++ {len(mine)} bytes, native {len(native)}"
        )


#: Faults planted in a copy of packet.hpp: (what it gets wrong, text replaced, replacement).
PLANTED = [
    ("takes one byte too many", "size > max_packet_size", "size > max_packet_size + 1"),
    ("takes the payload length little-endian", "(std::uint32_t{p[0]} << 24)", "(std::uint32_t{p[3]} << 24)"),
    ("does not check the data length", "std::size_t{e.data_length} + 3 != e.payload_length", "false"),
    (
        "checks three header bytes",
        "i < packet_header.size(); ++i) {\n        e.header",
        "i < 3; ++i) {\n        e.header",
    ),
    ("reads the code from the wrong byte", "packet_view{bytes[8]", "packet_view{bytes[9]"),
    ("lets a surrogate through", "high = 0x9f;", "high = 0xbf;"),
    ("lets an overlong form through", "low = 0xa0;", "low = 0x80;"),
    ("lets U+110000 through", "high = 0x8f;", "high = 0xbf;"),
    ("takes C1 as a lead byte", "lead >= 0xc2 && lead <= 0xdf", "lead >= 0xc1 && lead <= 0xdf"),
    ("cuts a long text inside a character", "n > 0 && (static_cast", "false && (static_cast"),
    ("cuts a long text one byte short", "        n = max_data_size;\n", "        n = max_data_size - 1;\n"),
    ("checks the size before the header", "if (!header_ok) {", "if (!header_ok && size <= max_packet_size) {"),
]


@pytest.mark.parametrize(("fault", "old", "new"), PLANTED, ids=[p[0] for p in PLANTED])
def test_the_checks_find_a_planted_fault(tmp_path: Path, fault: str, old: str, new: str) -> None:
    source = (INCLUDE / "velnor" / "packet.hpp").read_text(encoding="utf-8")
    assert source.count(old) == 1, f"packet.hpp no longer holds {old!r}: update the planted fault"
    (tmp_path / "velnor").mkdir()
    (tmp_path / "velnor" / "packet.hpp").write_text(source.replace(old, new), encoding="utf-8")
    cxx = compilers()[0]
    try:
        program = compile_program(cxx, DECODE_CASES, tmp_path / "decode_cases", include=tmp_path)
    except AssertionError as exc:  # caught at compile time, by the worked example's static_asserts
        assert "static assertion failed" in str(exc) or "static_assert failed" in str(exc), exc
        return
    cases = corpus_bytes() + random_packets(3000, seed=23) + utf8_cases()
    with pytest.raises(AssertionError):
        check(program, cases, [c.hex()[:80] for c in cases])
        test_the_header_encodes_as_the_native_module_does(program)


def test_the_header_needs_nothing_but_the_standard_library() -> None:
    source = (INCLUDE / "velnor" / "packet.hpp").read_text(encoding="utf-8")
    includes = {line.split()[1] for line in source.splitlines() if line.startswith("#include")}
    assert includes <= {"<array>", "<cstddef>", "<cstdint>", "<string>", "<string_view>"}, includes
