"""A host for the native notifications: a WebSocket client to the business peer.

`BusinessPeerClient` owns one connection (made with websockets' asyncio
client) and mixes in `PeerCustomDataMixin`, so its ``notify_peer_*``
coroutines send their packets on that connection::

    async with BusinessPeerClient("ws://127.0.0.1:8765") as client:
        await client.notify_peer_custom_data("hello")

A background task reads the connection for as long as it is open, so pings
are answered and a close by the peer is noticed at once; `is_connected`
follows the connection's state without any help from the caller, and
`websocket` is the connection the client holds.

Time and memory are bounded on every path:

- a packet is handed to the connection's write buffer, which holds at most
  `max_buffer` bytes; a packet that finds no room waits for it, at most
  `send_timeout` seconds, and then the connection is aborted and the
  notification returns False;
- a network that fails silently is noticed by websockets' keepalive pings
  (`ping_interval`, `ping_timeout`) while the write buffer has room, and by
  the send timeout once it is full: a ping waits behind the buffer;
- `close()` gives the closing handshake `close_timeout` seconds in all,
  then aborts the connection and logs how many bytes it dropped.

With ``reconnect=True`` a lost connection is reopened with a jittered
exponential backoff; while it is down, notifications return False.
"""

from __future__ import annotations

import asyncio
import random
from collections.abc import AsyncIterable, Awaitable, Callable, Iterable
from types import TracebackType
from typing import Any, Self

from websockets.asyncio.client import ClientConnection
from websockets.asyncio.client import connect as ws_connect
from websockets.client import process_exception
from websockets.exceptions import ConnectionClosedError, InvalidHandshake
from websockets.protocol import State
from websockets.typing import Data, DataLike

from velnor._log import logger
from velnor.peer_custom_data import PeerCustomDataMixin

__all__ = [
    "DEFAULT_MAX_BUFFER",
    "DEFAULT_SEND_TIMEOUT",
    "BusinessPeerClient",
    "PeerConnection",
    "PeerConnectionError",
    "PeerSendTimeout",
]

#: Called with every message the peer sends (str or bytes); may be async.
MessageCallback = Callable[[Data], object]

DEFAULT_SEND_TIMEOUT = 10.0
DEFAULT_MAX_BUFFER = 4 * 2**20
#: Room above the high-water mark for the one frame written past it: the
#: largest packet (65,546 bytes), its frame header and deflate's overhead.
FRAME_ROOM = 66 * 1024
#: A frame's header and what deflate may add to a small message.
FRAME_SLACK = 1024

_OPEN = State.OPEN


class PeerConnectionError(ConnectionError):
    """The business peer could not be reached, or the connection cannot take
    a packet; the message says why."""


class PeerSendTimeout(TimeoutError):
    """A packet found no room in the write buffer within the send timeout."""


def _reason(exc: BaseException) -> str:
    """A one-line description of `exc` for messages and log lines."""
    if isinstance(exc, ConnectionRefusedError):
        return "connection refused"
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


