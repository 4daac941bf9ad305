"""Several peer processes on one port, reporting to the process that serves them.

`serve_workers` starts `count` worker processes, each a business peer bound
to the same address with SO_REUSEPORT, so that the kernel spreads the
connections among them.  Each worker reports what it receives to the
parent over a socket pair: the opening and the end of each connection, and
each packet with the time it arrived.  The parent hands each packet to its
handler (or to the watcher's handler for its connection), as a single peer
would, so that printing, the live page and anything else built on a
handler see every host of every worker as one fleet.

The report is bounded.  A worker writes what arrived in one turn of its
loop as one frame; when more than `REPORT_BUFFER` bytes wait for the parent
(the parent is slower than the hosts), that turn's packets are dropped and
counted, and the count reaches the parent with the next frame that fits.
The opening and end of a connection are never dropped, so the parent's view
of who is connected stays exact.  A worker that dies is started again, and
the parent says so; at the end the fleet says whether any worker failed.

Frames on the report socket: a 4-byte big-endian length, then records.  A
record is its type (1 byte), the length of its name (2 bytes) and the name
in UTF-8; a packet record goes on with its receive time (a big-endian
double, seconds since the epoch), its length (4 bytes) and the packet as it
came; a drop record goes on with the count of packets dropped (8 bytes).
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import signal
import socket
import struct
import sys
import time
from collections.abc import AsyncIterator, Iterator
from dataclasses import dataclass, field
from typing import Any, NamedTuple

from velnor._arrivals import TapWatcher, packet_bytes
from velnor._log import logger
from velnor.hosts import Host, HostRegistry, host_name_problem
from velnor.peer import (
    MAX_PACKET_SIZE,
    ConnectionWatcher,
    PacketError,
    PacketHandler,
    PeerPacket,
    decode_packet,
    serve_business_peer,
)

__all__ = ["REPORT_BUFFER", "Fleet", "ReportError", "cpu_count", "serve_workers"]

PROG = "velnor"

#: Bytes of reports that may wait for the parent in one worker's socket
#: buffer before that worker drops packets (and counts them).
REPORT_BUFFER = 4 * 1024 * 1024
#: The largest frame the parent accepts: a turn's packets that fit under
#: REPORT_BUFFER, and the largest packet with its record header always fits.
MAX_FRAME = REPORT_BUFFER + MAX_PACKET_SIZE + 1024
#: Bytes the parent reads ahead of what it has handled (twice this, at most, and a frame).
READ_AHEAD = 64 * 1024
#: Seconds a worker gets to stop after SIGTERM before it is killed.
STOP_TIMEOUT = 10.0
#: Seconds a worker gets to start listening.
START_TIMEOUT = 30.0
#: A worker that ran at least this long before it died is started again at once;
#: one that died sooner waits, doubling up to RESTART_DELAY_MAX.
RESTART_QUICK = 5.0
RESTART_DELAY_MIN = 0.1
RESTART_DELAY_MAX = 5.0

OPENED, CLOSED, PACKET, DROPPED, READY = 1, 2, 3, 4, 5

_FRAME_LENGTH = struct.Struct(">I")
_RECORD = struct.Struct(">BH")
_PACKET_TAIL = struct.Struct(">dI")
_COUNT = struct.Struct(">Q")
_unpack_record = _RECORD.unpack_from
_unpack_tail = _PACKET_TAIL.unpack_from
_pack_tail = _PACKET_TAIL.pack

WORKER_DIED = "{prog}: worker {index} (pid {pid}) {how}; starting it again"
WORKER_GONE = "{prog}: worker {index} (pid {pid}) {how}"
WORKERS_FAILED = "{count} worker failure(s) during the run (see the lines above)"
WORKER_NOT_STARTED = "worker {index} did not start (it {how})"
REPORTS_DROPPED = "{prog}: {count} packets received by the workers were dropped before the parent read them"


class ReportError(ValueError):
    """A report frame that does not decode; the message says why."""


class Record(NamedTuple):
    """One record of a report frame."""

    type: int
    name: str
    received: float = 0.0
    packet: bytes = b""
    dropped: int = 0


def _name_bytes(name: str) -> bytes:
    raw = name.encode("utf-8", "surrogateescape")
    if len(raw) > 0xFFFF:
        raw = raw[:0xFFFF]
    return raw


def encode_record(record: Record) -> bytes:
    """One record as it goes into a frame."""
    name = _name_bytes(record.name)
    head = _RECORD.pack(record.type, len(name)) + name
    if record.type == PACKET:
        return head + _PACKET_TAIL.pack(record.received, len(record.packet)) + record.packet
    if record.type == DROPPED:
        return head + _COUNT.pack(record.dropped)
    return head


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


def _decode_one(body: bytes, offset: int, size: int) -> tuple[Record, int]:
    """The record at `offset` of a frame's body, and the offset after it."""
    start = offset
    if offset + _RECORD.size > size:
        raise ReportError(f"record header cut short at byte {offset}")
    kind, name_len = _unpack_record(body, offset)
    offset += _RECORD.size
    if offset + name_len > size:
        raise ReportError(f"name of {name_len} bytes cut short at byte {offset}")
    name = body[offset : offset + name_len].decode("utf-8", "surrogateescape")
    offset += name_len
    if kind == PACKET:
        if offset + _PACKET_TAIL.size > size:
            raise ReportError(f"packet record cut short at byte {offset}")
        received, length = _unpack_tail(body, offset)
        offset += _PACKET_TAIL.size
        if length > MAX_PACKET_SIZE or offset + length > size:
            raise ReportError(f"packet of {length} bytes does not fit at byte {offset}")
        return Record(PACKET, name, received, body[offset : offset + length]), offset + length
    if kind == DROPPED:
        if offset + _COUNT.size > size:
            raise ReportError(f"drop record cut short at byte {offset}")
        (count,) = _COUNT.unpack_from(body, offset)
        return Record(DROPPED, name, dropped=count), offset + _COUNT.size
    if kind in (OPENED, CLOSED, READY):
        return Record(kind, name), offset
    raise ReportError(f"unknown record type {kind} at byte {start}")


