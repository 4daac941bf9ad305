"""Instructions per awaited notification, counted by callgrind.

    .venv/bin/python bench/await_instructions.py [--python OTHER_PYTHON ...]

What one `await host.notify_peer_custom_data(text)` costs when an ``async
def`` awaits it: each notification gets an outer ``async def`` of its own
that awaits it, driven by ``send(None)``, and the host's
``websocket.send`` is an ``async def`` that returns at once; the logger
drops every record.  So the count is the await iterator, the two
coroutines of the module, the outer coroutine and its frame, and nothing
of an event loop.  The count runs twice (``--small`` and ``--large``
notifications); the difference over the difference in count is the cost
of one, free of start-up.  ``--python`` adds interpreters with another
build of the package installed (another commit's venv), measured in the
same run, one after the other.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys

CHILD = r"""
import logging, sys
from velnor.peer_custom_data import PeerCustomDataMixin

logging.getLogger("velnor").setLevel(logging.CRITICAL)


class WebSocket:
    async def send(self, packet):
        return None


class Host(PeerCustomDataMixin):
    def __init__(self):
        self.websocket = WebSocket()
        self.is_connected = True


async def outer(host, text):
    return await host.notify_peer_custom_data(text)


host = Host()
text = "a" * 16
for _ in range(int(sys.argv[1])):
    try:
        outer(host, text).send(None)
    except StopIteration as stop:
        assert stop.value is True
"""


def count(python: str, n: int) -> int:
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", python, "-c", CHILD, str(n)],
        env={"PYTHONHASHSEED": "0", "PATH": "/usr/bin:/bin"},
        capture_output=True,
        text=True,
        check=False,
    )
    match = re.search(r"Collected : (\d+)", proc.stderr)
    if proc.returncode != 0 or match is None:
        raise SystemExit(f"{python} under callgrind failed:\n{proc.stderr[-2000:]}")
    return int(match[1])


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--small", type=int, default=2000)
    p.add_argument("--large", type=int, default=12000)
    p.add_argument("--python", action="append", default=[], help="another interpreter to measure (repeatable)")
    args = p.parse_args(argv)
    pythons = [sys.executable, *args.python]
    print("instructions per awaited notification")
    for python in pythons:
        per = (count(python, args.large) - count(python, args.small)) / (args.large - args.small)
        print(f"  {per:>10,.0f}  {python}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
