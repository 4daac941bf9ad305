"""Your own host: any class with `is_connected` and `websocket` can notify.

    ./dev python examples/own_host.py [PORT]

`Dashboard` mixes in `PeerCustomDataMixin` over a `websockets` connection that
it did not open itself.  A business peer runs in this process on 127.0.0.1,
port PORT, else $VELNOR_EXAMPLE_PORT, else any free one.
"""

import asyncio
import os
import sys

from websockets.asyncio.client import ClientConnection, connect
from websockets.protocol import State

from velnor.peer import PeerPacket, serve_business_peer
from velnor.peer_custom_data import PeerCustomDataMixin


class Dashboard(PeerCustomDataMixin):
    """A host over someone else's connection."""

    def __init__(self, websocket: ClientConnection) -> None:
        self.websocket = websocket  # its async send(bytes) carries the packets

    @property
    def is_connected(self) -> bool:
        return self.websocket.state is State.OPEN


async def main(port: int) -> None:
    received: asyncio.Queue[PeerPacket] = asyncio.Queue()
    async with serve_business_peer(received.put_nowait, host="127.0.0.1", port=port) as peer:
        async with connect(peer.url) as websocket:
            dashboard = Dashboard(websocket)
            print("while open:", await dashboard.notify_peer_delay_metric(7, source="dashboard"))
            packet = await asyncio.wait_for(received.get(), timeout=10)
            print(f"peer got {packet.kind}: {packet.text}")
        # The connection is closed now, so the notification is skipped.
        print("after close:", await dashboard.notify_peer_delay_metric(8, source="dashboard"))


if __name__ == "__main__":
    port = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VELNOR_EXAMPLE_PORT", "0")
    asyncio.run(main(int(port)))