# -- the worker's side --------------------------------------------------------


class ReportBatch:
    """What a worker reports in one turn of its loop, and what it dropped.

    No I/O: `take(buffered)` is given the bytes still waiting in the socket
    and returns the frame to write, or None.  Packets that would take the
    waiting bytes past `limit` are dropped and counted; the count goes out
    with the next frame that is written.  Openings and ends always go out.
    """

    def __init__(self, limit: int = REPORT_BUFFER) -> None:
        self.limit = limit
        self.dropped = 0  # packets, over the worker's life
        self._unreported = 0  # dropped, not yet in a frame
        self._records: list[bytes] = []
        self._controls: list[bytes] = []  # the same openings and ends, without the packets
        self._packets = 0
        self._size = 0
        self._heads: dict[str, bytes] = {}  # a packet record's type and name, by name

    def opened(self, name: str) -> None:
        record = encode_record(Record(OPENED, name))
        self._records.append(record)
        self._controls.append(record)

    def closed(self, name: str) -> None:
        self._heads.pop(name, None)
        record = encode_record(Record(CLOSED, name))
        self._records.append(record)
        self._controls.append(record)

    def packet(self, name: str, received: float, packet: bytes) -> None:
        head = self._heads.get(name)
        if head is None:
            raw = _name_bytes(name)
            head = self._heads[name] = _RECORD.pack(PACKET, len(raw)) + raw
        record = head + _pack_tail(received, len(packet)) + packet
        self._records.append(record)
        self._packets += 1
        self._size += len(record)

    def __bool__(self) -> bool:
        return bool(self._records) or self._unreported > 0

    def take(self, buffered: int) -> bytes | None:
        """The frame of this turn, given `buffered` bytes waiting in the socket."""
        records = self._records
        if self._packets and buffered + self._size > self.limit:
            self.dropped += self._packets
            self._unreported += self._packets
            records = self._controls
        if self._unreported and records is not self._controls:
            records.append(encode_record(Record(DROPPED, "", dropped=self._unreported)))
            self._unreported = 0
        self._records, self._controls = [], []
        self._packets = self._size = 0
        return encode_frame(records) if records else None


