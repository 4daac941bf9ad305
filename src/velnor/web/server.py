"""The page's server: its static files over plain HTTP and its feed over a WebSocket.

One websockets server does both, with no web framework: `process_request`
answers every plain HTTP request itself (the page, its modules, its style)
and lets only a request for ``/feed`` go on to the WebSocket handshake.

What it refuses:

- a Host header that is not one of this server's own names ("Misdirected
  Request"), so a page of another site cannot reach it through a name of its
  own that it points at 127.0.0.1 (DNS rebinding);
- a feed request whose Origin is not this server's own (a page of another
  site in the same browser must not read the feed);
- off loopback, the page and the feed without the random token of the URL
  printed at start, compared in constant time;
- any method but GET and HEAD ("Method Not Allowed", with Allow); the feed
  takes GET only;
- more than `max_viewers` feeds at once: the handshake completes and the
  feed is closed at once with code 1013 and a reason, the one thing a
  browser's WebSocket lets its page read;
- more than `max_connections` TCP connections at once, of any kind: one
  more is dropped as soon as it is accepted, before a byte of it is read,
  so the page's port can neither use up the process's descriptors (which
  the hosts' port shares) nor its memory; and a request that has not come
  in whole within `handshake_timeout` seconds is dropped.

Every response carries a strict Content-Security-Policy: scripts, styles
and connections only from this server, no inline script or style, no
framing.
"""

from __future__ import annotations

import asyncio
import contextlib
import hmac
import http
import ipaddress
import secrets
import socket
from collections.abc import AsyncIterator, Mapping
from dataclasses import dataclass
from importlib import resources
from urllib.parse import parse_qs, urlsplit

from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.datastructures import Headers
from websockets.exceptions import ConnectionClosed
from websockets.frames import CloseCode
from websockets.http11 import Request, Response

from velnor.peer import default_accept_batch
from velnor.web.hub import Hub, Viewer

__all__ = ["ConnectionGate", "WebPage", "is_loopback", "serve_page"]

FEED_PATH = "/feed"
#: Files of the page, by the path they are served at.
STATIC_FILES: Mapping[str, str] = {
    "/": "index.html",
    "/index.html": "index.html",
    "/page.js": "page.js",
    "/feed.js": "feed.js",
    "/decoder.js": "decoder.js",
    "/charts.js": "charts.js",
    "/style.css": "style.css",
    "/favicon.svg": "favicon.svg",
}
#: The paths that show packets and so need the token where one is required.
PROTECTED = frozenset({"/", "/index.html", FEED_PATH})
CONTENT_TYPES: Mapping[str, str] = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".svg": "image/svg+xml",
}
DEFAULT_MAX_VIEWERS = 16
#: TCP connections the page's port holds at once, viewers included: far
#: below a process's usual 1,024 descriptors.
DEFAULT_MAX_CONNECTIONS = 64
#: Seconds a connection has to send its whole request (a slow sender of
#: headers holds a slot for no longer).
DEFAULT_HANDSHAKE_TIMEOUT = 5.0
#: The methods the page answers; the feed's handshake is a GET.
ALLOWED_METHODS = ("GET", "HEAD")
#: Bytes a viewer may send in one message; the page sends nothing.
VIEWER_MAX_MESSAGE = 1024
#: The write buffer of a feed connection; the viewer's queue is in front of it.
VIEWER_WRITE_LIMIT = 256 * 1024
#: Seconds a viewer gets to answer the close when the page stops; one that
#: stopped reading would otherwise hold the stop for websockets' 10 s.
VIEWER_CLOSE_TIMEOUT = 1.0

TOKEN_REQUIRED = "This page needs the token of the URL that velnor listen printed at start.\n"
WRONG_HOST = "This server does not answer to that Host.\n"
WRONG_ORIGIN = "The feed is only for the page this server serves.\n"
METHOD_NOT_ALLOWED = "This page answers GET and HEAD only.\n"
#: The close reason a viewer over the limit gets; the page shows it.
TOO_MANY_VIEWERS = "too many viewers at once ({limit}); close one and try again"


def is_loopback(host: str) -> bool:
    """True for "localhost" and for an address in 127.0.0.0/8 or ::1."""
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _is_ip_literal(name: str) -> bool:
    try:
        ipaddress.ip_address(name.strip("[]"))
    except ValueError:
        return False
    return True


def _wildcard(host: str) -> bool:
    return host in ("", "0.0.0.0", "::")


