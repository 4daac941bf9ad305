"""How fast the business peer reads, and what a compressed flood costs it.

    .venv/bin/python bench/peer_rate.py [--quick] [--before REV] [--only rate,client,listen,flood]

Every receiver runs in a process of its own and reports its own CPU time;
the senders write prebuilt WebSocket frames (made by websockets' own
sans-I/O client, compressed or not) as fast as the socket takes them, so
the receiver is never starved.  With `--before REV` the package as it was
at that git revision (its Python files, with the native module built here)
is measured side by side, in the same rounds.

- rate: CPU per message of `serve_business_peer` against a bare websockets
  ``async for message in ws`` loop, 16 B and 64 KiB, with and without
  permessage-deflate; the kinds take turns, round after round.
- client: one `BusinessPeerClient` sends 16-byte notifications (no
  compression) as fast as it can; the peer's rate against the client's,
  and how far behind the peer is when the client stops.
- listen: `velnor listen` (and `--json`) printing into a pipe: lines a
  second.
- flood: whether the peer accepts deflate by default; then 20,000 valid
  65,546-byte packets of one letter, deflated (about 2 MB on the wire for
  1.22 GiB), at a peer with deflate on: the peer's resident memory and
  CPU, and another client's handshake meanwhile.

Nothing here is asserted; the tests hold the behaviour, this script gives
the figures.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

from websockets.client import ClientProtocol
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory
from websockets.http11 import Response
from websockets.protocol import State
from websockets.uri import parse_uri

ROOT = Path(__file__).resolve().parent.parent
HEADER = b"\x5a\x5b\xd3\x1f"
MAX_PACKET_SIZE = 65546
#: Seconds to wait for a receiver's report before giving up on it.
PATIENCE = 120


def packet(code: int, data: bytes) -> bytes:
    return HEADER + (len(data) + 3).to_bytes(4, "big") + bytes([code]) + len(data).to_bytes(2, "big") + data


_WORDS_RNG = random.Random(0)
WORDS = [
    "".join(_WORDS_RNG.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(_WORDS_RNG.randint(2, 9))).encode()
    for _ in range(600)
]


def varied_text(size: int, seed: int) -> bytes:
    """ASCII words drawn at random: text that deflates about 2:1, as prose does."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += rng.choice(WORDS) + b" "
    return bytes(out[:size])


# -- the receivers (each in a process of its own) ---------------------------------


def receiver_main(kind: str, count: int, compression: str) -> None:
    """Serve on a free loopback port; print "PORT"; after `count` messages print
    {"cpu", "wall"} between the first and the last one; for `count` 0, serve
    until stdin closes and then print {"cpu"} of the whole run."""
    import asyncio
    import contextlib

    from websockets.exceptions import ConnectionClosed

    import velnor.peer as peer_module

    # The senders never answer a close: do not wait for them.
    options: dict[str, Any] = {"close_timeout": 0.1}
    if compression != "default":
        options["compression"] = None if compression == "off" else "deflate"
    done = asyncio.Event()
    seen = 0
    first: tuple[float, float] = (0.0, 0.0)
    last: tuple[float, float] = (0.0, 0.0)

    def counted() -> None:
        nonlocal seen, first, last
        seen += 1
        if seen == 1:
            first = (time.process_time(), time.perf_counter())
        elif seen == count:
            last = (time.process_time(), time.perf_counter())
            done.set()

    async def bare(ws: Any) -> None:
        with contextlib.suppress(ConnectionClosed):
            async for _ in ws:
                counted()

    def on_packet(_: Any) -> None:
        counted()

    async def main() -> None:
        loop = asyncio.get_running_loop()
        if kind == "bare":
            from websockets.asyncio.server import serve

            server_cm: Any = serve(bare, "127.0.0.1", 0, max_size=MAX_PACKET_SIZE, **options)
        else:
            server_cm = peer_module.serve_business_peer(on_packet, **options)
        async with server_cm as server:
            sockets = server.sockets if kind == "bare" else server.server.sockets
            print(sockets[0].getsockname()[1], flush=True)
            if count:
                await done.wait()
                report = {"cpu": last[0] - first[0], "wall": last[1] - first[1], "count": count - 1}
            else:
                start = time.process_time()
                await loop.run_in_executor(None, sys.stdin.read)
                report = {"cpu": time.process_time() - start, "seen": seen}
        print(json.dumps(report), flush=True)

    asyncio.run(main())


class Receiver:
    """A receiver process: its port, its pid, and its report."""

    def __init__(self, kind: str, count: int, compression: str, pythonpath: str | None) -> None:
        env = dict(os.environ)
        if pythonpath:
            env["PYTHONPATH"] = pythonpath
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "_receive", kind, str(count), compression],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
            cwd=tempfile.gettempdir(),  # never the source tree: the version asked for is imported
        )
        assert self.proc.stdout is not None
        self.port = int(self.proc.stdout.readline())

    def report(self) -> dict[str, Any]:
        assert self.proc.stdin is not None and self.proc.stdout is not None
        self.proc.stdin.close()
        line = self.proc.stdout.readline()
        self.proc.wait(PATIENCE)
        return dict(json.loads(line))


