"""The ``velnor`` command line: a demo, a listening peer and a sender.

    velnor demo [-v | -q] [-V]
    velnor listen [--host 127.0.0.1] [--port 8765] [--json] [--max-connections N]
                  [--web PORT [--web-host HOST]] [--summary SECONDS]
                  [--metrics PORT [--metrics-host HOST] [--metrics-hosts N]]
                  [--loop asyncio|uvloop] [--workers N|auto] [--forward redis://HOST:PORT/STREAM]
                  [--max-width N] [-v | -q] [-V]
    velnor send --url ws://HOST:PORT {custom TEXT | delay FRAME_COUNT | stats JSON}
                [--lines] [--literal] [--name NAME] [--source SOURCE] [--timeout SECONDS]
                [-v | -q] [-V]

Exit codes: 0 on success, 1 when a notification is not sent or the peer
cannot be reached, 2 on bad arguments, 130 when `send` is interrupted.
`listen` stops on Ctrl-C or SIGTERM, and quietly when its standard output
is closed (``velnor listen | head -n 1``); it then says how many packets of
each kind it received, and SIGUSR1 makes it print a summary line per host on
stderr.  A text that starts with a dash follows ``--``:
``velnor send --url URL custom -- -hello``.  `send` reads its value from
standard input when it is ``-`` and from FILE when it is ``@FILE``; with
``--lines`` each line is a notification of its own.
"""

from __future__ import annotations

import argparse
import asyncio
import codecs
import concurrent.futures
import contextlib
import json
import logging
import os
import queue
import shutil
import signal
import sys
import threading
import urllib.parse
from collections.abc import AsyncIterator, Callable, Sequence
from typing import Any, BinaryIO

from velnor import __version__
from velnor._log import logger

__all__ = ["main"]

PROG = "velnor"

# What `velnor demo` sends: one notification of each kind.
DEMO_TEXT = "hello from velnor"
DEMO_FRAME_COUNT = 42
DEMO_STATS: dict[str, Any] = {"samples": 120, "p50_ms": 16.4, "p95_ms": 33.9, "max_ms": 71.0}


#: Seconds a client of `velnor listen` gets to answer the close on Ctrl-C.
LISTEN_CLOSE_TIMEOUT = 2.0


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


_to_json = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode


def format_packet(packet: Any, as_json: bool = False) -> str:
    """One line for one decoded packet: readable, or a JSON object."""
    fields = _describe(packet)
    if as_json:
        return _to_json(fields)
    shown = repr(fields["text"]) if fields["text"] is not None else f"<not UTF-8: {fields['data_hex']}>"
    return f"{fields['kind']:<17} code=0x{fields['code']:02x} length={fields['length']} text={shown}"


def _json_escape(error: UnicodeError) -> tuple[str, int]:
    """An encoding error handler: what the encoding cannot hold, as JSON \\u escapes.

    In a line of `format_packet(..., as_json=True)` every character that is
    not ASCII stands inside a string, where an escape means the same
    character, so the line stays valid JSON on any output.
    """
    if not isinstance(error, UnicodeEncodeError):
        raise error
    escaped = []
    for char in error.object[error.start : error.end]:
        code = ord(char)
        if code > 0xFFFF:  # a surrogate pair, as JSON writes it
            code -= 0x10000
            escaped.append(f"\\u{0xD800 + (code >> 10):04x}\\u{0xDC00 + (code & 0x3FF):04x}")
        else:
            escaped.append(f"\\u{code:04x}")
    return "".join(escaped), error.end


JSON_ESCAPE = "velnor.json_escape"
codecs.register_error(JSON_ESCAPE, _json_escape)


def _stdout_encoding() -> str:
    return getattr(sys.stdout, "encoding", None) or "utf-8"


def _print_line(line: str) -> None:
    """Print `line`; a character stdout cannot encode is written as a backslash escape."""
    if sys.stdout is None:  # started with its standard output closed
        return
    encoding = _stdout_encoding()
    print(line.encode(encoding, "backslashreplace").decode(encoding), flush=True)


