"""Faults found by fuzzing the native module, each pinned by a test.

Each case runs in a fresh interpreter, so that a crash shows as a failed
child process rather than taking the test run down.
"""

from __future__ import annotations

import pytest

from _subprocess import run_snippet

# A send() that returns a new coroutine of the module (without awaiting it)
# makes every await start the next one, nested in C; one that awaits a new
# notification does the same through native coroutines in between.  Native coroutines stop
# such a chain with RecursionError; so must the module, whichever way the
# outermost coroutine is driven.
UNBOUNDED_AWAIT_CHAIN = """
import asyncio
import velnor.peer_custom_data as pcd

errors = []

class Logger:
    def error(self, fmt, *args):
        errors.append(type(args[1]).__name__)
    def info(self, *args):
        pass

pcd.logger = Logger()

class WebSocket:
    def send(self, packet):
        return host.notify_peer_custom_data("again")

class AsyncWebSocket:
    async def send(self, packet):
        # The chain alternates: a native coroutine, then one of the module.
        return await host.notify_peer_custom_data("again")

class Host(pcd.PeerCustomDataMixin):
    is_connected = True
    websocket = {"returns": WebSocket, "awaits": AsyncWebSocket}[SEND]()

host = Host()

def by_send():
    coro = host.notify_peer_custom_data("start")
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the chain suspended")

def by_task():
    return asyncio.run(host.notify_peer_custom_data("start"))

raised = None
try:
    result = {"send": by_send, "task": by_task}[HOW]()
except RecursionError:
    result, raised = None, "RecursionError"
report(result=result, raised=raised, recursion_logged="RecursionError" in errors)
"""


@pytest.mark.parametrize("send", ["returns", "awaits"])
@pytest.mark.parametrize("how", ["send", "task"])
def test_an_await_chain_without_end_stops_with_recursion_error(how: str, send: str) -> None:
    result = run_snippet(f"HOW = {how!r}\nSEND = {send!r}\n" + UNBOUNDED_AWAIT_CHAIN)
    # Where the chain stops decides whether the RecursionError is caught by
    # a sender (an error line, and False one level up) or escapes.
    assert result["result"] in (True, False, None)
    assert result["raised"] == "RecursionError" or result["recursion_logged"]


# The snippets' common start: the module with a logger that drops everything.
QUIET_MODULE = """
import velnor.peer_custom_data as pcd

class Quiet:
    def __getattr__(self, name):
        return lambda *args: None

pcd.logger = Quiet()
"""

# A host of the snippet's KIND ("module": the mixin; "native": the same
# steps written as `async def`), over the snippet's own `WebSocket`.
HOST_OF_KIND = """
class Native:
    async def _send_peer_binary_text(self, subcmd, text, log_name, source):
        try:
            await self.websocket.send(text)
        except Exception:
            return False

    async def notify_peer_custom_data(self, text, source="browser_page"):
        return await self._send_peer_binary_text(7, text, "custom_data", source)

class Host(pcd.PeerCustomDataMixin if KIND == "module" else Native):
    is_connected = True
    websocket = WebSocket()
"""


