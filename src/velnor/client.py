"""A host for the native notifications: a WebSocket client to the business peer.

`BusinessPeerClient` owns one connection (made with websockets' asyncio
client) and mixes in `PeerCustomDataMixin`, so its ``notify_peer_*``
coroutines send their packets on that connection:

    async with BusinessPeerClient("ws://127.0.0.1:8765") as client:
        await client.notify_peer_custom_data("hello")

A background task reads the connection for as long as it is open, so pings
are answered and a close by the peer is noticed at once; `is_connected`
follows the connection's state without any help from the caller, and
`websocket` is the connection the client holds.

Time and memory are bounded on every path:

- a packet is handed to the connection's write buffer, which holds at most
  `max_buffer` bytes; a packet that finds no room waits in line for it.
  The line is not timed: the connection is aborted (and the waiting
  notifications return False) only when the peer has taken no data at all
  for `send_timeout` seconds, so a slow peer that keeps reading is never
  taken for a dead one;
- a network that fails silently is noticed by websockets' keepalive pings
  (`ping_interval`, `ping_timeout`) while the write buffer has room, and by
  the send timeout once it is full: a ping waits behind the buffer;
- `close()` lets the peer take what is buffered for as long as it keeps
  taking it: it aborts when nothing moved for `close_timeout` seconds, or
  after `close_limit` seconds in all, and then logs how many bytes it
  dropped (the write buffer and, on Linux, the kernel's send queue);
- a host that awaits notifications back to back still lets its event loop
  run every few milliseconds, so the connection answers pings.

With ``reconnect=True`` a lost connection is reopened with a jittered
exponential backoff; while it is down, notifications return False.

Messages shorter than `compression_threshold` bytes go out uncompressed
even when the peer accepts permessage-deflate (RFC 7692 lets the sender
choose per message); longer ones are compressed.
"""

from __future__ import annotations

import asyncio
import fcntl
import random
import socket
import ssl
import struct
import sys
import time
from collections.abc import AsyncIterable, Awaitable, Callable, Iterable, Sequence
from types import TracebackType
from typing import Any, ClassVar, Self

from websockets.asyncio.client import ClientConnection
from websockets.asyncio.client import connect as ws_connect
from websockets.exceptions import ConnectionClosedError, InvalidHandshake, InvalidURI
from websockets.extensions.base import ClientExtensionFactory, Extension
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory, PerMessageDeflate
from websockets.frames import CONT, CTRL_OPCODES, CloseCode, Frame
from websockets.protocol import State
from websockets.typing import Data, DataLike, ExtensionParameter
from websockets.uri import parse_uri

from velnor import _websockets
from velnor._log import logger
from velnor._schedule import Decision, SendScheduler, Stall, StallKind
from velnor.hosts import HOST_HEADER, check_host_name
from velnor.peer_custom_data import PeerCustomDataMixin

__all__ = [
    "DEFAULT_CLOSE_LIMIT",
    "DEFAULT_COMPRESSION_THRESHOLD",
    "DEFAULT_MAX_BUFFER",
    "DEFAULT_SEND_TIMEOUT",
    "BusinessPeerClient",
    "PeerConnection",
    "PeerConnectionError",
    "PeerSendTimeout",
    "PeerURLError",
]

#: Called with every message the peer sends (str or bytes); may be async.
MessageCallback = Callable[[Data], object]