class LineWriter:
    """Writes lines to a file descriptor from a thread of its own, in batches.

    A reader that stops reading then blocks that thread only: the event loop
    goes on accepting connections and answering pings.  `write` queues a
    line and returns None while fewer than `limit` lines wait to be
    written; past that it returns an awaitable that completes once the
    thread has caught up, so that the connection whose packets are printed
    waits.  The lines written in one turn of the event loop go to the
    thread together, and the thread writes whatever it was handed with one
    `os.write` where it can.  Lines are encoded with `encoding`, a character
    it cannot encode handled by `errors` (backslash escapes by default;
    `JSON_ESCAPE` keeps JSON lines valid).  When the reader has gone (a
    broken pipe) `on_broken` is called on the loop; after `discard` lines
    are dropped.
    """

    def __init__(
        self,
        fd: int,
        encoding: str,
        on_broken: Callable[[], object],
        limit: int = 1024,
        errors: str = "backslashreplace",
    ) -> None:
        self._fd = fd
        self._encoding = encoding
        self._errors = errors
        self._on_broken = on_broken
        self._limit = limit
        self._loop = asyncio.get_running_loop()
        self._batch: list[str] = []  # written in this turn of the loop, not handed over yet
        self._unwritten = 0  # lines written here and not yet by the thread
        self._waiters: list[asyncio.Future[None]] = []
        self._batches: queue.SimpleQueue[list[str] | None] = queue.SimpleQueue()
        self._discarding = False
        # A daemon thread: a write blocked for ever must not keep the process alive.
        self._thread = threading.Thread(target=self._run, name="velnor stdout", daemon=True)
        self._thread.start()

    def write(self, line: str) -> asyncio.Future[None] | None:
        """Queue `line`; None, or something to await when `limit` lines wait already."""
        if self._discarding:
            return None
        if not self._batch:
            self._loop.call_soon(self._hand_over)
        self._batch.append(line)
        self._unwritten += 1
        if self._unwritten < self._limit:
            return None
        waiter = self._loop.create_future()
        self._waiters.append(waiter)
        return waiter

    def discard(self) -> None:
        """Drop every line from now on, and let every waiting `write` return.

        The lines already written still go to the thread: a packet that
        arrived in the same loop turn as Ctrl-C is printed.
        """
        self._hand_over()
        self._discarding = True
        self._wake()

    def close(self, timeout: float) -> None:
        """Write what is queued, waiting at most `timeout` seconds for the reader."""
        self._hand_over()
        self._batches.put(None)
        self._thread.join(timeout)

    def _hand_over(self) -> None:
        if self._batch:
            self._batches.put(self._batch)
            self._batch = []

    def _written(self, count: int) -> None:
        self._unwritten -= count
        if self._unwritten < self._limit:
            self._wake()

    def _wake(self) -> None:
        waiters, self._waiters = self._waiters, []
        for waiter in waiters:
            if not waiter.done():  # its connection may have gone meanwhile
                waiter.set_result(None)

    def _run(self) -> None:
        more = True
        while more and (lines := self._batches.get()) is not None:
            # Whatever else was handed over meanwhile goes out with it.
            while True:
                try:
                    later = self._batches.get_nowait()
                except queue.Empty:
                    break
                if later is None:
                    more = False
                    break
                lines += later
            data = ("\n".join(lines) + "\n").encode(self._encoding, self._errors)
            try:
                while data:
                    data = data[os.write(self._fd, data) :]
            except OSError:  # EPIPE, or the descriptor is gone: nobody reads any more
                self._call(self._on_broken)
                return
            self._call(self._written, len(lines))

    def _call(self, callback: Callable[..., object], *args: object) -> None:
        try:
            self._loop.call_soon_threadsafe(callback, *args)
        except RuntimeError:  # the loop has closed: nothing waits for it any more
            pass


def _fail(message: str) -> int:
    print(f"{PROG}: error: {' '.join(message.split())}", file=sys.stderr, flush=True)
    return 1


# -- what listen prints besides packets, and where send reads from ------------

#: The narrowest `listen --max-width` that leaves room to say what was cut.
MIN_WIDTH = 40


def fit(line: str, width: int) -> str:
    """`line` cut to at most `width` characters, ending with how many were cut; 0 keeps it whole."""
    if width == 0 or len(line) <= width:
        return line
    longest = f" ... [+{len(line):,} chars]"  # the note can only be shorter than this
    keep = max(width - len(longest), 0)
    return f"{line[:keep]} ... [+{len(line) - keep:,} chars]"


def terminal_width() -> int:
    """What `listen` fits its lines to by default: the terminal's width when
    stdout is one, else 0 (whole lines, for a file or a pipe)."""
    stdout = sys.stdout
    if stdout is None or not stdout.isatty():
        return 0
    return max(shutil.get_terminal_size().columns, MIN_WIDTH)


