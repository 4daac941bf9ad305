"""Business WebSocket (0xd31f) peer binary subcmd — opaque UTF-8, not clipboard."""

import json as json
import time as time
from logging import Logger
from typing import Any

from velnor import _log as _log

PEER_BINARY_SUBCMD_CUSTOM_DATA: int
PEER_BINARY_SUBCMD_DELAY_METRIC: int
PEER_BINARY_SUBCMD_PERFORMANCE_STATS: int
logger: Logger

class PeerCustomDataMixin:
    """Send custom payload to the gateway peer on the same binary channel as clipboard (0x06).

    A host class mixes this in and provides ``is_connected`` (truthy while
    the connection can take a packet) and ``websocket`` (an object with an
    async ``send(packet: bytes)``).
    """

    async def _send_peer_binary_text(self, subcmd: int, text: str, log_name: str, source: str) -> bool: ...
    async def notify_peer_custom_data(self, text: str, source: str = "browser_page") -> bool: ...
    async def notify_peer_delay_metric(self, frame_count: int, source: str = "screencast") -> bool: ...
    async def notify_peer_performance_stats(self, payload: dict[Any, Any], source: str = "stats") -> bool: ...
