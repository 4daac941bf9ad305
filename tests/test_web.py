"""The live page's server and hub over real loopback sockets: what it serves, whom it
refuses, what a viewer gets, and what a viewer that stops reading cannot do."""

from __future__ import annotations

import asyncio
import contextlib
import json
import re
import socket
import struct
import subprocess
import sys
import types
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from html.parser import HTMLParser
from importlib import resources
from typing import Any

import pytest
from websockets.asyncio.client import ClientConnection, connect
from websockets.exceptions import ConnectionClosed, InvalidMessage, InvalidStatus

from _web import start_listen_web
from conftest import Collector, free_port, packet, run, until
from velnor.client import BusinessPeerClient
from velnor.hosts import HostRegistry
from velnor.peer import PeerPacket, decode_packet, serve_business_peer
from velnor.web import Hub, HubLimits, Viewer, WebPage, is_loopback, serve_page
from velnor.web.server import STATIC_FILES, ConnectionGate


@asynccontextmanager
async def page_and_peer(
    limits: HubLimits | None = None, forward: Any = None, hosts: HostRegistry | None = None, **page_options: Any
) -> AsyncIterator[tuple[WebPage, str]]:
    """A page on a free loopback port, and a peer watched by its hub; yields (page, peer URL)."""
    hub = Hub(forward=forward, limits=limits, hosts=hosts)
    async with serve_page(hub, "127.0.0.1", 0, **page_options) as page:
        async with serve_business_peer(lambda p: None, watcher=hub, hosts=hosts) as peer:
            yield page, peer.url


def feed_url(page: WebPage, query: str = "") -> str:
    return f"ws://127.0.0.1:{page.port}/feed{query}"


def own_origin(page: WebPage) -> str:
    return f"http://127.0.0.1:{page.port}"


#: What turns a GET into a WebSocket handshake (with Connection: Upgrade).
UPGRADE = "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"


async def http_get(
    port: int,
    path: str,
    host: str | None = None,
    extra: str = "",
    connection: str = "close",
    method: str = "GET",
    address: str = "127.0.0.1",
) -> tuple[int, dict[str, str], bytes]:
    """An HTTP/1.1 request over loopback, `extra` header lines added; (status, headers, body)."""
    reader, writer = await asyncio.open_connection(address, port)
    host_line = "" if host == "" else f"Host: {host or f'127.0.0.1:{port}'}\r\n"
    writer.write(f"{method} {path} HTTP/1.1\r\n{host_line}{extra}Connection: {connection}\r\n\r\n".encode())
    response = await reader.read()
    writer.close()
    head, _, body = response.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return int(lines[0].split()[1]), headers, body


class Feed:
    """A viewer of the feed in Python: its counters and its records, decoded."""

    def __init__(self, ws: ClientConnection) -> None:
        self.ws = ws
        self.hello: dict[str, Any] | None = None
        self.counters: dict[str, Any] = {}
        self.records: list[tuple[float, int, PeerPacket]] = []

    async def read(self, until_records: int, until: Callable[[Feed], bool] = lambda _: True) -> None:
        """Read until `until_records` records and a counters message are in, and `until` holds."""
        async with asyncio.timeout(10):
            while len(self.records) < until_records or not self.counters or not until(self):
                message = await self.ws.recv()
                if isinstance(message, str):
                    data = json.loads(message)
                    if data["type"] == "hello":
                        self.hello = data
                    else:
                        self.counters = data
                    continue
                offset = 0
                while offset < len(message):
                    received, conn, size = struct.unpack_from(">dII", message, offset)
                    start = offset + 16
                    self.records.append((received, conn, decode_packet(message[start : start + size])))
                    offset = start + size

    def texts(self) -> list[str]:
        return [p.text for _, _, p in self.records]


@asynccontextmanager
async def viewer(page: WebPage, **options: Any) -> AsyncIterator[Feed]:
    options.setdefault("origin", own_origin(page))
    options.setdefault("max_size", None)  # a feed message is up to batch_bytes
    async with connect(feed_url(page), **options) as ws:
        yield Feed(ws)


# -- what is served -----------------------------------------------------------