class PacketCounts:
    """How many packets of each kind `listen` received, for the line it prints on exit."""

    def __init__(self) -> None:
        self._counts: dict[str, int] = {}

    def add(self, kind: str) -> None:
        self._counts[kind] = self._counts.get(kind, 0) + 1

    def summary(self) -> str:
        total = sum(self._counts.values())
        if total == 0:
            return "received no packets"
        from velnor.peer import KIND_NAMES

        order = [*KIND_NAMES.values(), "unknown"]
        kinds = sorted(self._counts, key=lambda kind: order.index(kind) if kind in order else len(order))
        each = ", ".join(f"{self._counts[kind]:,} {kind}" for kind in kinds)
        return f"received {total:,} packet{'s' if total != 1 else ''}: {each}"


#: Addresses that take in every other address of their family.
_ANY_ADDRESS = ("", "0.0.0.0", "::")


def same_port_problem(host: str, port: int, web_host: str, web_port: int) -> str | None:
    """Why `listen --port` and `--web` cannot both listen, when they name one
    port on addresses that overlap; None when they can (port 0 picks a free one)."""
    if port != web_port or port == 0:
        return None
    if (
        host != web_host
        and host not in _ANY_ADDRESS
        and web_host not in _ANY_ADDRESS
        and "localhost" not in (host, web_host)
    ):
        return None
    return f"--port and --web both name port {port}: the page needs a port of its own (say --web {port + 1 if port < 65535 else port - 1})"


def read_value(value: str, literal: bool) -> str:
    """The text of `send`'s VALUE: VALUE itself, standard input for ``-``, FILE
    for ``@FILE`` (the whole of it, less one line ending at its end)."""
    if literal or not (value == "-" or value.startswith("@")):
        return value
    where = "standard input" if value == "-" else value[1:]
    try:
        if value == "-":
            if sys.stdin is None:
                raise UsageError("standard input is closed")
            data = sys.stdin.buffer.read()
        else:
            with open(value[1:], "rb") as file:
                data = file.read()
    except OSError as exc:
        raise UsageError(f"cannot read {where}: {exc.strerror or exc}") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise UsageError(f"{where} is not UTF-8: {exc.reason} at byte {exc.start}") from None
    return text.removesuffix("\n").removesuffix("\r")


def open_lines(value: str) -> BinaryIO:
    """Where `send --lines` reads: standard input for ``-``, FILE for ``@FILE``."""
    if value == "-":
        if sys.stdin is None:
            raise UsageError("standard input is closed")
        return sys.stdin.buffer
    if not value.startswith("@"):
        raise UsageError("--lines needs VALUE - (standard input) or @FILE")
    try:
        return open(value[1:], "rb")  # closed by the thread that reads it
    except OSError as exc:
        raise UsageError(f"cannot read {value[1:]}: {exc.strerror or exc}") from None


async def read_lines(stream: BinaryIO, kind: str) -> AsyncIterator[Any]:
    """Each line of `stream` made into a notification argument for `kind`, as
    it arrives, or a UsageError saying what is wrong with the line.

    A thread of its own reads: a read blocked on a terminal or a pipe must not
    hold the loop, nor keep the process alive at exit (a daemon thread).
    """
    loop = asyncio.get_running_loop()
    lines: asyncio.Queue[bytes | OSError | None] = asyncio.Queue(maxsize=64)

    def put(item: bytes | OSError | None) -> None:
        # Blocks the reader while 64 lines wait: a large file is not read into memory.
        asyncio.run_coroutine_threadsafe(lines.put(item), loop).result()

    def reader() -> None:
        try:
            try:
                for line in stream:
                    put(line)
            except OSError as exc:
                put(exc)  # the last item: the sender stops reading at it
            else:
                put(None)
        except (RuntimeError, concurrent.futures.CancelledError):  # the loop has closed, or stopped waiting
            pass
        finally:
            if stream is not getattr(sys.stdin, "buffer", None):
                stream.close()

    threading.Thread(target=reader, name="velnor send --lines", daemon=True).start()
    number = 0
    while (line := await lines.get()) is not None:
        if isinstance(line, OSError):
            yield UsageError(f"cannot read on: {line.strerror or line}")
            return
        number += 1
        try:
            text = line.decode("utf-8").removesuffix("\n").removesuffix("\r")
            yield _send_value(kind, text)
        except UnicodeDecodeError as exc:
            yield UsageError(f"line {number}: not UTF-8: {exc.reason} at byte {exc.start}")
        except UsageError as exc:
            yield UsageError(f"line {number}: {exc}")


async def _one(value: Any) -> AsyncIterator[Any]:
    yield value


# -- shell completion ---------------------------------------------------------