class _Reporter:
    """The worker's tap and watcher: queues each turn's records, writes them at the end of the turn."""

    def __init__(self, transport: asyncio.WriteTransport, limit: int = REPORT_BUFFER) -> None:
        self._transport = transport
        self._batch = ReportBatch(limit)
        self._loop = asyncio.get_running_loop()
        self._scheduled = False
        self._clock = time.time

    def _schedule(self) -> None:
        if not self._scheduled:
            self._scheduled = True
            self._loop.call_soon(self.flush)

    def tap(self, name: str, packet: PeerPacket) -> None:
        self._batch.packet(name, self._clock(), packet_bytes(packet))
        self._schedule()

    def opened(self, name: str) -> PacketHandler:
        self._batch.opened(name)
        self._schedule()
        return _no_handler

    def closed(self, name: str) -> None:
        self._batch.closed(name)
        self._schedule()

    def ready(self, url: str) -> None:
        self._transport.write(encode_frame([encode_record(Record(READY, url))]))

    def flush(self) -> None:
        self._scheduled = False
        if self._transport.is_closing():
            return
        frame = self._batch.take(self._transport.get_write_buffer_size())
        if frame is not None:
            self._transport.write(frame)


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
    reporter = _Reporter(writer.transport, config.get("report_buffer", REPORT_BUFFER))
    taps = []
    forwarder = None
    if config.get("forward"):
        forwarder = forwarding.RedisForwarder(forwarding.parse_target(config["forward"]))
        taps.append(forwarder.tap)
    taps.append(reporter.tap)

    async def parent_gone() -> None:
        # The parent never writes: the end of the socket is its end.  A report
        # written after it died fails the transport, and the read then raises
        # (a broken pipe, a reset) instead of seeing the end: the same news.
        with contextlib.suppress(OSError):
            await reader.read()
        stop.set()

    watcher = TapWatcher(_no_handler, taps, inner=reporter)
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
        reporter.flush()  # the ends of the connections the close above ended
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
    return asyncio.run(_run_worker(config))


# -- the parent's side --------------------------------------------------------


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