class PeerConnection(ClientConnection):
    """websockets' client connection with a `send` bounded in time and memory.

    A message is framed and written at once, without waiting, when nobody
    waits before it and the write buffer stays under its high-water mark
    with it.  Otherwise it takes its turn through websockets' own send: one
    message at a time is written past the mark and waits for the buffer to
    drain, so the buffer never holds more than the high-water mark and one
    frame.  A message that
    has not been handed over after `send_timeout` seconds aborts the
    connection and raises PeerSendTimeout.  A connection that cannot take a
    message (closing, closed, or its transport failing underneath) raises
    PeerConnectionError instead of dropping it.
    """

    #: Set by the client right after the handshake, before any send.
    url = ""
    send_timeout: float | None = DEFAULT_SEND_TIMEOUT

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.queued = 0  # sends waiting for their turn or for room
        self.turn = asyncio.Lock()
        self.abort_reason: str | None = None

    def can_send(self) -> bool:
        """True while the connection is open and its transport is not closing."""
        return self.protocol.state is _OPEN and not self.transport.is_closing()

    def why_not(self) -> str:
        """Why the connection cannot take a packet."""
        if self.abort_reason is not None:
            return f"the connection to {self.url} was aborted: {self.abort_reason}"
        if self.protocol.state is _OPEN:
            return f"the connection to {self.url} is failing underneath"
        code = self.close_code if self.close_code is not None else "none"
        state = "closing" if self.protocol.state is State.CLOSING else "closed"
        return f"the connection to {self.url} is {state} (code {code})"

    def abort(self, reason: str) -> int:
        """Abort the transport; returns how many buffered bytes were dropped."""
        dropped = self.transport.get_write_buffer_size()
        if self.abort_reason is None:
            self.abort_reason = reason
            logger.warning("aborting the connection to %s: %s", self.url, reason)
        self.transport.abort()
        return dropped

    async def send(
        self,
        message: DataLike | Iterable[DataLike] | AsyncIterable[DataLike],
        *,
        text: bool | None = None,
    ) -> None:
        # can_send(), written out like is_connected: a call here costs about
        # 1,900 instructions, 4% of a whole notification.
        transport = self.transport
        if self.protocol.state is not _OPEN or transport.is_closing():
            raise PeerConnectionError(self.why_not())
        if (
            self.queued == 0
            and type(message) is bytes
            and text is None
            and self.send_in_progress is None
            and transport.get_write_buffer_size() + len(message) + FRAME_SLACK <= self.write_limit_high
        ):
            # Nobody is ahead, no fragmented message is half-sent and the
            # buffer stays under its mark: the frame is written as
            # websockets' own send writes it on that path, where it would not
            # wait either, without the generic context it enters around it
            # (about as many instructions as the frame itself).
            self.protocol.send_binary(message)
            self.send_data()
        else:
            await self._send_in_turn(message, text)
        if transport.is_closing():
            # The write failed underneath (asyncio drops it and closes), or
            # the connection was aborted while this message waited.
            raise PeerConnectionError(self.why_not())

    async def _send_in_turn(
        self, message: DataLike | Iterable[DataLike] | AsyncIterable[DataLike], text: bool | None
    ) -> None:
        self.queued += 1
        try:
            async with asyncio.timeout(self.send_timeout):
                async with self.turn:
                    if not self.can_send():
                        raise PeerConnectionError(self.why_not())
                    await super().send(message, text=text)
        except TimeoutError:
            waiting = self.transport.get_write_buffer_size()
            reason = (
                f"send timed out after {self.send_timeout:g} s: the peer took no data "
                f"({waiting} bytes waiting in the write buffer)"
            )
            self.abort(reason)
            raise PeerSendTimeout(f"{reason}; the connection to {self.url} was aborted") from None
        finally:
            self.queued -= 1


