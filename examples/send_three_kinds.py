"""Send one notification of each kind to a business peer, and show what it got.

    ./dev python examples/send_three_kinds.py [PORT]

The peer runs in this process (`serve_business_peer` on 127.0.0.1, port PORT,
else $VELNOR_EXAMPLE_PORT, else any free one); `BusinessPeerClient` is the
host that connects to it and sends.
"""

import asyncio
import os
import sys

from velnor.client import BusinessPeerClient
from velnor.peer import PeerPacket, serve_business_peer


async def main(port: int) -> None:
    received: asyncio.Queue[PeerPacket] = asyncio.Queue()
    async with serve_business_peer(received.put_nowait, host="127.0.0.1", port=port) as peer:
        async with BusinessPeerClient(peer.url) as client:
            sent = [
                await client.notify_peer_custom_data("hello"),
                await client.notify_peer_delay_metric(12),
                await client.notify_peer_performance_stats({"p50_ms": 16.4, "samples": 120}),
            ]
        print("sent:", sent)  # True: handed to the connection
        for _ in sent:
            packet = await asyncio.wait_for(received.get(), timeout=10)
            print(f"peer got {packet.kind} (code 0x{packet.subcmd:02x}): {packet.text}")


if __name__ == "__main__":
    port = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VELNOR_EXAMPLE_PORT", "0")
    asyncio.run(main(int(port)))
