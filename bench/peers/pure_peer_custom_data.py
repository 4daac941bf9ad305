"""The notifications written as plain Python: what a user would write instead
of the native module.  It behaves like ``velnor.peer_custom_data`` (same
packets, log lines and results) and is kept here, unshipped, as the baseline
of the benchmarks.  The bench also compiles this very file with Cython.
"""

import json
import time

from velnor import _log
from velnor.peer_commands import (
    PEER_BINARY_SUBCMD_CUSTOM_DATA,
    PEER_BINARY_SUBCMD_DELAY_METRIC,
    PEER_BINARY_SUBCMD_PERFORMANCE_STATS,
)

logger = _log.logger


class PeerCustomDataMixin:
    """Send custom payload to the gateway peer on the same binary channel as clipboard (0x06)."""

    async def _send_peer_binary_text(self, subcmd: "int", text: "str", log_name: "str", source: "str") -> "bool":
        if not self.is_connected or not self.websocket:
            logger.debug("%s notify skipped: business WebSocket not connected", log_name)
            return False
        try:
            data_bytes = text.encode("utf-8")
            if len(data_bytes) > 65535:
                logger.warning("%s data too long; truncating to 65535 bytes before send", log_name)
                # Cut on a character boundary so the peer can still decode it.
                cut = 65535
                while cut > 65532 and (data_bytes[cut] & 0xC0) == 0x80:
                    cut -= 1
                data_bytes = data_bytes[:cut]
            payload = bytes([subcmd]) + len(data_bytes).to_bytes(2, "big") + data_bytes
            header = b"\x5a\x5b\xd3\x1f"
            packet = header + len(payload).to_bytes(4, "big") + payload
            await self.websocket.send(packet)
            logger.info("Sent %s binary notify source=%s length=%s", log_name, source, len(data_bytes))
            return True
        except Exception as e:
            logger.error("Failed to send %s binary notify: %s", log_name, e)
            return False

    async def notify_peer_custom_data(self, text: "str", source: "str" = "browser_page") -> "bool":
        """
        Send opaque UTF-8 custom data to the business peer (0x5a 0x5b 0xd3 0x1f).
        Payload: [subcmd=PEER_BINARY_SUBCMD_CUSTOM_DATA][data_len_be_u16][utf8_bytes].
        Same function signature as ``notify_peer_clipboard_changed`` for caller consistency.
        """
        return await self._send_peer_binary_text(PEER_BINARY_SUBCMD_CUSTOM_DATA, text, "custom_data", source)

    async def notify_peer_delay_metric(self, frame_count: "int", source: "str" = "screencast") -> "bool":
        """
        Send a delay measurement marker to the business peer.
        Payload: [subcmd=PEER_BINARY_SUBCMD_DELAY_METRIC][data_len_be_u16][utf8_json].
        """
        marker = json.dumps(
            {"event": "delay_metric", "frame_count": frame_count, "timestamp_ms": int(time.time() * 1000)},
            separators=(",", ":"),
        )
        _refuse_long_json(marker, "delay_metric")
        return await self._send_peer_binary_text(PEER_BINARY_SUBCMD_DELAY_METRIC, marker, "delay_metric", source)

    async def notify_peer_performance_stats(self, payload: "dict", source: "str" = "stats") -> "bool":
        """
        Send aggregated latency statistics to the business peer.
        Payload: [subcmd=PEER_BINARY_SUBCMD_PERFORMANCE_STATS][data_len_be_u16][utf8_json].
        """
        text = json.dumps(payload, separators=(",", ":"), sort_keys=True)
        _refuse_long_json(text, "performance_stats")
        return await self._send_peer_binary_text(
            PEER_BINARY_SUBCMD_PERFORMANCE_STATS, text, "performance_stats", source
        )


def _refuse_long_json(text: str, kind: str) -> None:
    """A JSON text that a packet cannot carry whole is refused, as the module does."""
    # At most 4 UTF-8 bytes a character: a short text needs no encoding to know.
    if len(text) > 16383 and (n := len(text.encode("utf-8", "surrogatepass"))) > 65535:
        raise ValueError(f"{kind} JSON text is {n} UTF-8 bytes, more than the 65535 a packet carries; nothing was sent")
