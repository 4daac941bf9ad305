"""Business WebSocket (0xd31f) peer binary subcmd — opaque UTF-8, not clipboard."""

import json as json
import time as time
from collections.abc import Awaitable
from logging import Logger
from typing import Any, Protocol, type_check_only

from velnor import _log as _log

PEER_BINARY_SUBCMD_CUSTOM_DATA: int
PEER_BINARY_SUBCMD_DELAY_METRIC: int
PEER_BINARY_SUBCMD_PERFORMANCE_STATS: int
logger: Logger

@type_check_only
class PeerWebSocket(Protocol):
    """The host's connection: ``send(packet)`` returns an awaitable that
    completes once the packet is handed over, and raises to report a failure."""

    def send(self, packet: bytes, /) -> Awaitable[object]: ...

@type_check_only
class PeerHost(Protocol):
    """What the notification methods read on ``self``.

    ``is_connected`` is read first, for its truth value only; ``websocket``
    only while ``is_connected`` is true.  A plain attribute or a property
    meets either.
    """

    @property
    def is_connected(self) -> bool: ...
    @property
    def websocket(self) -> PeerWebSocket | None: ...

class PeerCustomDataMixin:
    """Send custom payload to the gateway peer on the same binary channel as clipboard (0x06).

    A host class mixes this in and provides ``is_connected`` (truthy while
    the connection can take a packet) and ``websocket`` (an object with an
    async ``send(packet: bytes)``).
    """

    async def _send_peer_binary_text(self: PeerHost, subcmd: int, text: str, log_name: str, source: str) -> bool: ...
    async def notify_peer_custom_data(self: PeerHost, text: str, source: str = "browser_page") -> bool: ...
    async def notify_peer_delay_metric(self: PeerHost, frame_count: int, source: str = "screencast") -> bool: ...
    async def notify_peer_performance_stats(self: PeerHost, payload: dict[Any, Any], source: str = "stats") -> bool: ...
