"""Fuzz target: the native module's method and coroutine objects.

Each input is read as a program: a host, a logger and a websocket whose
behaviour the input picks, then a sequence of operations on up to eight live
coroutines (create with odd arguments and odd binding, send, throw with
valid and invalid arguments, close, del, await through a native coroutine or
the await iterator, gc, cycles whose weakref callbacks touch coroutines).
The collaborators can raise, return what cannot be awaited, or re-enter:
call send/throw/close on a coroutine that is running at that moment, from
the host, the logger, the awaited object's send/throw/close/__del__ or an
exception constructor.

What must hold, beyond "the process does not crash" (ASan and UBSan watch
the native side):

- every call into the module either returns, yields, finishes with
  StopIteration whose value is True or False (all coroutines here end in the
  mixin's own sender), or raises a Python exception;
- every packet handed to send() is bytes, starts with 5A 5B D3 1F, and its two
  length fields agree with each other and with its size (11 to 65546 bytes);
- the data of a packet is the UTF-8 form of one of the texts in play, cut to
  at most 65535 bytes at a character boundary; JSON texts decode as UTF-8;
- every log call gets a format string whose %s count matches its arguments.

Run:  python fuzz/fuzz_coroutines.py [libFuzzer flags] [corpus dirs]
"""

from __future__ import annotations

import gc
import sys
import types
import weakref
from typing import Any

import atheris

with atheris.instrument_imports():
    import velnor.peer_custom_data as pcd

HEADER = b"\x5a\x5b\xd3\x1f"
MAX_DATA = 65535
METHODS = (
    "_send_peer_binary_text",
    "notify_peer_custom_data",
    "notify_peer_delay_metric",
    "notify_peer_performance_stats",
)
PARAMS = {
    "_send_peer_binary_text": ("self", "subcmd", "text", "log_name", "source"),
    "notify_peer_custom_data": ("self", "text", "source"),
    "notify_peer_delay_metric": ("self", "frame_count", "source"),
    "notify_peer_performance_stats": ("self", "payload", "source"),
}
FORMATS = {
    "debug": "%s notify skipped: business WebSocket not connected",
    "warning": "%s data too long; truncating to 65535 bytes before send",
    "info": "Sent %s binary notify source=%s length=%s",
    "error": "Failed to send %s binary notify: %s",
}
MAX_LIVE = 8


class InvariantError(AssertionError):
    """An invariant of the module was broken: this input is a finding."""


# Failures seen during the current input.  A check that fails inside a
# callback raises into the module, which may well catch it (the sender turns
# an Exception into False), so each failure is also written down here.
FAILURES: list[str] = []


def check(cond: bool, what: str) -> None:
    if not cond:
        FAILURES.append(what)
        raise InvariantError(what)


class Boom(Exception):
    pass


class Fatal(BaseException):
    pass


@types.coroutine
def bare_yield(value: Any = None) -> Any:
    return (yield value)


class State:
    """Everything one input works on."""

    def __init__(self, fdp: atheris.FuzzedDataProvider) -> None:
        self.fdp = fdp
        self.live: list[Any] = []
        self.texts: list[bytes] = [b"nested"]  # full encodings a packet may carry
        self.json_ok = False  # a delay or stats coroutine exists
        self.any_result = False  # the host replaced the sender
        self.reentries = 0
        self.host: Any = None

    def pick(self, n: int) -> int:
        return self.fdp.ConsumeIntInRange(0, n - 1)

    def any_live(self) -> Any:
        return self.live[self.pick(len(self.live))] if self.live else None

    def reenter(self) -> None:
        """Call into a live coroutine from inside a callback (it may be the running one)."""
        if self.reentries > 4 or not self.live:
            return
        self.reentries += 1
        try:
            protocol_op(self, self.any_live(), self.pick(4))
        except BaseException:  # whatever it raised is the callback's business
            pass
        finally:
            self.reentries -= 1


ST: State | None = None


def behave(kind: int) -> None:
    """A collaborator's side effect, picked by the input."""
    if ST is None:
        return
    if kind == 1:
        raise Boom("collaborator")
    if kind == 2:
        raise Fatal()
    if kind == 3:
        ST.reenter()
    if kind == 4:
        raise StopIteration("leaked")