class _Markup(HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.problems: list[str] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        names = {name for name, _ in attrs}
        if tag == "script" and "src" not in names:
            self.problems.append("an inline script")
        if tag == "style" or "style" in names:
            self.problems.append(f"inline style on <{tag}>")
        self.problems += [f"handler {n} on <{tag}>" for n in names if n.startswith("on")]


def test_the_page_has_no_inline_script_or_style() -> None:
    markup = _Markup()
    markup.feed((resources.files("velnor.web") / "index.html").read_text(encoding="utf-8"))
    assert markup.problems == []
    for name in ("page.js", "charts.js", "feed.js"):
        source = (resources.files("velnor.web") / name).read_text(encoding="utf-8")
        # Text from a packet goes in as text: no markup sinks anywhere in the page's code.
        assert not re.search(r"innerHTML|outerHTML|insertAdjacentHTML|document\.write|eval\(|new Function", source), (
            name
        )


def test_every_static_file_is_installed_with_the_package() -> None:
    folder = resources.files("velnor.web")
    for name in set(STATIC_FILES.values()):
        assert (folder / name).is_file(), name


@pytest.mark.parametrize(
    ("path", "status", "content_type"),
    [
        ("/", 200, "text/html; charset=utf-8"),
        ("/index.html", 200, "text/html; charset=utf-8"),
        ("/decoder.js", 200, "text/javascript; charset=utf-8"),
        ("/page.js?x=1", 200, "text/javascript; charset=utf-8"),
        ("/style.css", 200, "text/css; charset=utf-8"),
        ("/favicon.svg", 200, "image/svg+xml"),
        ("/../pyproject.toml", 404, "text/plain; charset=utf-8"),
        ("/hub.py", 404, "text/plain; charset=utf-8"),
        ("/feed", 403, "text/plain; charset=utf-8"),  # no Origin: no browser page of ours
    ],
)
def test_files_are_served_with_a_strict_policy(path: str, status: int, content_type: str | None) -> None:
    async def main() -> None:
        async with serve_page(Hub()) as page:
            got, headers, body = await http_get(page.port, path)
            assert got == status, body
            if content_type:
                assert headers["content-type"] == content_type
                policy = headers["content-security-policy"]
                assert "default-src 'none'" in policy and "script-src 'self';" in policy
                assert "unsafe" not in policy and "frame-ancestors 'none'" in policy
                directives = {d.split()[0]: d.split()[1:] for d in policy.split(";") if d.strip()}
                # Connections to this very server only: never any ws: host.
                assert directives["connect-src"] == ["'self'", f"ws://127.0.0.1:{page.port}"]
                assert headers["x-content-type-options"] == "nosniff"
                assert headers["referrer-policy"] == "no-referrer"  # the token may be in the URL
                assert headers["x-frame-options"] == "DENY"
                assert headers["cross-origin-opener-policy"] == headers["cross-origin-resource-policy"] == "same-origin"
                assert headers["cache-control"] == "no-store"  # nor kept where a token opened it
                assert "server" not in headers  # nothing said of what serves it
            if status == 200:
                name = STATIC_FILES[path.split("?")[0]]
                assert body == (resources.files("velnor.web") / name).read_bytes()

    run(main())


# -- whom it refuses ------------------------------------------------------------


@pytest.mark.parametrize(
    ("host", "allowed"),
    [
        ("127.0.0.1:{port}", True),
        ("localhost:{port}", True),
        ("LOCALHOST:{port}", True),
        ("[::1]:{port}", True),
        ("evil.example:{port}", False),  # a name of another site pointed at 127.0.0.1
        ("127.0.0.2:{port}", False),  # on a loopback bind, no other IP literal
        ("10.1.2.3:{port}", False),
        ("[::2]:{port}", False),
        ("[fe80::1]:{port}", False),
        ("localhost.evil.example:{port}", False),
        ("127.0.0.1:{other}", False),
        ("127.0.0.1", False),  # port 80
        ("127.0.0.1:x", False),
        ("", False),
        ("127.0.0.1:{port}\r\nHost: evil.example:{port}", False),  # two of them
    ],
)
def test_only_the_servers_own_host_names_are_answered(host: str, allowed: bool) -> None:
    async def main() -> None:
        async with serve_page(Hub()) as page:
            status, _, _ = await http_get(page.port, "/", host.format(port=page.port, other=page.port + 1))
            assert status == (200 if allowed else 421)
            if not allowed:  # the feed too, with the Origin that Host would make
                filled = host.format(port=page.port, other=page.port + 1)
                extra = f"{UPGRADE}Origin: http://{filled}\r\n"
                status, _, _ = await http_get(page.port, "/feed", filled, extra, "Upgrade")
                assert status == 421

    run(main())


METHODS = [
    # (method, path, status, Allow)
    ("GET", "/", 200, None),
    ("HEAD", "/", 200, None),
    ("HEAD", "/style.css", 200, None),
    ("HEAD", "/nothing", 404, None),
    *((m, "/", 405, "GET, HEAD") for m in ("POST", "PUT", "DELETE", "TRACE", "PATCH", "OPTIONS", "get", "GET\0")),
    ("CONNECT", "127.0.0.1:80", 405, "GET, HEAD"),
    ("HEAD", "/feed", 405, "GET"),
    ("POST", "/feed", 405, "GET"),
]


@pytest.mark.parametrize(("method", "path", "status", "allow"), METHODS)
def test_only_get_and_head_are_answered_and_head_has_no_body(
    method: str, path: str, status: int, allow: str | None
) -> None:
    async def main() -> None:
        async with serve_page(Hub()) as page:
            got, headers, body = await http_get(page.port, path, method=method)
            assert got == status, body
            assert headers.get("allow") == allow
            if method == "HEAD":
                full = (await http_get(page.port, path, method="GET" if status != 405 else "PUT"))[2]
                assert body == b"" and headers["content-length"] == str(len(full)) and full
            elif status == 405:
                assert body == b"This page answers GET and HEAD only.\n"
                assert "content-security-policy" in headers

    run(main())


@pytest.mark.parametrize("host", ["0.0.0.0", "::"])
def test_a_wildcard_bind_needs_the_token(host: str) -> None:
    if host == "::" and not socket.has_ipv6:
        pytest.skip("no IPv6 here")

    async def main() -> None:
        address = "::1" if ":" in host else "127.0.0.1"
        async with serve_page(Hub(), host, 0) as page:
            assert page.token is not None and page.url.endswith(f"?token={page.token}")
            named = f"[{address}]:{page.port}" if ":" in address else None
            assert (await http_get(page.port, "/", named, address=address))[0] == 403
            assert (await http_get(page.port, f"/?token={page.token}", named, address=address))[0] == 200
            # This machine's own names are its names too; another site's is not.
            for name, status in [("localhost", 403), (socket.gethostname(), 403), ("evil.example", 421)]:
                got = await http_get(page.port, "/", f"{name}:{page.port}", address=address)
                assert got[0] == status, name

    run(main())


@pytest.mark.parametrize(
    "origin",
    [
        None,
        "http://evil.example",
        "http://127.0.0.1:{other}",
        "https://127.0.0.1:{port}",
        "null",
        "http://localhost:{port}",  # the page's Host is 127.0.0.1 here
        "http://127.0.0.1:{port}\r\nOrigin: http://evil.example",
    ],
)
def test_the_feed_refuses_any_origin_but_its_own(origin: str | None) -> None:
    async def main() -> None:
        async with page_and_peer() as (page, _):
            extra = UPGRADE if origin is None else f"{UPGRADE}Origin: {origin}\r\n"
            status, _, body = await http_get(
                page.port, "/feed", None, extra.format(port=page.port, other=page.port + 1), "Upgrade"
            )
            assert (status, body) == (403, b"The feed is only for the page this server serves.\n")
            async with viewer(page) as feed:  # its own origin is let in
                await feed.read(0)
            await until(lambda: not page.hub.viewers)

    run(main())


@pytest.mark.parametrize(
    ("host", "loopback"),
    [
        ("127.0.0.1", True),
        ("127.8.9.1", True),
        ("::1", True),
        ("localhost", True),
        ("LocalHost", True),
        ("0.0.0.0", False),
        ("::", False),
        ("192.168.1.5", False),
        ("myhost", False),
    ],
)
def test_what_counts_as_loopback(host: str, loopback: bool) -> None:
    assert is_loopback(host) is loopback


@pytest.mark.parametrize(("token", "match"), [(False, "needs a token"), ("", "empty token")])
def test_off_loopback_a_token_cannot_be_turned_off(token: str | bool, match: str) -> None:
    async def main() -> None:  # refused before anything binds
        with pytest.raises(ValueError, match=match):
            async with serve_page(Hub(), "0.0.0.0", 0, token=token):
                pass

    run(main())


@pytest.mark.parametrize(
    ("query", "allowed"),
    [
        ("?token={token}", True),
        ("", False),
        ("?token=", False),
        ("?token={token}x", False),
        ("?token={short}", False),
        ("?x={token}", False),
    ],
)
def test_the_page_and_the_feed_need_the_token(query: str, allowed: bool) -> None:
    async def main() -> None:
        async with page_and_peer(token=True) as (page, _):
            token = page.token
            assert token is not None and len(token) >= 40 and page.url.endswith(f"/?token={token}")
            filled = query.format(token=token, short=token[:-1])
            for path in ("/", "/index.html"):
                status, _, _ = await http_get(page.port, path + filled)
                assert status == (200 if allowed else 403), path
            assert (await http_get(page.port, "/page.js"))[0] == 200  # the code is no secret
            if allowed:
                async with connect(feed_url(page, filled), origin=own_origin(page)) as ws:
                    assert json.loads(await ws.recv())["type"] == "hello"
            else:
                with pytest.raises(InvalidStatus) as refused:
                    async with connect(feed_url(page, filled), origin=own_origin(page)):
                        pass
                assert refused.value.response.status_code == 403

    run(main())


async def refused_reason(page: WebPage) -> tuple[int | None, str]:
    """(close code, reason) of a feed the server closes at once."""
    async with viewer(page) as feed:
        with pytest.raises(ConnectionClosed) as closed:
            await feed.read(0)
    assert closed.value.rcvd is not None
    return closed.value.rcvd.code, closed.value.rcvd.reason


@pytest.mark.parametrize("limit", [2, None])  # None: the default
def test_viewers_over_the_limit_are_refused_with_a_reason_the_page_can_show(limit: int | None) -> None:
    async def main() -> None:
        options = {} if limit is None else {"max_viewers": limit}
        expected = 16 if limit is None else limit
        async with page_and_peer(**options) as (page, _):
            async with contextlib.AsyncExitStack() as stack:
                for _ in range(expected):
                    feed = await stack.enter_async_context(viewer(page))
                    await feed.read(0)
                assert len(page.hub.viewers) == expected
                code, reason = await refused_reason(page)
                assert code == 1013
                assert reason == f"too many viewers at once ({expected}); close one and try again"
            await until(lambda: not page.hub.viewers)
            async with viewer(page) as again:
                await again.read(0)

    run(main())


def test_many_viewers_at_once_never_pass_the_limit() -> None:
    async def main() -> None:
        async with page_and_peer(max_viewers=2) as (page, _):

            async def one() -> str:
                try:
                    async with viewer(page) as feed:
                        await feed.ws.recv()
                        await asyncio.sleep(0.3)
                        most[0] = max(most[0], len(page.hub.viewers))
                        await feed.ws.recv()  # the counters, or the close of one over the limit
                        return "in"
                except InvalidStatus as refused:
                    return str(refused.response.status_code)
                except ConnectionClosed as closed:
                    return str(closed.rcvd.code if closed.rcvd else None)

            most = [0]
            outcomes = await asyncio.gather(*(one() for _ in range(8)))
            assert most[0] <= 2
            assert outcomes.count("in") >= 1
            assert set(outcomes) <= {"in", "1013"}

    run(main())


def test_a_viewer_that_stopped_reading_does_not_hold_the_stop() -> None:
    async def main() -> None:
        async with page_and_peer() as (page, url):
            stalled = await connect(feed_url(page), origin=own_origin(page))
            stalled.transport.pause_reading()
            async with BusinessPeerClient(url, compression=None) as client:
                for _ in range(300):
                    await client.notify_peer_custom_data("z" * 60000)
            async with asyncio.timeout(5):  # not websockets' 10 s close timeout
                page.server.close()
                await page.server.wait_closed()
        stalled.transport.resume_reading()
        await stalled.close()

    run(main())


def test_a_viewer_that_sends_a_large_message_is_closed() -> None:
    async def main() -> None:
        async with page_and_peer() as (page, _):
            async with viewer(page) as feed:
                await feed.ws.send("x" * 10)  # ignored
                await feed.ws.send(b"x" * 5000)
                await feed.ws.wait_closed()
                assert feed.ws.close_code == 1009
            await until(lambda: not page.hub.viewers)

    run(main())


# -- what the page's port holds ---------------------------------------------------------


async def is_dropped(reader: asyncio.StreamReader, within: float) -> bool:
    """True when the server ends the connection within `within` seconds."""
    try:
        async with asyncio.timeout(within):
            return await reader.read() == b""
    except ConnectionResetError:
        return True
    except TimeoutError:
        return False


def test_connections_over_the_limit_are_dropped_at_accept_and_the_slots_come_back() -> None:
    async def main() -> None:
        async with page_and_peer(max_viewers=2, max_connections=4, handshake_timeout=30) as (page, _):
            idle = [await asyncio.open_connection("127.0.0.1", page.port) for _ in range(20)]
            await until(lambda: page.connections.open + page.connections.refused == 20)
            assert page.connections.open == 4 and page.connections.refused == 16
            dropped = await asyncio.gather(*(is_dropped(r, 2) for r, _ in idle[4:]))
            assert all(dropped)  # told at once, not left hanging
            assert not any(await asyncio.gather(*(is_dropped(r, 0.2) for r, _ in idle[:4])))
            # While the four hold every slot, a viewer is dropped too ...
            with pytest.raises((InvalidMessage, ConnectionClosed, OSError)):
                async with viewer(page, open_timeout=2):
                    pass
            for _, writer in idle:
                writer.close()
            await until(lambda: page.connections.open == 0)
            # ... and gets in once they have gone.
            async with viewer(page) as feed:
                await feed.read(0)
                assert page.connections.open == 1

    run(main())


@pytest.mark.parametrize("trickle", [False, True])
def test_a_request_not_in_within_the_handshake_timeout_is_dropped(trickle: bool) -> None:
    """Idle, or sending a byte of headers now and then: the slot is given back either way."""

    async def main() -> None:
        async with page_and_peer(handshake_timeout=0.5) as (page, _):
            reader, writer = await asyncio.open_connection("127.0.0.1", page.port)
            writer.write(b"GET / HTTP/1.1\r\n")
            started = asyncio.get_running_loop().time()
            if trickle:
                for _ in range(40):
                    writer.write(b"X-Slow: 1\r\n")
                    await asyncio.sleep(0.05)
                    if reader.at_eof():
                        break
            assert await is_dropped(reader, 3)
            assert asyncio.get_running_loop().time() - started < 3
            await until(lambda: page.connections.open == 0)
            writer.close()

    run(main())


@pytest.mark.parametrize(
    ("options", "match"),
    [({"max_connections": 0, "max_viewers": 1}, "max_connections"), ({"max_connections": 4}, "max_connections"),
     ({"max_connections": 15}, "max_connections"), ({"max_viewers": 0, "max_connections": 1}, "max_viewers"),
     ({"handshake_timeout": 0}, "handshake_timeout")],
)  # fmt: skip
def test_the_connection_bounds_are_checked(options: dict[str, Any], match: str) -> None:
    async def main() -> None:
        with pytest.raises(ValueError, match=match):
            async with serve_page(Hub(), **options):
                pass

    run(main())


def test_as_many_connections_as_viewers_is_a_valid_bound_and_the_gate_counts_from_one() -> None:
    async def main() -> None:
        async with serve_page(Hub(), max_viewers=3, max_connections=3) as page:
            assert page.connections.limit == 3

    run(main())
    with pytest.raises(ValueError, match="max_connections must be at least 1"):
        ConnectionGate(0)
    gate = ConnectionGate(1)
    assert (gate.admit(), gate.admit(), gate.open, gate.refused) == (True, False, 1, 1)
    gate.release()
    assert gate.admit() and gate.open == 1


def test_by_default_the_port_holds_64_connections_and_drops_an_idle_one_after_5_s() -> None:
    async def main() -> None:
        async with serve_page(Hub()) as page:
            idle = [await asyncio.open_connection("127.0.0.1", page.port) for _ in range(70)]
            await until(lambda: page.connections.open + page.connections.refused == 70)
            assert (page.connections.open, page.connections.refused) == (64, 6)
            assert all(await asyncio.gather(*(is_dropped(r, 2) for r, _ in idle[64:])))
            # The ones let in have their 5 s for a request: still there after 4 ...
            assert not any(await asyncio.gather(*(is_dropped(r, 4.0) for r, _ in idle[:64])))
            # ... and dropped soon after.
            assert all(await asyncio.gather(*(is_dropped(r, 5) for r, _ in idle[:64])))
            await until(lambda: page.connections.open == 0)
            for _, writer in idle:
                writer.close()

    run(main())


@pytest.mark.parametrize(("size", "closed"), [(1024, False), (1025, True)])
def test_a_viewer_may_send_a_message_of_1_kib_and_no_more(size: int, closed: bool) -> None:
    async def main() -> None:
        async with page_and_peer() as (page, _):
            async with viewer(page) as feed:
                await feed.read(0)
                await feed.ws.send(b"v" * size)
                if closed:
                    await asyncio.wait_for(feed.ws.wait_closed(), 5)
                    assert feed.ws.close_code == 1009
                else:
                    await asyncio.wait_for(await feed.ws.ping(), 5)  # still answered
                    assert feed.ws.close_code is None

    run(main())


def test_a_page_on_ipv6_loopback_names_itself_in_brackets() -> None:
    if not socket.has_ipv6:
        pytest.skip("no IPv6 here")

    async def main() -> None:
        async with serve_page(Hub(), "::1", 0) as page:
            assert page.url == f"http://[::1]:{page.port}/"
            status, _, _ = await http_get(page.port, "/", f"[::1]:{page.port}", address="::1")
            assert status == 200

    run(main())


LIMITED_LISTEN = """
import resource, runpy, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
sys.argv = ["velnor", *sys.argv[1:]]
runpy.run_module("velnor", run_name="__main__")
"""


def test_a_flood_of_idle_connections_to_the_page_leaves_the_hosts_and_the_log_alone() -> None:
    """With 256 descriptors, 600 idle connections to the page's port: the hosts' port
    still takes a host, stderr stays quiet, and the page serves again afterwards."""
    port, web = free_port(), free_port()
    proc = subprocess.Popen(
        [sys.executable, "-c", LIMITED_LISTEN, "listen", "--port", str(port), "--web", str(web)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stderr is not None
        assert "listening" in proc.stderr.readline() and "live page" in proc.stderr.readline()

        async def main() -> None:
            idle = []
            for _ in range(600):
                try:
                    idle.append(await asyncio.open_connection("127.0.0.1", web))
                except OSError:
                    break
            await asyncio.sleep(1)
            async with BusinessPeerClient(f"ws://127.0.0.1:{port}") as client:
                assert await client.notify_peer_custom_data("still served")
            for _, writer in idle:
                writer.close()
            await asyncio.sleep(0.5)
            async with connect(f"ws://127.0.0.1:{web}/feed", origin=f"http://127.0.0.1:{web}", open_timeout=5) as ws:
                feed = Feed(ws)
                await feed.read(1)
                assert feed.texts() == ["still served"]

        run(main())
        assert proc.stdout is not None
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=10)
    # Not one line from the flood (asyncio's "out of system resource" was one per
    # accept); a sanitizer's own report ("==pid==...") is not the flood's, and
    # neither is listen's count of what it received, said as it exits.
    lines = [line for line in err.splitlines() if not line.startswith("==")]
    assert lines == ["velnor: received 1 packet: 1 custom_data"], err[:2000]


# -- what a viewer gets -------------------------------------------------------------


def test_a_late_viewer_gets_the_history_then_live_packets_with_their_connection() -> None:
    async def main() -> None:
        async with page_and_peer() as (page, url):
            async with BusinessPeerClient(url) as first:
                for i in range(3):
                    assert await first.notify_peer_custom_data(f"before {i}")
                assert await first.notify_peer_delay_metric(7)
                await until(lambda: page.hub.received == 4)
                async with viewer(page) as one, viewer(page) as two:
                    await one.read(4)
                    await two.read(4)
                    async with BusinessPeerClient(url) as second:
                        assert await second.notify_peer_custom_data("live")
                        await first.notify_peer_performance_stats({"p50_ms": 1.5})
                        for feed in (one, two):
                            await feed.read(6, lambda f: len(f.counters["connections"]) == 2)
            for feed in (one, two):
                assert feed.hello is not None
                assert feed.texts()[:4] == ["before 0", "before 1", "before 2", feed.texts()[3]]
                assert json.loads(feed.texts()[3])["frame_count"] == 7
                assert set(feed.texts()[4:]) == {"live", '{"p50_ms":1.5}'}
                names = {c["id"]: c["name"] for c in feed.counters["connections"]}
                by_text = {p.text: names[conn] for _, conn, p in feed.records}
                assert by_text["live"] != by_text["before 0"] == by_text['{"p50_ms":1.5}']
                times = [t for t, _, _ in feed.records]
                assert times == sorted(times)
                counts = {c["name"]: c["counts"] for c in feed.counters["connections"]}
                assert counts[by_text["before 0"]]["custom_data"] == 3
                assert counts[by_text["before 0"]]["delay_metric"] == 1
                assert feed.counters["dropped"] == 0

    run(main())


def test_the_history_keeps_the_latest_of_each_kind_within_its_bounds() -> None:
    limits = HubLimits(history_packets=(3, 2, 2, 1), history_bytes=200)

    async def main() -> None:
        async with page_and_peer(limits=limits) as (page, url):
            async with connect(url) as ws:
                for i in range(10):
                    await ws.send(packet(0x07, f"custom {i}".encode()))
                    await ws.send(packet(0x08, f"marker {i}".encode()))
                    await ws.send(packet(0x42, f"other {i}".encode()))
                await ws.send(packet(0x09, b"s" * 150))  # one record of 177 bytes fills its budget
                await ws.send(packet(0x09, b"t" * 150))
                await until(lambda: len(page.hub._rings[0x09].records) == 1 and page.hub.received == 32)
            async with viewer(page) as feed:
                await feed.read(7)
            # The latest of each kind, within its count and bytes, in the order they arrived.
            expected = ["custom 7", "custom 8", "marker 8", "custom 9", "marker 9", "other 9", "t" * 150]
            assert feed.texts() == expected

    run(main())


def test_a_large_packet_past_the_byte_cap_trims_as_many_records_as_it_takes() -> None:
    hub = Hub(limits=HubLimits(history_packets=(100, 10, 10, 10), history_bytes=1000))
    handle = hub.opened("127.0.0.1:1")
    for i in range(20):
        handle(PeerPacket(0x07, b"%02d" % i + b"s" * 48))  # 77 bytes each as a record: 12 fit
    ring = hub._rings[0x07]
    assert len(ring.records) == 12 and ring.bytes == 12 * 77
    handle(PeerPacket(0x07, b"L" * 600))  # 627 bytes: eight small ones must make room
    assert [r[3].data[:2] for r in ring.records] == [b"16", b"17", b"18", b"19", b"L" * 2]
    assert ring.bytes == sum(r[4] for r in ring.records) <= 1000
    handle(PeerPacket(0x07, b"H" * 5000))  # bigger than the cap on its own: kept alone
    assert [r[3].data[:1] for r in ring.records] == [b"H"] and ring.bytes == 5027


class _Recorder:
    """What a viewer was sent, as records (connection, text) and JSON messages."""

    def __init__(self) -> None:
        self.messages: list[str | bytes] = []

    async def send(self, message: str | bytes) -> None:
        self.messages.append(message)
        await asyncio.sleep(0)

    def texts(self) -> list[str]:
        out = []
        for message in self.messages:
            if isinstance(message, bytes):
                offset = 0
                while offset < len(message):
                    size = struct.unpack_from(">I", message, offset + 12)[0]
                    out.append(decode_packet(message[offset + 16 : offset + 16 + size]).text)
                    offset += 16 + size
        return out


def test_a_late_viewer_gets_each_pending_packet_once_and_every_queue_drains() -> None:
    limits = HubLimits(viewer_queue_bytes=2000, flush_interval=3600)

    async def main() -> None:
        hub = Hub(limits=limits)
        early, late = _Recorder(), _Recorder()
        first = Viewer(early.send, lambda: None)
        hub.join(first)
        tasks = [asyncio.create_task(first.run())]
        handle = hub.opened("127.0.0.1:1")
        for i in range(3):
            handle(PeerPacket(0x07, b"before %d" % i))  # pending for the early viewer
        second = Viewer(late.send, lambda: None)
        hub.join(second)
        tasks.append(asyncio.create_task(second.run()))
        now = asyncio.get_running_loop().time()
        # Far more than 2000 bytes over time: a queue that drains never fills for good.
        for round_ in range(40):
            handle(PeerPacket(0x07, b"live %02d" % round_ + b"." * 60))
            hub.flush(now + round_)
            await until(lambda: first.queued_bytes == 0 and second.queued_bytes == 0, timeout=2)
        live = [f"live {i:02d}" + "." * 60 for i in range(40)]
        assert early.texts() == ["before 0", "before 1", "before 2", *live]
        assert late.texts() == ["before 0", "before 1", "before 2", *live]
        assert first.dropped == second.dropped == 0
        for viewer_ in (first, second):
            viewer_.close()
        await asyncio.wait_for(asyncio.gather(*tasks), 5)

    run(main())


def _kinds(messages: list[str | bytes]) -> dict[int, int]:
    """Records of each subcommand code in the feed messages `messages`."""
    got: dict[int, int] = {}
    for message in messages:
        if isinstance(message, bytes):
            offset = 0
            while offset < len(message):
                size = struct.unpack_from(">I", message, offset + 12)[0]
                code = decode_packet(message[offset + 16 : offset + 16 + size]).subcmd
                got[code] = got.get(code, 0) + 1
                offset += 16 + size
    return got


def _joined(hub: Hub) -> list[str | bytes]:
    """What a viewer that joins `hub` now is queued: hello, counters, history."""
    queued: list[str | bytes] = []
    viewer = Viewer(lambda m: asyncio.sleep(0), lambda: None)
    hub.join(viewer)
    queued += [message for message, _ in viewer._queue]
    hub.leave(viewer)
    return queued


#: A packet of 4,069 bytes is a 4,096-byte feed record: 256 of them are exactly 1 MiB.
RECORD_4K = 4096 - 27


def test_the_default_history_keeps_200_texts_2000_markers_1000_statistics_100_others_and_1_mib_a_kind() -> None:
    async def main() -> None:
        hub = Hub()
        handle = hub.opened("127.0.0.1:1")
        for code, count in [(0x07, 201), (0x08, 2001), (0x09, 1001), (0x42, 60), (0x43, 60)]:
            for i in range(count):
                handle(PeerPacket(code, b"%d" % i))
        assert _kinds(_joined(hub)) == {0x07: 200, 0x08: 2000, 0x09: 1000, 0x42: 40, 0x43: 60}
        # 1 MiB a kind: 256 records of 4 KiB fill it exactly, one more pushes the first out.
        for i in range(257):
            handle(PeerPacket(0x09, b"%04d" % i + b"s" * (RECORD_4K - 4)))
        messages = _joined(hub)
        assert _kinds(messages)[0x09] == 256
        stats = [p.data[:4] for m in messages if isinstance(m, bytes) for p in _packets(m) if p.subcmd == 0x09]
        assert stats == [b"%04d" % i for i in range(1, 257)]
        # The history goes out in feed messages of at most 1 MiB, as few as fit.
        sizes = [len(m) for m in messages if isinstance(m, bytes)]
        assert max(sizes) <= 1 << 20 and len(sizes) == 2

    run(main())


def _packets(message: bytes) -> list[PeerPacket]:
    out, offset = [], 0
    while offset < len(message):
        size = struct.unpack_from(">I", message, offset + 12)[0]
        out.append(decode_packet(message[offset + 16 : offset + 16 + size]))
        offset += 16 + size
    return out


def test_by_default_a_burst_of_1_mib_is_forwarded_and_a_stuck_viewer_queues_4_mib_for_10_s() -> None:
    async def main() -> None:
        hub = Hub()
        never = asyncio.Event()
        aborted: list[bool] = []

        async def send(message: str | bytes) -> None:
            await never.wait()

        stuck = Viewer(send, lambda: aborted.append(True))
        hub.join(stuck)
        task = asyncio.create_task(stuck.run())
        await asyncio.sleep(0)  # its first send starts, and never returns
        started = asyncio.get_running_loop().time()
        handle = hub.opened("127.0.0.1:1")
        big = PeerPacket(0x07, b"b" * RECORD_4K)
        for _ in range(5):
            for _ in range(257):  # 1 MiB exactly, and one record more that is shed
                handle(big)
            hub.flush(started)
        assert hub.shed == 5
        # Three bursts of 1 MiB fit in 4 MiB (the hello and the first counters,
        # queued with the history, do not count); the fourth and fifth do not.
        assert stuck.dropped == 2 * 256 and 3 << 20 < stuck.queued_bytes <= 4 << 20
        hub.flush(started + 9.9)
        assert hub.viewers == {stuck} and not aborted
        hub.flush(started + 10.1)
        assert hub.viewers == set() and aborted == [True] and hub.viewers_closed == 1
        never.set()
        await asyncio.wait_for(task, 5)

    run(main())


@pytest.mark.parametrize(
    ("queued", "size", "fits"),
    [
        ([], 5000, True),  # an empty queue takes one message whatever its size
        ([40], 60, True),  # exactly the bound
        ([40], 61, False),
        ([40, 50], 10, True),
        ([40, 50], 11, False),
    ],
)
def test_a_viewers_queue_takes_a_message_up_to_its_bound_exactly(queued: list[int], size: int, fits: bool) -> None:
    async def main() -> None:
        viewer = Viewer(lambda m: asyncio.sleep(0), lambda: None)
        for n in queued:
            assert viewer.put(b"q" * n, 100)
        assert viewer.put(b"m" * size, 100, packets=3) is fits
        assert viewer.dropped == (0 if fits else 3)
        assert viewer.queued_bytes == sum(queued) + (size if fits else 0)

    run(main())


def test_the_hub_flushes_every_tenth_of_a_second_and_sends_counters_every_half(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    from velnor.web import hub as hub_module

    async def main() -> None:
        hub = Hub()
        waits: list[float] = []
        real_sleep = asyncio.sleep

        async def sleep(delay: float) -> None:
            waits.append(delay)
            await real_sleep(0)

        # The hub's own asyncio alone: the rest of the loop sleeps as it would.
        monkeypatch.setattr(hub_module, "asyncio", types.SimpleNamespace(**{**vars(asyncio), "sleep": sleep}))
        async with hub.running():
            await until(lambda: len(waits) >= 3)
        monkeypatch.undo()
        assert set(waits) == {0.1}
        hub = Hub()
        recorder = _Recorder()
        viewer = Viewer(recorder.send, lambda: None)
        hub.join(viewer)
        for step in range(9):  # 0 to 2 s in quarters: counters at 0, 0.5, 1, 1.5 and 2
            hub.flush(step * 0.25)
        counters = [m for m, _ in viewer._queue if isinstance(m, str) and '"type":"counters"' in m]
        assert len(counters) == 1 + 5  # the one of the join, then one every 0.5 s

    run(main())


def test_a_rows_counters_say_its_bytes_last_packet_and_the_viewers() -> None:
    now = [1000.0]
    hub = Hub(clock=lambda: now[0])

    async def main() -> None:
        handle = hub.opened("127.0.0.1:1")
        for data, at in [(b"abc", 1000.5), (b"defgh", 1001.25)]:
            now[0] = at
            handle(PeerPacket(0x07, data))
        viewers = [Viewer(lambda m: asyncio.sleep(0), lambda: None) for _ in range(3)]
        for viewer_ in viewers:
            hub.join(viewer_)
        hub.leave(viewers[0])
        counters = json.loads(hub.counters())
        (row,) = counters["connections"]
        assert (row["bytes"], row["last_ms"], row["opened_ms"]) == (8, 1001250.0, 1000000.0)
        assert counters["viewers"] == 2 and counters["shed"] == counters["viewers_closed"] == 0

    run(main())


def test_the_counters_tell_each_viewer_what_it_alone_missed() -> None:
    limits = HubLimits(viewer_queue_bytes=1000, flush_interval=3600)

    async def main() -> None:
        hub = Hub(limits=limits)
        slow, fast = _Recorder(), _Recorder()
        gate = asyncio.Event()

        async def held(message: str | bytes) -> None:
            await gate.wait()
            await slow.send(message)

        viewers = [Viewer(held, lambda: None), Viewer(fast.send, lambda: None)]
        tasks = []
        for viewer_ in viewers:
            hub.join(viewer_)
            tasks.append(asyncio.create_task(viewer_.run()))
        handle = hub.opened("127.0.0.1:1")
        now = asyncio.get_running_loop().time()
        await until(lambda: viewers[1].queued_bytes == 0)
        for _ in range(3):  # 8 records of 127 bytes: more than the held viewer has room for
            for _ in range(8):
                handle(PeerPacket(0x07, b"d" * 100))
            hub.flush(now)
            await until(lambda: viewers[1].queued_bytes == 0)
        gate.set()
        await until(lambda: viewers[0].queued_bytes == 0)
        hub.flush(now + 1)
        await until(lambda: viewers[0].queued_bytes == viewers[1].queued_bytes == 0)
        for recorder, dropped in [(slow, 24), (fast, 0)]:
            last = json.loads([m for m in recorder.messages if isinstance(m, str)][-1])
            assert last["type"] == "counters" and last["dropped"] == dropped
            assert len(recorder.texts()) == 24 - dropped
        for viewer_ in viewers:
            viewer_.close()
        await asyncio.wait_for(asyncio.gather(*tasks), 5)

    run(main())


def test_the_default_keeps_the_rows_of_the_256_hosts_closed_last() -> None:
    hub = Hub()
    for i in range(258):
        hub.opened(f"h{i}")
        hub.closed(f"h{i}")
    hub.opened("up")
    hub.closed("never seen")  # a close the hub has no row for changes nothing
    rows = json.loads(hub.counters())["connections"]
    assert [r["name"] for r in rows] == [f"h{i}" for i in range(2, 258)] + ["up"]


def test_a_viewer_idle_for_longer_than_the_stall_timeout_is_not_closed_while_a_send_is_under_way() -> None:
    """Its queue stood still only because there was nothing to send."""
    limits = HubLimits(stall_timeout=1.0, flush_interval=3600, counters_interval=3600)

    async def main() -> None:
        hub = Hub(limits=limits)
        slow = asyncio.Event()
        sending: list[bool] = []

        async def send(message: str | bytes) -> None:
            if isinstance(message, bytes):
                sending.append(True)
                await slow.wait()  # a write buffer that drains, but not at once

        viewer = Viewer(send, lambda: None)
        hub.join(viewer)
        task = asyncio.create_task(viewer.run())
        await until(lambda: viewer.queued_bytes == 0)
        await asyncio.sleep(1.2)  # idle, longer than the stall timeout
        hub.opened("127.0.0.1:1")(PeerPacket(0x07, b"after a while"))
        loop = asyncio.get_running_loop()
        hub.flush(loop.time())
        await until(lambda: bool(sending))
        hub.flush(loop.time())
        assert hub.viewers == {viewer} and not viewer.closed
        slow.set()
        await until(lambda: viewer.queued_bytes == 0)
        viewer.close()
        await asyncio.wait_for(task, 5)

    run(main())


def test_closed_connections_are_kept_within_their_bound() -> None:
    async def main() -> None:
        async with page_and_peer(limits=HubLimits(closed_connections=2)) as (page, url):
            for _ in range(5):
                async with connect(url) as ws:
                    await ws.send(packet(0x07, b"x"))
                    await until(lambda: len(page.hub._open) == 1)
            async with connect(url):
                await until(lambda: len(page.hub._closed) == 2 and len(page.hub._open) == 1)
                async with viewer(page) as feed:
                    await feed.read(0)
            states = [c["open"] for c in feed.counters["connections"]]
            assert states == [False, False, True]

    run(main())


def test_a_named_host_keeps_one_row_across_reconnects_with_its_delays() -> None:
    async def main() -> None:
        async with page_and_peer(hosts=HostRegistry()) as (page, url):
            async with BusinessPeerClient(url, name="cam-1") as first:
                for frame in range(5):
                    assert await first.notify_peer_delay_metric(frame)
            await until(lambda: "cam-1" in page.hub._closed)
            async with viewer(page) as feed:
                await feed.read(5)
                (row,) = feed.counters["connections"]
                assert (row["name"], row["open"], row["reconnects"]) == ("cam-1", False, 0)
                closed_at = row["closed_ms"]
                assert closed_at is not None
                async with (
                    BusinessPeerClient(url, name="cam-1") as again,
                    BusinessPeerClient(url, name="cam-1") as also,
                ):
                    assert await again.notify_peer_custom_data("back")
                    await until(lambda: page.hub._open["cam-1"].open_count == 2)
                    await also.close()  # one of two: the host is still up
                    await until(lambda: page.hub._open["cam-1"].open_count == 1)
                    await feed.read(6, lambda f: f.counters["connections"][0]["reconnects"] == 2)
                    (row,) = feed.counters["connections"]
                    assert row["open"] and row["closed_ms"] is None and row["opened_ms"] >= closed_at
                    assert row["counts"]["delay_metric"] == 5 and row["counts"]["custom_data"] == 1
                    delay = row["delay"]
                    assert delay["count"] == 5 and 0 <= delay["p50_ms"] <= delay["p99_ms"] <= delay["max_ms"] < 1000
                    assert set(delay) == {"count", "p50_ms", "p95_ms", "p99_ms", "max_ms", "fps", "not_comparable"}
                await feed.read(6, lambda f: not f.counters["connections"][0]["open"])
                assert {r[1] for r in feed.records} == {row["id"]}  # every packet under the one row

    run(main())


def test_a_rows_delays_are_those_of_the_last_ten_seconds() -> None:
    now = [1000.0]  # seconds
    registry = HostRegistry(clock=lambda: now[0])
    hub = Hub(hosts=registry, clock=lambda: now[0])
    host = registry.opened("cam-9", True)
    handle = registry.handler(host, hub.opened("cam-9"))

    def markers(late_ms: float, count: int) -> None:
        for i in range(count):
            stamp = now[0] * 1000 - late_ms
            handle(PeerPacket(0x08, json.dumps({"frame_count": i, "timestamp_ms": stamp}).encode()))
            now[0] += 0.1

    markers(500, 50)  # five seconds of 500 ms
    now[0] += 20
    markers(5, 50)  # then five seconds of 5 ms: only these are in the last 10 s
    (row,) = json.loads(hub.counters())["connections"]
    delay = row["delay"]
    assert delay["count"] == 50
    assert 4.5 <= delay["p50_ms"] <= delay["max_ms"] <= 5.5
    assert delay["fps"] is not None and delay["fps"] > 0


def test_a_host_closed_past_the_window_shows_no_delays_until_it_is_back() -> None:
    now = [1000.0]
    registry = HostRegistry(clock=lambda: now[0])
    hub = Hub(hosts=registry, clock=lambda: now[0])

    def connection(late_ms: float) -> None:
        host = registry.opened("cam-3", True)
        handle = registry.handler(host, hub.opened("cam-3"))
        for i in range(20):
            handle(PeerPacket(0x08, json.dumps({"frame_count": i, "timestamp_ms": now[0] * 1000 - late_ms}).encode()))
            now[0] += 0.1
        registry.closed(host)
        hub.closed("cam-3")

    def delay() -> dict[str, Any]:
        (row,) = json.loads(hub.counters())["connections"]
        return dict(row["delay"])

    connection(40)
    assert delay()["count"] == 20
    for _ in range(3):  # read while it leaves the window, then from what was kept
        now[0] += 6
        last = delay()
    assert last["count"] == 0 and last["p50_ms"] is None
    connection(7)  # back: its new delays, not the kept ones
    back = delay()
    assert back["count"] == 20 and 6 <= back["p50_ms"] <= 8


def test_the_hub_hands_each_packet_on_and_the_peer_awaits_it() -> None:
    seen: list[str] = []

    async def forward(p: PeerPacket) -> None:
        await asyncio.sleep(0)
        seen.append(p.text)
        if p.text == "boom":
            raise RuntimeError("forward failed")

    async def main() -> None:
        async with page_and_peer(forward=forward) as (page, url):
            async with BusinessPeerClient(url) as client:
                for text in ("a", "boom", "b"):
                    assert await client.notify_peer_custom_data(text)
                await until(lambda: len(seen) == 3)
            assert seen == ["a", "boom", "b"]
            assert sum(c for conn in page.hub._closed.values() for c in conn.counts.values()) == 3

    run(main())


# -- a viewer that stops reading ---------------------------------------------------


def test_a_viewer_that_stops_reading_is_dropped_without_slowing_the_peer() -> None:
    # No burst is cut (batch_bytes), so what the stalled viewer misses is its own drop.
    # Its queue's bound is passed within a few batches of its socket filling,
    # long before its stall timer runs out, even on a loaded machine.
    limits = HubLimits(viewer_queue_bytes=64 * 1024, batch_bytes=64 << 20, stall_timeout=6.0, flush_interval=0.02)
    collector = Collector()
    count = 2000  # 16 MB: far more than the socket buffers of the stalled viewer hold

    async def main() -> None:
        async with page_and_peer(limits=limits, forward=collector) as (page, url):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
            sock.connect(("127.0.0.1", page.port))
            async with viewer(page, sock=sock) as stalled:
                await stalled.read(0)
                stalled.ws.transport.pause_reading()  # alive, but it takes no more data
                (stalled_viewer,) = page.hub.viewers
                async with viewer(page) as healthy:
                    # This one reads all along, what it gets and what it is told it missed.
                    reading = asyncio.create_task(
                        healthy.read(
                            0,
                            lambda f: (
                                len(f.records) + f.counters["dropped"] + f.counters["shed"] >= count
                                and f.counters["viewers_closed"] == 1
                            ),
                        )
                    )
                    async with BusinessPeerClient(url, compression=None) as client:
                        for i in range(count):
                            assert await client.notify_peer_custom_data(f"{i:04d}" + "x" * 8000)
                        await collector.wait_for(count)  # the peer took every packet meanwhile
                        assert stalled_viewer.queued_bytes <= limits.batch_bytes
                        await until(lambda: page.hub.viewers_closed == 1, timeout=20)
                        await reading
                stalled.ws.transport.resume_reading()  # so that it sees the server has gone
            assert [p.text[:4] for p in collector.packets] == [f"{i:04d}" for i in range(count)]
            assert stalled_viewer.closed and stalled_viewer.dropped > 0
            # The other viewer got everything not counted as dropped for it, in order.
            got = healthy.texts()
            assert len(got) + healthy.counters["dropped"] + healthy.counters["shed"] == count
            assert got == [t for t in (p.text for p in collector.packets) if t in set(got)]
            assert page.hub.viewers == set()

    run(main())


def test_a_viewer_whose_send_never_returns_queues_within_its_bound_then_is_closed() -> None:
    limits = HubLimits(viewer_queue_bytes=1000, stall_timeout=5.0, flush_interval=3600)

    async def main() -> None:
        hub = Hub(limits=limits)
        aborted: list[bool] = []
        sent: list[str | bytes] = []
        never = asyncio.Event()

        async def send(message: str | bytes) -> None:
            sent.append(message)
            await never.wait()  # the connection's buffer never drains

        viewer = Viewer(send, lambda: aborted.append(True))
        hub.join(viewer)
        task = asyncio.create_task(viewer.run())
        handle = hub.opened("127.0.0.1:1")
        now = asyncio.get_running_loop().time()
        for i in range(10):
            for _ in range(3):
                handle(PeerPacket(0x07, b"d" * 100))  # 127 bytes each as a feed record
            hub.flush(now + i / 10)
            await asyncio.sleep(0)
        assert len(sent) == 1  # the hello, stuck
        assert viewer.queued_bytes - viewer._unbounded_bytes <= 1000  # the first counters come on top
        assert viewer.dropped == 30 - sum(len(m) // 127 for m, _ in viewer._queue if isinstance(m, bytes))
        assert viewer.dropped > 0 and hub.viewers == {viewer} and not aborted
        hub.flush(now + 6)  # nothing moved for longer than stall_timeout
        assert aborted == [True] and viewer.closed and hub.viewers == set() and hub.viewers_closed == 1
        assert viewer.queued_bytes == 0
        never.set()
        await asyncio.wait_for(task, 5)

    run(main())


def test_the_history_a_viewer_joins_with_does_not_count_against_its_bound() -> None:
    # A full history is as large as the queue's bound: a viewer on a slow
    # link must still get what arrives while its history goes out.
    limits = HubLimits(history_bytes=64 * 1024, viewer_queue_bytes=8 * 1024, flush_interval=3600)

    async def main() -> None:
        hub = Hub(limits=limits)
        handle = hub.opened("127.0.0.1:1")
        for _ in range(600):
            handle(PeerPacket(0x07, b"h" * 100))  # history: 64 KiB of custom data
        drain = asyncio.Event()
        sent: list[str | bytes] = []

        async def send(message: str | bytes) -> None:
            sent.append(message)
            await drain.wait()  # a slow link: nothing goes out until it is set

        viewer = Viewer(send, lambda: None)
        hub.join(viewer)
        task = asyncio.create_task(viewer.run())
        assert viewer.queued_bytes > limits.viewer_queue_bytes
        now = asyncio.get_running_loop().time()
        for i in range(20):  # 20 x 127 bytes, well within the bound on top of the history
            handle(PeerPacket(0x07, b"live %03d" % i + b"l" * 92))
            hub.flush(now + i / 100)
        assert viewer.dropped == 0
        drain.set()
        await until(lambda: viewer.queued_bytes == 0)
        live = [m for m in sent if isinstance(m, bytes) and b"live 0" in m]
        assert b"".join(live).count(b"live 0") == 20
        viewer.close()
        await asyncio.wait_for(task, 5)

    run(main())


def test_a_burst_beyond_the_batch_bound_is_counted_not_queued() -> None:
    limits = HubLimits(batch_bytes=4096, flush_interval=60)  # no flush during the burst

    async def main() -> None:
        async with page_and_peer(limits=limits) as (page, url):
            async with viewer(page) as feed:
                await feed.read(0)
                async with connect(url) as ws:
                    for _ in range(100):
                        await ws.send(packet(0x07, b"y" * 100))
                    await until(lambda: page.hub.received == 100)
                pending = len(page.hub._pending)
                assert 0 < pending < 100 and page.hub.shed == 100 - pending
                page.hub.flush(asyncio.get_running_loop().time())
                await feed.read(pending)
                counters = json.loads(await feed.ws.recv())  # the counters follow the batch
                assert counters["shed"] == 100 - pending and counters["dropped"] == 0
                assert len(feed.records) == pending

    run(main())


# -- the command line -----------------------------------------------------------------


def test_listen_web_prints_and_shows_each_packet() -> None:
    proc, url, page_url = start_listen_web("--json")
    try:
        port = int(page_url.rsplit(":", 1)[1].strip("/"))

        async def main() -> None:
            async with connect(f"ws://127.0.0.1:{port}/feed", origin=f"http://127.0.0.1:{port}") as ws:
                feed = Feed(ws)
                await feed.read(0)
                async with BusinessPeerClient(url) as client:
                    assert await client.notify_peer_custom_data("<b>both</b>")
                await feed.read(1)
                assert feed.texts() == ["<b>both</b>"]

        run(main())
        assert proc.stdout is not None
        assert json.loads(proc.stdout.readline())["text"] == "<b>both</b>"
    finally:
        proc.terminate()
        proc.wait(10)
    assert proc.returncode == 0


def test_listen_web_host_without_web_is_a_usage_error() -> None:
    proc = subprocess.run(
        [sys.executable, "-m", "velnor", "listen", "--web-host", "127.0.0.1"],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert proc.returncode == 2 and "--web-host needs --web PORT" in proc.stderr


def test_listen_web_on_a_busy_port_fails_with_one_line() -> None:
    async def main() -> None:
        async with serve_page(Hub()) as page:
            proc = await asyncio.create_subprocess_exec(
                sys.executable, "-m", "velnor", "listen", "--port", str(free_port()), "--web", str(page.port),
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
            )  # fmt: skip
            out, err = await proc.communicate()
            assert proc.returncode == 1
            assert err.decode().startswith(f"velnor: error: the live page cannot listen on 127.0.0.1:{page.port}")
            assert err.decode().count("\n") == 1 and out == b""

    run(main())