# Hostile delegates and collection, each scenario run on the module's
# coroutines and on the same steps written as `async def`; the interpreter's
# answer is the yardstick.  Each child reports what the re-entrant code saw
# and how the coroutine ended.
REENTRY = (
    """
import gc, inspect, types, weakref
"""
    + QUIET_MODULE
    + """seen = []
holder = {}

def poke(where):
    coro = holder.get("coro")
    if coro is None:
        return
    calls = [("send", lambda: coro.send(None)), ("throw", lambda: coro.throw(KeyError)), ("close", coro.close)]
    if where in ("close", "throw"):
        # The interpreter passes a re-entrant throw() or close() on to the
        # delegate again, without end; only send() is compared there.
        calls = calls[:1]
    for name, call in calls:
        try:
            call()
            seen.append([where, name, "ok"])
        except BaseException as exc:
            seen.append([where, name, type(exc).__name__, str(exc)])

class Delegate:
    # An await iterator whose __del__, close() or throw() re-enters the coroutine.
    def __init__(self, hook):
        self.hook = hook
        self.steps = 0
    def __await__(self):
        return self
    def __iter__(self):
        return self
    def __next__(self):
        self.steps += 1
        if self.steps > 1:
            raise StopIteration("done")
        return "y"
    def close(self):
        if self.hook == "close":
            poke("close")
    def throw(self, *args):
        if self.hook == "throw":
            poke("throw")
        raise args[0]
    def __del__(self):
        if self.hook == "del":
            poke("del")

class ReenteringError(Exception):
    def __init__(self, *args):
        poke("constructor")
        super().__init__(*args)

class WebSocket:
    def __init__(self, hook):
        self.hook = hook
    def send(self, packet):
        return Delegate(self.hook)

class NativeMixin:
    async def _send_peer_binary_text(self, subcmd, text, log_name, source):
        if not self.is_connected or not self.websocket:
            return False
        try:
            await self.websocket.send(text.encode("utf-8"))
            return True
        except Exception as e:
            return False

    async def notify_peer_custom_data(self, text, source="browser_page"):
        return await self._send_peer_binary_text(7, text, "custom_data", source)

base = pcd.PeerCustomDataMixin if IMPL == "module" else NativeMixin

class Host(base):
    is_connected = True
    def __init__(self, hook):
        self.websocket = WebSocket(hook)

def run(move, hook):
    host = Host(hook)
    coro = host.notify_peer_custom_data("x") if KIND == "notification" else host._send_peer_binary_text(7, "x", "custom_data", "s")
    holder["coro"] = coro
    coro.send(None)
    try:
        outcome = ["ok", move(coro)]
    except StopIteration as stop:
        outcome = ["stop", stop.value]
    except BaseException as exc:
        outcome = [type(exc).__name__, str(exc)]
    state = inspect.getcoroutinestate(coro)
    del holder["coro"]
    try:
        coro.close()
    except BaseException as exc:
        pass
    return outcome, state

MOVES = {
    "close": lambda c: c.close(),
    "throw": lambda c: c.throw(ValueError),
    "throw-constructor": lambda c: c.throw(ReenteringError, "x"),
    "send": lambda c: c.send(None),
}
outcome, state = run(MOVES[MOVE], HOOK)
report(outcome=outcome, state=state, seen=seen)
"""
)


@pytest.mark.parametrize(
    ("move", "hook"),
    [
        ("close", "close"),
        ("close", "del"),
        ("throw", "throw"),
        ("throw", "del"),
        ("throw-constructor", "none"),
        ("send", "del"),
    ],
)
@pytest.mark.parametrize("kind", ["sender", "notification"])
def test_reentry_from_a_delegate_meets_a_running_coroutine(kind: str, move: str, hook: str) -> None:
    def observe(impl: str) -> dict[str, object]:
        return run_snippet(f"IMPL = {impl!r}\nKIND = {kind!r}\nMOVE = {move!r}\nHOOK = {hook!r}\n" + REENTRY)

    native = observe("native")
    assert native["seen"], "the hook never ran: the scenario tests nothing"
    assert observe("module") == native


# The collector's clear step runs on the objects of a cycle after their
# finalisers, in no order a program controls.  Python code that reaches a
# coroutine after its clear step (here a weakref callback set up by a
# finaliser, on an object the collector does not know is garbage) must find
# a finished coroutine.
COLLECTED_CYCLE = (
    """
import gc, inspect, weakref
"""
    + QUIET_MODULE
    + """saved = []

def touch(coro):
    seen = []
    for name, read in (("repr", lambda: repr(coro)[:10]), ("name", lambda: coro.__name__),
                       ("qualname", lambda: coro.__qualname__), ("code", lambda: coro.cr_code.co_name),
                       ("await", lambda: coro.cr_await), ("state", lambda: inspect.getcoroutinestate(coro)),
                       ("send", lambda: coro.send(None)), ("throw", lambda: coro.throw(KeyError)),
                       ("close", coro.close)):
        try:
            value = read()
            seen.append([name, value if value is None or isinstance(value, str) else type(value).__name__])
        except BaseException as exc:
            seen.append([name, type(exc).__name__, str(exc)])
    return seen

class Fresh:
    pass

class Planter:
    def __del__(self):
        # Runs while the collector finalises the cycle; what it makes here is
        # not part of the garbage, and dies when the planter's clear step
        # drops it.  It reaches the coroutine through a weak reference only,
        # which keeps the collector from seeing the cycle as alive again.
        coro = weakref.ref(self.coro)

        def callback(_ref):
            if coro() is not None:
                saved.append([coro(), touch(coro())])

        fresh = Fresh()
        fresh.ref = weakref.ref(fresh, callback)
        # Dropped before the coroutine, whichever frees the planter.
        self.__dict__ = {"fresh": fresh, "coro": self.coro}

class Step:
    def __await__(self):
        return self
    def __iter__(self):
        return self
    def __next__(self):
        return "y"

class WebSocket:
    def send(self, packet):
        self.step = Step()
        return self.step

class Host(pcd.PeerCustomDataMixin):
    is_connected = True
    def __init__(self):
        self.websocket = WebSocket()

# The cycle runs coro -> the object it awaits -> planter -> coro.  The host is outside it, so it is not the host's clear step that
# breaks the cycle.
for _ in range(3):
    host = Host()
    if KIND == "notification":
        coro = host.notify_peer_custom_data("x")
    else:
        coro = host._send_peer_binary_text(7, "x", "custom_data", "s")
    planter = Planter()
    planter.coro = coro
    coro.send(None)
    host.websocket.step.planter = planter
    host.websocket = None
    del host, coro, planter
    gc.collect()
# Whenever the callback ran, the coroutine has been through its clear step now.
report(after=[touch(coro) for coro, _ in saved])
"""
)


