"""Instructions per notification end to end, counted by callgrind.

    .venv/bin/python bench/instructions.py [--text-bytes 16] [--compression on|off]
        [--peer fast|slow] [--batch N] [--senders native,pure,floor] [--baseline CLIENT_PY]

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

`--compression on` is the client's defaults against a peer that accepts
permessage-deflate (websockets' default server), `off` is
``compression=None``.  `--peer slow` is a peer that reads in bursts (`--burst`
messages, then `--pause` seconds of nothing; 50 and 0.5 s by default, far
slower than the client under callgrind) through small socket buffers (`--sndbuf`), and the
client's write buffer is the smallest allowed: the buffer stays full, so
every notification waits in line (the slow path).  `--batch N` starts N
notifications at once (``asyncio.gather``) and awaits them together, so
that they queue; compare ``--peer slow`` with ``--peer fast`` at the same
batch for what the slow path adds.  `--baseline FILE` adds a sender "old":
BusinessPeerClient from another version of client.py, for before and after
in one run.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

BENCH = Path(__file__).resolve().parent
SENDERS = ("native", "old", "pure", "floor")

# The client side, run under callgrind:
# `python - URL N SENDER TEXT_BYTES COMPRESSION BENCH PEER BATCH BASELINE`.
CLIENT = r"""
import asyncio, importlib.util, socket, sys
sys.path.insert(0, sys.argv[6])
from websockets.asyncio.client import connect
from velnor.client import BusinessPeerClient, FRAME_ROOM
from peers.pure_peer_custom_data import PeerCustomDataMixin as Pure

url, n, sender, size, compression = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
slow, batch, baseline, sndbuf = sys.argv[7] == "slow", int(sys.argv[8]), sys.argv[9], int(sys.argv[10])
max_buffer = int(sys.argv[11])
options = {} if compression == "on" else {"compression": None}
if max_buffer or slow:
    options["max_buffer"] = max_buffer or 2 * FRAME_ROOM
if sender == "old":
    spec = importlib.util.spec_from_file_location("velnor_baseline_client", baseline)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    BusinessPeerClient = module.BusinessPeerClient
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
        cls = PureClient if sender == "pure" else BusinessPeerClient
        async with cls(url, **options) as client:
            if sndbuf:
                client.websocket.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
            if batch == 1:
                for _ in range(n):
                    if not await client.notify_peer_custom_data(text):
                        raise SystemExit("a notification returned False")
            else:
                notify = client.notify_peer_custom_data
                for _ in range(n // batch):
                    if not all(await asyncio.gather(*[notify(text) for _ in range(batch)])):
                        raise SystemExit("a notification returned False")
            print(f"in line: {getattr(client.websocket, 'lined', '?')} of {n}", file=sys.stderr)

asyncio.run(main())
"""

PEER = r"""
import asyncio, socket, sys
from websockets.asyncio.server import serve
from velnor.peer import serve_business_peer

async def slow(ws):
    count = 0
    async for message in ws:
        count += 1
        if count % int(sys.argv[2]) == 0:
            await asyncio.sleep(float(sys.argv[3]))

async def main():
    if sys.argv[1] == "slow":
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.bind(("127.0.0.1", 0))
        async with serve(slow, sock=sock) as server:
            print(f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    else:
        async with serve_business_peer(lambda packet: None, host="127.0.0.1", port=0) as peer:
            print(peer.url, flush=True)
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(main())
"""


def instructions(url: str, n: int, sender: str, size: int, compression: str, workdir: Path, args: Any) -> int:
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
            args.peer,
            str(args.batch),
            str(args.baseline or ""),
            str(args.sndbuf if args.sndbuf is not None else (65536 if args.peer == "slow" else 0)),
            str(args.max_buffer or 0),
        ],
        env={"PYTHONHASHSEED": "0", "PATH": "/usr/bin:/bin"},
        capture_output=True,
        text=True,
        check=False,
    )
    if proc.returncode != 0:
        raise SystemExit(f"{sender} under callgrind failed:\n{proc.stderr[-2000:]}")
    if sender in ("native", "old") and args.verbose:
        print(f"  {sender} x {n}: " + " ".join(re.findall(r"^in line: .*$", proc.stderr, re.M)), file=sys.stderr)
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
    p.add_argument("--peer", choices=("fast", "slow"), default="fast")
    p.add_argument("--batch", type=int, default=1)
    p.add_argument("--max-buffer", type=int, help="the client's max_buffer (default: the smallest with --peer slow)")
    p.add_argument("--burst", type=int, default=50, help="with --peer slow: messages read between pauses")
    p.add_argument("--pause", type=float, default=0.5, help="with --peer slow: seconds of each pause")
    p.add_argument("--verbose", action="store_true", help="how many notifications waited in line, per run")
    p.add_argument(
        "--sndbuf", type=int, help="the client socket's SO_SNDBUF (default 64 KiB with --peer slow, else the system's)"
    )
    p.add_argument("--senders", default="native,pure,floor")
    p.add_argument("--baseline", type=Path, help="another client.py, measured as the sender 'old'")
    args = p.parse_args(argv)
    senders = [s for s in args.senders.split(",") if s]
    if args.baseline is not None and "old" not in senders:
        senders.append("old")
    if any(s not in SENDERS for s in senders) or ("old" in senders and args.baseline is None):
        p.error(f"--senders takes {', '.join(SENDERS)}; 'old' needs --baseline")
    peer = subprocess.Popen(
        [sys.executable, "-c", PEER, args.peer, str(args.burst), str(args.pause)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert peer.stdout is not None
        url = peer.stdout.readline().strip()
        with tempfile.TemporaryDirectory(prefix="velnor-callgrind-") as tmp:
            counts = {}
            for sender in senders:
                small = instructions(url, args.small, sender, args.text_bytes, args.compression, Path(tmp), args)
                large = instructions(url, args.large, sender, args.text_bytes, args.compression, Path(tmp), args)
                counts[sender] = (large - small) / (args.large - args.small)
    finally:
        peer.communicate("", timeout=30)
    print(
        f"{args.text_bytes}-byte notifications, compression {args.compression}, {args.peer} peer, "
        f"batches of {args.batch}: instructions per notification"
    )
    for sender in senders:
        vs = f"  ({counts[sender] / counts['floor']:.2f}x the floor)" if "floor" in counts else ""
        print(f"  {sender:<7} {counts[sender]:>10,.0f}{vs}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