class Logger:
    def __init__(self, kinds: dict[str, int]) -> None:
        self.kinds = kinds

    def _log(self, level: str, fmt: Any, *args: Any) -> None:
        check(fmt == FORMATS[level], f"{level} got format {fmt!r}")
        check(fmt.count("%s") == len(args), f"{level}: {len(args)} args for {fmt!r}")
        if level == "info":
            check(type(args[2]) is int and 0 <= args[2] <= MAX_DATA, f"length {args[2]!r}")
        if level == "error":
            check(isinstance(args[1], Exception), f"error line carries {args[1]!r}")
        behave(self.kinds.get(level, 0))

    def debug(self, fmt: Any, *args: Any) -> None:
        self._log("debug", fmt, *args)

    def info(self, fmt: Any, *args: Any) -> None:
        self._log("info", fmt, *args)

    def warning(self, fmt: Any, *args: Any) -> None:
        self._log("warning", fmt, *args)

    def error(self, fmt: Any, *args: Any) -> None:
        self._log("error", fmt, *args)


def check_packet(packet: Any) -> None:
    assert ST is not None
    check(type(packet) is bytes, f"packet of type {type(packet).__name__}")
    check(11 <= len(packet) <= 11 + MAX_DATA, f"packet size {len(packet)}")
    check(packet[:4] == HEADER, "header")
    n = int.from_bytes(packet[9:11], "big")
    check(int.from_bytes(packet[4:8], "big") == n + 3 == len(packet) - 8, "length fields")
    data = packet[11:]
    for full in ST.texts:
        if data == full:
            return
        if len(full) > MAX_DATA and MAX_DATA - 3 <= len(data) <= MAX_DATA and full.startswith(data):
            # Cut at a character boundary: what is left must be whole UTF-8
            # when the text was.
            try:
                full.decode("utf-8")
            except UnicodeDecodeError:
                return
            check(full[len(data)] & 0xC0 != 0x80, "cut inside a character")
            return
    # The JSON notifications: ASCII text, which nobody predicted byte for byte.
    check(ST.json_ok, f"packet data matches no text in play: {data[:40]!r}")
    check(data.isascii(), f"JSON data is not ASCII: {data[:40]!r}")


class Reentering(Exception):
    """An exception class whose constructor calls into a live coroutine."""

    def __init__(self, *args: Any) -> None:
        if ST is not None:
            ST.reenter()
        super().__init__(*args)


class CtorRaises(Exception):
    def __init__(self, *args: Any) -> None:
        raise Boom("constructor")


class CtorGivesInt(Exception):
    def __new__(cls, *args: Any) -> Any:
        return 5


class HostileIter:
    """An awaitable that is its own iterator, with no send, throw or close;
    its finaliser calls into a live coroutine (the one awaiting it, maybe)."""

    def __init__(self, steps: int) -> None:
        self.steps = steps

    def __await__(self) -> Any:
        return self

    def __iter__(self) -> Any:
        return self

    def __next__(self) -> Any:
        if self.steps <= 0:
            raise StopIteration(self.steps)
        self.steps -= 1
        return "hostile"

    def __del__(self) -> None:
        if ST is not None:
            ST.reenter()


class HostileDelegate(HostileIter):
    """The same, with a send, throw and close that re-enter first."""

    def send(self, value: Any) -> Any:
        if ST is not None:
            ST.reenter()
        return self.__next__()

    def throw(self, *args: Any) -> Any:
        if ST is not None:
            ST.reenter()
            behave(ST.pick(5))
        raise args[0]

    def close(self) -> None:
        if ST is not None:
            ST.reenter()
            behave(ST.pick(3))


class BadAwait:
    def __init__(self, result: Any) -> None:
        self.result = result

    def __await__(self) -> Any:
        return self.result