def _split_host(value: str) -> tuple[str, int | None]:
    """("name", port) of a Host header; port None when it names none."""
    value = value.strip().lower()
    if value.startswith("["):
        name, _, rest = value.partition("]")
        name += "]"
        port = rest[1:] if rest.startswith(":") else None
    else:
        name, sep, port_text = value.rpartition(":")
        if not sep:
            name, port_text = value, ""
        port = port_text or None
    try:
        return name, None if port is None else int(port)
    except ValueError:
        return name, -1


class _HostCheck:
    """The Host names a request may carry: the bound address, and on loopback
    "localhost" and the loopback addresses.  On a wildcard address any IP
    literal and this machine's own names.  A name of another site that
    resolves here is never one of them."""

    def __init__(self, host: str, port: int) -> None:
        self.port = port
        self.any_ip = _wildcard(host)
        names = {f"[{host}]" if ":" in host else host}
        if is_loopback(host):
            names |= {"localhost", "127.0.0.1", "[::1]"}
        if self.any_ip:
            names |= {"localhost", socket.gethostname(), socket.getfqdn()}
        self.names = {name.lower() for name in names}

    def __call__(self, value: str | None) -> bool:
        if not value:
            return False
        name, port = _split_host(value)
        if (port or 80) != self.port:
            return False
        return name in self.names or (self.any_ip and _is_ip_literal(name))


class ConnectionGate:
    """How many connections the page's port holds, and the decision to take
    one more: no I/O here, the server calls `admit` as each is accepted and
    `release` as each ends."""

    def __init__(self, limit: int) -> None:
        if limit < 1:
            raise ValueError("max_connections must be at least 1")
        self.limit = limit
        self.open = 0
        self.refused = 0  # connections dropped at accept for the limit

    def admit(self) -> bool:
        """True, and the connection counted, when there is room for it."""
        if self.open >= self.limit:
            self.refused += 1
            return False
        self.open += 1
        return True

    def release(self) -> None:
        self.open -= 1


def _security_headers(host: str) -> list[tuple[str, str]]:
    # The feed is named with its ws:// address as well as 'self', for
    # browsers that do not let 'self' match a WebSocket scheme.
    policy = (
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
        f"connect-src 'self' ws://{host}; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
    )
    return [
        ("Content-Security-Policy", policy),
        ("X-Content-Type-Options", "nosniff"),
        ("Referrer-Policy", "no-referrer"),
        ("X-Frame-Options", "DENY"),
        ("Cross-Origin-Opener-Policy", "same-origin"),
        ("Cross-Origin-Resource-Policy", "same-origin"),
        ("Cache-Control", "no-store"),
    ]


def _load_files() -> dict[str, bytes]:
    folder = resources.files("velnor.web")
    return {path: (folder / name).read_bytes() for path, name in STATIC_FILES.items()}


@dataclass
class WebPage:
    """A running page server, as yielded by `serve_page`."""

    server: Server
    hub: Hub
    host: str
    port: int
    token: str | None
    #: The count of the port's connections, and of those refused for the limit.
    connections: ConnectionGate

    @property
    def url(self) -> str:
        """The page's address, with the token when one is required."""
        host = socket.gethostname() if _wildcard(self.host) else self.host
        host = f"[{host}]" if ":" in host else host
        query = "" if self.token is None else f"?token={self.token}"
        return f"http://{host}:{self.port}/{query}"