DEFAULT_SEND_TIMEOUT = 10.0
DEFAULT_MAX_BUFFER = 4 * 2**20
DEFAULT_CLOSE_LIMIT = 60.0
#: Messages shorter than this go out uncompressed.  Chosen by measurement
#: (bench/compression.py, docs/benchmarks.md): below it deflate adds a
#: third or more to the CPU of the whole notification and saves at most a
#: few hundred bytes.
DEFAULT_COMPRESSION_THRESHOLD = 1024
#: zlib's level for the messages that are compressed: on JSON, level 1
#: takes a third of the default level's CPU for about 15% more bytes; on
#: opaque text both give the same size (measured as above).  memLevel is
#: websockets' own.
COMPRESS_SETTINGS: dict[str, int] = {"level": 1, "memLevel": 5}
#: Room above the high-water mark for the one frame written past it: the
#: largest packet (65,546 bytes), its frame header and deflate's overhead.
FRAME_ROOM = 66 * 1024
#: A host that sends back to back looks at the clock every this many
#: notifications, and lets the event loop run once `YIELD_AFTER` seconds
#: have passed since it last did.
YIELD_CHECK = 8
YIELD_AFTER = 0.004
#: Failed tries in a row after which reconnecting is said at WARNING,
#: with how long the connection has been failing.
RETRY_WARN_AFTER = 3
RETRY_WARN_LINE = "reconnecting to %s: %d tries in a row failed over %.0f s (last: %s); next try in %.2f s"

_OPEN = State.OPEN
_monotonic = time.monotonic
#: Linux's SIOCOUTQ: the bytes of a TCP socket's send queue the peer has
#: not acknowledged (the same number as TIOCOUTQ).
_SIOCOUTQ = 0x5411 if sys.platform.startswith("linux") else None


class PeerConnectionError(ConnectionError):
    """The business peer could not be reached, or the connection cannot take
    a packet; the message says why."""


class PeerURLError(PeerConnectionError, ValueError):
    """The URL can never be connected to (not ws:// or wss://, no host, a
    port out of range); raised by the client's constructor."""


class PeerSendTimeout(TimeoutError):
    """The peer took no data for the whole send timeout while packets waited."""


def _reason(exc: BaseException) -> str:
    """A one-line description of `exc` for messages and log lines."""
    if isinstance(exc, ConnectionRefusedError):
        return "connection refused"
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


def _check_url(url: str) -> None:
    try:
        parse_uri(url)
    except InvalidURI as exc:
        raise PeerURLError(f"cannot connect to {url}: {exc.msg}") from None
    except ValueError as exc:  # urllib's port check
        raise PeerURLError(f"cannot connect to {url}: {_reason(exc)}") from None


def kernel_unsent(transport: asyncio.BaseTransport) -> int | None:
    """Bytes in the kernel's send queue of `transport`'s socket that the peer
    has not acknowledged, or None where that cannot be known."""
    sock = transport.get_extra_info("socket")
    if _SIOCOUTQ is None or sock is None:
        return None
    try:
        got = fcntl.ioctl(sock.fileno(), _SIOCOUTQ, b"\0\0\0\0")
    except (OSError, ValueError):  # closed already, or not a TCP socket
        return None
    count: int = struct.unpack("i", got)[0]
    return count


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def _dropped(buffered: int, kernel: int | None) -> str:
    if kernel is None:
        return f"{buffered} bytes of the write buffer and what the kernel's send queue held (unknown on this system)"
    return f"{buffered + kernel} bytes ({buffered} in the write buffer, {kernel} in the kernel's send queue)"


# -- compression ----------------------------------------------------------------


