"""Why did a notification return False?  The reason is on the "velnor" logger.

    ./dev python examples/why_false.py [PORT]

`LastReason` is a logging handler that keeps velnor's latest line.  A host
that is not connected returns False (a debug line says so), and so does one
whose connection was closed under it (an error line gives the exception).
The peer runs in this process on 127.0.0.1, port PORT, else
$VELNOR_EXAMPLE_PORT, else any free one.
"""

import asyncio
import logging
import os
import sys

from websockets.asyncio.client import ClientConnection, connect

from velnor.peer import serve_business_peer
from velnor.peer_custom_data import PeerCustomDataMixin


class LastReason(logging.Handler):
    """Keeps the level and text of the last notification line (they all say "notify")."""

    line = "nothing logged"

    def emit(self, record: logging.LogRecord) -> None:
        if "notify" in str(record.msg):  # not the peer's own lines
            self.line = f"{record.levelname}: {record.getMessage()}"


class Host(PeerCustomDataMixin):
    def __init__(self, websocket: ClientConnection | None, is_connected: bool) -> None:
        self.websocket = websocket
        self.is_connected = is_connected  # bookkeeping that may lag behind


async def main(port: int) -> None:
    reason = LastReason()
    logging.getLogger("velnor").addHandler(reason)
    logging.getLogger("velnor").setLevel(logging.DEBUG)
    async with serve_business_peer(lambda packet: None, host="127.0.0.1", port=port) as peer:
        async with connect(peer.url) as websocket:
            pass  # closed again at once
        for host in (Host(None, is_connected=False), Host(websocket, is_connected=True)):
            sent = await host.notify_peer_custom_data("hello")
            print(f"sent={sent}  {reason.line}")


if __name__ == "__main__":
    port = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VELNOR_EXAMPLE_PORT", "0")
    asyncio.run(main(int(port)))
