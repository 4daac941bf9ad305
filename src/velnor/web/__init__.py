"""The live page of `velnor listen --web PORT`.

`Hub` watches a peer's connections and keeps what the page shows in ring
buffers; `serve_page` serves the page's static files (this folder) and its
feed over one websockets server::

    hub = Hub(forward=print_packet)
    async with serve_page(hub, "127.0.0.1", 8766) as page:
        async with serve_business_peer(print_packet, watcher=hub):
            print("page at", page.url)

The feed sends each packet as the peer received it; the page decodes it
with ``decoder.js``, an ES module that a browser peer can import on its own.
"""

from velnor.web.hub import Hub, HubLimits, Viewer
from velnor.web.server import WebPage, is_loopback, serve_page

__all__ = ["Hub", "HubLimits", "Viewer", "WebPage", "is_loopback", "serve_page"]
