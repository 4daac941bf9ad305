"""Real servers the tests start on loopback: redis-server, HAProxy and nginx.

Each comes from Debian (.ci/services.sh installs them when missing; locally
``apt-get install -y redis-server haproxy nginx-core libnginx-mod-stream``).  A test that needs one skips
with the reason when it is absent, and fails instead under CI=true.
"""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import tempfile
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import free_port

#: Seconds a server gets to start answering.
START = 15.0


def require(program: str, package: str) -> str:
    """The path of `program`; skip the calling test without it, or fail it on CI."""
    path = shutil.which(program)
    if path is not None:
        return path
    reason = f"{program} is not installed (apt-get install -y {package})"
    if os.environ.get("CI") == "true":
        pytest.fail(f"cannot run on CI: {reason}")
    pytest.skip(reason)


def wait_port(port: int, proc: subprocess.Popen[bytes], what: str) -> None:
    deadline = time.monotonic() + START
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                raise AssertionError(f"{what} did not start: {proc.communicate()}") from None
            time.sleep(0.02)


class RedisServer:
    """A redis-server of its own, on a free loopback port, keeping nothing on disk."""

    def __init__(self, port: int | None = None) -> None:
        self.binary = require("redis-server", "redis-server")
        self.port = port or free_port()
        self.proc: subprocess.Popen[bytes] | None = None
        self._dir = tempfile.TemporaryDirectory(prefix="velnor-redis-")

    def start(self) -> None:
        self.proc = subprocess.Popen(
            [
                *(self.binary, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"),
                *("--dir", self._dir.name, "--daemonize", "no", "--loglevel", "warning"),
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        wait_port(self.port, self.proc, "redis-server")

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        self.proc = None

    def url(self, stream: str) -> str:
        return f"redis://127.0.0.1:{self.port}/{stream}"

    def client(self) -> object:
        import redis

        return redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=START)

    def close(self) -> None:
        self.stop()
        self._dir.cleanup()


@contextmanager
def redis_server() -> Iterator[RedisServer]:
    server = RedisServer()
    server.start()
    try:
        yield server
    finally:
        server.close()


@contextmanager
def haproxy(config: str, port: int) -> Iterator[subprocess.Popen[bytes]]:
    """HAProxy in the foreground with `config`, once it accepts on `port`."""
    binary = require("haproxy", "haproxy")
    with tempfile.TemporaryDirectory(prefix="velnor-haproxy-") as folder:
        path = Path(folder, "haproxy.cfg")
        path.write_text(config)
        check = subprocess.run([binary, "-c", "-f", str(path)], capture_output=True, text=True, check=False)
        assert check.returncode == 0, check.stdout + check.stderr
        proc = subprocess.Popen([binary, "-db", "-f", str(path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            wait_port(port, proc, "haproxy")
            yield proc
        finally:
            proc.kill()
            proc.communicate()


#: Where Debian's nginx keeps its stream module (libnginx-mod-stream).
NGINX_STREAM = Path("/usr/lib/nginx/modules/ngx_stream_module.so")


@contextmanager
def nginx(stream: str, port: int) -> Iterator[subprocess.Popen[bytes]]:
    """nginx in the foreground with `stream` (a ``stream { ... }`` block), once it accepts on `port`."""
    binary = require("nginx", "nginx-core libnginx-mod-stream")
    with tempfile.TemporaryDirectory(prefix="velnor-nginx-") as folder:
        load = f"load_module {NGINX_STREAM};\n" if NGINX_STREAM.exists() else ""
        path = Path(folder, "nginx.conf")
        path.write_text(
            # One process: a killed master would leave its worker holding our pipe.
            f"{load}daemon off;\nmaster_process off;\nworker_processes 1;\npid {folder}/nginx.pid;\nerror_log stderr warn;\n"
            f"events {{}}\n{stream}"
        )
        command = [binary, "-e", "stderr", "-p", folder, "-c", str(path)]
        check = subprocess.run([*command, "-t"], capture_output=True, text=True, check=False)
        assert check.returncode == 0, check.stdout + check.stderr
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            wait_port(port, proc, "nginx")
            yield proc
        finally:
            proc.kill()
            proc.communicate()