@dataclass
class _Worker:
    index: int
    process: asyncio.subprocess.Process | None = None
    handlers: dict[str, tuple[PacketHandler, Host]] = field(default_factory=dict)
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
        #: Every host of every worker.  Its clock is the time each packet was
        #: received by its worker, not when this process got to it.
        self.hosts = HostRegistry() if hosts is None else hosts
        self.hosts.clock = self._clock
        self._received_at: float | None = None

    def _clock(self) -> float:
        at = self._received_at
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
        finally:
            child_end.close()
        # A small read-ahead: what the parent has not handled yet stays in the
        # worker, where it is bounded and counted.
        reader, worker.writer = await asyncio.open_unix_connection(sock=parent_end, limit=READ_AHEAD)
        worker.ready = asyncio.get_running_loop().create_future()
        return reader

    async def _read(self, worker: _Worker, reader: asyncio.StreamReader) -> None:
        """Apply the worker's reports until its end of the socket closes."""
        while True:
            try:
                head = await reader.readexactly(_FRAME_LENGTH.size)
                (length,) = _FRAME_LENGTH.unpack(head)
                if length > MAX_FRAME:
                    raise ReportError(f"a frame of {length} bytes, at most {MAX_FRAME} are allowed")
                body = await reader.readexactly(length)
            except asyncio.IncompleteReadError:
                break
            try:
                offset = 0
                while offset < length:
                    waiting, offset = self._apply(worker, body, offset, length)
                    if waiting is not None:
                        try:
                            await waiting
                        except Exception:
                            logger.exception("business peer: packet handler failed")
            except ReportError as exc:
                logger.error("workers: worker %d sent a bad report, its connection is dropped: %s", worker.index, exc)
                break
        for name in list(worker.handlers):  # its connections ended with it
            self._closed(worker, name)

    def _apply(self, worker: _Worker, body: bytes, offset: int, size: int) -> tuple[Any, int]:
        """Apply the records of `body` from `offset` on, until a handler returns
        something to await: that, and the offset where to go on."""
        handlers = worker.handlers
        while offset < size:
            if body[offset] != PACKET or offset + 3 > size:
                record, offset = _decode_one(body, offset, size)
                self._control(worker, record)
                continue
            # A packet: the one record that comes by the thousand, read here in line.
            name_len = (body[offset + 1] << 8) | body[offset + 2]
            start = offset + 3 + name_len
            if start + 12 > size:
                raise ReportError(f"packet record cut short at byte {offset}")
            name = body[offset + 3 : start].decode("utf-8", "surrogateescape")
            received, length = _unpack_tail(body, start)
            offset = start + 12 + length
            if length > MAX_PACKET_SIZE or offset > size:
                raise ReportError(f"packet of {length} bytes does not fit at byte {start + 12}")
            try:
                packet = decode_packet(body[start + 12 : offset], name)
            except PacketError:  # the worker decoded it once: this cannot be
                logger.error("workers: worker %d reported a packet that does not decode", worker.index)
                continue
            entry = handlers.get(name)
            self.received += 1
            self._received_at = received
            try:
                result = (self._handler if entry is None else entry[0])(packet)  # CAUTION: runs the caller's code
            except Exception:
                logger.exception("business peer: packet handler failed on a packet from %s", name)
                continue
            finally:
                self._received_at = None
            if result is not None and hasattr(result, "__await__"):
                return result, offset
        return None, offset

    def _control(self, worker: _Worker, record: Record) -> None:
        kind = record.type
        if kind == OPENED:
            handler = self._handler
            if self._watcher is not None:
                try:
                    # A watcher that can say which worker holds a connection
                    # (the live page's Hub) is told so.
                    opened_on_worker = getattr(self._watcher, "opened_on_worker", None)
                    if opened_on_worker is not None:
                        handler = opened_on_worker(record.name, worker.index)  # CAUTION: runs the caller's code
                    else:
                        handler = self._watcher.opened(record.name)  # CAUTION: runs the caller's code
                except Exception:
                    logger.exception("workers: connection watcher failed on %s", record.name)
            # A host name never has a colon; a socket address always has.
            host = self.hosts.opened(record.name, host_name_problem(record.name) is None)
            worker.handlers[record.name] = (self.hosts.handler(host, handler), host)
        elif kind == CLOSED:
            self._closed(worker, record.name)
        elif kind == DROPPED:
            self.dropped += record.dropped
        elif kind == READY and worker.ready is not None and not worker.ready.done():
            worker.ready.set_result(record.name)

    def _closed(self, worker: _Worker, name: str) -> None:
        entry = worker.handlers.pop(name, None)
        if entry is None:
            return
        self.hosts.closed(entry[1])
        if self._watcher is not None:
            try:
                self._watcher.closed(name)  # CAUTION: runs the caller's code
            except Exception:
                logger.exception("workers: connection watcher failed on the end of %s", name)

    async def _supervise(self, worker: _Worker, reader: asyncio.StreamReader) -> None:
        """Run one worker slot: wait for its process, start it again when it dies."""
        delay = RESTART_DELAY_MIN
        while True:
            assert worker.process is not None
            started = time.monotonic()
            reading = asyncio.create_task(self._read(worker, reader))
            returncode = await worker.process.wait()
            await reading  # everything it reported, up to its end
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
            if self._stopping:
                return
            reader = await self._spawn(worker)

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
    reconnects to another worker carries on its counters and statistics.  With `forward` (a
    redis:// target), each worker forwards what it receives itself.  An
    OSError is raised when the address cannot be bound; a RuntimeError
    when a worker does not start.
    """
    if count < 1:
        raise ValueError("count must be at least 1")
    if report_buffer < 1:
        raise ValueError("report_buffer must be at least 1")
    reserved = _reserve(host, port)
    config = {
        "host": host,
        "port": reserved.getsockname()[1],
        "max_connections": max_connections,
        "forward": forward,
        "close_timeout": close_timeout,
        "verbose": verbose,
        "report_buffer": report_buffer,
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
