"""Broken peers that the equivalence check must reject.

Each one is the pure-Python peer with one plausible fault.  run.py runs the
check on all of them before it trusts the check with the real
implementations: a check that let one of these through would let a fast but
wrong module through too.
"""

from __future__ import annotations

import json
import types
from dataclasses import dataclass
from typing import Any

from impls import Implementation
from peers import pure_peer_custom_data as pure

Base = pure.PeerCustomDataMixin


@dataclass(frozen=True)
class Mutant:
    fault: str
    mixin: type
    caught_by: str  # a workload on which the check must report it


def _framed(subcmd: int, data: bytes) -> bytes:
    payload = bytes([subcmd]) + len(data).to_bytes(2, "big") + data
    return b"\x5a\x5b\xd3\x1f" + len(payload).to_bytes(4, "big") + payload


class ByteCut(Base):
    """Cuts at byte 65535 even inside a character."""

    async def _send_peer_binary_text(self, subcmd: Any, text: Any, log_name: Any, source: Any) -> Any:
        data = text.encode("utf-8")
        if len(data) > 65535:
            pure.logger.warning("%s data too long; truncating to 65535 bytes before send", log_name)
            data = data[:65535]
        await self.websocket.send(_framed(subcmd, data))
        pure.logger.info("Sent %s binary notify source=%s length=%s", log_name, source, len(data))
        return True


class NoWarning(Base):
    """Cuts without the warning line."""

    async def _send_peer_binary_text(self, subcmd: Any, text: Any, log_name: Any, source: Any) -> Any:
        saved = pure.logger
        pure.logger = types.SimpleNamespace(
            warning=lambda *a: None, info=saved.info, error=saved.error, debug=saved.debug
        )
        try:
            return await super()._send_peer_binary_text(subcmd, text, log_name, source)
        finally:
            pure.logger = saved


class LittleEndian(Base):
    """Writes the payload length little-endian."""

    async def _send_peer_binary_text(self, subcmd: Any, text: Any, log_name: Any, source: Any) -> Any:
        data = text.encode("utf-8")
        payload = bytes([subcmd]) + len(data).to_bytes(2, "big") + data
        await self.websocket.send(b"\x5a\x5b\xd3\x1f" + len(payload).to_bytes(4, "little") + payload)
        pure.logger.info("Sent %s binary notify source=%s length=%s", log_name, source, len(data))
        return True


class LengthAsText(Base):
    """Logs the length as a str, which prints the same."""

    async def _send_peer_binary_text(self, subcmd: Any, text: Any, log_name: Any, source: Any) -> Any:
        data = text.encode("utf-8")
        await self.websocket.send(_framed(subcmd, data))
        pure.logger.info("Sent %s binary notify source=%s length=%s", log_name, source, str(len(data)))
        return True


class TruthyOne(Base):
    """Returns 1 instead of True."""

    async def notify_peer_custom_data(self, text: Any, source: Any = "browser_page") -> Any:
        return int(await super().notify_peer_custom_data(text, source))


class SendsTwice(Base):
    """Hands the packet to send twice."""

    async def _send_peer_binary_text(self, subcmd: Any, text: Any, log_name: Any, source: Any) -> Any:
        await self.websocket.send(_framed(subcmd, text.encode("utf-8")))
        return await super()._send_peer_binary_text(subcmd, text, log_name, source)


class Suspends(Base):
    """Yields to the event loop once before sending."""

    async def notify_peer_custom_data(self, text: Any, source: Any = "browser_page") -> Any:
        await types.coroutine(lambda: (yield))()
        return await super().notify_peer_custom_data(text, source)


class UnsortedStats(Base):
    """Serialises the statistics without sorting the keys."""

    async def notify_peer_performance_stats(self, payload: Any, source: Any = "stats") -> Any:
        text = json.dumps(payload, separators=(",", ":"))
        return await self._send_peer_binary_text(
            pure.PEER_BINARY_SUBCMD_PERFORMANCE_STATS, text, "performance_stats", source
        )


class Seconds(Base):
    """Sends the timestamp in seconds."""

    async def notify_peer_delay_metric(self, frame_count: Any, source: Any = "screencast") -> Any:
        marker = json.dumps(
            {"event": "delay_metric", "frame_count": frame_count, "timestamp_ms": int(pure.time.time())},
            separators=(",", ":"),
        )
        return await self._send_peer_binary_text(pure.PEER_BINARY_SUBCMD_DELAY_METRIC, marker, "delay_metric", source)


class SkipAtInfo(Base):
    """Writes the skip line at info level."""

    async def _send_peer_binary_text(self, subcmd: Any, text: Any, log_name: Any, source: Any) -> Any:
        if not self.is_connected or not self.websocket:
            pure.logger.info("%s notify skipped: business WebSocket not connected", log_name)
            return False
        return await super()._send_peer_binary_text(subcmd, text, log_name, source)


class ErrorAsText(Base):
    """Passes the exception's text to the error line, not the exception."""

    async def _send_peer_binary_text(self, subcmd: Any, text: Any, log_name: Any, source: Any) -> Any:
        try:
            await self.websocket.send(_framed(subcmd, text.encode("utf-8")))
        except Exception as e:
            pure.logger.error("Failed to send %s binary notify: %s", log_name, str(e))
            return False
        pure.logger.info("Sent %s binary notify source=%s length=%s", log_name, source, len(text.encode()))
        return True


MUTANTS = (
    Mutant("cuts at byte 65535 inside a character", ByteCut, "custom_cut"),
    Mutant("cuts without the warning line", NoWarning, "custom_cut"),
    Mutant("payload length little-endian", LittleEndian, "custom_16"),
    Mutant("length logged as a str", LengthAsText, "custom_16"),
    Mutant("returns 1 instead of True", TruthyOne, "custom_16"),
    Mutant("sends the packet twice", SendsTwice, "sender_16"),
    Mutant("suspends before sending", Suspends, "custom_16"),
    Mutant("statistics keys unsorted", UnsortedStats, "stats_8"),
    Mutant("timestamp in seconds", Seconds, "delay_metric"),
    Mutant("skip line at info level", SkipAtInfo, "skip"),
    Mutant("error line gets the text, not the exception", ErrorAsText, "error"),
)


def implementation(m: Mutant) -> Implementation:
    return Implementation(f"mutant: {m.fault}", pure, lambda w: m.mixin)
