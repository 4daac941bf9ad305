"""The command line, run as `python -m velnor` in a subprocess against real peers."""

from __future__ import annotations

import importlib.util
import json
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any

import pytest
from websockets.sync.client import connect

from conftest import free_port
from velnor import cli

TIMEOUT = 30


def velnor(*args: str | bytes) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "velnor", *args], capture_output=True, text=True, timeout=TIMEOUT, check=False
    )


def start_listen(
    *args: str, env: dict[str, str] | None = None, preexec_fn: Callable[[], None] | None = None, encoding: str = "utf-8"
) -> tuple[subprocess.Popen[str], str]:
    """`velnor listen` on a free port, returned once it accepts WebSocket connections."""
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "velnor", "listen", "--port", str(port), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        encoding=encoding,
        env=None if env is None else {**os.environ, **env},
        preexec_fn=preexec_fn,
    )
    url = f"ws://127.0.0.1:{port}"
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            with connect(url, open_timeout=TIMEOUT):
                return proc, url
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                raise AssertionError(f"listen did not start: {proc.communicate()}") from None
            time.sleep(0.05)


def read_line(proc: subprocess.Popen[str]) -> str:
    """The next line `proc` prints, failing after TIMEOUT rather than blocking."""
    assert proc.stdout is not None
    with selectors.DefaultSelector() as selector:
        selector.register(proc.stdout, selectors.EVENT_READ)
        assert selector.select(TIMEOUT), "no output from listen"
    return proc.stdout.readline()


def stop(proc: subprocess.Popen[str]) -> tuple[int, str, str]:
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=TIMEOUT)
    return proc.returncode, out, err


@pytest.fixture(scope="module")
def json_listener() -> Iterator[tuple[subprocess.Popen[str], str]]:
    proc, url = start_listen("--json")
    yield proc, url
    proc.kill()
    proc.communicate()


def test_demo_prints_what_the_peer_decoded() -> None:
    result = velnor("demo")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    pattern = re.compile(r"^(\w+) +code=0x([0-9a-f]{2}) length=(\d+) text='(.*)'$")
    rows = [pattern.match(line) for line in lines]
    assert all(rows), lines
    decoded = [(m[1], int(m[2], 16), int(m[3]), m[4]) for m in rows if m]
    assert [(kind, code) for kind, code, _, _ in decoded] == [
        ("custom_data", 0x07),
        ("delay_metric", 0x08),
        ("performance_stats", 0x09),
    ]
    assert all(length == len(text.encode()) for _, _, length, text in decoded)
    assert json.loads(decoded[1][3])["event"] == "delay_metric"
    stats = decoded[2][3]
    assert list(json.loads(stats)) == sorted(json.loads(stats))


@pytest.mark.parametrize(
    ("args", "kind", "text_check"),
    [
        (["custom", "hé there", "--source", "cli", "-v"], "custom_data", lambda t: t == "hé there"),
        (["delay", "7"], "delay_metric", lambda t: json.loads(t)["frame_count"] == 7),
        (["delay", "0"], "delay_metric", lambda t: json.loads(t)["frame_count"] == 0),
        (["stats", '{"b": 1, "a": [2]}'], "performance_stats", lambda t: t == '{"a":[2],"b":1}'),
    ],
    ids=["custom", "delay", "delay 0", "stats"],
)
def test_send_to_a_listening_peer(
    json_listener: tuple[subprocess.Popen[str], str], args: list[str], kind: str, text_check: Callable[[str], bool]
) -> None:
    proc, url = json_listener
    result = velnor("send", "--url", url, *args)
    assert (result.returncode, result.stdout) == (0, "True\n"), result.stderr
    if "-v" in args:
        assert "Sent custom_data binary notify source=cli length=9" in result.stderr
    else:
        assert result.stderr == ""
    shown = json.loads(read_line(proc))
    assert (shown["kind"], shown["length"]) == (kind, len(shown["text"].encode()))
    assert text_check(shown["text"])


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["frobnicate"],
        ["send", "custom", "x"],
        ["send", "--url", "http://127.0.0.1:1", "custom", "x"],
        ["send", "--url", "ws://127.0.0.1:1", "shout", "x"],
        ["send", "--url", "ws://127.0.0.1:1", "delay", "1.5"],
        ["send", "--url", "ws://127.0.0.1:1", "delay", "many"],
        ["send", "--url", "ws://127.0.0.1:1", "stats", "{not json"],
        ["send", "--url", "ws://127.0.0.1:1", "stats", "[1, 2]"],
        ["listen", "--port", "http"],
        ["listen", "--loop", "trio"],
    ],
    ids=lambda a: " ".join(a) or "nothing",
)
def test_bad_arguments_exit_2(args: Sequence[str]) -> None:
    result = velnor(*args)
    assert result.returncode == 2
    assert "usage:" in result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize("command", sorted(cli.command_parsers()))
