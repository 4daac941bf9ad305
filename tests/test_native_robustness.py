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
