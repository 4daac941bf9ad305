"""Several peer processes on one port, reporting to the process that serves them.

`serve_workers` starts `count` worker processes, each a business peer bound
to the same address with SO_REUSEPORT, so that the kernel spreads the
connections among them.  Each worker reports what it receives to the
parent over a socket pair: the opening and the end of each connection, and
each packet.  The parent hands each packet to its
handler (or to the watcher's handler for its connection), as a single peer
would, so that printing, the live page and anything else built on a
handler see every host of every worker as one fleet.

The report is bounded.  A worker gathers what arrives for at most
`REPORT_INTERVAL` seconds (or until `REPORT_FLUSH_AT` bytes of packets wait)
and writes it as one frame: hosts that send at steady rates bring one packet
a read, and a write and a wake-up of the parent per packet would cost more
than the packet.  When more than `REPORT_BUFFER` bytes wait for the parent
(the parent is slower than the hosts), that frame's packets are dropped and
counted, and the count reaches the parent with the next frame that fits.
The opening and end of a connection are never dropped, so the parent's view
of who is connected stays exact.  A worker that dies is started again, and
the parent says so; at the end the fleet says whether any worker failed.

Each worker counts its hosts itself, as a single peer does (packets and
bytes by kind, bad messages by reason, delay statistics measured at the
time the worker received each marker), and sends the parent what changed
for each host, every `COUNTS_INTERVAL` seconds and before the end of the
host's last connection on that worker; the parent adds it to the fleet's
`HostRegistry`.  So the parent's work per packet is only to make the
packet and call its handler.

Frames on the report socket: a 4-byte big-endian length, then records,
each starting with its type (1 byte); numbers are big-endian.  A worker
numbers the hosts it holds (the connection id, 4 bytes): one number per
host name while any connection of that name is open on it.

- OPENED: the id, the time it opened (a double, seconds since the epoch),
  the length of the host's name (2 bytes) and the name in UTF-8;
- CLOSED: the id and the time it ended;
- PACKETS: the id, a count (4 bytes), then that many packets of that
  connection, in order, each as its subcommand code (1 byte), the length
  of its data (2 bytes) and the data;
- DROPPED: the count of packets dropped (8 bytes);
- READY: the length of the worker's URL (2 bytes) and the URL;
- COUNTS: the id, a length (4 bytes) and a JSON object of that length:
  what the host's counters gained since the last COUNTS of it (see
  `encode_counts`).
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import importlib.util
import json
import math
import os
import signal
import socket
import struct
import sys
import time
from collections.abc import AsyncIterator, Callable, Iterator
from dataclasses import dataclass, field
from typing import Any, NamedTuple

from velnor._arrivals import TapWatcher
from velnor._log import logger
from velnor.delay import BUCKET_COUNT, DelayDelta, merge_delay
from velnor.hosts import Host, HostRegistry, host_name_problem
from velnor.peer import (
    MAX_PACKET_SIZE,
    ConnectionWatcher,
    PacketHandler,
    PeerPacket,
    serve_business_peer,
)

__all__ = ["COUNTS_INTERVAL", "REPORT_BUFFER", "REPORT_INTERVAL", "Fleet", "ReportError", "cpu_count", "serve_workers"]

PROG = "velnor"

#: Bytes of reports that may wait for the parent in one worker's socket
#: buffer before that worker drops packets (and counts them).
REPORT_BUFFER = 4 * 1024 * 1024
#: The largest frame the parent accepts: a frame's packets that fit under
#: REPORT_BUFFER, and the largest packet with its record header always fits.
MAX_FRAME = REPORT_BUFFER + MAX_PACKET_SIZE + 1024
#: Bytes the parent reads ahead of what it has handled (twice this, at most, and a frame).
READ_AHEAD = 64 * 1024
#: The longest a worker holds what arrived before it writes it to the parent.
REPORT_INTERVAL = 0.001
#: The longest `report_interval` that may be asked for.
REPORT_INTERVAL_MAX = 1.0
#: Bytes of packets after which a worker writes at the end of the turn, however young they are.
REPORT_FLUSH_AT = 64 * 1024
#: The event loops a worker can run on.
WORKER_LOOPS = ("asyncio", "uvloop")
NO_UVLOOP = "loop='uvloop' needs uvloop, which is not installed (pip install 'velnor[uvloop]')"
BAD_LOOP = "loop must be one of {loops} or None (the kind the caller runs on), not {loop!r}"
#: Seconds between a worker's reports of what its hosts' counters gained.
COUNTS_INTERVAL = 0.5
#: The longest COUNTS record the parent accepts.
MAX_COUNTS = 1024 * 1024
#: Seconds a worker gets to stop after SIGTERM before it is killed.
STOP_TIMEOUT = 10.0
#: Seconds a worker gets to start listening.
START_TIMEOUT = 30.0
#: A worker that ran at least this long before it died is started again at once;
#: one that died sooner waits, doubling up to RESTART_DELAY_MAX.
RESTART_QUICK = 5.0
RESTART_DELAY_MIN = 0.1
RESTART_DELAY_MAX = 5.0

OPENED, CLOSED, PACKETS, DROPPED, READY, COUNTS = 1, 2, 3, 4, 5, 6

_FRAME_LENGTH = struct.Struct(">I")
_OPENED = struct.Struct(">BIdH")
_CLOSED = struct.Struct(">BId")
_RUN = struct.Struct(">BII")
_ITEM = struct.Struct(">BH")
_DROPPED = struct.Struct(">BQ")
_READY = struct.Struct(">BH")
_COUNTS = struct.Struct(">BII")
_unpack_run = _RUN.unpack_from
_pack_item = _ITEM.pack
#: The most packets the parent makes at once before it hands them to their handler.
SPLIT_AT_ONCE = 1024

WORKER_DIED = "{prog}: worker {index} (pid {pid}) {how}; starting it again"
WORKER_GONE = "{prog}: worker {index} (pid {pid}) {how}"
WORKERS_FAILED = "{count} worker failure(s) during the run (see the lines above)"
WORKER_NOT_STARTED = "worker {index} did not start (it {how})"
WORKER_NOT_RESTARTED = "{prog}: worker {index} could not be started again: {error}"
REPORTS_DROPPED = "{prog}: {count} packets received by the workers were dropped before the parent read them"
COUNTS_LOST = (
    "{prog}: worker {index} ended before it reported {count} packets to its hosts' counters "
    "(they reached the handler; Fleet.uncounted)"
)


class ReportError(ValueError):
    """A report frame that does not decode; the message says why."""


class Record(NamedTuple):
    """One record of a report frame.

    `conn` is the connection id; `name` the host's name (OPENED) or the
    URL (READY); `at` the time of an opening or an end; `packets` the
    (subcommand, data) pairs of a PACKETS record; `counts` the object of
    a COUNTS record.
    """

    type: int
    conn: int = 0
    name: str = ""
    at: float = 0.0
    packets: tuple[tuple[int, bytes], ...] = ()
    dropped: int = 0
    counts: dict[str, Any] | None = None


def _text_bytes(text: str) -> bytes:
    raw = text.encode("utf-8", "surrogateescape")
    return raw[:0xFFFF]


def encode_record(record: Record) -> bytes:
    """One record as it goes into a frame."""
    kind = record.type
    if kind == OPENED:
        name = _text_bytes(record.name)
        return _OPENED.pack(kind, record.conn, record.at, len(name)) + name
    if kind == CLOSED:
        return _CLOSED.pack(kind, record.conn, record.at)
    if kind == PACKETS:
        items = [_pack_item(subcmd, len(data)) + data for subcmd, data in record.packets]
        return _RUN.pack(kind, record.conn, len(items)) + b"".join(items)
    if kind == DROPPED:
        return _DROPPED.pack(kind, record.dropped)
    if kind == READY:
        url = _text_bytes(record.name)
        return _READY.pack(kind, len(url)) + url
    if kind == COUNTS:
        text = json.dumps(record.counts, separators=(",", ":")).encode()
        return _COUNTS.pack(kind, record.conn, len(text)) + text
    raise ValueError(f"unknown record type {kind}")


def encode_frame(records: list[bytes]) -> bytes:
    """A frame of records made by `encode_record`."""
    body = b"".join(records)
    return _FRAME_LENGTH.pack(len(body)) + body


def decode_frame(body: bytes) -> Iterator[Record]:
    """The records of one frame's body; raises ReportError on a malformed one."""
    offset = 0
    size = len(body)
    while offset < size:
        record, offset = _decode_one(body, offset, size)
        yield record