def test_every_option_is_in_the_usage_line_and_the_module_synopsis(command: str) -> None:
    # Each option is named in either of its spellings: -v or --verbose.
    parser = cli.command_parsers()[command]
    options = [a.option_strings for a in parser._actions if a.option_strings and a.dest != "help"]
    assert options

    def missing(text: str) -> list[list[str]]:
        named = set(re.findall(r"(?<![\w-])(--?[\w-]+)", text))
        return [spellings for spellings in options if not named & set(spellings)]

    synopsis = cli.__doc__.split(f"velnor {command}", 1)[1].split("\n    velnor ", 1)[0].split("\n\n", 1)[0]
    assert missing(parser.format_usage()) == []
    assert missing(synopsis) == []


@pytest.mark.parametrize(
    ("url", "problem"),
    [
        ("ws://127.0.0.1:99999", "bad port in 'ws://127.0.0.1:99999': '99999' is not a number from 0 to 65535"),
        ("ws://127.0.0.1:http", "bad port in 'ws://127.0.0.1:http': 'http' is not a number from 0 to 65535"),
        ("ws://[::1]:-1", "bad port in 'ws://[::1]:-1': '-1' is not a number from 0 to 65535"),
        ("ws://h:80:81", "bad port in 'ws://h:80:81': '80:81' is not a number from 0 to 65535"),
        (
            "ws://h:" + "9" * 5000,
            f"bad port in {'ws://h:' + '9' * 5000!r}: {'9' * 5000!r} is not a number from 0 to 65535",
        ),
        ("ws://[::1:8765", "bad host in 'ws://[::1:8765': Invalid IPv6 URL"),
        ("ws://.é", "bad host in 'ws://.é': label empty or too long"),
        ("ws://.é:65535", "bad host in 'ws://.é:65535': label empty or too long"),  # the port is good
        ("ws://[zz]:8765", "bad host in 'ws://[zz]:8765': 'zz' does not appear to be an IPv4 or IPv6 address"),
        ("http://127.0.0.1:8765", "not a WebSocket URL: 'http://127.0.0.1:8765' (scheme isn't ws or wss)"),
        ("ws://", "not a WebSocket URL: 'ws://' (hostname isn't provided)"),
    ],
    ids=lambda value: value[:40],
)
def test_a_bad_url_says_what_is_wrong(url: str, problem: str, capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit) as exited:
        cli.main(["send", "--url", url, "custom", "x"])
    assert exited.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1] == f"velnor send: error: argument --url: {problem}"


def test_unreachable_url_exits_1_with_one_line() -> None:
    url = f"ws://127.0.0.1:{free_port()}"
    result = velnor("send", "--url", url, "custom", "hello")
    assert result.returncode == 1
    assert result.stdout == "False\n"
    assert result.stderr == f"velnor: error: cannot connect to {url}: connection refused\n"


def test_notification_not_sent_exits_1(json_listener: tuple[subprocess.Popen[str], str]) -> None:
    """A text that is not valid Unicode (a lone surrogate from a non-UTF-8 argv byte) is refused."""
    if sys.getfilesystemencoding() != "utf-8":
        pytest.skip("needs a UTF-8 file system encoding")
    _, url = json_listener
    result = subprocess.run(
        [sys.executable, "-m", "velnor", "send", "--url", url, "custom", os.fsencode("a\udcff")],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        check=False,
    )
    assert (result.returncode, result.stdout) == (1, "False\n")
    assert len(result.stderr.splitlines()) == 1
    assert result.stderr.startswith("velnor: error: the custom notification was not sent")


