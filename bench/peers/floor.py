"""The floor: for each workload, the least Python coroutine that still makes
the calls no implementation can avoid.

It awaits the host's ``send`` with a packet built beforehand, writes the
same log lines, and, for the two JSON notifications, calls ``json.dumps``
with the same arguments (for the delay marker that includes the dict and the
clock reading).  It reads ``self.websocket`` to reach ``send``, and the skip
floor reads ``self.is_connected`` to decide; nothing else is tested,
encoded or framed.  No real module can be faster than this, so the ratio
against it shows what the module adds on top of the unavoidable work.

Each factory takes the workload's expected packet and returns the one
coroutine function, to be put on a class under the workload's method name.
``logger``, ``json`` and ``time`` are module globals, as in the real
implementations, so the bench patches them the same way.
"""

import json
import time

from velnor import _log

logger = _log.logger

SEPARATORS = (",", ":")
SKIPPED = "%s notify skipped: business WebSocket not connected"
TRUNCATING = "%s data too long; truncating to 65535 bytes before send"
SENT = "Sent %s binary notify source=%s length=%s"
FAILED = "Failed to send %s binary notify: %s"


def custom_data(packet, length):
    async def notify_peer_custom_data(self, text, source="browser_page"):
        await self.websocket.send(packet)
        logger.info(SENT, "custom_data", source, length)
        return True

    return notify_peer_custom_data


def custom_data_cut(packet, length):
    async def notify_peer_custom_data(self, text, source="browser_page"):
        logger.warning(TRUNCATING, "custom_data")
        await self.websocket.send(packet)
        logger.info(SENT, "custom_data", source, length)
        return True

    return notify_peer_custom_data


def delay_metric(packet, length):
    async def notify_peer_delay_metric(self, frame_count, source="screencast"):
        json.dumps(
            {"event": "delay_metric", "frame_count": frame_count, "timestamp_ms": int(time.time() * 1000)},
            separators=SEPARATORS,
        )
        await self.websocket.send(packet)
        logger.info(SENT, "delay_metric", source, length)
        return True

    return notify_peer_delay_metric


def performance_stats(packet, length):
    async def notify_peer_performance_stats(self, payload, source="stats"):
        json.dumps(payload, separators=SEPARATORS, sort_keys=True)
        await self.websocket.send(packet)
        logger.info(SENT, "performance_stats", source, length)
        return True

    return notify_peer_performance_stats


def skip(packet, length):
    async def notify_peer_custom_data(self, text, source="browser_page"):
        if not self.is_connected:
            logger.debug(SKIPPED, "custom_data")
            return False
        raise AssertionError("the skip floor runs only with the connection down")

    return notify_peer_custom_data


def sender(packet, length):
    async def _send_peer_binary_text(self, subcmd, text, log_name, source):
        await self.websocket.send(packet)
        logger.info(SENT, log_name, source, length)
        return True

    return _send_peer_binary_text


def error(packet, length):
    async def notify_peer_custom_data(self, text, source="browser_page"):
        try:
            await self.websocket.send(packet)
        except Exception as e:
            logger.error(FAILED, "custom_data", e)
            return False
        raise AssertionError("the error floor runs only with a failing send")

    return notify_peer_custom_data


# Workload key -> factory.
FLOORS = {
    "custom_16": custom_data,
    "custom_64k": custom_data,
    "custom_cut": custom_data_cut,
    "cjk_1k": custom_data,
    "cjk_16k": custom_data,
    "emoji_1k": custom_data,
    "emoji_16k": custom_data,
    "delay_metric": delay_metric,
    "stats_8": performance_stats,
    "skip": skip,
    "sender_16": sender,
    "error": error,
}
