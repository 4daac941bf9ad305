"""Fuzz target: a worker's report as the fleet's parent reads it.

The input becomes a frame body of records, each chosen from the record
types (an opening, an end, a connection's packets, counts, a drop count,
the ready record) with fields from the input, then perhaps cut or with a
byte changed, or raw input bytes.

What must hold: the reference decoder (`decode_frame`) raises nothing but
ReportError; the native packet splitter and the Python one give the same
packets, offset or fault for the same arguments; the parent's reading
(`Fleet._read`) with each splitter hands the same packets to the handler
and the same openings and ends to the watcher, and raises nothing.

Run:  python fuzz/fuzz_report.py [libFuzzer flags] [corpus dirs]
"""

from __future__ import annotations

import asyncio
import sys

import atheris

with atheris.instrument_imports():
    from velnor import _wire, workers
    from velnor.peer import PeerPacket
    from velnor.workers import CLOSED, COUNTS, DROPPED, OPENED, PACKETS, READY, Record, ReportError

LOOP = asyncio.new_event_loop()
NATIVE = _wire.PacketSplitter(PeerPacket, *(vars(PeerPacket)[f] for f in ("subcmd", "data", "host"))).split
KINDS = [OPENED, CLOSED, PACKETS, PACKETS, COUNTS, DROPPED, READY]


def record(fdp: atheris.FuzzedDataProvider) -> bytes:
    kind = fdp.PickValueInList(KINDS)
    conn = fdp.ConsumeIntInRange(1, 3)
    if kind == PACKETS:
        items = tuple(
            (fdp.ConsumeIntInRange(0, 255), fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 12)))
            for _ in range(fdp.ConsumeIntInRange(0, 4))
        )
        return workers.encode_record(Record(PACKETS, conn, packets=items))
    if kind == COUNTS:
        counts = {"packets": [[7, fdp.ConsumeIntInRange(1, 9), 20]], "bad": [], "delay": None}
        return workers.encode_record(Record(COUNTS, conn, counts=counts))
    name = fdp.PickValueInList(["cam-1", "127.0.0.1:5", "", "é"])
    return workers.encode_record(Record(kind, conn, name, fdp.ConsumeFloat(), dropped=fdp.ConsumeIntInRange(0, 9)))


def frame_body(fdp: atheris.FuzzedDataProvider) -> bytes:
    if fdp.ConsumeBool():
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64))
    body = b"".join(record(fdp) for _ in range(fdp.ConsumeIntInRange(0, 8)))
    how = fdp.ConsumeIntInRange(0, 2)
    if how == 1 and body:
        body = body[: fdp.ConsumeIntInRange(0, len(body) - 1)]
    elif how == 2 and body:
        at = fdp.ConsumeIntInRange(0, len(body) - 1)
        body = body[:at] + bytes([fdp.ConsumeIntInRange(0, 255)]) + body[at + 1 :]
    return body


def outcome(split: workers.Splitter, *args: object) -> object:
    try:
        packets, offset = split(*args)  # type: ignore[arg-type]
    except ValueError as exc:
        return str(exc)
    return [(p.subcmd, p.data, p.host) for p in packets], offset


class Watcher:
    def __init__(self, seen: list[object]) -> None:
        self.seen = seen

    def opened(self, name: str) -> object:
        self.seen.append(("opened", name))
        return lambda p: self.seen.append((p.host, p.subcmd, p.data))

    def closed(self, name: str) -> None:
        self.seen.append(("closed", name))


async def read(body: bytes, split: workers.Splitter) -> list[object]:
    seen: list[object] = []
    fleet = workers.Fleet(1, lambda p: None, Watcher(seen), {"host": "h", "port": 0})  # type: ignore[arg-type]
    fleet._split = split
    reader = asyncio.StreamReader()
    reader.feed_data(workers.encode_frame([body]))
    reader.feed_eof()
    await fleet._read(workers._Worker(1), reader)
    return seen


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    body = frame_body(fdp)
    try:
        list(workers.decode_frame(body))
    except ReportError:
        pass
    offset = fdp.ConsumeIntInRange(0, len(body) + 1)
    count = fdp.ConsumeIntInRange(-1, 6)
    native, python = outcome(NATIVE, body, offset, count, "h"), outcome(workers.split_packets, body, offset, count, "h")
    assert native == python, (body, offset, count, native, python)
    by_native = LOOP.run_until_complete(read(body, NATIVE))
    by_python = LOOP.run_until_complete(read(body, workers.split_packets))
    assert by_native == by_python, (body, by_native, by_python)


if __name__ == "__main__":
    import logging

    logging.disable(logging.CRITICAL)  # a bad report is logged on purpose, thousands of times
    workers._say = lambda line: None  # and so is a worker's end with packets not counted
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