def test_listen_stops_cleanly_on_sigint() -> None:
    proc, url = start_listen()
    with connect(url) as ws:
        ws.send(b"\x5a\x5b\xd3\x1f\x00\x00\x00\x05\x07\x00\x02hi")
        line = read_line(proc)
        returncode, _, err = stop(proc)
    assert line == "custom_data       code=0x07 length=2 text='hi'\n"
    assert returncode == 0
    assert "Traceback" not in err and "KeyboardInterrupt" not in err
    assert err.startswith(f"velnor: listening on {url}")


def test_listen_stops_within_two_seconds_when_a_client_never_answers_the_close() -> None:
    """A client that finished its handshake and then reads nothing: Ctrl-C waits 2 s for its close, not longer."""
    proc, url = start_listen()
    port = int(url.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(
            b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )
        assert sock.recv(4096).startswith(b"HTTP/1.1 101")
        started = time.monotonic()
        returncode, _, err = stop(proc)
        took = time.monotonic() - started
    assert returncode == 0, err
    assert 2.0 <= took < 10, took


def packet(text: str) -> bytes:
    data = text.encode()
    return b"\x5a\x5b\xd3\x1f" + (len(data) + 3).to_bytes(4, "big") + b"\x07" + len(data).to_bytes(2, "big") + data


def test_a_text_that_starts_with_a_dash_follows_a_double_dash(json_listener: tuple[subprocess.Popen[str], str]) -> None:
    proc, url = json_listener
    refused = velnor("send", "--url", url, "custom", "-hello")
    assert refused.returncode == 2
    result = velnor("send", "--url", url, "custom", "--", "-hello")
    assert (result.returncode, result.stdout) == (0, "True\n"), result.stderr
    assert json.loads(read_line(proc))["text"] == "-hello"


def test_listen_exits_quietly_when_stdout_is_closed() -> None:
    """`velnor listen | head -n 1`: after the reader has gone the next packet ends it, with no traceback."""
    proc, url = start_listen()
    assert proc.stdout is not None
    with connect(url) as ws:
        ws.send(packet("first"))
        assert "first" in read_line(proc)
        proc.stdout.close()
        deadline = time.monotonic() + TIMEOUT
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                ws.send(packet("more"))
            except Exception:  # the peer has gone: that is the point
                break
            time.sleep(0.02)
    try:
        returncode = proc.wait(timeout=TIMEOUT)
    finally:
        proc.kill()
    assert proc.stderr is not None
    err = proc.stderr.read()
    assert returncode == 0
    assert "Traceback" not in err and "Error" not in err, err


def test_listen_keeps_serving_while_nobody_reads_its_stdout() -> None:
    """A full stdout pipe makes the printing connection wait; others still connect, and Ctrl-C still works."""
    proc, url = start_listen()
    line = "x" * 4000

    async def flood_and_probe() -> float:
        from websockets.asyncio.client import connect as aconnect

        async with aconnect(url, compression=None) as flooder:

            async def flood() -> None:
                for _ in range(50_000):  # far more than the pipe, the queue and the sockets hold
                    await flooder.send(packet(line))

            flooding = asyncio.create_task(flood())
            await asyncio.sleep(1)
            assert not flooding.done(), "stdout never filled up"
            started = time.monotonic()
            async with aconnect(url, open_timeout=5) as second:
                await asyncio.wait_for(await second.ping(), 5)
            flooding.cancel()
            # websockets' close would wait for the full buffer first.
            flooder.transport.abort()
            return time.monotonic() - started

    import asyncio

    try:
        took = asyncio.run(asyncio.wait_for(flood_and_probe(), TIMEOUT))
        proc.send_signal(signal.SIGINT)
        returncode = proc.wait(timeout=TIMEOUT)
    finally:
        proc.kill()
        proc.communicate()
    assert took < 5
    assert returncode == 0


@pytest.mark.parametrize(
    ("args", "expect"),
    [
        pytest.param((), "custom_data       code=0x07 length=5 text='\\u20ac\xe9'\n", id="readable"),
        pytest.param(("--json",), None, id="json"),
    ],
)
def test_listen_prints_what_a_non_utf8_stdout_cannot_encode(args: tuple[str, ...], expect: str | None) -> None:
    """On a Latin-1 stdout "€" is written as an escape instead of the line being lost."""
    proc, url = start_listen(*args, env={"PYTHONIOENCODING": "latin-1"}, encoding="latin-1")
    try:
        with connect(url) as ws:
            ws.send(packet("€é"))
            shown = read_line(proc)
    finally:
        proc.kill()
        proc.communicate()
    if expect is not None:
        assert shown == expect
    else:
        assert json.loads(shown)["text"] == "€é"


def test_ctrl_c_during_send_stops_it_cleanly() -> None:
    """Interrupted while the handshake hangs: False on stdout, one line on stderr, exit 130."""
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen()
        port = server.getsockname()[1]
        proc = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "velnor",
                "send",
                "--url",
                f"ws://127.0.0.1:{port}",
                "--timeout",
                "60",
                "custom",
                "x",
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        server.settimeout(TIMEOUT)
        held, _ = server.accept()  # it is connecting; never answer
        with held:
            time.sleep(0.2)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 130
    assert out == "False\n"
    assert err == "velnor: error: interrupted before the notification was sent\n"


def test_listen_under_a_small_descriptor_limit_refuses_a_flood_of_idle_connections() -> None:
    """With 64 descriptors, 60 idle connections are refused in a few log lines, and the peer recovers."""
    import resource

    def limit_descriptors() -> None:
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    proc, url = start_listen(preexec_fn=limit_descriptors)
    port = int(url.rsplit(":", 1)[1])
    try:
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(60)]
        time.sleep(1)
        for sock in idle:
            sock.close()
        deadline = time.monotonic() + TIMEOUT
        while True:  # room again once the peer has seen them go
            result = velnor("send", "--url", url, "custom", "after the flood")
            if result.returncode == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert result.stdout == "True\n", result.stderr
        assert "after the flood" in read_line(proc)
        returncode, _, err = stop(proc)
    finally:
        proc.kill()
    assert returncode == 0
    lines = err.splitlines()
    assert len(lines) <= 3, lines
    assert any("refused" in line for line in lines)