def _need(body: bytes, offset: int, length: int, size: int, what: str) -> None:
    if offset + length > size:
        raise ReportError(f"{what} cut short at byte {offset}")


def _decode_one(body: bytes, offset: int, size: int) -> tuple[Record, int]:
    """The record at `offset` of a frame's body, and the offset after it."""
    kind = body[offset]
    if kind == OPENED:
        _need(body, offset, _OPENED.size, size, "opening record")
        _, conn, at, name_len = _OPENED.unpack_from(body, offset)
        offset += _OPENED.size
        _need(body, offset, name_len, size, f"name of {name_len} bytes")
        name = body[offset : offset + name_len].decode("utf-8", "surrogateescape")
        return Record(OPENED, conn, name, at), offset + name_len
    if kind == CLOSED:
        _need(body, offset, _CLOSED.size, size, "end record")
        _, conn, at = _CLOSED.unpack_from(body, offset)
        return Record(CLOSED, conn, at=at), offset + _CLOSED.size
    if kind == PACKETS:
        _need(body, offset, _RUN.size, size, "packets record")
        _, conn, count = _unpack_run(body, offset)
        offset += _RUN.size
        packets = []
        for _ in range(count):
            _need(body, offset, _ITEM.size, size, "packet")
            subcmd, length = _ITEM.unpack_from(body, offset)
            offset += _ITEM.size
            _need(body, offset, length, size, f"packet of {length} bytes")
            packets.append((subcmd, body[offset : offset + length]))
            offset += length
        return Record(PACKETS, conn, packets=tuple(packets)), offset
    if kind == DROPPED:
        _need(body, offset, _DROPPED.size, size, "drop record")
        return Record(DROPPED, dropped=_DROPPED.unpack_from(body, offset)[1]), offset + _DROPPED.size
    if kind == READY:
        _need(body, offset, _READY.size, size, "ready record")
        length = _READY.unpack_from(body, offset)[1]
        offset += _READY.size
        _need(body, offset, length, size, f"URL of {length} bytes")
        return Record(READY, name=body[offset : offset + length].decode("utf-8", "surrogateescape")), offset + length
    if kind == COUNTS:
        _need(body, offset, _COUNTS.size, size, "counts record")
        _, conn, length = _COUNTS.unpack_from(body, offset)
        offset += _COUNTS.size
        if length > MAX_COUNTS:
            raise ReportError(f"counts of {length} bytes at byte {offset}, at most {MAX_COUNTS} are allowed")
        _need(body, offset, length, size, f"counts of {length} bytes")
        counts = check_counts(body[offset : offset + length])
        return Record(COUNTS, conn, counts=counts), offset + length
    raise ReportError(f"unknown record type {kind} at byte {offset}")