@pytest.mark.parametrize("kind", ["sender", "notification"])
def test_a_coroutine_cleared_by_the_collector_behaves_as_finished(kind: str) -> None:
    result = run_snippet(f"KIND = {kind!r}\n" + COLLECTED_CYCLE)
    assert len(result["after"]) == 3, "no callback reached a coroutine"
    name = "notify_peer_custom_data" if kind == "notification" else "_send_peer_binary_text"
    finished = [
        ["repr", "<coroutine"],
        ["name", name],
        ["qualname", f"PeerCustomDataMixin.{name}"],
        ["code", name],
        ["await", None],
        ["state", "CORO_CLOSED"],
        ["send", "RuntimeError", "cannot reuse already awaited coroutine"],
        ["throw", "RuntimeError", "cannot reuse already awaited coroutine"],
        ["close", None],
    ]
    assert result["after"] == [finished] * 3


@pytest.mark.parametrize("kind", ["module", "native"])
def test_weakrefs_die_before_a_dropped_coroutine_is_closed(kind: str) -> None:
    result = run_snippet(
        f"KIND = {kind!r}\n"
        + QUIET_MODULE
        + """
import types, weakref

events = []

class Delegate:
    def __await__(self):
        return self
    def __iter__(self):
        return self
    def __next__(self):
        return "y"
    def close(self):
        events.append(["close sees the weakref", ref() is None])

class WebSocket:
    def send(self, packet):
        return Delegate()

"""
        + HOST_OF_KIND
        + """
coro = Host()._send_peer_binary_text(7, "x", "custom_data", "s")
coro.send(None)
ref = weakref.ref(coro, lambda r: events.append(["callback"]))
del coro
report(events=events)
"""
    )
    assert result["events"] == [["callback"], ["close sees the weakref", True]]


# Reading cr_frame writes the coroutine's locals into its frame, which drops
# values a caller stored in f_locals: their finalisers run in the middle of
# the read, and one may finish the coroutine (its frame goes with it) or read
# cr_frame again.  The read must return normally, as with `async def`.
FINALISER_FINISHES_THE_COROUTINE = (
    QUIET_MODULE
    + """
import gc, inspect, types

@types.coroutine
def forever():
    while True:
        yield "y"

class WebSocket:
    def send(self, packet):
        return forever()
"""
    + HOST_OF_KIND
    + """
seen = []

class Finisher:
    def __init__(self, coro):
        self.coro = coro
    def __del__(self):
        if MOVE == "finish":
            try:
                self.coro.throw(KeyError("k"))
            except StopIteration as stop:
                seen.append(["finished", stop.value])
        elif MOVE == "read-again":
            seen.append(["read again", sorted(inspect.getcoroutinelocals(self.coro))])
        else:
            seen.append(["frame cleared", self.coro.cr_frame.clear()])

coro = Host().notify_peer_custom_data("hi")
coro.send(None)
frame = coro.cr_frame
frame.f_locals["text"] = Finisher(coro)
if not HOLD:
    del frame
gc.collect()
got = inspect.getcoroutinelocals(coro)
report(seen=seen, state=inspect.getcoroutinestate(coro), names=sorted(got), again=sorted(inspect.getcoroutinelocals(coro)))
"""
)


@pytest.mark.parametrize("hold", [True, False], ids=["caller-holds-frame", "frame-let-go"])
@pytest.mark.parametrize("move", ["finish", "read-again", "clear"])
def test_a_finaliser_run_by_reading_cr_frame_can_move_the_coroutine(hold: bool, move: str) -> None:
    def run(kind: str) -> dict[str, object]:
        return run_snippet(f"KIND = {kind!r}\nHOLD = {hold}\nMOVE = {move!r}\n" + FINALISER_FINISHES_THE_COROUTINE)

    native, module = run("native"), run("module")
    # The interpreter's frame keeps its locals after the coroutine ends.
    assert module["seen"] == native["seen"] and module["seen"]
    # The interpreter's frame.clear() closes a suspended coroutine; the
    # module's frame is one of its own (docs/compatibility.md).
    assert module["state"] == native["state"] or move == "clear"
    assert set(module["names"]) <= set(native["names"])
    assert module["names"] == ["self", "source", "text"]