@pytest.mark.parametrize("encoding", ["ascii", "latin-1", "utf-8"])
def test_listen_json_stays_json_on_any_output_encoding(encoding: str) -> None:
    """What the output cannot hold is written as a JSON escape (a backslash escape like \\xe9 is not JSON)."""
    text = 'é€\U0001f600 "quoted" \\ end'
    proc, url = start_listen("--json", env={"PYTHONIOENCODING": encoding}, encoding=encoding)
    try:
        with connect(url) as ws:
            ws.send(packet(text))
            shown = read_line(proc)
    finally:
        proc.kill()
        proc.communicate()
    assert json.loads(shown)["text"] == text


def test_listen_prints_a_burst_whole_and_in_order() -> None:
    """Lines go out in batches: none is lost or moved between two batches."""
    count = 3000
    proc, url = start_listen()
    assert proc.stdout is not None
    lines: list[str] = []
    # A thread reads: many lines come in one write, and the pipe's buffer hides them from select().
    reading = threading.Thread(target=lambda: lines.extend(next(proc.stdout) for _ in range(count)), daemon=True)
    reading.start()
    try:
        with connect(url, compression=None) as ws:
            for i in range(count):
                ws.send(packet(f"n{i}"))
        reading.join(TIMEOUT)
    finally:
        proc.kill()
        proc.communicate()
    assert [line.rsplit("text=", 1)[1].strip() for line in lines] == [repr(f"n{i}") for i in range(count)]


def test_listen_with_stdout_closed_serves_and_says_that_nothing_is_printed() -> None:
    """`velnor listen >&-`: descriptor 1 may be reused by a socket, so nothing is written to it."""
    proc, url = start_listen(preexec_fn=lambda: os.close(1))
    try:
        with connect(url) as ws:
            for i in range(100):
                ws.send(packet(f"dropped {i}"))
            ws.ping().wait(TIMEOUT)  # the peer read them all and still answers
        assert proc.poll() is None
        returncode, _, err = stop(proc)
    finally:
        proc.kill()
    assert returncode == 0
    assert err.splitlines()[0] == "velnor: standard output is closed; packets are not printed"
    assert "Traceback" not in err, err