# -- what a host's counters gained ---------------------------------------------


def take_counts(host: Host) -> dict[str, Any] | None:
    """What `host`'s counters gained since the last take (None if nothing), and start them again.

    The object: "packets", a list of [subcommand, packets, bytes];
    "bad", a list of [reason, count]; "delay", what its `DelayDelta`
    took (see `velnor.delay.merge_delay`), or null.
    """
    delay = host.delay
    changes = delay.take() if isinstance(delay, DelayDelta) else None
    if not host.packets and not host.bad and changes is None:
        return None
    sizes = host.bytes
    counts = {
        "packets": [[code, n, sizes.get(code, 0)] for code, n in host.packets.items()],
        "bad": [[reason, n] for reason, n in host.bad.items()],
        "delay": changes,
    }
    host.packets.clear()
    sizes.clear()
    host.bad.clear()
    return counts


def _is_int(value: object, low: int = 0, high: int | None = None) -> bool:
    return type(value) is int and value >= low and (high is None or value <= high)


def _is_number(value: object) -> bool:
    return (type(value) is int or type(value) is float) and math.isfinite(value)


def _check_second(row: object) -> bool:
    if not (isinstance(row, list) and len(row) == 6):
        return False
    second, buckets, total, biggest, frames, not_comparable = row
    return (
        type(second) is int
        and isinstance(buckets, list)
        and all(
            isinstance(b, list) and len(b) == 2 and _is_int(b[0], 0, BUCKET_COUNT - 1) and _is_int(b[1], 1)
            for b in buckets
        )
        and _is_number(total)
        and _is_number(biggest)
        and _is_int(frames)
        and _is_int(not_comparable)
    )


def _check_delay(delay: object) -> bool:
    if delay is None:
        return True
    if not isinstance(delay, dict) or set(delay) != {"first", "first_frame", "first_second", "last_frame", "seconds"}:
        return False
    seconds = delay["seconds"]
    return (
        _is_number(delay["first"])
        and type(delay["first_frame"]) is int
        and type(delay["last_frame"]) is int
        and type(delay["first_second"]) is int
        and isinstance(seconds, list)
        and len(seconds) > 0
        and all(map(_check_second, seconds))
        and delay["first_second"] in {row[0] for row in seconds}
    )


def check_counts(text: bytes) -> dict[str, Any]:
    """The object of a COUNTS record; ReportError if it is not one `take_counts` makes."""
    try:
        counts: dict[str, Any] = json.loads(text)
    except (ValueError, RecursionError) as exc:
        raise ReportError(f"counts that are not JSON: {exc}") from None
    if not (
        isinstance(counts, dict)
        and set(counts) == {"packets", "bad", "delay"}
        and isinstance(counts["packets"], list)
        and all(
            isinstance(p, list) and len(p) == 3 and _is_int(p[0], 0, 255) and _is_int(p[1], 1) and _is_int(p[2])
            for p in counts["packets"]
        )
        and isinstance(counts["bad"], list)
        and all(
            isinstance(b, list) and len(b) == 2 and isinstance(b[0], str) and _is_int(b[1], 1) for b in counts["bad"]
        )
        and _check_delay(counts["delay"])
    ):
        raise ReportError(f"counts that do not hold what a host counts: {text[:200]!r}")
    return counts


def add_counts(host: Host, counts: dict[str, Any]) -> None:
    """Add what `take_counts` took (and `check_counts` read back) to `host`'s counters."""
    packets, sizes = host.packets, host.bytes
    for code, n, size in counts["packets"]:
        packets[code] = packets.get(code, 0) + n
        sizes[code] = sizes.get(code, 0) + size
    for reason, n in counts["bad"]:
        host.bad[reason] = host.bad.get(reason, 0) + n
    if counts["delay"] is not None:
        merge_delay(host.delay, counts["delay"])


# -- the worker's side --------------------------------------------------------


