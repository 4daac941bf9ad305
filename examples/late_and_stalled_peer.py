"""A peer that comes up late, then stops reading: what the host does and says.

    ./dev python examples/late_and_stalled_peer.py [PORT]

The client starts first (`retry_first`) and waits for the peer
(`wait_connected`).  The peer then stops reading, so the connection's write
buffer fills; the next notification waits `send_timeout` for room and
returns False.  A two-line logging handler collects the exception behind
each False.  The peer runs in this process on 127.0.0.1, port PORT, else
$VELNOR_EXAMPLE_PORT, else any free one.
"""

import asyncio
import logging
import os
import socket
import sys

from websockets.asyncio.server import ServerConnection, serve

from velnor.client import BusinessPeerClient


class Failures(logging.Handler):
    """Keeps the exception behind each False: the second argument of the error line."""

    def __init__(self) -> None:
        super().__init__()
        self.seen: list[object] = []

    def emit(self, record: logging.LogRecord) -> None:
        if str(record.msg).startswith("Failed to send") and isinstance(record.args, tuple):
            self.seen.append(record.args[1])


async def stop_reading(ws: ServerConnection) -> None:
    ws.transport.pause_reading()  # the peer is alive but takes no more data
    await ws.wait_closed()


async def main(port: int) -> None:
    failures = Failures()
    logging.getLogger("velnor").addHandler(failures)
    if port == 0:
        with socket.socket() as sock:  # a port that nothing listens on yet
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
    url = f"ws://127.0.0.1:{port}"
    async with BusinessPeerClient(
        url, reconnect=True, retry_first=True, send_timeout=0.5, max_buffer=256 * 1024
    ) as client:
        print("before the peer is up:", await client.notify_peer_custom_data("too early"))
        async with serve(stop_reading, "127.0.0.1", port, compression=None, close_timeout=0.5):
            await client.wait_connected(timeout=10)
            sent = [await client.notify_peer_custom_data("x" * 60_000)]
            while sent[-1] and len(sent) < 10_000:
                sent.append(await client.notify_peer_custom_data("x" * 60_000))
            print(f"handed over: {sent.count(True)}, then {sent[-1]}")
            print("connected after the timeout:", client.is_connected)
    print("why:", *failures.seen)


if __name__ == "__main__":
    port = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VELNOR_EXAMPLE_PORT", "0")
    asyncio.run(main(int(port)))