class WebSocket:
    """send() picks what it does from the input at every call."""

    def __init__(self, truth: int) -> None:
        self.truth = truth

    def __bool__(self) -> bool:
        behave(self.truth)
        return True

    def send(self, packet: Any) -> Any:
        assert ST is not None
        check_packet(packet)
        mode = ST.pick(14)
        if mode == 0:
            return self._complete(ST.pick(4))
        if mode == 1:
            raise Boom("send at the call")
        if mode == 2:
            return None
        if mode == 3:
            return BadAwait(ST.pick(3))  # __await__ returns an int: not an iterator
        if mode == 4:
            return BadAwait(iter([1, 2]))
        if mode == 5:
            return ST.any_live()  # possibly the coroutine that is running
        if mode == 6:
            ST.reenter()
            return self._complete(ST.pick(3))
        if mode == 7:
            return self._fail(ST.pick(3))
        if mode == 8:
            return bare_yield(packet[:1])
        if mode == 9 and ST.host is not None:
            # A new notification, started by the await: module coroutines
            # nested in module coroutines, as deep as the input keeps asking.
            return ST.host.notify_peer_custom_data("nested")
        if mode == 10 and ST.host is not None:
            ST.json_ok = True
            return self._await_module(ST.host)
        if mode == 11:
            return HostileIter(ST.pick(3))
        if mode == 12:
            return HostileDelegate(ST.pick(3))
        return self._complete(0)

    async def _await_module(self, host: Any) -> Any:
        # A native coroutine between two of the module's.
        return await host.notify_peer_delay_metric(1)

    async def _complete(self, suspensions: int) -> Any:
        for _ in range(suspensions):
            await bare_yield()
        return suspensions

    async def _fail(self, how: int) -> None:
        await bare_yield()
        behave(1 + how)


class PlainHost(pcd.PeerCustomDataMixin):  # type: ignore[misc]
    pass


class RaisingHost(pcd.PeerCustomDataMixin):  # type: ignore[misc]
    """Its attribute reads do what `what` says (see behave())."""

    def __init__(self, what: int, flaky: bool, ws: WebSocket) -> None:
        self.what, self.flaky, self.ws, self.reads = what, flaky, ws, 0

    @property
    def is_connected(self) -> Any:
        behave(self.what)
        return True

    @property
    def websocket(self) -> Any:
        # Every read after the gate's is the fresh one just before send.
        self.reads += 1
        if self.reads > 1 and self.flaky:
            behave(self.what)
        return self.ws


def make_host(st: State) -> Any:
    kind = st.pick(6)
    ws = WebSocket(st.pick(3) if st.pick(4) == 0 else 0)
    if kind == 0:
        host: Any = PlainHost()
        host.is_connected = [True, False, 0, "yes", None][st.pick(5)]
        host.websocket = ws if st.pick(4) else [None, 0, ""][st.pick(3)]
        return host
    host = RaisingHost([1, 2, 3, 4, 0, 0][kind], st.pick(2) == 1, ws)
    if kind == 5:
        st.any_result = True
        # The sender looked up on the instance: something else in its place.
        host._send_peer_binary_text = [
            lambda *a: ST.any_live() if ST else None,
            lambda *a: 7,
            lambda *a: bare_yield(),
        ][st.pick(3)]
    return host


# ---- Odd argument values ------------------------------------------------------


class StrSub(str):
    pass


class EncodingStr(str):
    def encode(self, *args: Any, **kwargs: Any) -> Any:
        assert ST is not None
        choice = ST.pick(5)
        if choice == 0:
            return b"subclass:" + str.encode(self, *args, **kwargs)
        if choice == 1:
            return bytearray(b"bytearray")
        if choice == 2:
            return "not bytes"
        behave(choice - 2)
        return memoryview(b"memview")


class IntSub(int):
    pass


class Index:
    def __init__(self, value: Any, kind: int) -> None:
        self.value, self.kind = value, kind

    def __index__(self) -> Any:
        behave(self.kind)
        return self.value


class Exploding:
    def __str__(self) -> str:
        raise Boom("str")

    __repr__ = __str__