class ReportBatch:
    """What a worker reports in one frame, and what it dropped.

    No I/O: `take(buffered)` is given the bytes still waiting in the socket
    and returns the frame to write, or None.  Packets that would take the
    waiting bytes past `limit` are dropped and counted; the count goes out
    with the next frame that is written.  Openings, ends and counts always
    go out.
    """

    def __init__(self, limit: int = REPORT_BUFFER) -> None:
        self.limit = limit
        self.dropped = 0  # packets, over the worker's life
        self._unreported = 0  # dropped, not yet in a frame
        self._records: list[bytes] = []
        self._controls: list[bytes] = []  # the same openings, ends and counts, without the packets
        self._packets = 0
        self._size = 0
        self._run_conn = -1  # the connection of the packets in _run
        self._run: list[bytes] = []

    def _control(self, record: bytes) -> None:
        if self._run:
            self._end_run()
        self._records.append(record)
        self._controls.append(record)

    def _end_run(self) -> None:
        run = self._run
        self._records.append(_RUN.pack(PACKETS, self._run_conn, len(run)) + b"".join(run))
        self._size += _RUN.size
        self._run = []
        self._run_conn = -1

    def opened(self, conn: int, name: str, at: float) -> None:
        self._control(encode_record(Record(OPENED, conn, name, at)))

    def closed(self, conn: int, at: float) -> None:
        self._control(_CLOSED.pack(CLOSED, conn, at))

    def counts(self, conn: int, counts: dict[str, Any]) -> None:
        self._control(encode_record(Record(COUNTS, conn, counts=counts)))

    def packet(self, conn: int, subcmd: int, data: bytes) -> int:
        """Add a packet of `conn`; returns the bytes of packets held so far."""
        # Once per packet: keep the work fixed and small.
        if conn != self._run_conn:
            if self._run:
                self._end_run()
            self._run_conn = conn
        item = _pack_item(subcmd, len(data)) + data
        self._run.append(item)
        self._packets += 1
        self._size += len(item)
        return self._size

    @property
    def size(self) -> int:
        """The bytes of this frame's packets so far."""
        return self._size

    def __bool__(self) -> bool:
        return bool(self._records) or bool(self._run) or self._unreported > 0

    def take(self, buffered: int) -> bytes | None:
        """The frame of what was added since the last, given `buffered` bytes waiting in the socket."""
        if self._run:
            self._end_run()
        records = self._records
        if self._packets and buffered + self._size > self.limit:
            self.dropped += self._packets
            self._unreported += self._packets
            records = self._controls
        if self._unreported and records is not self._controls:
            records.append(_DROPPED.pack(DROPPED, self._unreported))
            self._unreported = 0
        self._records, self._controls = [], []
        self._packets = self._size = 0
        return encode_frame(records) if records else None


class WorkerHosts(HostRegistry):
    """The hosts of a worker: each counts what it received since its counts
    were last taken (`take_counts`), and is forgotten when its last
    connection on this worker ends (the parent's registry keeps them)."""

    def _new_stats(self, now: float) -> DelayDelta:
        return DelayDelta(now)

    def closed(self, host: Host) -> None:
        super().closed(host)
        if host.connections_open == 0 and self.hosts.get(host.name) is host:
            del self.hosts[host.name]
            self._closed.pop(host.name, None)


@dataclass
class _Held:
    """A host a worker holds: its connection id, its open connections, its counters."""

    conn: int
    host: Host | None
    opens: int = 0


class _Reporter:
    """The worker's watcher: gathers the records of up to `report_interval`
    seconds (0: of one turn of the loop) and writes them as one frame, and
    what the hosts' counters gained every `interval` seconds."""

    def __init__(
        self,
        transport: asyncio.WriteTransport,
        hosts: HostRegistry,
        limit: int = REPORT_BUFFER,
        interval: float = COUNTS_INTERVAL,
        report_interval: float = REPORT_INTERVAL,
    ) -> None:
        self._transport = transport
        self._hosts = hosts
        self._batch = ReportBatch(limit)
        self._loop = asyncio.get_running_loop()
        self._report_interval = report_interval
        self._pending: asyncio.Handle | None = None  # the write to come
        self._urgent = False  # that write is at the end of this turn
        self._clock = time.time
        self._held: dict[str, _Held] = {}
        self._next_conn = 1
        self._interval = interval
        self._timer = self._loop.call_later(interval, self._count)

    def _schedule(self) -> None:
        if self._pending is None:
            if self._report_interval > 0:
                self._pending = self._loop.call_later(self._report_interval, self.flush)
            else:
                self._urgent = True
                self._pending = self._loop.call_soon(self.flush)

    def _write_soon(self) -> None:
        """Enough waits: write it at the end of this turn, not at the interval's end."""
        if not self._urgent:
            if self._pending is not None:
                self._pending.cancel()
            self._urgent = True
            self._pending = self._loop.call_soon(self.flush)

    def opened(self, name: str) -> PacketHandler:
        held = self._held.get(name)
        if held is None:
            held = self._held[name] = _Held(self._next_conn, self._hosts.get(name))
            self._next_conn = self._next_conn % 0xFFFFFFFF + 1
        held.opens += 1
        conn = held.conn
        batch = self._batch
        self._batch.opened(conn, name, self._clock())
        self._schedule()

        def handle(packet: PeerPacket) -> None:
            # Once per packet: keep the work fixed and small.
            if batch.packet(conn, packet.subcmd, packet.data) >= REPORT_FLUSH_AT:
                self._write_soon()
            elif self._pending is None:
                self._schedule()

        return handle

    def closed(self, name: str) -> None:
        held = self._held.get(name)
        if held is None:
            return
        held.opens -= 1
        if held.opens == 0:
            del self._held[name]
            self._count_one(held)
        self._batch.closed(held.conn, self._clock())
        self._schedule()

    def _count_one(self, held: _Held) -> None:
        counts = None if held.host is None else take_counts(held.host)
        if counts is not None:
            self._batch.counts(held.conn, counts)

    def _count(self) -> None:
        """What every host's counters gained, unless the parent is behind
        (then the counters go on adding up here, and go later)."""
        self._timer = self._loop.call_later(self._interval, self._count)
        if self._transport.is_closing():
            return
        if self._transport.get_write_buffer_size() + self._batch.size > self._batch.limit:
            return
        for held in self._held.values():
            self._count_one(held)
        self._schedule()

    def ready(self, url: str) -> None:
        self._transport.write(encode_frame([encode_record(Record(READY, name=url))]))

    def flush(self) -> None:
        if self._pending is not None:
            self._pending.cancel()  # when called before its time
            self._pending = None
        self._urgent = False
        if self._transport.is_closing():
            return
        frame = self._batch.take(self._transport.get_write_buffer_size())
        if frame is not None:
            self._transport.write(frame)

    def stop(self) -> None:
        """The last report: every host's counts, and what waits."""
        self._timer.cancel()
        for held in self._held.values():
            self._count_one(held)
        self.flush()