# -- a sender of prebuilt frames --------------------------------------------------


def raw_connect(port: int, deflate: bool) -> tuple[socket.socket, ClientProtocol]:
    """A WebSocket connection made by websockets' sans-I/O client over a plain socket."""
    factories = [ClientPerMessageDeflateFactory(client_max_window_bits=True)] if deflate else None
    proto = ClientProtocol(parse_uri(f"ws://127.0.0.1:{port}"), extensions=factories, max_size=None)
    proto.send_request(proto.connect())
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"".join(proto.data_to_send()))
    while proto.state is State.CONNECTING:
        data = sock.recv(65536)
        if not data:
            raise RuntimeError("the receiver closed during the handshake")
        proto.receive_data(data)
    events = proto.events_received()
    if not events or not isinstance(events[0], Response) or events[0].status_code != 101:
        raise RuntimeError(f"handshake refused: {events}")
    if deflate != bool(proto.extensions):
        raise RuntimeError(f"asked for deflate={deflate}, got extensions {proto.extensions}")
    return sock, proto


def frames(proto: ClientProtocol, messages: Iterator[bytes]) -> bytes:
    for message in messages:
        proto.send_binary(message)
    return b"".join(proto.data_to_send())


def send_all(sock: socket.socket, blob: bytes, times: int = 1) -> None:
    try:
        for _ in range(times):
            sock.sendall(blob)
    except OSError:  # the receiver has what it counts and has gone
        pass


# -- rate -------------------------------------------------------------------------

PAYLOADS = {"16 B": 16, "64 KiB": 65535}


