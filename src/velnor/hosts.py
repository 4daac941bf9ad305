"""Hosts as the peer knows them: a name per host, and what each one sent.

A client names its host in the opening handshake, in the request header
`HOST_HEADER` (``X-Velnor-Host: screencast-7``).  The name follows
`NAME_RULE`; `check_host_name` enforces it for the client, and the peer
refuses a handshake whose header breaks it (HTTP 400, the rule in the
body).  Every connection with one name is the same `Host`: a reconnect
carries on its counters and delay statistics.  A connection without the
header is a host of its own, named after its socket address
("127.0.0.1:50412"), as before names existed; host names never contain a
colon, so the two kinds never meet.

`HostRegistry` holds the hosts of one peer (plain objects, no I/O): the
peer tells it when a connection opens and closes, and wraps each
connection's packet handler with `HostRegistry.handler`, which counts
every packet and feeds the delay markers to the host's `DelayStats`.
"""

from __future__ import annotations

import re
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, NamedTuple

from velnor import peer_commands
from velnor.delay import DelayStats, DelaySummary, parse_marker

if TYPE_CHECKING:
    from velnor.peer import PacketHandler, PeerPacket

__all__ = [
    "DEFAULT_MAX_HOSTS",
    "HOST_HEADER",
    "NAME_MAX_LENGTH",
    "NAME_RULE",
    "Counting",
    "Host",
    "HostRegistry",
    "check_host_name",
    "host_name_problem",
]

#: The request header of the opening handshake that names the host.
HOST_HEADER = "X-Velnor-Host"
NAME_MAX_LENGTH = 64
NAME_RULE = (
    f"a host name has 1 to {NAME_MAX_LENGTH} characters: ASCII letters, digits, '.', '_' and '-', "
    "and starts with a letter or a digit"
)
_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")
#: Hosts a registry remembers, open or closed; past it the host that closed
#: longest ago is forgotten (its counts go to `HostRegistry.forgotten`).
DEFAULT_MAX_HOSTS = 10_000
#: The reason a delay marker that cannot be read is counted under.
BAD_MARKER = "marker"

_DELAY = peer_commands.PEER_BINARY_SUBCMD_DELAY_METRIC
_HEADER_BYTES = 11  # the fixed fields in front of a packet's data


def host_name_problem(name: object) -> str | None:
    """Why `name` is not a host name (`NAME_RULE` and what breaks it), or None if it is one."""
    if not isinstance(name, str):
        return f"a host name is a str, not {type(name).__name__}"
    if not name:
        return f"empty host name: {NAME_RULE}"
    if len(name) > NAME_MAX_LENGTH:
        return f"host name too long ({len(name)} characters): {NAME_RULE}"
    if not _NAME.fullmatch(name):
        return f"bad host name {name!r}: {NAME_RULE}"
    return None


def check_host_name(name: object) -> str:
    """`name` if it is a host name; else ValueError (TypeError for a non-str) naming the rule."""
    problem = host_name_problem(name)
    if problem is not None:
        raise (ValueError if isinstance(name, str) else TypeError)(problem)
    assert isinstance(name, str)
    return name


@dataclass(eq=False)
class Host:
    """One host: the connections of one name (or one socket address) and what they sent.

    Counters run from the host's first connection on, across reconnects.
    `packets` and `bytes` are by subcommand code (bytes of whole packets);
    `bad` is by reason (see `velnor.peer.PacketError.reason`; "text" for a
    text message, "marker" for a delay marker that cannot be read).
    """

    name: str
    #: True when the name came from the handshake, False for a socket address.
    named: bool
    #: Wall clock (seconds) of the first connection.
    first_seen: float
    delay: DelayStats
    connections_open: int = 0
    connections_total: int = 0
    #: Wall clock of the last connection's end; None while one is open or before any ended.
    closed_at: float | None = None
    packets: dict[int, int] = field(default_factory=dict)
    bytes: dict[int, int] = field(default_factory=dict)
    bad: dict[str, int] = field(default_factory=dict)

    @property
    def reconnects(self) -> int:
        """Connections after the first one."""
        return max(0, self.connections_total - 1)

    def count_bad(self, reason: str) -> None:
        self.bad[reason] = self.bad.get(reason, 0) + 1

    def merge(self, other: Host) -> None:
        """Add `other`'s counters and its delays since it was first seen to this host's."""
        self.delay.absorb(other.delay)
        self.connections_total += other.connections_total
        for mine, theirs in ((self.packets, other.packets), (self.bytes, other.bytes)):
            for code, n in theirs.items():
                mine[code] = mine.get(code, 0) + n
        for reason, n in other.bad.items():
            self.bad[reason] = self.bad.get(reason, 0) + n


class Counting(NamedTuple):
    """What the handler of `HostRegistry.handler` does, in parts, for a caller that counts
    a packet itself: add one to `packets[subcmd]` and its size (the data and the 11
    bytes in front of it) to `sizes[subcmd]`, then call `forward`; a packet of
    `slow_subcmd` goes to `handler` (which counts it and more) instead."""

    packets: dict[int, int]
    sizes: dict[int, int]
    slow_subcmd: int
    forward: PacketHandler
    handler: PacketHandler