def _no_handler(packet: PeerPacket) -> None:
    return None


async def _run_worker(config: dict[str, Any]) -> int:
    from velnor import forward as forwarding

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    sock = socket.socket(fileno=config["report_fd"])
    # A socket buffer as large as the system allows (up to the report's
    # bound): a busy loop gets to write its reports only once a turn.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, config.get("report_buffer", REPORT_BUFFER))
    reader, writer = await asyncio.open_unix_connection(sock=sock)
    hosts = WorkerHosts()
    reporter = _Reporter(
        writer.transport,
        hosts,
        config.get("report_buffer", REPORT_BUFFER),
        config.get("counts_interval", COUNTS_INTERVAL),
        config.get("report_interval", REPORT_INTERVAL),
    )
    watcher: ConnectionWatcher = reporter
    forwarder = None
    if config.get("forward"):
        forwarder = forwarding.RedisForwarder(forwarding.parse_target(config["forward"]))
        watcher = TapWatcher(_no_handler, [forwarder.tap], inner=reporter)

    async def parent_gone() -> None:
        # The parent never writes: the end of the socket is its end.  A report
        # written after it died fails the transport, and the read then raises
        # (a broken pipe, a reset) instead of seeing the end: the same news.
        with contextlib.suppress(OSError):
            await reader.read()
        stop.set()

    try:
        async with contextlib.AsyncExitStack() as stack:
            if forwarder is not None:
                await stack.enter_async_context(forwarder.running())
            try:
                peer = await stack.enter_async_context(
                    serve_business_peer(
                        _no_handler,
                        host=config["host"],
                        port=config["port"],
                        max_connections=config.get("max_connections"),
                        close_timeout=config.get("close_timeout", 2.0),
                        watcher=watcher,
                        hosts=hosts,
                        reuse_port=True,
                    )
                )
            except OSError as exc:
                print(f"{PROG}: error: cannot listen on {config['host']}:{config['port']}: {exc}", file=sys.stderr)
                return 1
            reporter.ready(peer.url)
            watch = loop.create_task(parent_gone())
            await stop.wait()
            watch.cancel()
        reporter.stop()  # the ends of the connections the close above ended, and the last counts
    finally:
        writer.close()
        with contextlib.suppress(Exception):
            await asyncio.wait_for(writer.wait_closed(), STOP_TIMEOUT)
    return 0


def worker_main(argv: list[str] | None = None) -> int:
    """A worker process: ``python -m velnor.workers CONFIG_JSON``."""
    from velnor.cli import _configure_logging

    parser = argparse.ArgumentParser(prog=f"{PROG} worker")
    parser.add_argument("config")
    config = json.loads(parser.parse_args(argv).config)
    import logging

    _configure_logging(bool(config.get("verbose")), logging.WARNING)
    new_loop = None
    if config.get("loop") == "uvloop":
        import uvloop

        new_loop = uvloop.new_event_loop
    return asyncio.run(_run_worker(config), loop_factory=new_loop)


# -- the parent's side --------------------------------------------------------

#: split(body, offset, count, host) -> (packets, offset after them): the
#: `count` packets of a PACKETS record from `offset` on; ValueError when
#: one does not fit.
Splitter = Callable[[bytes, int, int, str], tuple[list[PeerPacket], int]]

# Packets are made as decode_packet makes them: without the frozen
# dataclass's __init__, their slots set through their descriptors.
_new_packet = object.__new__
_set_subcmd = vars(PeerPacket)["subcmd"].__set__
_set_data = vars(PeerPacket)["data"].__set__
_set_host = vars(PeerPacket)["host"].__set__


def split_packets(body: bytes, offset: int, count: int, host: str) -> tuple[list[PeerPacket], int]:
    """The `Splitter` in Python; `velnor._wire.PacketSplitter` does the same natively."""
    if not 0 <= offset <= len(body):
        raise ValueError(f"split() offset {offset} is outside the body of {len(body)} bytes")
    if count < 0:
        raise ValueError(f"split() count must be 0 or more, not {count}")
    size = len(body)
    packets = []
    for _ in range(count):
        start = offset + 3
        if start > size:
            raise ValueError(f"packet cut short at byte {offset}")
        end = start + ((body[offset + 1] << 8) | body[offset + 2])
        if end > size:
            raise ValueError(f"packet of {end - start} bytes cut short at byte {start}")
        packet = _new_packet(PeerPacket)
        _set_subcmd(packet, body[offset])
        _set_data(packet, body[start:end])
        _set_host(packet, host)
        packets.append(packet)
        offset = end
    return packets, offset


def _native_splitter() -> Splitter | None:
    try:
        from velnor._wire import PacketSplitter
    except ImportError:  # pragma: no cover - a build without the native module
        return None
    fields = vars(PeerPacket)
    split: Splitter = PacketSplitter(PeerPacket, fields["subcmd"], fields["data"], fields["host"]).split
    return split


#: The splitter the parent uses: the native one when it is there.
SPLITTER: Splitter = _native_splitter() or split_packets