def bash_completion(parser: argparse.ArgumentParser, commands: dict[str, argparse.ArgumentParser]) -> str:
    """A bash completion script for the command line of `parser`: its commands,
    each command's options, and the choices of an option or an argument that
    has them; after an option that takes a free value, bash's own (file names)."""

    def options(p: argparse.ArgumentParser) -> str:
        return " ".join(o for a in p._actions for o in a.option_strings if a.help != argparse.SUPPRESS)

    def values(action: argparse.Action) -> str:
        return " ".join(map(str, action.choices or ()))

    out = [
        f"# bash completion for {PROG}, written by `{PROG} --completion bash`.",
        f"_{PROG}() {{",
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}",
        '    local command="" opts="" args="" word i',
        "    COMPREPLY=()",
        "    for ((i = 1; i < COMP_CWORD; i++)); do",
        f'        case "${{COMP_WORDS[i]}}" in {"|".join(commands)}) command=${{COMP_WORDS[i]}}; break ;; esac',
        "    done",
        '    case "$command $prev" in',
    ]
    for name, sub in [("", parser), *commands.items()]:
        for action in sub._actions:
            if not action.option_strings or action.nargs == 0:
                continue
            reply = f'COMPREPLY=($(compgen -W "{values(action)}" -- "$cur"))' if action.choices else ":"
            out += [f'        "{name} {o}") {reply}; return ;;' for o in action.option_strings]
    out += [
        "    esac",
        '    case "$command" in',
        f'        "") opts="{options(parser)}" args="{" ".join(commands)}" ;;',
    ]
    for name, sub in commands.items():
        args = " ".join(values(a) for a in sub._actions if not a.option_strings and a.choices)
        out.append(f'        {name}) opts="{options(sub)}" args="{args}" ;;')
    out += [
        "    esac",
        "    if [[ $cur == -* ]]; then",
        '        COMPREPLY=($(compgen -W "$opts" -- "$cur")); return',
        "    fi",
        "    for ((i = 1; i < COMP_CWORD; i++)); do  # an argument with choices is given once",
        '        for word in $args; do [[ ${COMP_WORDS[i]} == "$word" ]] && return; done',
        "    done",
        '    [[ -n $args ]] && COMPREPLY=($(compgen -W "$args" -- "$cur"))',
        "}",
        f"complete -o default -F _{PROG} {PROG}",
        "",
    ]
    return "\n".join(out)


