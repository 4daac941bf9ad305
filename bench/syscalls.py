"""System calls of 20,000 notifications sent back to back to the sink of
bench/sender_cost.py, for the client here or the one in another client.py.

    strace -f -c -e trace=sendto,getrandom,epoll_wait .venv/bin/python bench/syscalls.py [CLIENT_PY]

(-f follows the sink too; its calls are not among the traced ones but for
epoll_wait.)
"""

from __future__ import annotations

import asyncio
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import sender_cost
from velnor.client import BusinessPeerClient

COUNT = 20_000


async def main(cls: type[BusinessPeerClient]) -> None:
    sink = sender_cost.Child("sink")
    try:
        many, close = await sender_cost.velnor_sender(cls)(f"ws://127.0.0.1:{sink.port}")
        await many(COUNT)
        await close()
    finally:
        sink.stop()


if __name__ == "__main__":
    asyncio.run(main(sender_cost.load_client(Path(sys.argv[1])) if len(sys.argv) > 1 else BusinessPeerClient))
