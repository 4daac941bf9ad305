"""The ``velnor`` command line: a demo, a listening peer and a one-shot sender.

    velnor demo
    velnor listen [--host 127.0.0.1] [--port 8765] [--json]
    velnor send --url ws://HOST:PORT {custom TEXT | delay FRAME_COUNT | stats JSON} [--source S]

Exit codes: 0 on success, 1 when a notification is not sent or the peer
cannot be reached, 2 on bad arguments.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import signal
import sys
from collections.abc import Sequence
from typing import Any

from velnor import __version__
from velnor._log import logger

__all__ = ["main"]

PROG = "velnor"

# What `velnor demo` sends: one notification of each kind.
DEMO_TEXT = "hello from velnor"
DEMO_FRAME_COUNT = 42
DEMO_STATS: dict[str, Any] = {"samples": 120, "p50_ms": 16.4, "p95_ms": 33.9, "max_ms": 71.0}


class UsageError(Exception):
    """An argument that argparse accepted but that makes no sense."""


# -- output -------------------------------------------------------------------


def _describe(packet: Any) -> dict[str, Any]:
    """The fields printed for one decoded packet (a velnor.peer.PeerPacket)."""
    try:
        text: str | None = packet.text
    except UnicodeDecodeError:
        text = None
    fields: dict[str, Any] = {"kind": packet.kind, "code": packet.subcmd, "length": len(packet.data), "text": text}
    if text is None:
        fields["data_hex"] = packet.data.hex()
    return fields


def format_packet(packet: Any, as_json: bool = False) -> str:
    """One line for one decoded packet: readable, or a JSON object."""
    fields = _describe(packet)
    if as_json:
        return json.dumps(fields, ensure_ascii=False, separators=(",", ":"))
    shown = repr(fields["text"]) if fields["text"] is not None else f"<not UTF-8: {fields['data_hex']}>"
    return f"{fields['kind']:<17} code=0x{fields['code']:02x} length={fields['length']} text={shown}"


def _print_line(line: str) -> None:
    print(line, flush=True)


def _fail(message: str) -> int:
    print(f"{PROG}: error: {' '.join(message.split())}", file=sys.stderr, flush=True)
    return 1


# -- logging ------------------------------------------------------------------


def _configure_logging(verbose: bool, quiet_level: int) -> None:
    """Send the package's log lines to stderr: all of them with -v, else from `quiet_level` up."""
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(f"{PROG}: %(levelname)s %(message)s"))
    handler.setLevel(logging.DEBUG if verbose else quiet_level)
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG if verbose else quiet_level)
    # Only velnor's own lines: not websockets', not through the root logger.
    logger.propagate = False


# -- commands -----------------------------------------------------------------


async def _demo() -> int:
    from velnor.client import BusinessPeerClient
    from velnor.peer import PeerPacket, serve_business_peer

    received: asyncio.Queue[PeerPacket] = asyncio.Queue()
    async with serve_business_peer(received.put_nowait, host="127.0.0.1", port=0) as peer:
        async with BusinessPeerClient(peer.url) as client:
            results = [
                await client.notify_peer_custom_data(DEMO_TEXT),
                await client.notify_peer_delay_metric(DEMO_FRAME_COUNT),
                await client.notify_peer_performance_stats(DEMO_STATS),
            ]
        if not all(results):
            return _fail("the demo peer did not get every notification (run with -v for details)")
        for _ in results:
            try:
                packet = await asyncio.wait_for(received.get(), timeout=10)
            except TimeoutError:
                return _fail("the demo peer did not decode every notification")
            _print_line(format_packet(packet))
    return 0


async def _listen(host: str, port: int, as_json: bool) -> int:
    from velnor.peer import PeerPacket, serve_business_peer

    def show(packet: PeerPacket) -> None:
        _print_line(format_packet(packet, as_json))

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        try:
            loop.add_signal_handler(signum, stop.set)
        except (NotImplementedError, RuntimeError):  # no signal handlers here: Ctrl-C raises instead
            pass
    try:
        async with serve_business_peer(show, host=host, port=port) as peer:
            print(f"{PROG}: listening on {peer.url} (Ctrl-C to stop)", file=sys.stderr, flush=True)
            await stop.wait()
    except OSError as exc:
        return _fail(f"cannot listen on {host}:{port}: {exc}")
    return 0


