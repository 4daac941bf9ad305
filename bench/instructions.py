"""Instructions per notification end to end, counted by callgrind.

    .venv/bin/python bench/instructions.py [--text-bytes 16] [--compression on|off]

Counts what the client process executes per 16-byte notification (by
default) over a loopback WebSocket, for the three senders of bench/e2e.py:
BusinessPeerClient with the native mixin, the same client with the
pure-Python mixin, and a plain websockets connection sending the prebuilt
packet (the floor).  The peer, `serve_business_peer`, runs in a process of
its own and is not counted.  Each sender runs twice under callgrind, with
`--small` and `--large` notifications; the difference over the difference
in count is the marginal cost of one notification, free of start-up and
connection set-up.  Wall time is noisy on a shared machine; these counts
are not, which makes them the figure to compare small changes by.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent
SENDERS = ("native", "pure", "floor")

# The client side, run under callgrind: `python - URL N SENDER TEXT_BYTES COMPRESSION`.
CLIENT = r"""
import asyncio, sys
sys.path.insert(0, sys.argv[6])
from websockets.asyncio.client import connect
from velnor.client import BusinessPeerClient
from peers.pure_peer_custom_data import PeerCustomDataMixin as Pure

url, n, sender, size, compression = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
options = {} if compression == "on" else {"compression": None}
text = "a" * size
data = text.encode()
packet = b"\x5a\x5b\xd3\x1f" + (len(data) + 3).to_bytes(4, "big") + b"\x07" + len(data).to_bytes(2, "big") + data


class PureClient(Pure, BusinessPeerClient):
    pass


async def main():
    if sender == "floor":
        async with connect(url, **options) as ws:
            for _ in range(n):
                await ws.send(packet)
    else:
        cls = BusinessPeerClient if sender == "native" else PureClient
        async with cls(url, **options) as client:
            for _ in range(n):
                if not await client.notify_peer_custom_data(text):
                    raise SystemExit("a notification returned False")

asyncio.run(main())
"""

PEER = r"""
import asyncio, sys
from velnor.peer import serve_business_peer

async def main():
    async with serve_business_peer(lambda packet: None, host="127.0.0.1", port=0) as peer:
        print(peer.url, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(main())
"""


def instructions(url: str, n: int, sender: str, size: int, compression: str, workdir: Path) -> int:
    out = workdir / f"callgrind.{sender}.{n}"
    proc = subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            f"--callgrind-out-file={out}",
            sys.executable,
            "-c",
            CLIENT,
            url,
            str(n),
            sender,
            str(size),
            compression,
            str(BENCH),
        ],
        env={"PYTHONHASHSEED": "0", "PATH": "/usr/bin:/bin"},
        capture_output=True,
        text=True,
        check=False,
    )
    if proc.returncode != 0:
        raise SystemExit(f"{sender} under callgrind failed:\n{proc.stderr[-2000:]}")
    match = re.search(r"Collected : (\d+)", proc.stderr)
    if match is None:
        raise SystemExit(f"no instruction count in callgrind's output:\n{proc.stderr[-2000:]}")
    return int(match[1])


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--text-bytes", type=int, default=16)
    p.add_argument("--compression", choices=("on", "off"), default="off")
    p.add_argument("--small", type=int, default=2000)
    p.add_argument("--large", type=int, default=6000)
    args = p.parse_args(argv)
    peer = subprocess.Popen([sys.executable, "-c", PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert peer.stdout is not None
        url = peer.stdout.readline().strip()
        with tempfile.TemporaryDirectory(prefix="velnor-callgrind-") as tmp:
            counts = {}
            for sender in SENDERS:
                small = instructions(url, args.small, sender, args.text_bytes, args.compression, Path(tmp))
                large = instructions(url, args.large, sender, args.text_bytes, args.compression, Path(tmp))
                counts[sender] = (large - small) / (args.large - args.small)
    finally:
        peer.communicate("", timeout=30)
    print(f"{args.text_bytes}-byte notifications, compression {args.compression}: instructions per notification")
    for sender in SENDERS:
        print(f"  {sender:<7} {counts[sender]:>10,.0f}  ({counts[sender] / counts['floor']:.2f}x the floor)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
