"""Hosts that meet the contract; mypy --strict must accept every line."""

import asyncio

from websockets.asyncio.client import ClientConnection

from velnor.client import BusinessPeerClient
from velnor.peer_custom_data import PeerCustomDataMixin


class PlainAttributes(PeerCustomDataMixin):
    def __init__(self, websocket: ClientConnection | None) -> None:
        self.websocket = websocket
        self.is_connected = websocket is not None


class Properties(PeerCustomDataMixin):
    """Read-only properties, as BusinessPeerClient has them."""

    @property
    def websocket(self) -> ClientConnection | None:
        return None

    @property
    def is_connected(self) -> bool:
        return False


class FutureSend:
    """A send that is not a coroutine function but returns an awaitable."""

    def send(self, data: bytes | str) -> "asyncio.Future[None]":
        return asyncio.get_running_loop().create_future()


class ClassAttributes(PeerCustomDataMixin):
    is_connected = True
    websocket = FutureSend()


async def notify_all(
    client: BusinessPeerClient, plain: PlainAttributes, props: Properties, cls: ClassAttributes
) -> list[bool]:
    return [
        await client.notify_peer_custom_data("hello"),
        await client.notify_peer_delay_metric(12, source="screencast"),
        await client.notify_peer_performance_stats({"p50_ms": 16.4}),
        await plain.notify_peer_custom_data("hello", "browser_page"),
        await props.notify_peer_delay_metric(frame_count=3),
        await cls._send_peer_binary_text(7, "hello", "custom_data", "tests"),
    ]