@contextlib.asynccontextmanager
async def serve_page(
    hub: Hub,
    host: str = "127.0.0.1",
    port: int = 0,
    *,
    token: str | bool | None = None,
    max_viewers: int = DEFAULT_MAX_VIEWERS,
    max_connections: int = DEFAULT_MAX_CONNECTIONS,
    handshake_timeout: float = DEFAULT_HANDSHAKE_TIMEOUT,
) -> AsyncIterator[WebPage]:
    """Serve the page of `hub` on `host`:`port` for the duration of the block.

    `token` None: a random token is required off loopback and none on it;
    True: a random one is required anyway; a string: that one is required.
    `max_viewers` bounds the feeds open at once, `max_connections` the TCP
    connections of any kind, and `handshake_timeout` the seconds a
    connection has for its request.
    """
    if token == "":
        raise ValueError("an empty token would let anybody in; give None for a random one")
    if token is None:
        token = not is_loopback(host)
    if token is True:
        token = secrets.token_urlsafe(32)
    elif token is False:
        if not is_loopback(host):
            raise ValueError(f"a page served on {host}, off loopback, needs a token")
        token = None
    if max_viewers < 1:
        raise ValueError("max_viewers must be at least 1")
    if max_connections < max_viewers:
        raise ValueError("max_connections must be at least max_viewers")
    if not handshake_timeout > 0:
        raise ValueError("handshake_timeout must be positive")
    gate = ConnectionGate(max_connections)

    class GatedConnection(ServerConnection):
        """A connection of the page's port, counted from accept to close."""

        admitted = False

        def connection_made(self, transport: asyncio.BaseTransport) -> None:
            super().connection_made(transport)
            self.admitted = gate.admit()
            if not self.admitted:
                self.transport.abort()  # before reading a byte; websockets' handler sees it lost

        def connection_lost(self, exc: Exception | None) -> None:
            if self.admitted:
                self.admitted = False
                gate.release()
            super().connection_lost(exc)

    files = _load_files()
    expected = token.encode() if token else None
    host_ok: _HostCheck | None = None

    def has_token(query: str) -> bool:
        if expected is None:
            return True
        given = parse_qs(query).get("token", [""])[0]
        return hmac.compare_digest(given.encode(), expected)

    def respond(status: http.HTTPStatus, body: bytes, content_type: str, host: str, head: bool = False) -> Response:
        headers = Headers([("Content-Type", content_type), ("Content-Length", str(len(body)))])
        for name, value in _security_headers(host):
            headers[name] = value
        return Response(status.value, status.phrase, headers, b"" if head else body)

    def text(status: http.HTTPStatus, message: str, host: str) -> Response:
        return respond(status, message.encode(), "text/plain; charset=utf-8", host)

    def process_request(connection: ServerConnection, request: Request) -> Response | None:
        assert host_ok is not None
        hosts = request.headers.get_all("Host")
        host_header = hosts[0] if len(hosts) == 1 else ""
        if not host_ok(host_header):
            return text(http.HTTPStatus.MISDIRECTED_REQUEST, WRONG_HOST, "invalid")
        parts = urlsplit(request.path)
        path = parts.path
        # Methods are case-sensitive: "get" is not GET.
        allowed = ("GET",) if path == FEED_PATH else ALLOWED_METHODS
        head = request.method == "HEAD"  # a response to it never has a body
        if request.method not in allowed:
            plain = "text/plain; charset=utf-8"
            response = respond(
                http.HTTPStatus.METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED.encode(), plain, host_header, head
            )
            response.headers["Allow"] = ", ".join(allowed)
            return response
        if path not in STATIC_FILES and path != FEED_PATH:
            return respond(http.HTTPStatus.NOT_FOUND, b"Not found.\n", "text/plain; charset=utf-8", host_header, head)
        if path in PROTECTED and not has_token(parts.query):
            return respond(
                http.HTTPStatus.FORBIDDEN, TOKEN_REQUIRED.encode(), "text/plain; charset=utf-8", host_header, head
            )
        if path != FEED_PATH:
            name = STATIC_FILES[path]
            content_type = CONTENT_TYPES[name[name.rindex(".") :]]
            return respond(http.HTTPStatus.OK, files[path], content_type, host_header, head)
        origins = request.headers.get_all("Origin")
        if len(origins) != 1 or origins[0].lower() != f"http://{host_header.strip().lower()}":
            return text(http.HTTPStatus.FORBIDDEN, WRONG_ORIGIN, host_header)
        return None  # on to the WebSocket handshake; the viewer limit is checked there

    async def feed(connection: ServerConnection) -> None:
        if len(hub.viewers) >= max_viewers:
            # Refused after the handshake, not with a 503 before it: a browser
            # shows its page the close code and reason, never an HTTP status.
            await connection.close(CloseCode.TRY_AGAIN_LATER, TOO_MANY_VIEWERS.format(limit=max_viewers))
            return
        viewer = Viewer(connection.send, connection.transport.abort)
        hub.join(viewer)
        sending = asyncio.create_task(viewer.run())
        try:
            # The page sends nothing; reading goes on for the pings and the close.
            with contextlib.suppress(ConnectionClosed):
                async for _ in connection:
                    pass
        finally:
            hub.leave(viewer)
            viewer.close()
            sending.cancel()
            with contextlib.suppress(asyncio.CancelledError, ConnectionClosed):
                await sending

    async with serve(
        feed,
        host,
        port,
        process_request=process_request,
        compression=None,
        max_size=VIEWER_MAX_MESSAGE,
        max_queue=4,
        write_limit=VIEWER_WRITE_LIMIT,
        close_timeout=VIEWER_CLOSE_TIMEOUT,
        open_timeout=handshake_timeout,
        server_header=None,
        create_connection=GatedConnection,
        # Accepted a batch at a time, as the peer's port: the connections of
        # one batch hold descriptors before the gate can drop them.
        backlog=default_accept_batch(),
    ) as server:
        bound_port: int = server.sockets[0].getsockname()[1]
        host_ok = _HostCheck(host, bound_port)
        async with hub.running():
            yield WebPage(server, hub, host, bound_port, token, gate)
