"""A host for the native notifications: a WebSocket client to the business peer.

`BusinessPeerClient` owns one connection (made with websockets' asyncio
client) and mixes in `PeerCustomDataMixin`, so its ``notify_peer_*``
coroutines send their packets on that connection::

    async with BusinessPeerClient("ws://127.0.0.1:8765") as client:
        await client.notify_peer_custom_data("hello")

A background task reads the connection for as long as it is open, so pings
are answered and a close by the peer is noticed at once; `is_connected` and
`websocket` follow the connection's state without any help from the caller.
A network that fails silently is noticed by websockets' keepalive pings
(the `ping_interval` and `ping_timeout` options of `connect`).
With ``reconnect=True`` a lost connection is reopened with a bounded
exponential backoff; while it is down, notifications return False.
"""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable
from types import TracebackType
from typing import Any, Self

from websockets.asyncio.client import ClientConnection
from websockets.asyncio.client import connect as ws_connect
from websockets.client import process_exception
from websockets.exceptions import ConnectionClosedError, InvalidHandshake
from websockets.protocol import State
from websockets.typing import Data

from velnor._log import logger
from velnor.peer_custom_data import PeerCustomDataMixin

__all__ = ["BusinessPeerClient", "PeerConnectionError"]

#: Called with every message the peer sends (str or bytes); may be async.
MessageCallback = Callable[[Data], object]


class PeerConnectionError(ConnectionError):
    """The business peer could not be reached; the message says why."""


def _reason(exc: BaseException) -> str:
    """A one-line description of `exc` for messages and log lines."""
    if isinstance(exc, ConnectionRefusedError):
        return "connection refused"
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


class BusinessPeerClient(PeerCustomDataMixin):
    """A connection to the business peer at `url` that notifications go out on.

    Keyword arguments of its own:

    - `on_message`: called with each message the peer sends, sync or async.
      An async callback is awaited before the next message is read.  An
      exception from it is logged and reading goes on.
    - `reconnect`: reopen a lost connection, waiting `backoff_initial`
      seconds before the first attempt and multiplying the wait by
      `backoff_factor` after each failed one, up to `backoff_max`.  Errors
      that will not go away by retrying (such as a rejected handshake) stop
      the attempts.  The first connection is never retried: `connect` raises.

    Every other keyword argument goes to `websockets.asyncio.client.connect`.
    """

    def __init__(
        self,
        url: str,
        *,
        on_message: MessageCallback | None = None,
        reconnect: bool = False,
        backoff_initial: float = 0.5,
        backoff_max: float = 30.0,
        backoff_factor: float = 2.0,
        **options: Any,
    ) -> None:
        if not 0 < backoff_initial <= backoff_max:
            raise ValueError("backoff needs 0 < backoff_initial <= backoff_max")
        if backoff_factor < 1:
            raise ValueError("backoff_factor must be at least 1")
        self.url = url
        self.reconnect = reconnect
        self._on_message = on_message
        self._backoff = (backoff_initial, backoff_max, backoff_factor)
        self._options = options
        self._connection: ClientConnection | None = None
        self._runner: asyncio.Task[None] | None = None
        self._closing = False

    # -- what the notification methods read ---------------------------------

    @property
    def websocket(self) -> ClientConnection | None:
        """The open connection, or None while there is none."""
        connection = self._connection
        if connection is not None and connection.state is State.OPEN:
            return connection
        return None

    @property
    def is_connected(self) -> bool:
        """True exactly while the connection is open."""
        return self.websocket is not None

    # -- lifecycle ----------------------------------------------------------

    async def connect(self) -> None:
        """Open the connection and start reading it.

        Raises PeerConnectionError if the peer cannot be reached or refuses
        the handshake, RuntimeError if the client is already running.
        """
        if self._runner is not None and not self._runner.done():
            raise RuntimeError("BusinessPeerClient is already connected")
        self._closing = False
        connection = await self._open()
        self._connection = connection
        self._runner = asyncio.create_task(self._run(connection), name=f"velnor client {self.url}")

    async def close(self) -> None:
        """Close the connection and stop reconnecting.  Idempotent."""
        self._closing = True
        runner, self._runner = self._runner, None
        # The closing handshake first: the reader goes on consuming frames
        # until the peer's close arrives, then sees `_closing` and returns.
        if self._connection is not None:
            await self._connection.close()
        if runner is None or runner is asyncio.current_task():  # called from on_message
            return
        # A runner that waits out a backoff, or opens a connection, stops here.
        runner.cancel()
        await asyncio.wait([runner])
        failure = None if runner.cancelled() else runner.exception()
        if failure is not None:
            logger.error("business peer client for %s failed: %s", self.url, _reason(failure))
        connection, self._connection = self._connection, None
        if connection is not None:  # opened by the runner as it was stopped
            await connection.close()

    async def __aenter__(self) -> Self:
        await self.connect()
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        await self.close()

    # -- the background task ------------------------------------------------

    async def _open(self) -> ClientConnection:
        try:
            connection = await ws_connect(self.url, **self._options)
        except (OSError, TimeoutError, InvalidHandshake) as exc:
            raise PeerConnectionError(f"cannot connect to {self.url}: {_reason(exc)}") from exc
        logger.info("connected to business peer at %s", self.url)
        return connection

    async def _run(self, connection: ClientConnection | None) -> None:
        try:
            while connection is not None:
                await self._read(connection)
                self._connection = None
                if self._closing or not self.reconnect:
                    return
                connection = await self._reopen()
                self._connection = connection
        finally:
            connection, self._connection = self._connection, None
            if connection is not None:
                await connection.close()

    async def _read(self, connection: ClientConnection) -> None:
        try:
            async for message in connection:
                await self._deliver(message)
        except ConnectionClosedError:
            pass
        logger.info(
            "connection to business peer at %s closed (code %s)",
            self.url,
            connection.close_code if connection.close_code is not None else "none",
        )

    async def _deliver(self, message: Data) -> None:
        if self._on_message is None:
            return
        try:
            result = self._on_message(message)
            if isinstance(result, Awaitable):
                await result
        except Exception:
            logger.exception("on_message callback failed")

    async def _reopen(self) -> ClientConnection | None:
        """Reconnect with backoff; None once it is not worth trying again."""
        delay, longest, factor = self._backoff
        while True:
            logger.info("reconnecting to %s in %.2f s", self.url, delay)
            await asyncio.sleep(delay)
            try:
                return await self._open()
            except PeerConnectionError as exc:
                assert isinstance(exc.__cause__, Exception)
                if process_exception(exc.__cause__) is not None:
                    logger.error("giving up reconnecting: %s", exc)
                    return None
                logger.info("%s", exc)
            delay = min(delay * factor, longest)
