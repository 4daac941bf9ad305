"""The packet corpus, and one way to run the ES-module decoder on it in node and in a browser.

`RUN_CASES` is the JavaScript that decodes each case; node and Chromium run
the same text, and `python_result` gives what the Python decoder makes of
the same bytes in the same shape, so the three are compared field by field.
"""

from __future__ import annotations

import base64
import json
import os
import random
import shutil
import subprocess
import sys
from importlib import resources
from pathlib import Path
from typing import Any

import pytest

from _browser import tool_env
from conftest import free_port
from velnor.peer import PacketError, decode_packet

CORPUS_DIR = Path(__file__).resolve().parent / "corpus"
sys.path.insert(0, str(CORPUS_DIR))
from make_packets import expand  # noqa: E402

CASES: list[dict[str, Any]] = json.loads((CORPUS_DIR / "packets.json").read_text(encoding="utf-8"))
DECODER = Path(str(resources.files("velnor.web") / "decoder.js"))

#: (decoder, [base64 of each case]) -> [result of each case], in node and in the browser alike.
RUN_CASES = """
async (decoder, cases) => {
  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  const decode = (bytes) => {
    try {
      const p = decoder.decodePacket(bytes);
      let textThrows = false;
      try { p.text; } catch { textThrows = true; }
      return { ok: true, subcmd: p.subcmd, kind: p.kind, data: hex(p.data), text: p.textOrNull(), textThrows };
    } catch (error) {
      return { ok: false, errorName: error.name, error: error.message };
    }
  };
  return cases.map((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const result = decode(bytes);
    // The same bytes at an odd offset inside a larger buffer, and as an ArrayBuffer.
    const big = new Uint8Array(bytes.length + 7);
    big.set(bytes, 3);
    const shown = JSON.stringify(result);
    result.sameInView = JSON.stringify(decode(big.subarray(3, 3 + bytes.length))) === shown;
    result.sameFromBuffer = JSON.stringify(decode(bytes.slice().buffer)) === shown;
    if (result.ok && bytes.length > 11) {
      const before = decoder.decodePacket(bytes);
      bytes[11] ^= 0xff;  // the packet's data must be a copy, not a view of the message
      result.dataCopied = hex(before.data) === result.data;
    }
    return result;
  });
}
"""

NODE_MAIN = """
import { readFileSync } from "node:fs";
const decoder = await import(process.argv[1]);
const cases = JSON.parse(readFileSync(0, "utf8"));
process.stdout.write(JSON.stringify(await (%s)(decoder, cases)));
"""


def python_result(data: bytes) -> dict[str, Any]:
    """What the Python decoder makes of `data`, in the shape RUN_CASES gives."""
    try:
        packet = decode_packet(data)
    except PacketError as exc:
        return {"ok": False, "errorName": "PacketError", "error": str(exc)}
    try:
        text: str | None = packet.text
    except UnicodeDecodeError:
        text = None
    result = {
        "ok": True,
        "subcmd": packet.subcmd,
        "kind": packet.kind,
        "data": packet.data.hex(),
        "text": text,
        "textThrows": text is None,
    }
    return result


def comparable(result: dict[str, Any]) -> dict[str, Any]:
    """A JavaScript result without its own consistency flags (checked apart)."""
    return {k: v for k, v in result.items() if k not in ("sameInView", "sameFromBuffer", "dataCopied")}


def encode(cases: list[bytes]) -> list[str]:
    return [base64.b64encode(case).decode() for case in cases]


def corpus_bytes() -> list[bytes]:
    return [expand(case["parts"]) for case in CASES]


def random_packets(count: int, seed: int) -> list[bytes]:
    """Valid packets of the corpus and random texts, then bent: bytes flipped,
    cut, added, length fields nudged."""
    rng = random.Random(seed)
    valid = [b for b in corpus_bytes() if len(b) < 4096 and python_result(b)["ok"]]
    alphabet = ["a", "é", "東", "🚀", "\x00", "<", "\ufeff"]
    out = []
    for _ in range(count):
        if rng.random() < 0.5:
            base = bytearray(rng.choice(valid))
        else:
            data = "".join(rng.choices(alphabet, k=rng.randrange(12))).encode()
            if data and rng.random() < 0.3:
                data = data[: rng.randrange(len(data))]  # cut anywhere, maybe inside a character
            base = bytearray(b"\x5a\x5b\xd3\x1f" + (len(data) + 3).to_bytes(4, "big"))
            base += bytes([rng.randrange(256)]) + len(data).to_bytes(2, "big") + data
        match rng.randrange(5):
            case 0 if base:
                base[rng.randrange(len(base))] ^= 1 << rng.randrange(8)
            case 1:
                del base[rng.randrange(len(base) + 1) :]
            case 2:
                base += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 4)))
            case 3 if len(base) >= 11:
                at = rng.choice([4, 7, 9, 10])
                base[at] = (base[at] + rng.choice([1, 255])) % 256
            case _:
                pass
        out.append(bytes(base))
    return out


def require_node() -> str:
    node = shutil.which("node")
    if node is None:
        if os.environ.get("CI") == "true":
            pytest.fail("node is needed on CI for the decoder tests (.ci/browser.sh installs it)")
        pytest.skip("no node on PATH (apt-get install nodejs)")
    return node


def run_in_node(decoder: Path, cases: list[bytes]) -> list[dict[str, Any]]:
    """RUN_CASES on `cases` with the decoder module at `decoder`, in node."""
    proc = subprocess.run(
        [require_node(), "--input-type=module", "-e", NODE_MAIN % RUN_CASES, decoder.as_uri()],
        input=json.dumps(encode(cases)),
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
        env=tool_env(),
    )
    assert proc.returncode == 0, proc.stderr
    results: list[dict[str, Any]] = json.loads(proc.stdout)
    return results


def start_listen_web(*args: str) -> tuple[subprocess.Popen[str], str, str]:
    """`velnor listen --web` on free ports; (process, peer URL, page URL) once both are up."""
    port, web = free_port(), free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "velnor", "listen", "--port", str(port), "--web", str(web), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert proc.stderr is not None
    first, second = proc.stderr.readline(), proc.stderr.readline()
    assert first.startswith(f"velnor: listening on ws://127.0.0.1:{port}"), first + second
    assert second == f"velnor: live page at http://127.0.0.1:{web}/\n", second
    return proc, f"ws://127.0.0.1:{port}", f"http://127.0.0.1:{web}/"


def check_against_python(results: list[dict[str, Any]], cases: list[bytes], names: list[str]) -> None:
    assert len(results) == len(cases)
    for name, data, result in zip(names, cases, results, strict=True):
        assert comparable(result) == python_result(data), name
        assert result["sameInView"] and result["sameFromBuffer"], f"{name}: a view or a buffer decodes otherwise"
        assert result.get("dataCopied", True), f"{name}: the packet's data is a view of the message"