async def _send(url: str, kind: str, value: Any, source: str | None, timeout: float) -> int:
    from velnor.client import BusinessPeerClient, PeerConnectionError

    try:
        client = BusinessPeerClient(url, open_timeout=timeout)
        await client.connect()
    except PeerConnectionError as exc:
        return _fail(str(exc))
    try:
        extra = {} if source is None else {"source": source}
        if kind == "custom":
            sent = await client.notify_peer_custom_data(value, **extra)
        elif kind == "delay":
            sent = await client.notify_peer_delay_metric(value, **extra)
        else:
            sent = await client.notify_peer_performance_stats(value, **extra)
    finally:
        await client.close()
    print(sent, flush=True)
    if not sent:
        return _fail(f"the {kind} notification was not sent (run with -v for details)")
    return 0


# -- arguments ----------------------------------------------------------------


def _websocket_url(text: str) -> str:
    from websockets.exceptions import InvalidURI
    from websockets.uri import parse_uri

    try:
        parse_uri(text)
    except InvalidURI as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    return text


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"port out of range 0..65535: {port}")
    return port


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive: {text}")
    return value


def _send_value(kind: str, text: str) -> Any:
    """The notification argument for `kind` made from the command line text."""
    if kind == "custom":
        return text
    if kind == "delay":
        try:
            frame_count = int(text)
        except ValueError:
            raise UsageError(f"FRAME_COUNT must be an integer, not {text!r}") from None
        if frame_count < 0:
            raise UsageError(f"FRAME_COUNT must not be negative, not {frame_count}")
        return frame_count
    try:
        payload = json.loads(text)
    except json.JSONDecodeError as exc:
        raise UsageError(f"stats JSON is not valid: {exc}") from None
    if not isinstance(payload, dict):
        raise UsageError("stats JSON must be an object")
    return payload


def build_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("-v", "--verbose", action="store_true", help="show velnor's log lines on stderr")

    parser = argparse.ArgumentParser(
        prog=PROG, description="Binary notifications to a business peer over a WebSocket."
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    commands.add_parser(
        "demo",
        parents=[common],
        help="run a peer and a client in-process and send one notification of each kind",
        description="Start a peer on 127.0.0.1 (ephemeral port), connect a client, send a custom text, "
        "a delay metric and performance statistics, and print what the peer decoded.",
    )

    listen = commands.add_parser(
        "listen",
        parents=[common],
        help="run a business peer that prints every packet it receives",
        description="Run a business peer and print each packet as it arrives, until Ctrl-C.",
    )
    listen.add_argument("--host", default="127.0.0.1", help="address to bind (default: %(default)s)")
    listen.add_argument("--port", type=_port, default=8765, help="port to bind (default: %(default)s)")
    listen.add_argument("--json", action="store_true", help="print one JSON object per packet")

    send = commands.add_parser(
        "send",
        parents=[common],
        help="send one notification to a business peer",
        description="Connect to a business peer, send one notification and print whether it was sent. "
        "KIND is custom (VALUE is the text), delay (VALUE is the frame count) or "
        "stats (VALUE is a JSON object).",
        usage="%(prog)s --url ws://HOST:PORT {custom TEXT | delay FRAME_COUNT | stats JSON} [--source S] [-v]",
    )
    send.add_argument("--url", required=True, type=_websocket_url, help="the peer's ws:// or wss:// URL")
    send.add_argument("--source", help="origin label of the notification (default: the kind's own)")
    send.add_argument(
        "--timeout", type=_positive_float, default=10.0, help="seconds to wait for the connection (default: %(default)s)"
    )
    send.add_argument("kind", choices=("custom", "delay", "stats"), metavar="KIND", help="custom, delay or stats")
    send.add_argument("value", metavar="VALUE", help="the text, the frame count or the statistics as JSON")
    send.set_defaults(command_parser=send)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)

    if args.command == "send":
        try:
            value = _send_value(args.kind, args.value)
        except UsageError as exc:
            args.command_parser.error(str(exc))  # exits 2
        _configure_logging(args.verbose, logging.CRITICAL + 1)
        return asyncio.run(_send(args.url, args.kind, value, args.source, args.timeout))

    if args.command == "listen":
        _configure_logging(args.verbose, logging.WARNING)
        try:
            return asyncio.run(_listen(args.host, args.port, args.json))
        except KeyboardInterrupt:  # where no signal handler could be installed
            return 0

    _configure_logging(args.verbose, logging.WARNING)
    return asyncio.run(_demo())