class HostRegistry:
    """The hosts of one peer, by name, in the order they were first seen.

    At most `max_hosts` are remembered; when a new one comes past it, the
    host whose last connection closed longest ago is forgotten and its
    counters are added to `forgotten`.  `clock` is the wall clock: receive
    times, delays and the statistics' windows.
    """

    def __init__(self, max_hosts: int = DEFAULT_MAX_HOSTS, clock: Callable[[], float] = time.time) -> None:
        if max_hosts < 1:
            raise ValueError("max_hosts must be at least 1")
        self.max_hosts = max_hosts
        self.clock = clock
        self.hosts: dict[str, Host] = {}
        self.forgotten = Host("_forgotten", False, clock(), DelayStats(clock()))
        # Closed hosts, the longest closed first: the ones to forget.
        self._closed: dict[str, None] = {}

    def __len__(self) -> int:
        return len(self.hosts)

    def __iter__(self) -> Iterator[Host]:
        return iter(list(self.hosts.values()))

    def get(self, name: str) -> Host | None:
        """The host of `name` (a host name or a socket address), or None."""
        return self.hosts.get(name)

    def opened(self, name: str, named: bool) -> Host:
        """A connection of `name` has opened: its host, made on its first connection."""
        host = self.hosts.get(name)
        if host is None:
            while len(self.hosts) >= self.max_hosts and self._closed:
                oldest = next(iter(self._closed))
                del self._closed[oldest]
                self.forgotten.merge(self.hosts.pop(oldest))
            now = self.clock()
            host = Host(name, named, now, self._new_stats(now))
            self.hosts[name] = host
        self._closed.pop(name, None)
        host.connections_open += 1
        host.connections_total += 1
        host.closed_at = None
        return host

    def _new_stats(self, now: float) -> DelayStats:
        """The delay statistics of a host first seen at `now`."""
        return DelayStats(now)

    def closed(self, host: Host) -> None:
        """A connection of `host` has ended."""
        host.connections_open -= 1
        if host.connections_open == 0:
            host.closed_at = self.clock()
            if self.hosts.get(host.name) is host:
                self._closed[host.name] = None

    def handler(self, host: Host, forward: PacketHandler) -> PacketHandler:
        """A packet handler that counts each packet for `host` and then calls `forward`."""
        packets = host.packets
        sizes = host.bytes
        add_delay = host.delay.add
        count_bad = host.count_bad
        clock = self.clock

        def handle(packet: PeerPacket) -> object:
            # Once per packet: keep the work fixed and small.
            subcmd = packet.subcmd
            data = packet.data
            packets[subcmd] = packets.get(subcmd, 0) + 1
            sizes[subcmd] = sizes.get(subcmd, 0) + len(data) + _HEADER_BYTES
            if subcmd == _DELAY:
                marker = parse_marker(data)
                if marker is None:
                    count_bad(BAD_MARKER)
                else:
                    now = clock()
                    add_delay(now * 1000.0 - marker[1], marker[0], now)
            return forward(packet)  # CAUTION: runs the caller's code

        return handle

    def counting(self, host: Host, forward: PacketHandler) -> Counting | None:
        """`handler(host, forward)` in parts (see `Counting`), or None when a
        subclass changed what `handler` does."""
        if type(self).handler is not HostRegistry.handler:
            return None
        return Counting(host.packets, host.bytes, _DELAY, forward, self.handler(host, forward))

    def summaries(self, host: Host) -> dict[str, DelaySummary]:
        """The delay summaries of `host` (see `DelayStats.summaries`) as of now."""
        return host.delay.summaries(self.clock())

    def summary_lines(self) -> list[str]:
        """One line per host: its connections, packets and delays over 10 s, 1 min and in all."""
        now = self.clock()
        return [summary_line(host, host.delay.summaries(now)) for host in self]


def _ms(value: float | None) -> str:
    return "-" if value is None else f"{value:.1f}"


def summary_line(host: Host, summaries: dict[str, DelaySummary]) -> str:
    """The summary line of `host`, e.g.::

    host=cam-1 open=1 connections=2 packets=1200 bad=0 delay 10s: n=300 p50=3.1 p95=8.0 p99=9.9 max=12.0 ms fps=30.0 not_comparable=0; ...
    """
    parts = [
        f"host={host.name} open={host.connections_open} connections={host.connections_total} "
        f"packets={sum(host.packets.values())} bad={sum(host.bad.values())}"
    ]
    for name, s in summaries.items():
        fps = "-" if s.frames_per_second is None else f"{s.frames_per_second:.1f}"
        parts.append(
            f"delay {name}: n={s.count} p50={_ms(s.p50_ms)} p95={_ms(s.p95_ms)} p99={_ms(s.p99_ms)} "
            f"max={_ms(s.max_ms)} ms fps={fps} not_comparable={s.not_comparable}"
        )
    return "; ".join(parts)