def make_text(st: State) -> Any:
    fdp = st.fdp
    kind = st.pick(11)
    if kind == 0:
        text: Any = fdp.ConsumeUnicode(st.pick(64))
    elif kind == 1:
        text = fdp.ConsumeUnicodeNoSurrogates(st.pick(64))
    elif kind == 2:
        # Around the 65535-byte cut, in characters of 1 to 4 bytes.
        ch = ["a", "\u00e9", "\u20ac", "\U0001f600"][st.pick(4)]
        text = ch * (MAX_DATA // len(ch.encode()) - 2 + st.pick(6)) + fdp.ConsumeUnicode(3)
    elif kind == 3:
        text = StrSub(fdp.ConsumeUnicode(16))
    elif kind == 4:
        text = EncodingStr(fdp.ConsumeUnicodeNoSurrogates(8))
    elif kind == 5:
        text = fdp.ConsumeBytes(16)
    elif kind == 6:
        text = [None, 0, True, 1.5, Exploding()][st.pick(5)]
    elif kind == 7:
        text = "\ud800" + fdp.ConsumeUnicode(4)
    elif kind == 8:
        text = "x" * st.pick(3) + chr(0x10FFFF)
    else:
        text = fdp.ConsumeUnicodeNoSurrogates(st.pick(16)) * (1 + st.pick(5000))
    if type(text) in (str, StrSub):
        try:
            st.texts.append(text.encode("utf-8"))
        except UnicodeEncodeError:
            pass
    elif type(text) is EncodingStr:
        st.texts += [b"subclass:" + str.encode(text), b"bytearray", b"memview"]
    return text


def make_subcmd(st: State) -> Any:
    fdp = st.fdp
    return [
        lambda: fdp.ConsumeIntInRange(0, 255),
        lambda: fdp.ConsumeIntInRange(-(2**70), 2**70),
        lambda: [True, False][st.pick(2)],
        lambda: IntSub(fdp.ConsumeIntInRange(-2, 300)),
        lambda: Index(fdp.ConsumeIntInRange(-1, 256), st.pick(5)),
        lambda: Index("nope", 0),
        lambda: [1.0, "7", None, b"\x07", 7j][st.pick(5)],
        lambda: pcd.PEER_BINARY_SUBCMD_CUSTOM_DATA,
    ][st.pick(8)]()


def make_value(st: State, depth: int = 0) -> Any:
    """A JSON-ish value for frame_count and payload, sometimes unserialisable."""
    fdp = st.fdp
    kind = st.pick(12 if depth < 3 else 7)
    if kind == 0:
        return fdp.ConsumeInt(8)
    if kind == 1:
        return fdp.ConsumeRegularFloat() if st.pick(2) else [float("nan"), float("inf"), -0.0][st.pick(3)]
    if kind == 2:
        return fdp.ConsumeUnicode(8)
    if kind == 3:
        return [None, True, False][st.pick(3)]
    if kind == 4:
        return [b"bytes", {1, 2}, object(), Exploding()][st.pick(4)]
    if kind == 5:
        return IntSub(fdp.ConsumeInt(2))
    if kind == 6:
        return fdp.ConsumeUnicode(1) * st.pick(70000)
    if kind in (7, 8):
        return [make_value(st, depth + 1) for _ in range(st.pick(4))]
    d: dict[Any, Any] = {}
    for _ in range(st.pick(4)):
        key = [fdp.ConsumeUnicode(4), fdp.ConsumeInt(1), 1.5, None, True, (1,)][st.pick(6)]
        d[key] = make_value(st, depth + 1)
    if kind == 11:
        d["self"] = d
    return d


def make_source(st: State) -> Any:
    return ["browser_page", None, st.fdp.ConsumeUnicode(6), 5, Exploding()][st.pick(5)]


# ---- Operations -----------------------------------------------------------------


def create(st: State, host: Any) -> None:
    name = METHODS[st.pick(4)]
    params = PARAMS[name]
    values: dict[str, Any] = {"self": host}
    for p in params[1:]:
        if p == "subcmd":
            values[p] = make_subcmd(st)
        elif p == "text":
            values[p] = make_text(st)
        elif p in ("frame_count", "payload"):
            values[p] = make_value(st)
            st.json_ok = True
        elif p == "log_name":
            values[p] = ["custom_data", st.fdp.ConsumeUnicode(4), None][st.pick(3)]
        else:
            values[p] = make_source(st)
    if st.pick(4) == 0:
        values["self"] = [None, 1, object(), host][st.pick(4)]
    style = st.pick(6)
    func = getattr(type(host), name) if st.pick(2) else getattr(pcd.PeerCustomDataMixin, name)
    args = [values[p] for p in params]
    kwargs: dict[str, Any] = {}
    if style == 1:
        # Some trailing parameters by keyword, in a shuffled order.
        cut = st.pick(len(params) + 1)
        kwargs = {p: values[p] for p in reversed(params[cut:])}
        args = args[:cut]
    elif style == 2:
        args = args[: st.pick(len(args) + 1)]  # maybe missing some
    elif style == 3:
        args = args + [None] * (1 + st.pick(2))  # too many
    elif style == 4:
        kwargs = {params[st.pick(len(params))]: None, ["data", "self", "source"][st.pick(3)]: 1}
    elif style == 5 and len(params) > 2:
        args = args[:2]  # the default source
    if st.pick(3) == 0 and func is getattr(type(host), name) and args and args[0] is host:
        func, args = getattr(host, name), args[1:]  # bound
    try:
        coro = func(*args, **kwargs)
    except TypeError:
        note_outcome("binding")
        return  # a binding error: no coroutine is made
    if st.any_result and type(coro).__name__ != "coroutine":
        return  # the host's own callable in the sender's place
    check(type(coro).__name__ == "coroutine", f"call returned {type(coro)!r}")
    if len(st.live) >= MAX_LIVE:
        st.live.pop(0)
    st.live.append(coro)


def finished(value: Any) -> None:
    if ST is not None and ST.any_result:
        return  # whatever the host's own sender produced
    check(value is True or value is False, f"a coroutine returned {value!r}")


def note_outcome(name: str) -> None:
    """One branch per outcome, so that coverage tells the fuzzer which it reached."""
    if name == "yield":
        pass
    elif name == "return":
        pass
    elif name == "binding":
        pass
    elif name == "ValueError":
        pass
    elif name == "RuntimeError":
        pass
    elif name == "TypeError":
        pass
    elif name == "Boom":
        pass
    elif name == "Fatal":
        pass
    elif name == "GeneratorExit":
        pass
    elif name == "StopIteration":
        pass
    elif name == "AttributeError":
        pass
    elif name == "KeyboardInterrupt":
        pass
    elif name == "InvariantError":
        pass
    else:
        pass


def note_await(coro: Any, op: int) -> None:
    """One branch per (what the coroutine awaits, operation), so that coverage
    leads the fuzzer to each entry point in each kind of suspension."""
    kind = type(getattr(coro, "cr_await", None)).__name__
    if kind == "HostileIter":
        if op == 0:
            pass
        elif op == 1:
            pass
        elif op == 2:
            pass
        else:
            pass
    elif kind == "HostileDelegate":
        if op == 0:
            pass
        elif op == 1:
            pass
        elif op == 2:
            pass
        else:
            pass
    elif kind == "coroutine":
        if op == 1:
            pass
        else:
            pass
    elif kind == "generator":
        if op == 1:
            pass
        else:
            pass
    else:
        pass


def protocol_op(st: State, coro: Any, op: int) -> None:
    """send / throw / close / await on `coro`; Python exceptions propagate."""
    if coro is None:
        return
    note_await(coro, op)
    try:
        protocol_call(st, coro, op)
        note_outcome("yield")
    except StopIteration as stop:
        note_outcome("return")
        finished(stop.value)
    except BaseException as exc:
        note_outcome(type(exc).__name__)
        raise


def protocol_call(st: State, coro: Any, op: int) -> None:
    try:
        if op == 0:
            coro.send(None if st.pick(4) else st.fdp.ConsumeInt(1))
        elif op == 1:
            throw_some(st, coro)
        elif op == 2:
            check(coro.close() is None, "close() returned a value")
        else:
            drive = coro.__await__() if st.pick(2) else outer(coro)
            for _ in range(8):
                drive.send(None)
    finally:
        pass


def a_traceback() -> Any:
    try:
        raise Boom("for a traceback")
    except Boom as exc:
        return exc.__traceback__


def throw_some(st: State, coro: Any) -> None:
    """throw() with one, two or three arguments, valid or not."""
    exc = [
        Boom("thrown"),
        Fatal(),
        GeneratorExit(),
        StopIteration(True),
        ValueError,
        KeyboardInterrupt,
        "not an exception",
        Boom,
        Reentering,
        CtorRaises,
        CtorGivesInt,
        GeneratorExit,
        GeneratorExit("g"),
        5,
    ][st.pick(14)]
    shape = st.pick(6)
    if shape == 0:
        coro.throw(exc)
    elif shape == 1:
        coro.throw(exc, [None, "value", ("a", 1), Boom("other"), 1][st.pick(5)])
    elif shape == 2:
        coro.throw(exc, None, [None, a_traceback(), 5, "tb"][st.pick(4)])
    elif shape == 3:
        coro.throw(exc, "value", a_traceback())
    elif shape == 4:
        coro.throw(exc, None, None)
    else:
        coro.throw(exc)


class Node:
    pass


class Watcher:
    """A weakref callback that touches a live coroutine when its referent dies."""

    def __init__(self, st: State) -> None:
        self.st = st

    def __call__(self, _ref: Any) -> None:
        target = self.st.any_live()
        if target is not None:
            repr(target)
            target.cr_await, target.cr_origin, target.__qualname__  # noqa: B018
            frame = target.cr_frame
            if frame is not None:
                frame.f_locals  # noqa: B018 - the coroutine's locals, brought up to date
        self.st.reenter()


def entangle(st: State) -> None:
    """A cycle through a live coroutine, its host and a watched object, dropped."""
    coro = st.any_live()
    if coro is None:
        return
    node = Node()
    node.coro = coro
    node.self = node
    node.ref = weakref.ref(node, Watcher(st))
    try:
        coro.cr_frame  # noqa: B018 - a frame made on demand joins the cycle
        host = st.host
        if host is not None and st.pick(2):
            host.node = node
    except BaseException:
        pass
    if st.pick(2):
        st.live.remove(coro)
    del node, coro
    gc.collect()


class DelegatingSocket:
    """A connection whose send() returns one of the hostile awaitables."""

    def __init__(self, st: State) -> None:
        self.st = st

    def __bool__(self) -> bool:
        return True

    def send(self, packet: Any) -> Any:
        check_packet(packet)
        return [HostileIter, HostileDelegate][self.st.pick(2)](1 + self.st.pick(3))


def delegation(st: State) -> None:
    """A coroutine suspended on a hostile awaitable, then a run of protocol
    operations on it: the shape in which throw(), close() and re-entry meet
    an awaited object."""
    host = PlainHost()
    host.is_connected = True
    host.websocket = DelegatingSocket(st)
    text = "delegated"
    st.texts.append(text.encode())
    coro = (
        host._send_peer_binary_text(7, text, "custom_data", "s") if st.pick(2) else host.notify_peer_custom_data(text)
    )
    st.live.append(coro)
    for _ in range(1 + st.pick(6)):
        try:
            protocol_op(st, coro, st.pick(4))
        except InvariantError:
            raise
        except BaseException:
            pass


async def outer(coro: Any) -> Any:
    result = await coro
    finished(result)
    return result


@atheris.instrument_func
def test_one_input(data: bytes) -> None:
    global ST
    FAILURES.clear()
    fdp = atheris.FuzzedDataProvider(data)
    st = State(fdp)
    ST = st
    pcd.logger = Logger({level: st.pick(5) for level in FORMATS if st.pick(3) == 0})
    # cr_origin, and the origin lines of the never-awaited warning, for some inputs.
    sys.set_coroutine_origin_tracking_depth(st.pick(3))
    try:
        host = make_host(st)
        st.host = host
        for _ in range(st.pick(24) + 1):
            if fdp.remaining_bytes() == 0:
                break
            op = st.pick(11)
            if op == 9:
                entangle(st)
            elif op == 10:
                delegation(st)
            elif op <= 1 or not st.live:
                create(st, host)
            elif op <= 5:
                try:
                    protocol_op(st, st.any_live(), op - 2)
                except InvariantError:
                    raise
                except BaseException:
                    pass  # a Python exception is an allowed outcome
            elif op == 6:
                st.live.pop(st.pick(len(st.live)))  # del: the finaliser runs
            elif op == 7:
                gc.collect()
            else:
                st.live.reverse()
        # Drop everything, so finalisers run with this input's collaborators.
        st.live.clear()
        gc.collect()
    finally:
        ST = None
        sys.set_coroutine_origin_tracking_depth(0)
    if FAILURES:
        raise InvariantError("; ".join(FAILURES))


def instrument_harness() -> None:
    """Python coverage of this file's functions and methods: the fuzzer's feedback."""
    for obj in list(globals().values()):
        if getattr(obj, "__module__", None) != __name__ or obj is test_one_input:
            continue
        if isinstance(obj, types.FunctionType):
            atheris.instrument_func(obj)
        elif isinstance(obj, type):
            for member in vars(obj).values():
                if isinstance(member, property):
                    member = member.fget
                if isinstance(member, types.FunctionType):
                    atheris.instrument_func(member)


def main() -> None:
    instrument_harness()

    # Finalisers of suspended coroutines report unraisable errors: that is
    # their contract.  Invariant failures inside them must still count.
    def hook(unraisable: Any) -> None:
        pass  # an InvariantError among them is in FAILURES already

    sys.unraisablehook = hook
    import warnings

    warnings.simplefilter("ignore")  # "never awaited" is expected, many times
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
