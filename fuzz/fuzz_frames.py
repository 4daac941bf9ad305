"""Fuzz target: the peer's frame scanners against websockets' own parser.

The input is turned into a stream of client frames, each chosen from a
few shapes (a packet, a broken packet, ping, pong, close, text, a
fragment, reserved bits or opcodes, no mask, a 16- or 64-bit length form,
an oversized or cut-off frame), and into the sizes of the reads that bring
it (or a read per frame, as paced packets come).  The same reads go to websockets' ServerProtocol alone and, through a
FrameRouter, to the native scanner and to the pure one in front of another
ServerProtocol.

What must hold: all three give the same messages in the same order, the
same bytes back to the client (pongs, close frames) and the same close
codes; nothing but an assertion escapes.  The native scanner is also
driven as the loop drives it, its route() on every read, delivering lone
packets itself on the reads the input says the reader is idle.

Run:  python fuzz/fuzz_frames.py [libFuzzer flags] [corpus dirs]
"""

from __future__ import annotations

import sys
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

with atheris.instrument_imports():
    from velnor import _frames
    from velnor.peer import MAX_PACKET_SIZE

from test_frames import FIN, MASK, by_router, by_websockets, claim, frame, pkt
from test_lone_packets import by_route

SHAPES = 14


@atheris.instrument_func
def one_frame(fdp: atheris.FuzzedDataProvider) -> bytes:
    shape = fdp.ConsumeIntInRange(0, SHAPES - 1)
    small = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 20))
    if shape == 0:
        return frame(FIN | 0x2, pkt(11 + len(small), code=fdp.ConsumeIntInRange(0, 255)))
    if shape == 1:  # a packet with one byte changed, or cut
        data = bytearray(pkt(11 + len(small)))
        at = fdp.ConsumeIntInRange(0, len(data) - 1)
        data[at] ^= fdp.ConsumeIntInRange(0, 255)
        return frame(FIN | 0x2, bytes(data[: fdp.ConsumeIntInRange(0, len(data))]))
    if shape == 2:
        return frame(FIN | 0x9, small)
    if shape == 3:
        return frame(FIN | 0xA, small)
    if shape == 4:
        return frame(FIN | 0x8, small[:2] + small[2:].decode("utf-8", "replace").encode()[:20])
    if shape == 5:
        return frame(FIN | 0x1, small)
    if shape == 6:  # a fragment: first frame of a text or binary message, or a continuation
        return frame(fdp.PickValueInList([0x1, 0x2, 0x0, FIN | 0x0]), small)
    if shape == 7:  # reserved bits, reserved opcodes: any first byte
        return frame(fdp.ConsumeIntInRange(0, 255), small)
    if shape == 8:
        return frame(FIN | 0x2, pkt(11 + len(small)), mask=None)
    if shape == 9:
        return frame(FIN | 0x2, pkt(11 + len(small)), form=fdp.PickValueInList([16, 64]))
    if shape == 10:
        return frame(FIN | 0x2, b"\x00" * fdp.PickValueInList([MAX_PACKET_SIZE, MAX_PACKET_SIZE + 1, 65535, 65536]))
    if shape == 11:
        return claim(fdp.PickValueInList([FIN | 0x2, FIN | 0x1, 0x2]), fdp.ConsumeIntInRange(0, 1 << 63))
    if shape == 12:  # a frame cut short: only at the end of a stream does it stay so
        whole = frame(FIN | 0x2, pkt(11 + len(small)))
        return whole[: fdp.ConsumeIntInRange(0, len(whole))]
    return bytes([fdp.ConsumeIntInRange(0, 255), 0x80 | len(small)]) + MASK + small  # raw bytes, masked


@atheris.instrument_func
def test_one_input(raw: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(raw)
    ready = [fdp.ConsumeBool() for _ in range(fdp.ConsumeIntInRange(1, 4))]  # the reader idle, by turns
    paced = fdp.ConsumeBool()  # each frame a read of its own, as paced packets come
    frames = [one_frame(fdp) for _ in range(fdp.ConsumeIntInRange(1, 8))]
    stream = b"".join(frames)
    chunks, rest = [f for f in frames if f] if paced else [], b"" if paced else stream
    while rest:
        step = fdp.ConsumeIntInRange(1, 70000) if fdp.remaining_bytes() else len(rest)
        chunks.append(rest[:step])
        rest = rest[step:]
    expected = by_websockets(chunks)
    if _frames.native_scanner_type() is not None:
        assert by_router(chunks, True) == expected, "the native scanner differs from websockets"
        assert by_route(chunks, ready) == expected, "the native scanner's own delivery differs from websockets"
    assert by_router(chunks, False) == expected, "the pure scanner differs from websockets"


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
