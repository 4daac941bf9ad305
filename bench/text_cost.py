"""What the text costs a notification, against `str.encode` and one copy.

    .venv/bin/python bench/text_cost.py

For each text, the time of one `notify_peer_custom_data` (driven by
`send(None)`, a connection whose `send` returns at once, the logger
dropping every record) minus that of a one-character notification, next to
`header + text.encode()`: encoding the text with CPython's codec and
copying it once into a packet, which is the least a packet built from the
text can cost.  Best of 7 repeats; run it on a quiet machine.
"""

from __future__ import annotations

import logging
import timeit

from velnor.peer_custom_data import PeerCustomDataMixin

HEADER = b"\x5a\x5b\xd3\x1f\x00\x00\x40\x03\x07\x40\x00"
CJK = "".join(chr(0x4E00 + (i * 7919) % 20000) for i in range(5460))
TEXTS = {
    "16 B ASCII": "a" * 16,
    "1 KiB CJK": CJK[:341],
    "16 KiB CJK": CJK,
    "1 KiB emoji": "\U0001f600" * 256,
    "16 KiB emoji": "\U0001f600" * 4096,
    "64 KiB ASCII": "x" * 65535,
}


class Connection:
    async def send(self, packet: bytes) -> None:
        pass


class Host(PeerCustomDataMixin):
    def __init__(self) -> None:
        self.websocket = Connection()
        self.is_connected = True


def best(fn: object, number: int) -> float:
    return min(timeit.repeat(fn, number=number, repeat=7)) / number  # type: ignore[arg-type]


def main() -> None:
    logging.getLogger("velnor").setLevel(logging.CRITICAL)
    host = Host()

    def notify(text: str) -> None:
        try:
            host.notify_peer_custom_data(text).send(None)
        except StopIteration:
            pass

    one = best(lambda: notify("a"), 20000)
    print(f"{'text':<14} {'the text in a notification':>27} {'str.encode + one copy':>22}")
    for name, text in TEXTS.items():
        n = 20000 if len(text) < 2000 else 3000
        module = best(lambda: notify(text), n) - one  # noqa: B023
        encode = best(lambda: HEADER + text.encode(), n)  # noqa: B023
        print(f"{name:<14} {module * 1e9:>24,.0f} ns {encode * 1e9:>19,.0f} ns")


if __name__ == "__main__":
    main()
