"""Hosts that break the contract.  Each line marked "# E: CODE" must get an
error of that code from mypy --strict, and no other line may get one."""

from velnor.peer_custom_data import PeerCustomDataMixin


class AsyncSend:
    async def send(self, packet: bytes) -> None: ...


class SyncSend:
    def send(self, packet: bytes) -> None: ...


class TextSend:
    async def send(self, packet: str) -> None: ...


class NoIsConnected(PeerCustomDataMixin):
    websocket = AsyncSend()


class NoWebSocket(PeerCustomDataMixin):
    is_connected = True


class SynchronousSend(PeerCustomDataMixin):
    is_connected = True
    websocket = SyncSend()


class SendTakesText(PeerCustomDataMixin):
    is_connected = True
    websocket = TextSend()


class IsConnectedNotAProperty(PeerCustomDataMixin):
    """A method where a property was meant: always truthy at run time."""

    websocket = AsyncSend()

    def is_connected(self) -> bool:
        return True


class Good(PeerCustomDataMixin):
    is_connected = True
    websocket = AsyncSend()


async def notify(
    a: NoIsConnected,
    b: NoWebSocket,
    c: SynchronousSend,
    d: SendTakesText,
    e: IsConnectedNotAProperty,
    good: Good,
) -> None:
    await a.notify_peer_custom_data("hello")  # E: misc
    await b.notify_peer_delay_metric(1)  # E: misc
    await c.notify_peer_custom_data("hello")  # E: misc
    await c.notify_peer_delay_metric(1)  # E: misc
    await c.notify_peer_performance_stats({})  # E: misc
    await c._send_peer_binary_text(7, "hello", "custom_data", "tests")  # E: misc
    await d.notify_peer_custom_data("hello")  # E: misc
    await e.notify_peer_custom_data("hello")  # E: misc
    # A good host, wrong arguments: the methods' own types still count.
    await good.notify_peer_custom_data(b"bytes")  # E: arg-type
    await good.notify_peer_delay_metric("12")  # E: arg-type
    await good.notify_peer_performance_stats([1, 2])  # E: arg-type
    good.notify_peer_custom_data("never awaited")  # E: unused-coroutine
    await good.notify_peer_custom_data("hello")