def load_cli_page_hook() -> Any:
    path = Path(__file__).resolve().parent.parent / "docs" / "_hooks" / "cli_reference.py"
    if not path.exists():
        pytest.skip("needs the source tree")
    spec = importlib.util.spec_from_file_location("cli_reference", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("command", [None, *cli.command_parsers()])
def test_the_command_line_page_shows_what_help_prints(command: str | None) -> None:
    hook = load_cli_page_hook()
    args = [] if command is None else [command]
    marker = f"<!-- velnor {command + ' ' if command else ''}--help -->"
    page = hook.render(f"# Command line\n\n{marker}\n\nmore text\n")
    printed = subprocess.run(
        [sys.executable, "-m", "velnor", *args, "--help"],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        env={**os.environ, "COLUMNS": hook.COLUMNS},
        check=True,
    ).stdout
    shown = " ".join(["velnor", *args, "--help"])
    assert page == f"# Command line\n\n```text\n$ {shown}\n{printed}```\n\nmore text\n"


def test_the_command_line_page_without_a_help_line_fails_the_build() -> None:
    with pytest.raises(ValueError, match="has no <!-- velnor COMMAND --help --> line"):
        load_cli_page_hook().render("# Command line\n\nno marker here\n")


def uvloop_installed() -> bool:
    return importlib.util.find_spec("uvloop") is not None


#: For the cases that need uvloop: the project's venv has it, the other venvs of CI may not.
needs_uvloop = pytest.mark.skipif(not uvloop_installed(), reason="uvloop is not installed in this venv")


@pytest.mark.parametrize(
    ("args", "loop"),
    [
        ((), "uvloop" if uvloop_installed() else "asyncio"),
        (("--loop", "asyncio"), "asyncio"),
        pytest.param(("--loop", "uvloop"), "uvloop", marks=needs_uvloop),
    ],
    ids=["default", "asyncio", "uvloop"],
)
def test_listen_runs_on_the_loop_asked_for(args: tuple[str, ...], loop: str) -> None:
    proc, url = start_listen("-v", *args)
    with connect(url) as ws:
        ws.send(packet("on the loop"))
        line = read_line(proc)
    returncode, _, err = stop(proc)
    assert line == "custom_data       code=0x07 length=11 text='on the loop'\n"
    assert returncode == 0
    assert f"listen: event loop {loop}." in err, err


@pytest.mark.parametrize(
    ("name", "installed", "made_by"),
    [
        pytest.param(None, True, "uvloop", marks=needs_uvloop),
        (None, False, "asyncio"),
        ("asyncio", True, "asyncio"),
        pytest.param("uvloop", True, "uvloop", marks=needs_uvloop),
        ("uvloop", False, None),
    ],
    ids=["default", "default without uvloop", "asyncio", "uvloop", "uvloop not installed"],
)
def test_loop_factory(name: str | None, installed: bool, made_by: str | None, monkeypatch: pytest.MonkeyPatch) -> None:
    if not installed:
        monkeypatch.setitem(sys.modules, "uvloop", None)  # import uvloop raises ImportError
    if made_by is None:
        with pytest.raises(cli.UsageError, match=r"^--loop uvloop needs uvloop, which is not installed"):
            cli.loop_factory(name)
        return
    loop = cli.loop_factory(name)()
    try:
        assert type(loop).__module__.split(".")[0] == made_by
    finally:
        loop.close()


def test_listen_loop_uvloop_without_uvloop_exits_2() -> None:
    code = "import sys; sys.modules['uvloop'] = None; from velnor.cli import main; main(sys.argv[1:])"
    result = subprocess.run(
        [sys.executable, "-c", code, "listen", "--loop", "uvloop"], capture_output=True, text=True, timeout=TIMEOUT
    )
    assert result.returncode == 2
    assert "--loop uvloop needs uvloop, which is not installed (pip install 'velnor[uvloop]')" in result.stderr


@pytest.mark.parametrize("loop", ["asyncio", pytest.param("uvloop", marks=needs_uvloop)])
def test_listen_with_its_standard_descriptors_closed_serves_on_either_loop(loop: str) -> None:
    """`velnor listen <&- >&-`: the loop's own descriptors must not take the numbers 0 and 1
    (uvloop aborts the process when it closes a descriptor numbered 2 or less)."""

    def close_stdin_and_stdout() -> None:
        os.close(0)
        os.close(1)

    proc, url = start_listen("--loop", loop, preexec_fn=close_stdin_and_stdout)
    try:
        with connect(url) as ws:
            for i in range(20):
                ws.send(packet(f"dropped {i}"))
            ws.ping().wait(TIMEOUT)
        returncode, _, err = stop(proc)
    finally:
        proc.kill()
    assert returncode == 0, err
    assert err.splitlines()[0] == "velnor: standard output is closed; packets are not printed"