class _Completion(argparse.Action):
    """``--completion bash``: print the completion script and exit."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: Any, values: Any, option: str | None = None) -> None:
        top, commands = _build_parsers()
        sys.stdout.write(bash_completion(top, commands))
        parser.exit()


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


async def _demo(quiet: bool = False) -> int:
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
            if not quiet:
                _print_line(format_packet(packet))
    return 0


def _on_stop_signals(loop: asyncio.AbstractEventLoop, callback: Callable[[], object]) -> None:
    for signum in (signal.SIGINT, signal.SIGTERM):
        try:
            loop.add_signal_handler(signum, callback)
        except (NotImplementedError, RuntimeError):  # no signal handlers here: Ctrl-C raises instead
            pass


#: Hosts whose summary lines are printed in one turn of the event loop.
SUMMARY_STEP = 50


async def _print_summary(hosts: Any) -> None:
    """One line per host on stderr (see velnor.hosts.summary_line), a few hosts per turn of the loop."""
    from velnor.hosts import summary_line

    everyone = list(hosts)
    if not everyone:
        print(f"{PROG}: summary: no hosts yet", file=sys.stderr, flush=True)
    for start in range(0, len(everyone), SUMMARY_STEP):
        if start:
            await asyncio.sleep(0)
        now = hosts.clock()
        lines = [
            f"{PROG}: summary {summary_line(h, h.delay.summaries(now))}" for h in everyone[start : start + SUMMARY_STEP]
        ]
        print("\n".join(lines), file=sys.stderr, flush=True)


async def _summaries(hosts: Any, every: float | None, asked: asyncio.Event) -> None:
    """Print the summary every `every` seconds, and whenever `asked` is set (SIGUSR1)."""
    while True:
        try:
            async with asyncio.timeout(every):
                await asked.wait()
        except TimeoutError:
            pass
        asked.clear()
        await _print_summary(hosts)


async def _listen(
    host: str,
    port: int,
    as_json: bool,
    max_connections: int | None,
    web: tuple[str, int] | None = None,
    summary: float | None = None,
    metrics: tuple[str, int] | None = None,
    metrics_hosts: int = 1000,
    max_width: int = 0,
    quiet: bool = False,
    workers: int = 1,
    forward: str | None = None,
    verbose: bool = False,
) -> int:
    from velnor.hosts import HostRegistry
    from velnor.peer import ConnectionWatcher, PeerPacket, serve_business_peer

    counts = PacketCounts()

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    logger.debug("listen: event loop %s.%s", type(loop).__module__, type(loop).__qualname__)
    _on_stop_signals(loop, stop.set)
    hosts = HostRegistry()
    asked = asyncio.Event()
    with contextlib.suppress(NotImplementedError, RuntimeError, AttributeError):
        loop.add_signal_handler(signal.SIGUSR1, asked.set)
    out: LineWriter | None = None
    if sys.stdout is None:
        # Started with its output closed (`velnor listen >&-`): it still
        # serves, as a peer that reads and drops.  Descriptor 1 may belong
        # to something else by now, so nothing is written there.
        print(f"{PROG}: standard output is closed; packets are not printed", file=sys.stderr, flush=True)
    else:
        errors = JSON_ESCAPE if as_json else "backslashreplace"
        out = LineWriter(sys.stdout.fileno(), _stdout_encoding(), stop.set, errors=errors)

    def show(packet: PeerPacket) -> asyncio.Future[None] | None:
        counts.add(packet.kind)
        if out is None:
            return None
        # A JSON line is never cut: it would not be JSON any more.
        return out.write(format_packet(packet, True) if as_json else fit(format_packet(packet), max_width))

    try:
        async with contextlib.AsyncExitStack() as page_stack:
            if metrics is not None:
                from velnor.metrics import MetricsExporter

                exporter = MetricsExporter(hosts, metrics_hosts)
                try:
                    await exporter.start(metrics[1], metrics[0])
                except OSError as exc:
                    return _fail(f"the metrics cannot listen on {metrics[0]}:{metrics[1]}: {exc}")
                page_stack.push_async_callback(exporter.close)
                print(f"{PROG}: metrics at http://{metrics[0]}:{exporter.port}/metrics", file=sys.stderr, flush=True)
            summaries = loop.create_task(_summaries(hosts, summary, asked))
            page_stack.callback(summaries.cancel)
            page = None
            if web is not None:
                from velnor.web import Hub, serve_page

                try:  # the page sees each packet first and hands it on to `show`
                    page = await page_stack.enter_async_context(serve_page(Hub(forward=show, hosts=hosts), *web))
                except OSError as exc:
                    return _fail(f"the live page cannot listen on {web[0]}:{web[1]}: {exc}")
            watcher: ConnectionWatcher | None = None if page is None else page.hub
            if workers > 1:  # each worker forwards what it receives
                from velnor.workers import serve_workers

                serving: Any = serve_workers(
                    show,
                    host,
                    port,
                    count=workers,
                    max_connections=max_connections,
                    watcher=watcher,
                    forward=forward,
                    close_timeout=LISTEN_CLOSE_TIMEOUT,
                    verbose=verbose,
                    hosts=hosts,
                )
            else:
                if forward is not None:
                    from velnor._arrivals import TapWatcher
                    from velnor.forward import RedisForwarder, parse_target

                    forwarder = RedisForwarder(parse_target(forward))
                    await page_stack.enter_async_context(forwarder.running())
                    watcher = TapWatcher(show, [forwarder.tap], inner=watcher)
                serving = serve_business_peer(
                    show,
                    host=host,
                    port=port,
                    max_connections=max_connections,
                    close_timeout=LISTEN_CLOSE_TIMEOUT,
                    watcher=watcher,
                    hosts=hosts,
                )
            async with serving as peer:
                if not quiet:
                    print(f"{PROG}: listening on {peer.url} (Ctrl-C to stop)", file=sys.stderr, flush=True)
                    if page is not None:
                        print(f"{PROG}: live page at {page.url}", file=sys.stderr, flush=True)
                await stop.wait()
                # A connection waiting for stdout would keep the server from closing.
                if out is not None:
                    out.discard()
            if getattr(peer, "failures", 0):
                return _fail(peer.failures_message())
    except OSError as exc:
        return _fail(f"cannot listen on {host}:{port}: {exc}")
    except RuntimeError as exc:  # a worker that did not start, or no Redis client
        return _fail(str(exc))
    finally:
        if out is not None:
            out.close(timeout=1.0)
    if not quiet:
        print(f"{PROG}: {counts.summary()}", file=sys.stderr, flush=True)
    return 0


async def _send(
    url: str,
    kind: str,
    values: AsyncIterator[Any],
    source: str | None,
    timeout: float,
    quiet: bool = False,
    lines: bool = False,
    name: str | None = None,
) -> int:
    """Send each of `values` (a notification argument, or a UsageError for a
    line that makes none) and print True or False for each."""
    from velnor.client import BusinessPeerClient, PeerConnectionError

    task = asyncio.current_task()
    assert task is not None
    interrupted = False

    def interrupt() -> None:
        nonlocal interrupted
        if not interrupted:  # a second Ctrl-C does not cut the bounded close short
            interrupted = True
            task.cancel()

    def say(result: bool) -> None:
        if not quiet:
            _print_line(str(result))

    _on_stop_signals(asyncio.get_running_loop(), interrupt)
    # One bound for connecting, handing the packet over and closing.
    client = BusinessPeerClient(url, name=name, open_timeout=timeout, send_timeout=timeout, close_timeout=timeout)
    results: list[bool] = []
    try:
        try:
            await client.connect()
        except PeerConnectionError as exc:
            say(False)
            return _fail(str(exc))
        extra = {} if source is None else {"source": source}
        notify: Any = {  # a bound coroutine method of the native mixin
            "custom": client.notify_peer_custom_data,
            "delay": client.notify_peer_delay_metric,
            "stats": client.notify_peer_performance_stats,
        }[kind]
        async for value in values:
            if isinstance(value, UsageError):  # a line that makes no notification
                results.append(False)
                say(False)
                _fail(str(value))
                continue
            sent = await notify(value, **extra)
            results.append(sent)
            say(sent)
        await client.close()
    except asyncio.CancelledError:
        if not interrupted:
            raise
        task.uncancel()
        await client.close()
        if not results or lines:
            if not results:
                say(False)
            _fail("interrupted before the notification was sent" if not results else "interrupted")
            return 130
    failed = results.count(False)
    if not lines:
        return _fail(f"the {kind} notification was not sent (run with -v for details)") if failed else 0
    if failed:
        return _fail(f"{failed:,} of {len(results):,} {kind} notifications were not sent (run with -v for details)")
    return 0


# -- arguments ----------------------------------------------------------------


def _websocket_url(text: str) -> str:
    from websockets.exceptions import InvalidURI
    from websockets.uri import parse_uri

    try:
        parse_uri(text)
    except InvalidURI as exc:
        raise argparse.ArgumentTypeError(f"not a WebSocket URL: {text!r} ({exc.msg})") from None
    except ValueError as exc:
        # websockets passes on what urllib.parse says of the port or the host,
        # which does not name the part that is wrong.
        raise argparse.ArgumentTypeError(_url_problem(text, exc)) from None
    return text


def _url_problem(text: str, exc: ValueError) -> str:
    """What is wrong with a URL that websockets refused with a ValueError:
    its port, else its host (an unclosed [IPv6] or a name IDNA cannot encode)."""
    try:
        netloc = urllib.parse.urlsplit(text).netloc
    except ValueError as host_exc:
        return f"bad host in {text!r}: {host_exc}"
    host_port = netloc.rpartition("@")[2]
    # Everything after the host is the port, as urllib.parse reads it.
    port = host_port.partition("]")[2][1:] if host_port.startswith("[") else host_port.partition(":")[2]
    if ":" in host_port and not (port.isascii() and port.isdigit() and len(port) <= 5 and int(port) <= 65535):
        return f"bad port in {text!r}: {port!r} is not a number from 0 to 65535"
    return f"bad host in {text!r}: {exc}"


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


def _whole_number(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


def _positive_int(text: str) -> int:
    value = _whole_number(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {value}")
    return value


def _workers(text: str) -> int:
    if text == "auto":
        from velnor.workers import cpu_count

        return cpu_count()
    try:
        return _positive_int(text)
    except argparse.ArgumentTypeError as exc:
        raise argparse.ArgumentTypeError(f"{exc}; or auto for one per core") from None


def _forward_target(text: str) -> str:
    from velnor.forward import parse_target

    try:
        parse_target(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    return text


def _non_negative_int(text: str) -> int:
    value = _whole_number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {value}")
    return value


def _host_name(text: str) -> str:
    from velnor.hosts import host_name_problem

    problem = host_name_problem(text)
    if problem is not None:
        raise argparse.ArgumentTypeError(problem)
    return text


def _width(text: str) -> int:
    value = _non_negative_int(text)
    if value != 0 and value < MIN_WIDTH:
        raise argparse.ArgumentTypeError(f"must be 0 (whole lines) or at least {MIN_WIDTH}: {value}")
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
    """The parser of the whole command line."""
    return _build_parsers()[0]


def command_parsers() -> dict[str, argparse.ArgumentParser]:
    """The parser of each command, by name, in the order of ``velnor --help``.

    The documentation prints each one's help, so the reference of the
    command line is this parser's own text.
    """
    return _build_parsers()[1]


def _build_parsers() -> tuple[argparse.ArgumentParser, dict[str, argparse.ArgumentParser]]:
    version = f"{PROG} {__version__}"
    common = argparse.ArgumentParser(add_help=False)
    talk = common.add_mutually_exclusive_group()
    talk.add_argument("-v", "--verbose", action="store_true", help="show velnor's log lines on stderr")
    talk.add_argument(
        "-q", "--quiet", action="store_true", help="print only what goes wrong: no status lines, no True or False"
    )
    common.add_argument("-V", "--version", action="version", version=version, help="print the version and exit")

    parser = argparse.ArgumentParser(prog=PROG, description="Binary notifications to a business peer over a WebSocket.")
    parser.add_argument("-V", "--version", action="version", version=version, help="print the version and exit")
    parser.add_argument(
        "--completion",
        choices=["bash"],
        action=_Completion,
        help="print a bash completion script and exit: "
        f"{PROG} --completion bash > ~/.local/share/bash-completion/completions/{PROG}",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    demo = commands.add_parser(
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
    listen.add_argument(
        "--max-connections",
        type=_positive_int,
        default=None,
        metavar="N",
        help="connections held at once; more are refused (default: half the open-file limit, at most 1024)",
    )
    listen.add_argument(
        "--web",
        type=_port,
        metavar="PORT",
        help="also serve a live page of what arrives at http://127.0.0.1:PORT/",
    )
    listen.add_argument(
        "--web-host",
        metavar="HOST",
        help="address the page binds (default: 127.0.0.1); off loopback the page needs the token "
        "of the URL printed at start",
    )
    listen.add_argument(
        "--summary",
        type=_positive_float,
        metavar="SECONDS",
        help="print a summary line per host (connections, packets, delays) on stderr every SECONDS; "
        "SIGUSR1 prints one at any time",
    )
    listen.add_argument(
        "--metrics",
        type=_port,
        metavar="PORT",
        help="serve /metrics in Prometheus' text format at http://127.0.0.1:PORT/metrics "
        "(needs the metrics extra: prometheus_client)",
    )
    listen.add_argument("--metrics-host", metavar="HOST", help="address the metrics bind (default: 127.0.0.1)")
    listen.add_argument(
        "--metrics-hosts",
        type=_non_negative_int,
        default=1000,
        metavar="N",
        help='hosts with series of their own; the others are added up under host="_other" (default: %(default)s)',
    )
    listen.add_argument(
        "--loop",
        choices=LOOPS,
        default=None,
        help="the event loop to run on (default: uvloop when it is installed, else asyncio)",
    )
    listen.add_argument(
        "--max-width",
        type=_width,
        metavar="N",
        help=f"cut each line to N characters and say how many were cut; 0 prints whole lines; at least {MIN_WIDTH} "
        "(default: the terminal's width, whole lines into a file or a pipe; --json lines are never cut)",
    )
    listen.add_argument(
        "--workers",
        type=_workers,
        default=1,
        metavar="N",
        help="processes that listen on the port together (SO_REUSEPORT), or auto for one per core; "
        "--max-connections bounds each; a worker that dies is started again (default: %(default)s)",
    )
    listen.add_argument(
        "--forward",
        metavar="redis://HOST:PORT/STREAM",
        type=_forward_target,
        help="also append what arrives to a Redis stream, batched; what Redis cannot take in time is "
        "dropped and counted, never waited for",
    )
    listen.set_defaults(command_parser=listen)

    send = commands.add_parser(
        "send",
        parents=[common],
        help="send one notification to a business peer",
        description="Connect to a business peer, send one notification and print whether it was sent. "
        "KIND is custom (VALUE is the text), delay (VALUE is the frame count) or "
        "stats (VALUE is a JSON object). VALUE - reads it from standard input, @FILE from FILE "
        "(less one line ending at the end); with --lines each line is a notification of its own, sent as it "
        "arrives, and True or False is printed for each. A VALUE that starts with a dash follows --: "
        "custom -- -hello.",
        usage="%(prog)s --url ws://HOST:PORT {custom TEXT | delay FRAME_COUNT | stats JSON} [--lines] [--literal] "
        "[--name NAME] [--source SOURCE] [--timeout SECONDS] [-v | -q] [-V]",
    )
    send.add_argument("--url", required=True, type=_websocket_url, help="the peer's ws:// or wss:// URL")
    send.add_argument(
        "--name",
        type=_host_name,
        help="the host's name, sent in the handshake: 1 to 64 ASCII letters, digits, '.', '_' and '-', "
        "starting with a letter or a digit (default: none; the peer names the host by its address)",
    )
    send.add_argument("--source", help="origin label for the host's log line; it is not sent (default: the kind's own)")
    send.add_argument(
        "--timeout",
        type=_positive_float,
        default=10.0,
        metavar="SECONDS",
        help="seconds to wait for the connection, for the notification to be handed over, and for the close "
        "(default: %(default)s)",
    )
    send.add_argument(
        "--lines", action="store_true", help="one notification per line of VALUE - (standard input) or @FILE"
    )
    send.add_argument("--literal", action="store_true", help="VALUE is the text itself, even - or @...")
    send.add_argument("kind", choices=("custom", "delay", "stats"), metavar="KIND", help="custom, delay or stats")
    send.add_argument(
        "value",
        metavar="VALUE",
        help="the text, the frame count or the statistics as JSON; - or @FILE to read it",
    )
    send.set_defaults(command_parser=send)
    return parser, {"demo": demo, "listen": listen, "send": send}


#: The event loops `velnor listen --loop` runs on.
LOOPS = ("asyncio", "uvloop")
NO_UVLOOP = "--loop uvloop needs uvloop, which is not installed (pip install 'velnor[uvloop]')"


def loop_factory(name: str | None) -> Callable[[], asyncio.AbstractEventLoop]:
    """What makes the event loop called `name`; None picks uvloop when it is installed, else asyncio's own.

    Raises UsageError when uvloop is asked for and cannot be imported.
    """
    if name != "asyncio":
        try:
            import uvloop
        except ImportError:
            if name == "uvloop":
                raise UsageError(NO_UVLOOP) from None
        else:
            return uvloop.new_event_loop
    return asyncio.new_event_loop


def _hold_standard_descriptors() -> None:
    """Put /dev/null on each of descriptors 0 to 2 that was closed when the process started.

    Otherwise the next descriptor opened takes the number: uvloop's event
    loop aborts the process when it closes one of its own numbered 2 or
    less, and writing to standard output would write to whatever got 1.
    `sys.stdout` stays None, so listen still knows its output is closed.
    """
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            held = os.open(os.devnull, os.O_RDWR)  # the lowest free number: fd itself
            if held != fd:  # pragma: no cover - fd was taken in between
                os.close(held)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)

    if args.command == "send":
        values: AsyncIterator[Any]
        try:
            if args.lines:
                values = read_lines(open_lines(args.value), args.kind)
            else:
                values = _one(_send_value(args.kind, read_value(args.value, args.literal)))
        except UsageError as exc:
            args.command_parser.error(str(exc))  # exits 2
        _configure_logging(args.verbose, logging.CRITICAL + 1)
        send = _send(args.url, args.kind, values, args.source, args.timeout, args.quiet, args.lines, args.name)
        return _run_quietly(lambda: asyncio.run(send), 130)

    quiet_level = logging.ERROR if args.quiet else logging.WARNING
    if args.command == "listen":
        _configure_logging(args.verbose, quiet_level)
        if args.web is None and args.web_host is not None:
            args.command_parser.error("--web-host needs --web PORT")  # exits 2
        web = None if args.web is None else (args.web_host or "127.0.0.1", args.web)
        if web is not None and (problem := same_port_problem(args.host, args.port, *web)):
            args.command_parser.error(problem)  # exits 2
        width = terminal_width() if args.max_width is None else args.max_width
        if args.metrics is None and args.metrics_host is not None:
            args.command_parser.error("--metrics-host needs --metrics PORT")  # exits 2
        metrics = None if args.metrics is None else (args.metrics_host or "127.0.0.1", args.metrics)
        try:
            new_loop = loop_factory(args.loop)
        except UsageError as exc:
            args.command_parser.error(str(exc))  # exits 2
        _hold_standard_descriptors()
        return _run_quietly(
            lambda: asyncio.run(
                _listen(
                    args.host,
                    args.port,
                    args.json,
                    args.max_connections,
                    web,
                    summary=args.summary,
                    metrics=metrics,
                    metrics_hosts=args.metrics_hosts,
                    max_width=width,
                    quiet=args.quiet,
                    workers=args.workers,
                    forward=args.forward,
                    verbose=args.verbose,
                ),
                loop_factory=new_loop,
            ),
            0,
        )

    _configure_logging(args.verbose, quiet_level)
    return _run_quietly(lambda: asyncio.run(_demo(args.quiet)), 130)


def _run_quietly(command: Callable[[], int], on_interrupt: int) -> int:
    """Run `command`; Ctrl-C where no signal handler could be installed, and a
    closed standard output, end it without a traceback."""
    try:
        return command()
    except KeyboardInterrupt:
        return on_interrupt
    except BrokenPipeError:
        # Nobody reads stdout any more: point it at /dev/null so that the
        # flush at exit does not fail a second time, and stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 0
