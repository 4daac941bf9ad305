"""HAProxy and nginx in front of two `velnor listen` processes, configured as docs/balancer.md says."""

from __future__ import annotations

import asyncio
import re
import signal
import time
from pathlib import Path

import pytest

from _services import haproxy, nginx, require
from conftest import free_port
from test_cli import TIMEOUT, start_listen, stop
from velnor.client import BusinessPeerClient

ROOT = Path(__file__).resolve().parent.parent
HOSTS = 8
#: Seconds between two packets of one host.
PERIOD = 0.01


def recipe(balancer: str, front: int, peer1: int, peer2: int) -> str:
    """The configuration of `balancer` in docs/balancer.md with the ports of this test."""
    page = (ROOT / "docs" / "balancer.md").read_text(encoding="utf-8")
    (config,) = re.findall(rf"```{balancer}\n(.*?)```", page, flags=re.S)
    for documented, port in (("8765", front), ("8766", peer1), ("8767", peer2)):
        assert f"127.0.0.1:{documented}" in config
        config = config.replace(f"127.0.0.1:{documented}", f"127.0.0.1:{port}")
    return config


def test_no_haproxy_skips_here_and_fails_on_ci(monkeypatch: pytest.MonkeyPatch) -> None:
    import _services

    monkeypatch.setattr(_services.shutil, "which", lambda name: None)
    for ci, outcome in [("true", pytest.fail.Exception), ("", pytest.skip.Exception)]:
        monkeypatch.setenv("CI", ci)
        with pytest.raises(outcome, match="haproxy is not installed"):
            require("haproxy", "haproxy")


def texts_by_host(output: str) -> dict[str, list[int]]:
    """What a peer printed, as each host's packet numbers."""
    found: dict[str, list[int]] = {}
    for name, number in re.findall(r"text='(cam-\d+) (\d+)'", output):
        found.setdefault(name, []).append(int(number))
    return found


BALANCERS = {"haproxy": (haproxy, "haproxy"), "nginx": (nginx, "nginx-core libnginx-mod-stream")}


@pytest.mark.parametrize("balancer", sorted(BALANCERS))
def test_a_killed_peer_behind_a_balancer_moves_every_named_host_to_the_other(balancer: str) -> None:
    start, package = BALANCERS[balancer]
    require(balancer, package)
    peers = [start_listen("--summary", "3600") for _ in range(2)]
    ports = [int(url.rsplit(":", 1)[1]) for _, url in peers]
    front = free_port()
    sent = [0] * HOSTS  # notifications that returned True
    at_kill = [0] * HOSTS
    try:
        with start(recipe(balancer, front, *ports), front):

            async def host(i: int, client: BusinessPeerClient, stopping: asyncio.Event) -> None:
                n = 0
                while not stopping.is_set():
                    if await client.notify_peer_custom_data(f"cam-{i} {n}"):
                        sent[i] += 1
                    n += 1
                    await asyncio.sleep(PERIOD)

            async def main() -> float:
                stopping = asyncio.Event()
                clients = [
                    BusinessPeerClient(
                        f"ws://127.0.0.1:{front}",
                        name=f"cam-{i}",
                        reconnect=True,
                        backoff_initial=0.05,
                        backoff_max=0.2,
                    )
                    for i in range(HOSTS)
                ]
                for client in clients:
                    await client.connect()
                tasks = [asyncio.create_task(host(i, c, stopping)) for i, c in enumerate(clients)]
                await asyncio.sleep(1.5)
                peers[0][0].send_signal(signal.SIGKILL)
                killed = time.monotonic()
                at_kill[:] = sent
                # Every host goes on sending through the survivor.
                deadline = killed + TIMEOUT
                while min(s - k for s, k in zip(sent, at_kill, strict=True)) < 100:
                    assert time.monotonic() < deadline, f"a host did not come back: {sent} {at_kill}"
                    await asyncio.sleep(0.05)
                back = time.monotonic() - killed
                stopping.set()
                await asyncio.gather(*tasks)
                for client in clients:
                    await client.close()
                return back

            back = asyncio.run(asyncio.wait_for(main(), TIMEOUT * 2))
    finally:
        peers[0][0].kill()  # killed already, unless the test failed before
        killed_out, _ = peers[0][0].communicate(timeout=TIMEOUT)
        peers[1][0].send_signal(signal.SIGUSR1)  # the survivor's summary, one line per host
        time.sleep(0.5)
        code, survivor_out, survivor_err = stop(peers[1][0])
    assert code == 0, survivor_err
    before = texts_by_host(killed_out)
    after = texts_by_host(survivor_out)
    # leastconn spread the hosts over both peers before the kill.
    assert before and len(before) < HOSTS, before.keys()
    # Every host is on the survivor, its numbers going on where they were.
    assert sorted(after) == [f"cam-{i}" for i in range(HOSTS)]
    lost = 0
    for i in range(HOSTS):
        name = f"cam-{i}"
        got = sorted(before.get(name, []) + after[name])
        assert len(got) == len(set(got)), f"{name} printed twice"
        lost += sent[i] - len(got)
        if name in before:
            assert min(after[name]) > max(before[name]), name
    print(f"\n{balancer}: every host back after {back:.2f} s; {lost} packets returned True and were printed by no peer")
    assert 0 <= lost <= 10 * HOSTS
    # The survivor counts each host under its name: what it printed.
    counted = dict(re.findall(r"summary host=(cam-\d+) open=\d+ connections=\d+ packets=(\d+)", survivor_err))
    assert counted == {name: str(len(numbers)) for name, numbers in after.items()}, survivor_err