def cpu_count() -> int:
    """The cores this process may run on (`--workers auto`)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # pragma: no cover - not Linux
        return os.cpu_count() or 1


def _how(returncode: int) -> str:
    if returncode < 0:
        try:
            return f"was killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"was killed by signal {-returncode}"
    return f"exited with status {returncode}"


class _Connection:
    """A host a worker holds, as the parent knows it: where its packets go."""

    __slots__ = ("handler", "host", "name", "opens", "uncounted")

    def __init__(self, name: str, handler: PacketHandler, host: Host) -> None:
        self.name = name
        self.handler = handler
        self.host = host
        self.opens = 1
        #: Packets handed to the handler that the worker has not yet reported in its counts.
        self.uncounted = 0


@dataclass
class _Worker:
    index: int
    process: asyncio.subprocess.Process | None = None
    conns: dict[int, _Connection] = field(default_factory=dict)
    ready: asyncio.Future[str] | None = None
    writer: asyncio.StreamWriter | None = None  # held for its transport; the parent writes nothing


class Fleet:
    """The running workers, as yielded by `serve_workers`."""

    def __init__(
        self,
        count: int,
        handler: PacketHandler,
        watcher: ConnectionWatcher | None,
        config: dict[str, Any],
        hosts: HostRegistry | None = None,
    ) -> None:
        self.count = count
        self.host: str = config["host"]
        self.port: int = config["port"]
        self._handler = handler
        self._watcher = watcher
        self._config = config
        self._workers = [_Worker(i + 1) for i in range(count)]
        self._stopping = False
        self._tasks: list[asyncio.Task[None]] = []
        self.failures = 0  # workers that died or had to be killed
        self.restarts = 0
        self.dropped = 0  # packets the workers dropped before the parent read them
        self.received = 0  # packets handed to the handlers
        #: Packets handed to the handlers whose worker ended before it
        #: reported them to their host's counters (it was killed).
        self.uncounted = 0
        #: Every host of every worker.  The workers count each host's
        #: packets and delays and report what they counted; an opening and
        #: an end are at the time the worker saw them.
        self.hosts = HostRegistry() if hosts is None else hosts
        self.hosts.clock = self._clock
        self._seen_at: float | None = None
        self._split = SPLITTER

    def _clock(self) -> float:
        at = self._seen_at
        return time.time() if at is None else at

    @property
    def url(self) -> str:
        """The ws:// URL a client connects to."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"ws://{host}:{self.port}"

    @property
    def pids(self) -> list[int | None]:
        """The process id of each worker (None while one is being started again)."""
        return [None if w.process is None else w.process.pid for w in self._workers]

    def failures_message(self) -> str:
        return WORKERS_FAILED.format(count=self.failures)

    # -- processes ----------------------------------------------------------

    async def _spawn(self, worker: _Worker) -> asyncio.StreamReader:
        worker.ready = asyncio.get_running_loop().create_future()  # done once the new one listens
        parent_end, child_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            config = {**self._config, "report_fd": child_end.fileno()}
            worker.process = await asyncio.create_subprocess_exec(
                sys.executable,
                "-m",
                "velnor.workers",
                json.dumps(config),
                pass_fds=(child_end.fileno(),),
                stdin=asyncio.subprocess.DEVNULL,
                stdout=asyncio.subprocess.DEVNULL,
                # Its own session: a Ctrl-C at the terminal reaches the
                # parent only, which stops the workers in order.
                start_new_session=True,
            )
        except BaseException:
            parent_end.close()
            raise
        finally:
            child_end.close()
        # A small read-ahead: what the parent has not handled yet stays in the
        # worker, where it is bounded and counted.
        reader, worker.writer = await asyncio.open_unix_connection(sock=parent_end, limit=READ_AHEAD)
        return reader

    async def _read(self, worker: _Worker, reader: asyncio.StreamReader) -> None:
        """Apply the worker's reports until its end of the socket closes."""
        conns = worker.conns
        split = self._split
        run_size, at_once = _RUN.size, SPLIT_AT_ONCE
        while True:
            try:
                head = await reader.readexactly(_FRAME_LENGTH.size)
                (length,) = _FRAME_LENGTH.unpack(head)
                if length > MAX_FRAME:
                    raise ReportError(f"a frame of {length} bytes, at most {MAX_FRAME} are allowed")
                body = await reader.readexactly(length)
            except (asyncio.IncompleteReadError, ConnectionError):
                break
            except ReportError as exc:
                logger.error("workers: worker %d sent a bad report, its connection is dropped: %s", worker.index, exc)
                break
            try:
                offset = 0
                while offset < length:
                    if body[offset] != PACKETS:
                        record, offset = _decode_one(body, offset, length)
                        self._control(worker, record)
                        continue
                    # The record that carries every packet, read here in line.
                    if offset + run_size > length:
                        raise ReportError(f"packets record cut short at byte {offset}")
                    _, conn_id, count = _unpack_run(body, offset)
                    conn = conns.get(conn_id)
                    if conn is None:
                        raise ReportError(f"packets of connection {conn_id}, which is not open, at byte {offset}")
                    offset += run_size
                    handler, name = conn.handler, conn.name
                    while count:
                        # A bounded share at a time: a frame's packets are not all made at once.
                        take = count if count <= at_once else at_once
                        try:
                            packets, offset = split(body, offset, take, name)
                        except ValueError as exc:
                            raise ReportError(str(exc)) from None
                        count -= take
                        self.received += take
                        conn.uncounted += take
                        for packet in packets:
                            try:
                                result = handler(packet)  # CAUTION: runs the caller's code
                                if result is not None and hasattr(result, "__await__"):
                                    await result
                            except Exception:
                                logger.exception("business peer: packet handler failed on a packet from %s", name)
            except ReportError as exc:
                logger.error("workers: worker %d sent a bad report, its connection is dropped: %s", worker.index, exc)
                break
        uncounted = sum(c.uncounted for c in conns.values())
        for conn_id in list(conns):  # its connections ended with it
            self._closed(worker, conn_id, force=True)
        if uncounted:
            self.uncounted += uncounted
            _say(COUNTS_LOST.format(prog=PROG, index=worker.index, count=uncounted))

    def _control(self, worker: _Worker, record: Record) -> None:
        kind = record.type
        if kind == OPENED:
            self._opened(worker, record)
        elif kind == CLOSED:
            if record.conn not in worker.conns:
                raise ReportError(f"the end of connection {record.conn}, which is not open")
            self._seen_at = record.at
            try:
                self._closed(worker, record.conn)
            finally:
                self._seen_at = None
        elif kind == COUNTS:
            conn = worker.conns.get(record.conn)
            if conn is None:
                raise ReportError(f"counts of connection {record.conn}, which is not open")
            assert record.counts is not None
            add_counts(conn.host, record.counts)
            conn.uncounted = 0
        elif kind == DROPPED:
            self.dropped += record.dropped
        elif kind == READY and worker.ready is not None and not worker.ready.done():
            worker.ready.set_result(record.name)

    def _opened(self, worker: _Worker, record: Record) -> None:
        name = record.name
        conn = worker.conns.get(record.conn)
        if conn is not None and conn.name != name:
            raise ReportError(f"connection {record.conn} opened as {name!r} while open as {conn.name!r}")
        handler = self._handler
        if self._watcher is not None:
            try:
                # A watcher that can say which worker holds a connection
                # (the live page's Hub) is told so.
                opened_on_worker = getattr(self._watcher, "opened_on_worker", None)
                if opened_on_worker is not None:
                    handler = opened_on_worker(name, worker.index)  # CAUTION: runs the caller's code
                else:
                    handler = self._watcher.opened(name)  # CAUTION: runs the caller's code
            except Exception:
                logger.exception("workers: connection watcher failed on %s", name)
        self._seen_at = record.at
        try:
            # A host name never has a colon; a socket address always has.
            host = self.hosts.opened(name, host_name_problem(name) is None)
        finally:
            self._seen_at = None
        if conn is None:
            worker.conns[record.conn] = _Connection(name, handler, host)
        else:  # one more connection of that host on that worker: its packets go to the latest handler
            conn.opens += 1
            conn.handler = handler
            conn.host = host

    def _closed(self, worker: _Worker, conn_id: int, force: bool = False) -> None:
        conn = worker.conns.get(conn_id)
        if conn is None:
            return
        for _ in range(conn.opens if force else 1):
            conn.opens -= 1
            self.hosts.closed(conn.host)
            if self._watcher is not None:
                try:
                    self._watcher.closed(conn.name)  # CAUTION: runs the caller's code
                except Exception:
                    logger.exception("workers: connection watcher failed on the end of %s", conn.name)
        if conn.opens == 0:
            del worker.conns[conn_id]

    async def _supervise(self, worker: _Worker, reader: asyncio.StreamReader) -> None:
        """Run one worker slot: wait for its process, start it again when it dies."""
        delay = RESTART_DELAY_MIN
        while True:
            assert worker.process is not None
            started = time.monotonic()
            reading = asyncio.create_task(self._read(worker, reader))
            returncode = await worker.process.wait()
            try:
                await reading  # everything it reported, up to its end
            except Exception:  # a handler or watcher that raised past what _read catches
                logger.exception("workers: reading worker %d's reports failed", worker.index)
            if worker.writer is not None:
                worker.writer.close()
            pid = worker.process.pid
            if self._stopping:
                # Our SIGTERM can come before a worker that is starting has set
                # its handler: that ends it as it was asked to.
                if returncode not in (0, -signal.SIGTERM):
                    self.failures += 1
                    _say(WORKER_GONE.format(prog=PROG, index=worker.index, pid=pid, how=_how(returncode)))
                return
            self.failures += 1
            self.restarts += 1
            _say(WORKER_DIED.format(prog=PROG, index=worker.index, pid=pid, how=_how(returncode)))
            if time.monotonic() - started < RESTART_QUICK:
                await asyncio.sleep(delay)
                delay = min(delay * 2, RESTART_DELAY_MAX)
            else:
                delay = RESTART_DELAY_MIN
            while not self._stopping:
                try:
                    reader = await self._spawn(worker)
                    break
                except Exception as exc:  # out of processes or descriptors: say so, and try again
                    worker.process = None
                    _say(WORKER_NOT_RESTARTED.format(prog=PROG, index=worker.index, error=exc))
                    await asyncio.sleep(delay)
                    delay = min(delay * 2, RESTART_DELAY_MAX)
            if self._stopping:
                return

    async def start(self) -> None:
        readers = [await self._spawn(worker) for worker in self._workers]
        for worker, reader in zip(self._workers, readers, strict=True):
            self._tasks.append(asyncio.create_task(self._supervise(worker, reader)))
        for worker in self._workers:
            assert worker.ready is not None and worker.process is not None
            waiting: asyncio.Future[Any] = asyncio.ensure_future(worker.process.wait())
            ready: asyncio.Future[Any] = worker.ready
            done, _ = await asyncio.wait({ready, waiting}, timeout=START_TIMEOUT, return_when="FIRST_COMPLETED")
            waiting.cancel()
            if worker.ready not in done:
                how = f"did not listen within {START_TIMEOUT} s" if not done else _how(worker.process.returncode or 0)
                raise RuntimeError(WORKER_NOT_STARTED.format(index=worker.index, how=how))

    async def stop(self) -> None:
        """Stop every worker (SIGTERM, then SIGKILL after STOP_TIMEOUT) and read what they reported."""
        self._stopping = True
        for worker in self._workers:
            if worker.process is not None and worker.process.returncode is None:
                with contextlib.suppress(ProcessLookupError):
                    worker.process.terminate()

        async def kill_late() -> None:
            await asyncio.sleep(STOP_TIMEOUT)
            for worker in self._workers:
                if worker.process is not None and worker.process.returncode is None:
                    with contextlib.suppress(ProcessLookupError):
                        worker.process.kill()

        killer = asyncio.create_task(kill_late())
        try:
            await asyncio.gather(*self._tasks, return_exceptions=True)
        finally:
            killer.cancel()
        if self.dropped:
            _say(REPORTS_DROPPED.format(prog=PROG, count=self.dropped))


