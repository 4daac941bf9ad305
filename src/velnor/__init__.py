"""velnor: binary notifications to a business peer over a WebSocket.

Importing this package is cheap on purpose: it does not load the native
module ``velnor.peer_custom_data``.  Import that (or ``velnor.client``)
when you need it.
"""

__version__ = "0.2.0.dev0"
__all__ = ["__version__"]