class ThresholdDeflate(PerMessageDeflate):
    """permessage-deflate that sends messages shorter than `threshold` bytes
    uncompressed (RSV1 clear), which RFC 7692 allows per message.

    The choice is made on a message's first frame and holds for its
    continuation frames.  A message left uncompressed does not touch the
    compression context, so a peer with context takeover decodes the next
    compressed one as usual.
    """

    def __init__(self, *args: Any, threshold: int, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.threshold = threshold
        self.raw_message = False  # the continuation frames of an uncompressed message follow

    def __repr__(self) -> str:
        return f"{super().__repr__()[:-1]}, threshold={self.threshold})"

    def encode(self, frame: Frame) -> Frame:
        opcode = frame.opcode
        if opcode is CONT:
            if self.raw_message:
                self.raw_message = not frame.fin
                return frame
        elif opcode in CTRL_OPCODES:
            return frame
        elif len(frame.data) < self.threshold:
            self.raw_message = not frame.fin
            return frame
        return super().encode(frame)


class ThresholdDeflateFactory(ClientPerMessageDeflateFactory):
    """Offers permessage-deflate as websockets does, and makes the negotiated
    extension a `ThresholdDeflate`."""

    def __init__(self, threshold: int, **kwargs: Any) -> None:
        kwargs.setdefault("compress_settings", dict(COMPRESS_SETTINGS))
        super().__init__(**kwargs)
        self.threshold = threshold

    def process_response_params(
        self, params: Sequence[ExtensionParameter], accepted_extensions: Sequence[Extension]
    ) -> PerMessageDeflate:
        agreed = super().process_response_params(params, accepted_extensions)
        return ThresholdDeflate(
            agreed.remote_no_context_takeover,
            agreed.local_no_context_takeover,
            agreed.remote_max_window_bits,
            agreed.local_max_window_bits,
            agreed.compress_settings,
            threshold=self.threshold,
        )


# -- the connection ---------------------------------------------------------------

#: The reasons an abort gives, filled in by the watchdog.
SEND_STALL_REASON = "send timed out: the peer took no data for {stalled:.1f} s (send_timeout {timeout:g} s) while {waiting} waited for room"
CLOSE_STALL_REASON = "the closing handshake made no progress for {timeout:g} s"
CLOSE_LIMIT_REASON = "the closing handshake did not finish in {timeout:g} s"
ABORT_LINE = "aborting the connection to %s: %s; dropped %s; %s"
CLOSE_CLEAN_LINE = "closing the connection to %s: %s; nothing dropped, the peer's system has taken every byte"
LOST_LINE = "lost the connection to %s (code %s); %s"
#: What True may have cost, said at an abort and at a lost connection.
RECENT_TRUE = "{count} returned True in the last {span:.1f} s (at most that many may not have reached the peer)"
OWN_SEND_LINE = "websockets %s: %s; every message takes websockets' own send"

_WRITE, _BATCH, _WAIT = Decision.WRITE, Decision.BATCH, Decision.WAIT
#: A packet in line: its sender's future and the packet, or None for a
#: message that websockets' own send writes once it is first.
_Token = tuple["asyncio.Future[None]", bytes | None]


class PeerConnection(ClientConnection):
    """websockets' client connection with a `send` bounded in time and memory.

    Where each packet goes is decided by a `SendScheduler` (no I/O in it);
    this class maps its decisions to transport writes, futures and timers.
    A packet that finds the buffer empty and the connection quiet is
    written at once; the packets that follow it closely (in the same loop
    turn, as a rule), or that find the buffer holding data, are framed at
    once and written together when the turn ends (or once 16 KiB are
    framed).  A packet that finds the buffer
    over its high-water mark, or others waiting, waits in line and is
    written as soon as it is first and there is room, so the buffer never
    holds more than the high-water mark and one frame.  A send succeeds
    exactly when its packet was let in: written, or framed for the turn's
    write (and counted among the dropped bytes if an abort comes first).

    The line has no time limit of its own.  While anything waits for the
    peer, one watchdog looks whether the peer takes data; when it has taken
    none for `send_timeout` seconds, the connection is aborted and every
    message in line raises PeerSendTimeout.  The same watchdog bounds the
    close.  A connection that cannot take a message (closing, closed, or
    its transport failing underneath) raises PeerConnectionError instead of
    dropping it.
    """

    #: Set by the client right after the handshake, before any send.
    url = ""
    send_timeout: float | None = DEFAULT_SEND_TIMEOUT
    #: What websockets lacks of what the direct write needs ("" when nothing):
    #: None until the first connection looks.
    _missing: ClassVar[str | None] = None

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        cls = type(self)
        if cls._missing is None:
            cls._missing = _websockets.client_missing() or ""
            if cls._missing:
                logger.debug(OWN_SEND_LINE, _websockets.version(), cls._missing)
        self._fast = not cls._missing
        self._sched: SendScheduler[_Token] = SendScheduler(self.write_limit_high, send_timeout=self.send_timeout)
        self._batch: list[bytes] = []  # frames of this turn not yet written
        self._turn: asyncio.Handle | None = None  # the end of the turn, once something was written
        self._timer: asyncio.TimerHandle | None = None  # the watchdog's next look
        self._own_below = 0  # messages shorter than this are framed here, not by websockets
        self._abort_reason: str | None = None
        self._abort_error: BaseException | None = None
        self._burst = 0
        self._burst_since = _monotonic()

    def _configure(self, url: str, send_timeout: float | None, threshold: int) -> None:
        """Set by the client once the handshake is done, before any send."""
        self.url = url
        self.send_timeout = send_timeout
        sched = self._sched
        sched.send_timeout = send_timeout
        sched.window = send_timeout if send_timeout is not None else DEFAULT_SEND_TIMEOUT
        extensions = self.protocol.extensions
        if not self._fast:
            self._own_below = 0
        elif not extensions:
            self._own_below = sys.maxsize
        elif len(extensions) == 1 and type(extensions[0]) is ThresholdDeflate:
            # Messages it leaves uncompressed are what a plain connection writes.
            self._own_below = extensions[0].threshold
        else:
            self._own_below = 0

    def _why_not(self) -> str:
        """Why the connection cannot take a packet."""
        if self._abort_reason is not None:
            return f"the connection to {self.url} was aborted: {self._abort_reason}"
        if self.protocol.state is _OPEN:
            return f"the connection to {self.url} is failing underneath"
        code = self.close_code if self.close_code is not None else "none"
        state = "closing" if self.protocol.state is State.CLOSING else "closed"
        return f"the connection to {self.url} is {state} (code {code})"

    def _outstanding(self) -> tuple[int, int | None]:
        """(bytes in the write buffer and the turn's batch, bytes in the kernel's send queue or None)."""
        transport = self.transport
        return self._sched.dropped(transport.get_write_buffer_size()), kernel_unsent(transport)

    def _recent(self) -> str:
        sched = self._sched
        count, span = sched.recent(self.loop.time())
        return RECENT_TRUE.format(count=_count(count, "notification"), span=span)

    def _abort(self, reason: str) -> None:
        """Abort the transport, dropping what is buffered; the warning says how much."""
        transport = self.transport
        if self._abort_reason is not None or transport.is_closing():
            transport.abort()
            return
        self._abort_reason = reason
        buffered, kernel = self._outstanding()
        if buffered == 0 and kernel == 0:
            # The peer's system has acknowledged every byte: a reset now
            # would make it drop what its reader has not reached yet.  A
            # plain close lets it read to the end.
            logger.warning(CLOSE_CLEAN_LINE, self.url, reason)
            transport.close()
            return
        sock = transport.get_extra_info("socket")
        if sock is not None:
            try:
                # A reset, so that the kernel drops its queue too: what was
                # counted as dropped is what was dropped.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        logger.warning(ABORT_LINE, self.url, reason, _dropped(buffered, kernel), self._recent())
        transport.abort()

    # -- sending --------------------------------------------------------------

    async def send(
        self,
        message: DataLike | Iterable[DataLike] | AsyncIterable[DataLike],
        *,
        text: bool | None = None,
    ) -> None:
        # The connection's state, written out like is_connected: a call here
        # costs as much as the test.
        transport = self.transport
        if self.protocol.state is not _OPEN or transport.is_closing():
            raise PeerConnectionError(self._why_not())
        if type(message) is bytes and text is None and self._fast:
            sched = self._sched
            decision = sched.offer(transport.get_write_buffer_size(), _monotonic())
            if decision is _WRITE:
                frame = self._frame(message)
                transport.write(frame)
                # The outcome is decided here, where the packet is written:
                # a write that failed underneath closed the transport.
                if transport.is_closing():
                    raise PeerConnectionError(self._why_not())
                sched.wrote(len(frame))
            elif decision is _BATCH:
                frame = self._frame(message)
                self._batch.append(frame)
                if sched.add(len(frame)):
                    self._flush()
                elif self._turn is None:
                    self._turn = self.loop.call_soon(self._end_turn)
            else:
                # Decided where the line lets it go (_pump): no check after.
                await self._wait_in_line(message)
            self._burst += 1
            if self._burst >= YIELD_CHECK:
                await self._let_the_loop_run()
        else:
            await self._send_own(message, text)

    def _frame(self, message: bytes) -> bytes:
        """The frame of a binary message, as websockets would write it."""
        if len(message) < self._own_below:
            return _websockets.frame_binary(message)
        protocol = self.protocol
        protocol.send_binary(message)
        frames = protocol.data_to_send()
        return frames[0] if len(frames) == 1 else b"".join(frames)

    async def _let_the_loop_run(self) -> None:
        """Yield to the event loop if this host has not let it run for a while."""
        self._burst = 0
        if _monotonic() - self._burst_since >= YIELD_AFTER:
            # The reader answers pings, other tasks run, the turn's batch is written.
            await asyncio.sleep(0)
            self._burst_since = _monotonic()

    def _wait_in_line(self, message: bytes | None) -> asyncio.Future[None]:
        if self._sched.closing:
            # close() has started (its handshake may not have yet): the line
            # is not let go any more.
            raise PeerConnectionError(f"the connection to {self.url} is closing")
        waiter = self.loop.create_future()
        self._sched.enqueue((waiter, message))
        self._watch()
        self._pump()
        return waiter

    async def _send_own(
        self, message: DataLike | Iterable[DataLike] | AsyncIterable[DataLike], text: bool | None
    ) -> None:
        """websockets' own send, for any other message (or every message when
        the direct write is not available), in line with the packets."""
        sched = self._sched
        if sched.direct:
            self._flush()  # the turn's frames go before it
            sched.hold()
        else:
            waiter = self._wait_in_line(None)
            try:
                await waiter
            except BaseException:
                if waiter.done() and not waiter.cancelled():  # cancelled once its turn came
                    self._release()
                raise
        try:
            await super().send(message, text=text)
        finally:
            self._release()
        if self._abort_reason is not None:
            # Aborted while the message waited for the buffer to drain: asyncio
            # lets that wait end quietly, and the message went with the buffer.
            raise self._abort_error or PeerConnectionError(self._why_not())

    def _release(self) -> None:
        self._sched.release()
        self._pump()

    def _pump(self) -> None:
        """Let the line go, in order, while there is room; stop at a message
        that websockets' own send writes, and let it go.

        The frames let go together go to the transport as one write: asyncio
        adds up its whole buffer at every write and every send into the
        socket, so a burst written frame by frame costs the sum over the
        buffer once per frame.
        """
        sched, transport, protocol = self._sched, self.transport, self.protocol
        while sched.line:
            if protocol.state is not _OPEN or transport.is_closing():
                self._fail_waiting(PeerConnectionError(self._why_not()))
                return
            let_go: list[asyncio.Future[None]] = []
            buffered = transport.get_write_buffer_size()
            while (token := sched.next_out(buffered)) is not None:
                waiter, message = token
                if waiter.done():  # cancelled while it waited
                    continue
                if message is None:
                    self._flush()  # what was let go before it is written first
                    sched.hold()
                    waiter.set_result(None)
                    break
                try:
                    frame = self._frame(message)
                except Exception as exc:
                    waiter.set_exception(exc)
                    continue
                self._batch.append(frame)
                sched.add(len(frame))  # the line's burst is one write, whatever its size
                let_go.append(waiter)
            if let_go:
                self._flush()
            for waiter in let_go:
                waiter.set_result(None)
            if not let_go or sched.paused or sched.holding:
                return

    def _flush(self) -> None:
        """Write the turn's frames, in one write."""
        frames = self._batch
        if not frames:
            return
        self._batch = []
        self._sched.flushed(_monotonic())
        transport = self.transport
        if transport.is_closing():
            return  # aborted (and counted) or failing: they go with the buffer
        transport.write(frames[0] if len(frames) == 1 else b"".join(frames))

    def _end_turn(self) -> None:
        self._turn = None
        if self._sched.end_turn(self.loop.time()):
            self._flush()
        if self._sched.line:
            self._pump()

    def send_data(self) -> None:
        # Every write of websockets' own (its send, pings, pongs, the close
        # frame) comes after the frames this turn has let in.
        if self._batch:
            self._flush()
        super().send_data()

    def _fail_waiting(self, error: BaseException) -> None:
        for waiter, _ in self._sched.take_line():
            if not waiter.done():
                waiter.set_exception(error)

    # -- closing --------------------------------------------------------------

    def _begin_close(self, stall: float | None, limit: float | None) -> None:
        """The close starts: what waits in line fails now, what was let in is
        written, and the watchdog bounds the closing handshake."""
        self._flush()
        error = PeerConnectionError(f"the connection to {self.url} is closing")
        for waiter, _ in self._sched.start_close(self.loop.time(), stall, limit):
            if not waiter.done():
                waiter.set_exception(error)
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._watch()

    # -- the watchdog ---------------------------------------------------------

    def _watch(self) -> None:
        """Start the watchdog, if it is not running."""
        if self._timer is None:
            buffered, kernel = self._outstanding()
            delay = self._sched.start_watch(self.loop.time(), buffered + (kernel or 0))
            if delay is not None:
                self._timer = self.loop.call_later(delay, self._look)

    def _look(self) -> None:
        self._timer = None
        sched = self._sched
        if not sched.closing and self.transport.is_closing():
            sched.watching = False
            return  # failing underneath: connection_lost follows
        buffered, kernel = self._outstanding()
        verdict = sched.look(self.loop.time(), buffered + (kernel or 0))
        if verdict is None:
            return
        if not isinstance(verdict, Stall):
            self._timer = self.loop.call_later(verdict, self._look)
            return
        if verdict.kind is StallKind.SEND:
            reason = SEND_STALL_REASON.format(
                stalled=verdict.seconds, timeout=verdict.limit, waiting=_count(verdict.waiting, "message")
            )
            error = PeerSendTimeout(f"{reason}; the connection to {self.url} was aborted")
            self._abort_error = error
            self._abort(reason)
            self._fail_waiting(error)
        else:
            template = CLOSE_STALL_REASON if verdict.kind is StallKind.CLOSE else CLOSE_LIMIT_REASON
            self._abort(template.format(timeout=verdict.limit))

    # -- asyncio's callbacks --------------------------------------------------

    def pause_writing(self) -> None:
        super().pause_writing()
        self._sched.pause()
        if self._sched.holding:
            self._watch()

    def resume_writing(self) -> None:
        super().resume_writing()
        self._sched.resume()
        # Called while the transport writes: what the pump writes is
        # appended to its buffer.
        self._pump()

    def connection_lost(self, exc: Exception | None) -> None:
        super().connection_lost(exc)
        for handle in (self._turn, self._timer):
            if handle is not None:
                handle.cancel()
        self._turn = self._timer = None
        self._batch = []
        self._sched.flushed(_monotonic())
        self._fail_waiting(self._abort_error or PeerConnectionError(self._why_not()))
        if self._abort_reason is None and self.close_code == CloseCode.ABNORMAL_CLOSURE and self._sched.accepted:
            logger.warning(LOST_LINE, self.url, self.close_code, self._recent())


class BusinessPeerClient(PeerCustomDataMixin):
    """A connection to the business peer at `url` that notifications go out on.

    Keyword arguments of its own:

    - `name`: the host's name, sent in the opening handshake (the
      `velnor.hosts.HOST_HEADER` request header), so that the peer keeps
      one history for every connection of this host; without it the peer
      knows the host by its socket address.  A name that breaks
      `velnor.hosts.NAME_RULE` raises ValueError here.
    - `send_timeout`: seconds the peer may take no data at all while
      packets wait for room in the write buffer (default 10); then the
      connection is aborted and the waiting notifications return False.
      Waiting in line behind other packets while the peer reads is not
      timed: bound one notification's whole time with `asyncio.timeout`.
      None waits for ever.
    - `max_buffer`: bytes the write buffer may hold (default 4 MiB, at least
      132 KiB); a packet over it waits.  It sets websockets' `write_limit`,
      which cannot be given as well.
    - `close_limit`: seconds `close` may take in all (default 60), however
      fast the peer takes what is buffered; `close_timeout` (websockets'
      option, default 10 s) is how long it waits while the peer takes
      nothing.  None: no bound beyond `close_timeout`.
    - `compression_threshold`: with permessage-deflate (websockets' default
      `compression="deflate"`), messages shorter than this many bytes
      (default 1024) go out uncompressed.  `compression=None` turns
      compression off.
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

    Every other keyword argument goes to `websockets.asyncio.client.connect`.

    A URL that can never be connected to raises PeerURLError (a
    PeerConnectionError and a ValueError) here.
    """

    def __init__(
        self,
        url: str,
        *,
        name: str | None = None,
        send_timeout: float | None = DEFAULT_SEND_TIMEOUT,
        max_buffer: int = DEFAULT_MAX_BUFFER,
        close_limit: float | None = DEFAULT_CLOSE_LIMIT,
        compression_threshold: int = DEFAULT_COMPRESSION_THRESHOLD,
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
        if close_limit is not None and not close_limit > 0:
            raise ValueError("close_limit must be positive, or None")
        if compression_threshold < 0:
            raise ValueError("compression_threshold must not be negative")
        if retry_first and not reconnect:
            raise ValueError("retry_first needs reconnect=True")
        for option in ("write_limit", "create_connection"):
            if option in options:
                raise ValueError(f"{option} is set by BusinessPeerClient (use max_buffer to bound the write buffer)")
        _check_url(url)
        if name is not None:
            check_host_name(name)
            options["additional_headers"] = _with_host_header(options.get("additional_headers"), name)
        self.url = url
        #: The host's name as the peer knows it, or None (its socket address).
        self.name = name
        self.reconnect = reconnect
        self.retry_first = retry_first
        self.send_timeout = send_timeout
        self.max_buffer = max_buffer
        self.close_limit = close_limit
        self.compression_threshold = compression_threshold
        self.stable_after = stable_after
        self._on_message = on_message
        self._backoff = (backoff_initial, backoff_max, backoff_factor)
        high = max_buffer - FRAME_ROOM
        self._options = {
            **_with_threshold(options, compression_threshold),
            "write_limit": (high, high // 4),
            "create_connection": PeerConnection,
        }
        self.websocket = None
        self._runner: asyncio.Task[None] | None = None
        self._closing = False
        self._changed = asyncio.Event()  # pulsed when the connection comes up or goes down
        self._failure: str | None = None  # why the runner stopped trying
        self._streak = 0
        self._failing_since: float | None = None  # loop time of the first failure since the last stable connection
        self._last_failure = ""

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

        What is buffered goes out first, for as long as the peer keeps
        taking it: the connection is aborted when the peer has taken nothing
        for `close_timeout` seconds, or after `close_limit` seconds in all;
        the warning then says how many bytes were dropped.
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
        """The closing handshake, bounded by a stall (`close_timeout`) and in
        all (`close_limit`); then the connection is aborted."""
        stall = connection.close_timeout
        # websockets' own deadline would start before the buffer drains;
        # the connection's watchdog watches whether the peer takes it instead.
        connection.close_timeout = None
        # Packets still in line are not handed over: their notifications
        # return False now, and what was let in goes first.
        connection._begin_close(stall, self.close_limit)
        closing = asyncio.ensure_future(connection.close())
        try:
            await asyncio.wait([closing])  # the watchdog aborts a close that stalls
        finally:
            if not closing.done():
                connection._abort("close() was cancelled")
                await asyncio.wait([closing])
        if not closing.cancelled() and closing.exception() is not None:
            raise closing.exception()  # type: ignore[misc]

    async def _open(self) -> PeerConnection:
        try:
            connection = await ws_connect(self.url, **self._options)
        except (OSError, TimeoutError, InvalidHandshake) as exc:
            why = _reason(exc)
            if _tls_refused(self.url, exc):
                why = f"the peer did not speak TLS ({why})"
            raise PeerConnectionError(f"cannot connect to {self.url}: {why}") from exc
        assert isinstance(connection, PeerConnection)
        connection._configure(self.url, self.send_timeout, self.compression_threshold)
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
                    self._failing_since = None
                elif self._failing_since is None:
                    self._failing_since = opened
        except Exception as exc:
            self._failure = f"the client stopped: {_reason(exc)}"
            raise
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
        code = connection.close_code if connection.close_code is not None else "none"
        self._last_failure = f"closed with code {code}"
        logger.info("connection to business peer at %s closed (code %s)", self.url, code)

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
            loop = asyncio.get_running_loop()
            if wait:
                delay = self._delay()
                if self._streak >= RETRY_WARN_AFTER and self._failing_since is not None:
                    failing = loop.time() - self._failing_since
                    logger.warning(RETRY_WARN_LINE, self.url, self._streak, failing, self._last_failure, delay)
                else:
                    logger.info("reconnecting to %s in %.2f s", self.url, delay)
                await asyncio.sleep(delay)
            wait = True
            self._streak += 1
            tried = loop.time()
            try:
                return await self._open()
            except PeerConnectionError as exc:
                assert isinstance(exc.__cause__, Exception)
                if _websockets.process_exception(exc.__cause__) is not None:
                    logger.error("giving up reconnecting: %s", exc)
                    self._failure = f"giving up reconnecting: {exc}"
                    return None
                if self._failing_since is None:
                    self._failing_since = tried
                self._last_failure = _reason(exc.__cause__)
                logger.info("%s", exc)


def _with_host_header(headers: Any, name: str) -> list[tuple[str, str]]:
    """The caller's `additional_headers` with the host's name added; naming it there as well is refused."""
    if headers is None:
        pairs: list[tuple[str, str]] = []
    elif hasattr(headers, "raw_items"):  # websockets' Headers
        pairs = list(headers.raw_items())
    elif hasattr(headers, "items"):
        pairs = list(headers.items())
    else:
        pairs = list(headers)
    if any(key.lower() == HOST_HEADER.lower() for key, _ in pairs):
        raise ValueError(f"the {HOST_HEADER} header is set by BusinessPeerClient (use name=)")
    return [*pairs, (HOST_HEADER, name)]


def _with_threshold(options: dict[str, Any], threshold: int) -> dict[str, Any]:
    """websockets' options, with its default permessage-deflate replaced by
    one that leaves messages under `threshold` bytes uncompressed."""
    if options.get("compression", "deflate") != "deflate":
        return options  # off (None), or a value websockets rejects itself
    extensions: list[ClientExtensionFactory] = list(options.get("extensions") or [])
    if not any(factory.name == ThresholdDeflateFactory.name for factory in extensions):
        extensions.append(ThresholdDeflateFactory(threshold))
    return {**options, "compression": None, "extensions": extensions}


def _tls_refused(url: str, exc: BaseException) -> bool:
    """Whether a wss:// connection failed because the peer does not speak TLS:
    the handshake was reset or cut, or came back as something else."""
    if not url.lower().startswith("wss:"):
        return False
    if isinstance(exc, ssl.SSLCertVerificationError):
        return False  # it spoke TLS, with a certificate that is not trusted
    return isinstance(exc, (ConnectionResetError, ssl.SSLError, ConnectionAbortedError, BrokenPipeError))