class BusinessPeerClient(PeerCustomDataMixin):
    """A connection to the business peer at `url` that notifications go out on.

    Keyword arguments of its own:

    - `send_timeout`: seconds a packet may wait for room in the write buffer
      (default 10); then the connection is aborted and the notification
      returns False.  None waits for ever.
    - `max_buffer`: bytes the write buffer may hold (default 4 MiB, at least
      132 KiB); a packet over it waits.  It sets websockets' `write_limit`,
      which cannot be given as well.
    - `on_message`: called with each message the peer sends, sync or async.
      An async callback is awaited before the next message is read.  An
      exception from it is logged and reading goes on.
    - `reconnect`: reopen a lost connection.  The n-th attempt in a row waits
      a random time between half and all of `backoff_initial` *
      `backoff_factor` ** n seconds, at most `backoff_max`; the count starts
      again only after a connection has stayed up `stable_after` seconds.
      Errors that will not go away by retrying (such as a rejected
      handshake) stop the attempts.
    - `retry_first`: with `reconnect`, `connect` does not fail when the peer
      is not up yet: it starts trying in the background and returns at once
      (await `wait_connected` to wait for the connection).  Without it the
      first connection is tried once and `connect` raises.

    Every other keyword argument goes to `websockets.asyncio.client.connect`;
    its `close_timeout` (default 10 s) also bounds `close`.
    """

    def __init__(
        self,
        url: str,
        *,
        send_timeout: float | None = DEFAULT_SEND_TIMEOUT,
        max_buffer: int = DEFAULT_MAX_BUFFER,
        on_message: MessageCallback | None = None,
        reconnect: bool = False,
        retry_first: bool = False,
        backoff_initial: float = 0.5,
        backoff_max: float = 30.0,
        backoff_factor: float = 2.0,
        stable_after: float = 10.0,
        **options: Any,
    ) -> None:
        if not 0 < backoff_initial <= backoff_max:
            raise ValueError("backoff needs 0 < backoff_initial <= backoff_max")
        if backoff_factor < 1:
            raise ValueError("backoff_factor must be at least 1")
        if stable_after < 0:
            raise ValueError("stable_after must not be negative")
        if send_timeout is not None and not send_timeout > 0:
            raise ValueError("send_timeout must be positive, or None")
        if max_buffer < 2 * FRAME_ROOM:
            raise ValueError(f"max_buffer must be at least {2 * FRAME_ROOM} bytes")
        if retry_first and not reconnect:
            raise ValueError("retry_first needs reconnect=True")
        for name in ("write_limit", "create_connection"):
            if name in options:
                raise ValueError(f"{name} is set by BusinessPeerClient (use max_buffer to bound the write buffer)")
        self.url = url
        self.reconnect = reconnect
        self.retry_first = retry_first
        self.send_timeout = send_timeout
        self.max_buffer = max_buffer
        self.stable_after = stable_after
        self._on_message = on_message
        self._backoff = (backoff_initial, backoff_max, backoff_factor)
        high = max_buffer - FRAME_ROOM
        self._options = {**options, "write_limit": (high, high // 4), "create_connection": PeerConnection}
        self.websocket = None
        self._runner: asyncio.Task[None] | None = None
        self._closing = False
        self._changed = asyncio.Event()  # pulsed when the connection comes up or goes down
        self._failure: str | None = None  # why the runner stopped trying
        self._streak = 0

    # -- what the notification methods read ---------------------------------

    #: The connection the client holds, else None.  It stays set from the
    #: handshake until the client lets the connection go, so it can be a
    #: connection that is closing: `is_connected` says whether it can take a
    #: packet.  A plain attribute, so that the gate costs one lookup.
    websocket: PeerConnection | None

    @property
    def is_connected(self) -> bool:
        """True exactly while the connection is open and its transport is not closing."""
        # PeerConnection.can_send, written out: this is read before every
        # notification, and the call would cost as much as the test.
        connection = self.websocket
        return connection is not None and connection.protocol.state is _OPEN and not connection.transport.is_closing()

    # -- lifecycle ----------------------------------------------------------

    async def connect(self) -> None:
        """Open the connection and start reading it.

        Raises PeerConnectionError if the peer cannot be reached or refuses
        the handshake, RuntimeError if the client is already running.  With
        `retry_first` it only starts the attempts and returns; a failure that
        stops them is raised by `wait_connected`.
        """
        if self._runner is not None and not self._runner.done():
            raise RuntimeError("BusinessPeerClient is already connected")
        self._closing = False
        self._failure = None
        connection = None if self.retry_first else await self._open()
        self.websocket = connection
        self._runner = asyncio.create_task(self._run(connection), name=f"velnor client {self.url}")

    async def wait_connected(self, timeout: float | None = None) -> None:
        """Wait until a notification can be sent.

        Returns at once while connected.  Raises TimeoutError after `timeout`
        seconds, and PeerConnectionError when the client is not trying (not
        started, closed, or reconnecting gave up).
        """
        async with asyncio.timeout(timeout):
            while not self.is_connected:
                runner = self._runner
                if runner is None or runner.done():
                    why = self._failure or "the client is not running"
                    raise PeerConnectionError(f"not connected to {self.url}: {why}")
                await self._changed.wait()

    async def close(self) -> None:
        """Close the connection and stop reconnecting.  Idempotent.

        The closing handshake gets `close_timeout` seconds; after that the
        connection is aborted and the bytes still buffered are logged.
        """
        self._closing = True
        self._failure = "the client is closed"
        runner, self._runner = self._runner, None
        # The closing handshake first: the reader goes on consuming frames
        # until the peer's close arrives, then sees `_closing` and returns.
        if self.websocket is not None:
            await self._close_connection(self.websocket)
        if runner is None or runner is asyncio.current_task():  # called from on_message
            self._pulse()
            return
        # A runner that waits out a backoff, or opens a connection, stops here.
        runner.cancel()
        await asyncio.wait([runner])
        failure = None if runner.cancelled() else runner.exception()
        if failure is not None:
            logger.error("business peer client for %s failed: %s", self.url, _reason(failure))
        connection, self.websocket = self.websocket, None
        if connection is not None:  # opened by the runner as it was stopped
            await self._close_connection(connection)
        self._pulse()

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

    def _pulse(self) -> None:
        """Wake every `wait_connected` to look at the state again."""
        self._changed.set()
        self._changed.clear()

    async def _close_connection(self, connection: PeerConnection) -> None:
        limit = connection.close_timeout
        try:
            async with asyncio.timeout(limit):
                # websockets writes the close frame behind the buffered data and
                # waits for room before its own close_timeout starts.
                await connection.close()
        except TimeoutError:
            dropped = connection.abort(f"the closing handshake did not finish in {limit:g} s")
            if dropped:
                logger.warning(
                    "closing the connection to %s: dropped %d buffered bytes the peer did not take",
                    self.url,
                    dropped,
                )

    async def _open(self) -> PeerConnection:
        try:
            connection = await ws_connect(self.url, **self._options)
        except (OSError, TimeoutError, InvalidHandshake) as exc:
            raise PeerConnectionError(f"cannot connect to {self.url}: {_reason(exc)}") from exc
        assert isinstance(connection, PeerConnection)
        connection.url = self.url
        connection.send_timeout = self.send_timeout
        logger.info("connected to business peer at %s", self.url)
        return connection

    async def _run(self, connection: PeerConnection | None) -> None:
        loop = asyncio.get_running_loop()
        # Connection attempts since the last connection that stayed up
        # `stable_after` seconds: a peer that accepts and closes at once is
        # retried later and later, not at once.
        self._streak = 0
        wait = connection is not None  # with retry_first the first attempt is made at once
        try:
            while True:
                if connection is None:
                    connection = await self._reopen(wait)
                    wait = True
                    if connection is None:
                        return
                self.websocket = connection
                self._pulse()
                opened = loop.time()
                await self._read(connection)
                self.websocket = None
                self._pulse()
                connection = None
                if self._closing or not self.reconnect:
                    return
                if loop.time() - opened >= self.stable_after:
                    self._streak = 0
        finally:
            connection, self.websocket = self.websocket, None
            if connection is not None:
                await self._close_connection(connection)
            self._pulse()

    async def _read(self, connection: PeerConnection) -> None:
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

    def _delay(self) -> float:
        """The wait before the next attempt: exponential in the streak, jittered."""
        initial, longest, factor = self._backoff
        delay = min(initial * factor ** min(self._streak, 64), longest)
        return random.uniform(delay / 2, delay)

    async def _reopen(self, wait: bool) -> PeerConnection | None:
        """Connect, retrying with backoff; None once it is not worth trying again."""
        while True:
            if wait:
                delay = self._delay()
                logger.info("reconnecting to %s in %.2f s", self.url, delay)
                await asyncio.sleep(delay)
            wait = True
            self._streak += 1
            try:
                return await self._open()
            except PeerConnectionError as exc:
                assert isinstance(exc.__cause__, Exception)
                if process_exception(exc.__cause__) is not None:
                    logger.error("giving up reconnecting: %s", exc)
                    self._failure = f"giving up reconnecting: {exc}"
                    return None
                logger.info("%s", exc)