def _worker_loop(name: str | None) -> str:
    """The event loop the workers run on: `name`, checked, or the kind the caller runs on."""
    if name is None:
        running = type(asyncio.get_running_loop()).__module__
        return "uvloop" if running.partition(".")[0] == "uvloop" else "asyncio"
    if name not in WORKER_LOOPS:
        raise ValueError(BAD_LOOP.format(loops=", ".join(WORKER_LOOPS), loop=name))
    if name == "uvloop" and importlib.util.find_spec("uvloop") is None:
        raise ValueError(NO_UVLOOP)
    return name


def _say(line: str) -> None:
    print(line, file=sys.stderr, flush=True)


def _reserve(host: str, port: int) -> socket.socket:
    """A socket bound to `host`:`port` with SO_REUSEPORT that never listens:
    it holds the port (and picks one for port 0) while no connection can
    land on it."""
    family, type_, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
    sock = socket.socket(family, type_, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind(address)
    except BaseException:
        sock.close()
        raise
    return sock


@contextlib.asynccontextmanager
async def serve_workers(
    handler: PacketHandler,
    host: str = "127.0.0.1",
    port: int = 0,
    *,
    count: int,
    max_connections: int | None = None,
    watcher: ConnectionWatcher | None = None,
    forward: str | None = None,
    close_timeout: float = 2.0,
    verbose: bool = False,
    report_buffer: int = REPORT_BUFFER,
    hosts: HostRegistry | None = None,
    counts_interval: float = COUNTS_INTERVAL,
    report_interval: float = REPORT_INTERVAL,
    loop: str | None = None,
) -> AsyncIterator[Fleet]:
    """Run `count` worker peers on `host`:`port` for the duration of the block.

    Every packet any worker receives goes to `handler` in this process, or
    to the handler that `watcher.opened(name)` returned for its connection
    (see `velnor.peer.ConnectionWatcher`), in the order each connection
    sent them.  A watcher with an `opened_on_worker(name, worker)` method
    (the live page's `Hub`) gets that call instead of `opened(name)`, with
    the number (from 1) of the worker that accepted the connection.  `max_connections` bounds each worker; `report_buffer` is
    the bytes that may wait for this process in each worker before it
    drops packets and counts them (`Fleet.dropped`).  `hosts` (a registry
    of the fleet's own unless one is given; `Fleet.hosts`) holds every host
    of every worker, as `serve_business_peer` keeps its own: a host that
    reconnects to another worker carries on its counters and statistics.
    Each worker counts its hosts and reports what their counters gained
    every `counts_interval` seconds and when a host's last connection on
    it ends; the counts of a worker that is killed between two reports are
    lost, and the packets they cover are counted in `Fleet.uncounted`.
    A worker writes what arrived to this process at most `report_interval`
    seconds after it arrived (0: at the end of each turn of its loop).
    The workers run on the event loop `loop` names ("asyncio" or
    "uvloop"; None: the kind this process runs on).  With `forward` (a
    redis:// target), each worker forwards what it receives itself.  An
    OSError is raised when the address cannot be bound; a RuntimeError
    when a worker does not start.
    """
    if count < 1:
        raise ValueError("count must be at least 1")
    if report_buffer < 1:
        raise ValueError("report_buffer must be at least 1")
    if not counts_interval > 0:
        raise ValueError("counts_interval must be a number of seconds above 0")
    if not 0 <= report_interval <= REPORT_INTERVAL_MAX:
        raise ValueError(f"report_interval must be a number of seconds from 0 to {REPORT_INTERVAL_MAX:g}")
    loop = _worker_loop(loop)
    reserved = _reserve(host, port)
    config = {
        "host": host,
        "port": reserved.getsockname()[1],
        "max_connections": max_connections,
        "forward": forward,
        "close_timeout": close_timeout,
        "verbose": verbose,
        "report_buffer": report_buffer,
        "counts_interval": counts_interval,
        "report_interval": report_interval,
        "loop": loop,
    }
    fleet = Fleet(count, handler, watcher, config, hosts)
    try:
        try:
            await fleet.start()
            yield fleet
        finally:
            await fleet.stop()
    finally:
        reserved.close()


if __name__ == "__main__":
    sys.exit(worker_main())