def rate_cell(kind: str, size: int, deflate: bool, count: int, pythonpath: str | None) -> dict[str, Any]:
    rx = Receiver(kind, count, "deflate" if deflate else "off", pythonpath)
    sock, proto = raw_connect(rx.port, deflate)
    try:
        if deflate:  # context takeover: every message of the stream is its own
            blob, times = frames(proto, (packet(7, varied_text(size, i)) for i in range(count))), 1
        else:
            batch = min(count, 1000, max(1, (8 << 20) // size))
            blob = frames(proto, (packet(7, varied_text(size, i)) for i in range(batch)))
            times = -(-count // batch)
        sender = threading.Thread(target=send_all, args=(sock, blob, times), daemon=True)
        sender.start()
        result = rx.report()
    finally:
        sock.close()
    return result


def run_rate(args: argparse.Namespace, versions: dict[str, str | None]) -> None:
    counts = {(16, False): 60_000, (16, True): 30_000, (65535, False): 4_000, (65535, True): 1_000}
    if args.quick:
        counts = {key: max(50, n // 100) for key, n in counts.items()}
    kinds = [("bare websockets", "bare", None)] + [(f"peer {v}", "peer", path) for v, path in versions.items()]
    print(f"\nrate: receiver CPU per message, µs (median of {args.rounds} rounds; ratio to bare, median)")
    print(f"  {'payload':<8} {'deflate':<8} " + " ".join(f"{name:>18}" for name, _, _ in kinds))
    rng = random.Random(args.seed)
    for (size, deflate), count in counts.items():
        per: dict[str, list[float]] = {name: [] for name, _, _ in kinds}
        ratios: dict[str, list[float]] = {name: [] for name, _, _ in kinds}
        for _ in range(args.rounds):
            order = list(kinds)
            rng.shuffle(order)
            got = {name: rate_cell(k, size, deflate, count, path) for name, k, path in order}
            for name in per:
                per[name].append(got[name]["cpu"] / got[name]["count"] * 1e6)
                ratios[name].append(per[name][-1] / per["bare websockets"][-1])
        label = "16 B" if size == 16 else "64 KiB"
        cells = [f"{statistics.median(per[n]):7.2f} ({statistics.median(ratios[n]):.2f}x)" for n, _, _ in kinds]
        print(f"  {label:<8} {'on' if deflate else 'off':<8} " + " ".join(f"{c:>18}" for c in cells), flush=True)


# -- client -------------------------------------------------------------------------

CLIENT_SNIPPET = """
import asyncio, json, sys, time
from velnor.client import BusinessPeerClient
async def main(url, seconds):
    async with BusinessPeerClient(url, compression=None) as client:
        text = "x" * 16
        n = 0
        start = time.monotonic()
        deadline = start + seconds
        while time.monotonic() < deadline:
            for _ in range(100):
                await client.notify_peer_custom_data(text)
            n += 100
        end = time.monotonic()
        await client.notify_peer_custom_data("stop")
    print(json.dumps({"sent": n, "start": start, "end": end}))
asyncio.run(main(sys.argv[1], float(sys.argv[2])))
"""

PEER_SNIPPET = """
import asyncio, json, sys, time
from velnor.peer import serve_business_peer
async def main():
    done = asyncio.Event()
    seen = 0
    first = 0.0
    def on_packet(p):
        nonlocal seen, first
        if p.data == b"stop":
            done.set()
            return
        seen += 1
        if seen == 1:
            first = time.monotonic()
    async with serve_business_peer(on_packet, compression=None) as peer:
        print(peer.port, flush=True)
        await done.wait()
    print(json.dumps({"seen": seen, "first": first, "last": time.monotonic()}))
asyncio.run(main())
"""


def client_cell(seconds: float, pythonpath: str | None) -> tuple[float, float, float]:
    """(client rate, peer rate, how long the peer went on after the client's last send)."""
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    tmp = tempfile.gettempdir()
    peer = subprocess.Popen([sys.executable, "-c", PEER_SNIPPET], stdout=subprocess.PIPE, text=True, env=env, cwd=tmp)
    assert peer.stdout is not None
    port = int(peer.stdout.readline())
    client = subprocess.run(
        [sys.executable, "-c", CLIENT_SNIPPET, f"ws://127.0.0.1:{port}", str(seconds)],
        capture_output=True,
        text=True,
        timeout=PATIENCE,
        cwd=tmp,
    )
    sent = json.loads(client.stdout)
    got = json.loads(peer.stdout.readline())
    peer.wait(PATIENCE)
    client_rate = sent["sent"] / (sent["end"] - sent["start"])
    peer_rate = got["seen"] / (got["last"] - got["first"])
    return client_rate, peer_rate, got["last"] - sent["end"]


def run_client(args: argparse.Namespace, versions: dict[str, str | None]) -> None:
    seconds = 0.5 if args.quick else 3.0
    print(f"\nclient: one BusinessPeerClient, 16 B, no compression, {seconds} s (median of {args.rounds} rounds)")
    for version, path in versions.items():
        cells = [client_cell(seconds, path) for _ in range(args.rounds)]
        c, p, lag = (statistics.median(x[i] for x in cells) for i in range(3))
        print(
            f"  peer {version:<8} client {c:9,.0f}/s  peer {p:9,.0f}/s  peer/client "
            f"{statistics.median(x[1] / x[0] for x in cells):.2f}x  peer behind at the end {lag:.2f} s",
            flush=True,
        )


# -- listen -------------------------------------------------------------------------


def listen_cell(as_json: bool, count: int, pythonpath: str | None) -> float:
    """Lines a second that `velnor listen` writes into a pipe, first line to last."""
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    argv = [sys.executable, "-m", "velnor", "listen", "--port", str(port)] + (["--json"] if as_json else [])
    proc = subprocess.Popen(
        argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=tempfile.gettempdir(), bufsize=0
    )
    assert proc.stdout is not None and proc.stderr is not None
    proc.stderr.readline()  # "listening on ..."
    sock, proto = raw_connect(port, deflate=False)
    batch = 1000
    blob = frames(proto, (packet(7, b"%016d" % i) for i in range(batch)))
    sender = threading.Thread(target=send_all, args=(sock, blob, count // batch), daemon=True)
    sender.start()
    lines = 0
    first = 0.0
    while lines < count:
        chunk = proc.stdout.read(1 << 16)
        if not chunk:
            raise RuntimeError("velnor listen stopped writing")
        if lines == 0:
            first = time.perf_counter()
        lines += chunk.count(b"\n")
    elapsed = time.perf_counter() - first
    sock.close()
    proc.terminate()
    proc.wait(PATIENCE)
    return count / elapsed


def run_listen(args: argparse.Namespace, versions: dict[str, str | None]) -> None:
    count = 2_000 if args.quick else 100_000
    print(f"\nlisten: lines a second into a pipe, {count:,} packets of 16 B (median of {args.rounds} rounds)")
    for as_json in (False, True):
        cells = {v: [listen_cell(as_json, count, path) for _ in range(args.rounds)] for v, path in versions.items()}
        shown = "  ".join(f"{v} {statistics.median(r):9,.0f}/s" for v, r in cells.items())
        print(f"  {'--json' if as_json else 'text':<7} {shown}", flush=True)


# -- flood --------------------------------------------------------------------------


def proc_status(pid: int, field: str) -> float:
    """A field of /proc/PID/status in MiB (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def handshake_times(port: int, stop: threading.Event, out: list[float]) -> None:
    """Open and close a WebSocket every 50 ms until `stop`; record each handshake's seconds."""
    while not stop.is_set():
        start = time.perf_counter()
        try:
            sock, _ = raw_connect(port, deflate=False)
        except (OSError, RuntimeError):
            out.append(float("inf"))
        else:
            out.append(time.perf_counter() - start)
            sock.close()
        stop.wait(0.05)


def flood_cell(count: int, pythonpath: str | None, blob_of: Callable[[ClientProtocol], bytes]) -> dict[str, Any]:
    rx = Receiver("peer", 0, "deflate", pythonpath)
    pid = rx.proc.pid
    time.sleep(0.2)
    rss_before = proc_status(pid, "VmRSS")
    sock, proto = raw_connect(rx.port, deflate=True)
    blob = blob_of(proto)
    stop = threading.Event()
    handshakes: list[float] = []
    prober = threading.Thread(target=handshake_times, args=(rx.port, stop, handshakes), daemon=True)
    start = time.perf_counter()
    prober.start()
    try:
        sock.sendall(blob)
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(PATIENCE)
        while sock.recv(65536):  # the peer closes once it has read everything (or given up)
            pass
    except OSError:
        pass
    finally:
        elapsed = time.perf_counter() - start
        stop.set()
        prober.join()
        sock.close()
    peak = proc_status(pid, "VmHWM")
    report = rx.report()
    return {
        "wire_mb": len(blob) / 1e6,
        "rss_before": rss_before,
        "rss_peak": peak,
        "cpu": report["cpu"],
        "seen": report["seen"],
        "seconds": elapsed,
        "handshake_max": max(handshakes, default=float("nan")),
        "handshake_median": statistics.median(handshakes) if handshakes else float("nan"),
    }


def run_flood(args: argparse.Namespace, versions: dict[str, str | None]) -> None:
    count = 500 if args.quick else 20_000
    one = packet(7, b"a" * 65535)
    print(f"\nflood: {count:,} packets of 65,546 bytes of one letter, deflated, one connection")
    for version, path in versions.items():
        rx = Receiver("peer", 0, "default", path)
        try:
            raw_connect(rx.port, deflate=True)[0].close()
            print(f"  peer {version:<8} default settings: accepts deflate")
        except RuntimeError:
            print(
                f"  peer {version:<8} default settings: declines deflate; the flood takes {count * 65546 / 2**30:.2f} GiB on the wire"
            )
        rx.report()
    for version, path in versions.items():
        r = flood_cell(count, path, lambda proto: frames(proto, (one for _ in range(count))))
        print(
            f"  peer {version:<8} {r['wire_mb']:.1f} MB on the wire; {r['seen']:,} packets read in "
            f"{r['seconds']:.1f} s; RSS {r['rss_before']:.0f} -> peak {r['rss_peak']:.0f} MiB; "
            f"CPU {r['cpu']:.1f} s; another client's handshake median {r['handshake_median'] * 1e3:.0f} ms, "
            f"max {r['handshake_max'] * 1e3:.0f} ms",
            flush=True,
        )


# -- the versions -------------------------------------------------------------------


@contextmanager
def versions_of(before: str | None) -> Iterator[dict[str, str | None]]:
    """{"now": None} and, with `before`, {"before": a PYTHONPATH holding that revision's package}."""
    if before is None:
        yield {"now": None}
        return
    import velnor.peer_custom_data as native

    with tempfile.TemporaryDirectory(prefix="velnor-before-") as tmp:
        archive = subprocess.run(
            ["git", "-C", str(ROOT), "archive", before, "src/velnor"], check=True, capture_output=True
        ).stdout
        subprocess.run(["tar", "-x", "-C", tmp], input=archive, check=True)
        package = Path(tmp) / "src" / "velnor"
        shutil.copy(native.__file__, package / Path(native.__file__).name)
        yield {"before": str(package.parent), "now": None}


SECTIONS = {"rate": run_rate, "client": run_client, "listen": run_listen, "flood": run_flood}


def main(argv: list[str]) -> int:
    if argv[:1] == ["_receive"]:
        receiver_main(argv[1], int(argv[2]), argv[3])
        return 0
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="small counts and one round, to prove it runs")
    p.add_argument("--before", metavar="REV", help="also measure the package as it was at this git revision")
    p.add_argument("--rounds", type=int, help="rounds per cell (default 5; 1 with --quick)")
    p.add_argument("--only", help="comma-separated sections: " + ",".join(SECTIONS))
    p.add_argument("--seed", type=int, default=1, help="seed of the turn order")
    args = p.parse_args(argv)
    if args.rounds is None:
        args.rounds = 1 if args.quick else 5
    wanted = args.only.split(",") if args.only else list(SECTIONS)
    unknown = set(wanted) - set(SECTIONS)
    if unknown:
        print(f"unknown sections: {', '.join(sorted(unknown))}", file=sys.stderr)
        return 2
    with versions_of(args.before) as versions:
        for name in wanted:
            SECTIONS[name](args, versions)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
