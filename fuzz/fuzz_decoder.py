"""Fuzz target: the peer-side decoder velnor.peer.decode_packet.

The input is used in one of two ways, picked by its first byte: as the
message itself, or as the parts of a packet (code, data, and a tamper step
that breaks one field) so that well-formed and almost well-formed packets
are reached often.

What must hold:

- decode_packet either returns a PeerPacket or raises PacketError; any
  other exception escaping is a finding;
- a decoded packet is exactly what the input says: 11 to 65546 bytes, the
  header, both length fields consistent with the size, and encoding its
  subcmd and data again gives the input back;
- a message that a consistent encoder produced is always accepted.

Run:  python fuzz/fuzz_decoder.py [libFuzzer flags] [corpus dirs]
"""

from __future__ import annotations

import sys

import atheris

with atheris.instrument_imports():
    from velnor.peer import PacketError, PeerPacket, decode_packet

HEADER = b"\x5a\x5b\xd3\x1f"
MAX_DATA = 65535


def encode(subcmd: int, data: bytes) -> bytes:
    """A packet as a consistent encoder writes it."""
    n = len(data)
    return HEADER + (n + 3).to_bytes(4, "big") + bytes([subcmd]) + n.to_bytes(2, "big") + data


def well_formed(message: bytes) -> bool:
    """The exact oracle: the message is what a consistent encoder writes."""
    return 11 <= len(message) <= 11 + MAX_DATA and message == encode(message[8], message[11:])


@atheris.instrument_func
def build(fdp: atheris.FuzzedDataProvider) -> bytes:
    """A packet from its parts, maybe with one field broken."""
    subcmd = fdp.ConsumeIntInRange(0, 255)
    n = [0, fdp.ConsumeIntInRange(0, 64), MAX_DATA, MAX_DATA + 1][fdp.ConsumeIntInRange(0, 3)]
    data = fdp.ConsumeBytes(n)
    data += b"\xc3" * (n - len(data))  # long data need not come from the input
    packet = bytearray(encode(subcmd, data[:MAX_DATA]) + data[MAX_DATA:])
    tamper = fdp.ConsumeIntInRange(0, 6)
    if tamper == 1:
        packet[fdp.ConsumeIntInRange(0, 3)] ^= fdp.ConsumeIntInRange(1, 255)  # header
    elif tamper == 2:
        packet[4:8] = fdp.ConsumeBytes(4).ljust(4, b"\0")  # payload length
    elif tamper == 3:
        packet[9:11] = fdp.ConsumeBytes(2).ljust(2, b"\0")  # data length
    elif tamper == 4:
        del packet[fdp.ConsumeIntInRange(0, len(packet) - 1) :]  # truncated
    elif tamper == 5:
        packet += fdp.ConsumeBytes(fdp.ConsumeIntInRange(1, 8)) or b"\0"  # trailing bytes
    elif tamper == 6:
        packet[:11] = fdp.ConsumeBytes(11)  # a random prefix
    return bytes(packet)


@atheris.instrument_func
def test_one_input(raw: bytes) -> None:
    message = raw[1:] if raw[:1] == b"\x00" else build(atheris.FuzzedDataProvider(raw[1:]))
    valid = well_formed(message)
    try:
        packet = decode_packet(message)
    except PacketError:
        assert not valid, f"a well-formed packet was refused: {message[:16].hex()}"
        return
    assert valid, f"a malformed packet was accepted: {message[:16].hex()}"
    assert type(packet) is PeerPacket, type(packet)
    assert type(packet.subcmd) is int and type(packet.data) is bytes
    assert encode(packet.subcmd, packet.data) == message, "decoding lost or invented bytes"
    # Its text is the data's strict UTF-8 reading, or UnicodeDecodeError.
    try:
        text = packet.text
    except UnicodeDecodeError:
        return
    assert text.encode("utf-8") == packet.data


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
