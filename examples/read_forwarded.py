"""Read back what a forwarding peer appended to a Redis stream, and decode it.

    ./dev python examples/read_forwarded.py [PORT]

A peer runs in this process on 127.0.0.1, port PORT (else
$VELNOR_EXAMPLE_PORT, else any free one), and forwards what arrives to a
Redis stream as ``velnor listen --forward`` does; the Redis server is
$VELNOR_EXAMPLE_REDIS (default redis://127.0.0.1:6379), the stream one of
this run's own.  Two named hosts send; then a consumer reads the stream
from its start with XREAD and decodes each entry with `read_entry`: the
packets are the ones the hosts sent, as they came.
"""

import asyncio
import os
import sys
from typing import Any

import redis.asyncio as redis

from velnor.client import BusinessPeerClient
from velnor.forward import RedisForwarder, TapWatcher, parse_target, read_entry
from velnor.peer import serve_business_peer


async def consume(client: "redis.Redis", stream: str, count: int) -> None:
    """Read `count` packets from the start of `stream`, as any consumer would."""
    last = "0"
    seen = 0
    while seen < count:
        answer: Any = await client.xread({stream: last}, block=5000)
        for _, entries in answer:
            for entry_id, fields in entries:
                last = entry_id
                for host, _received, packet in read_entry(fields):
                    print(f"{host} {packet.kind}: {packet.text}")
                    seen += 1


async def main(port: int, server: str) -> None:
    target = parse_target(f"{server}/velnor-example-{os.getpid()}")
    forwarder = RedisForwarder(target)
    watcher = TapWatcher(lambda packet: None, [forwarder.tap])
    async with forwarder.running(), serve_business_peer(lambda packet: None, port=port, watcher=watcher) as peer:
        for name, text in [("cam-a", "hello from a"), ("cam-b", "hello from b"), ("cam-a", "bye from a")]:
            async with BusinessPeerClient(peer.url, name=name) as host:
                await host.notify_peer_custom_data(text)
    # Everything queued was appended when the forwarder stopped.
    client = redis.Redis(host=target.host, port=target.port)
    try:
        await consume(client, target.stream, 3)
        print(f"forwarded {forwarder.forwarded} packets in {forwarder.entries} entries, dropped {forwarder.dropped}")
    finally:
        await client.delete(target.stream)
        await client.aclose()


if __name__ == "__main__":
    port = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VELNOR_EXAMPLE_PORT", "0")
    asyncio.run(main(int(port), os.environ.get("VELNOR_EXAMPLE_REDIS", "redis://127.0.0.1:6379")))
