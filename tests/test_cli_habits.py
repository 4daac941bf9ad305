"""The command line's habits: -V and -q on every command, send reading from standard input or a
file (a line at a time with --lines), listen fitting its lines to a terminal and counting
packets by kind on exit, one port named twice, and bash completion."""

from __future__ import annotations

import asyncio
import io
import json
import os
import pty
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from websockets.sync.client import connect

from conftest import free_port
from test_cli import TIMEOUT, packet, read_line, start_listen, stop, velnor
from velnor import __version__, cli


def send(*args: str, stdin: str | bytes | None = None) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [sys.executable, "-m", "velnor", "send", *args],
        input=stdin.encode() if isinstance(stdin, str) else stdin,
        capture_output=True,
        timeout=TIMEOUT,
        check=False,
    )


class Lines:
    """The lines a process prints, read by a thread as they come: several
    lines written at once are not lost to a buffer that select() cannot see."""

    def __init__(self, proc: subprocess.Popen[str]) -> None:
        self._queue: queue.SimpleQueue[str] = queue.SimpleQueue()
        stream = proc.stdout
        assert stream is not None
        threading.Thread(target=lambda: [self._queue.put(line) for line in stream], daemon=True).start()

    def next(self) -> str:
        return self._queue.get(timeout=TIMEOUT)


@pytest.fixture
def listener() -> Iterator[tuple[Lines, str]]:
    proc, url = start_listen("--json")
    yield Lines(proc), url
    proc.kill()
    proc.wait(TIMEOUT)


def texts(lines: Lines, count: int) -> list[str]:
    return [json.loads(lines.next())["text"] for _ in range(count)]


# -- -V, -q -------------------------------------------------------------------


@pytest.mark.parametrize("command", [[], ["demo"], ["listen"], ["send"], ["send", "--url", "ws://h:1"]])
@pytest.mark.parametrize("flag", ["-V", "--version"])
def test_every_command_prints_the_version(command: list[str], flag: str) -> None:
    result = velnor(*command, flag)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"velnor {__version__}\n", "")


@pytest.mark.parametrize("command", ["demo", "listen", "send"])
def test_quiet_and_verbose_exclude_each_other(command: str) -> None:
    result = velnor(command, "-q", "-v")
    assert result.returncode == 2
    assert "not allowed with argument" in result.stderr


def test_quiet_send_and_demo_print_nothing_and_say_it_by_their_status(
    listener: tuple[Lines, str],
) -> None:
    proc, url = listener
    sent = send("--url", url, "-q", "custom", "quiet")
    assert (sent.returncode, sent.stdout, sent.stderr) == (0, b"", b"")
    assert texts(proc, 1) == ["quiet"]
    refused = send("--url", f"ws://127.0.0.1:{free_port()}", "-q", "custom", "x")
    assert refused.returncode == 1 and refused.stdout == b""
    assert refused.stderr.startswith(b"velnor: error: cannot connect")  # what goes wrong is still said
    demo = velnor("demo", "-q")
    assert (demo.returncode, demo.stdout, demo.stderr) == (0, "", "")


# -- send: -, @FILE, --lines ----------------------------------------------------


@pytest.mark.parametrize(
    ("value", "stdin", "file_bytes", "expect"),
    [
        ("-", "from stdin\n", None, "from stdin"),  # one line ending at the end goes
        ("-", "two\nlines\n\n", None, "two\nlines\n"),  # only one
        ("-", "crlf\r\n", None, "crlf"),
        ("-", "", None, ""),
        ("@FILE", None, "é" * 30000 + "\n", "é" * 30000),  # 60 KB: too long for a command line
        ("@FILE", None, "-starts with a dash", "-starts with a dash"),
    ],
    ids=["stdin", "only one line ending", "crlf", "empty stdin", "60 KB file", "dash in file"],
)
def test_send_reads_its_value_from_stdin_or_a_file(
    listener: tuple[Lines, str],
    tmp_path: Path,
    value: str,
    stdin: str | None,
    file_bytes: str | None,
    expect: str,
) -> None:
    proc, url = listener
    if file_bytes is not None:
        (tmp_path / "value.txt").write_text(file_bytes, encoding="utf-8")
        value = "@" + str(tmp_path / "value.txt")
    result = send("--url", url, "custom", value, stdin=stdin)
    assert (result.returncode, result.stdout) == (0, b"True\n"), result.stderr
    assert texts(proc, 1) == [expect]


@pytest.mark.parametrize("lines", [[], ["--lines"]], ids=["whole", "--lines"])
def test_send_from_a_closed_standard_input_is_a_usage_error(lines: list[str]) -> None:
    result = subprocess.run(
        [sys.executable, "-m", "velnor", "send", "--url", "ws://127.0.0.1:1", *lines, "custom", "-"],
        capture_output=True,
        timeout=TIMEOUT,
        check=False,
        preexec_fn=lambda: os.close(0),
    )
    assert result.returncode == 2
    assert result.stderr.decode().splitlines()[-1] == "velnor send: error: standard input is closed"


def test_literal_sends_a_dash_or_an_at_sign_as_it_is(listener: tuple[Lines, str]) -> None:
    proc, url = listener
    for value in ("-", "@nowhere"):
        result = send("--url", url, "--literal", "custom", value, stdin="not this")
        assert (result.returncode, result.stdout) == (0, b"True\n"), result.stderr
    assert texts(proc, 2) == ["-", "@nowhere"]


@pytest.mark.parametrize(
    ("args", "stdin", "problem"),
    [
        (["custom", "@/nonexistent/value"], None, "cannot read /nonexistent/value: No such file or directory"),
        (["custom", "-"], b"caf\xe9!", "standard input is not UTF-8: invalid continuation byte at byte 3"),
        (["delay", "-"], b"12x", "FRAME_COUNT must be an integer, not '12x'"),
        (["stats", "-"], b"[1]", "stats JSON must be an object"),
        (["custom", "--lines", "hello"], None, "--lines needs VALUE - (standard input) or @FILE"),
        (["custom", "--lines", "@/nonexistent/lines"], None, "cannot read /nonexistent/lines"),
    ],
    ids=["missing file", "not UTF-8", "bad frame count", "not an object", "--lines on a text", "--lines, no file"],
)
def test_a_value_that_cannot_be_read_is_a_usage_error(args: list[str], stdin: bytes | None, problem: str) -> None:
    result = send("--url", "ws://127.0.0.1:1", *args, stdin=stdin)
    assert result.returncode == 2
    assert result.stdout == b""
    assert problem in result.stderr.decode().splitlines()[-1]


@pytest.mark.parametrize(
    ("kind", "lines", "printed", "received"),
    [
        ("custom", "a\nb\n\nlast without ending", "True\n" * 4, ["a", "b", "", "last without ending"]),
        ("custom", "crlf\r\nline\r\n", "True\n" * 2, ["crlf", "line"]),
        ("delay", "1\nx\n3\n", "True\nFalse\nTrue\n", [1, 3]),
        ("stats", '{"a":1}\n[2]\n{"b":2}\n', "True\nFalse\nTrue\n", ['{"a":1}', '{"b":2}']),
        ("custom", b"ok\n\xff\xfe\nstill\n", "True\nFalse\nTrue\n", ["ok", "still"]),
    ],
    ids=["custom", "crlf", "delay with a bad line", "stats with a bad line", "a line not UTF-8"],
)
def test_send_lines_sends_each_line_on_one_connection(
    listener: tuple[Lines, str], kind: str, lines: str | bytes, printed: str, received: list[object]
) -> None:
    proc, url = listener
    result = send("--url", url, "--lines", "-v", kind, "-", stdin=lines)
    assert result.stdout.decode() == printed
    bad = printed.count("False")
    assert result.returncode == (1 if bad else 0), result.stderr
    stderr = result.stderr.decode()
    assert stderr.count("connected to business peer") == 1  # one connection for every line
    if bad:
        assert re.search(r"velnor: error: line 2: ", stderr), stderr
        assert f"velnor: error: {bad} of 3 {kind} notifications were not sent" in stderr
    got = texts(proc, len(received))
    if kind == "delay":
        assert [json.loads(t)["frame_count"] for t in got] == received
    else:
        assert got == received


def test_send_lines_sends_a_line_as_soon_as_it_arrives(listener: tuple[Lines, str]) -> None:
    """A pipe kept open (`tail -f log | velnor send --lines`): each line goes
    before the next is written, and the end of input ends it."""
    proc, url = listener
    sender = subprocess.Popen(
        [sys.executable, "-m", "velnor", "send", "--url", url, "--lines", "custom", "-"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert sender.stdin is not None and sender.stdout is not None
    try:
        for i in range(3):
            sender.stdin.write(f"line {i}\n".encode())
            sender.stdin.flush()
            assert texts(proc, 1) == [f"line {i}"]
            assert select.select([sender.stdout], [], [], TIMEOUT)[0]
            assert sender.stdout.readline() == b"True\n"
        sender.stdin.close()
        assert sender.wait(TIMEOUT) == 0
    finally:
        sender.kill()
        sender.wait(TIMEOUT)


def test_ctrl_c_while_send_lines_waits_for_input_stops_it() -> None:
    proc, url = start_listen()
    sender = subprocess.Popen(
        [sys.executable, "-m", "velnor", "send", "--url", url, "--lines", "custom", "-"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        assert sender.stdin is not None
        sender.stdin.write(b"one\n")
        sender.stdin.flush()
        assert "one" in Lines(proc).next()
        sender.send_signal(signal.SIGINT)
        out, err = sender.communicate(timeout=TIMEOUT)
        assert (sender.returncode, out) == (130, b"True\n"), err
        assert err == b"velnor: error: interrupted\n"
    finally:
        sender.kill()
        proc.kill()
        proc.wait(TIMEOUT)


class CountingLines(io.BytesIO):
    """A file of `count` lines that counts how many were read from it."""

    def __init__(self, count: int) -> None:
        super().__init__(b"".join(b"line %d\n" % i for i in range(count)))
        self.taken = 0

    def __next__(self) -> bytes:
        line = super().__next__()
        self.taken += 1
        return line


class FailingLines(CountingLines):
    """A file whose read fails after two lines."""

    def __next__(self) -> bytes:
        if self.taken == 2:
            raise OSError(5, "Input/output error")
        return super().__next__()


@pytest.mark.filterwarnings("error::RuntimeWarning")  # nothing is left for the loop that has gone
def test_send_lines_says_when_its_input_fails_midway() -> None:
    async def main() -> list[Any]:
        return [item async for item in cli.read_lines(FailingLines(5), "custom")]

    *sent, failure = asyncio.run(main())
    assert sent == ["line 0", "line 1"]
    assert isinstance(failure, cli.UsageError) and str(failure) == "cannot read on: Input/output error"


def test_send_lines_reads_a_large_file_as_it_sends_not_ahead(monkeypatch: pytest.MonkeyPatch) -> None:
    """While the first line is being sent, the reader stays a few dozen lines ahead, not the whole file;
    once the sender stops, the reader ends without a word, though it waited for room."""
    stream = CountingLines(10_000)
    failures: list[Any] = []
    monkeypatch.setattr(threading, "excepthook", failures.append)

    async def main() -> tuple[Any, int]:
        lines = cli.read_lines(stream, "custom")
        first = await anext(lines)
        settled = -1
        while settled != stream.taken:  # until the reader stops for the queue
            settled = stream.taken
            await asyncio.sleep(0.05)
        await lines.aclose()
        return first, stream.taken

    first, taken = asyncio.run(main())
    assert first == "line 0"
    assert taken <= 100, taken
    for thread in threading.enumerate():
        if thread.name == "velnor send --lines":
            thread.join(TIMEOUT)
    assert failures == [] and stream.closed


# -- listen: the width of a line, the count on exit, one port twice --------------


@pytest.mark.parametrize("width", [0, 1, 39, 40, 41, 80, 200, 10_000])
@pytest.mark.parametrize("size", [0, 1, 40, 79, 80, 81, 1000, 65_581])
def test_fit_cuts_to_the_width_and_says_how_much_it_cut(width: int, size: int) -> None:
    line = "".join(chr(0x41 + i % 26) for i in range(size))
    shown = cli.fit(line, width)
    if width == 0 or size <= width:
        assert shown == line
        return
    match = re.fullmatch(r"(.*) \.\.\. \[\+([\d,]+) chars\]", shown)
    assert match, shown
    assert len(shown) <= max(width, len(" ... [+ chars]") + len(f"{size:,}"))
    kept, cut = match[1], int(match[2].replace(",", ""))
    assert line.startswith(kept) and len(kept) + cut == size
    if width >= cli.MIN_WIDTH:
        assert len(shown) <= width and len(shown) >= width - 2  # the room is used, not wasted


def listen_on_a_terminal(*args: str, columns: int) -> tuple[subprocess.Popen[bytes], int, str]:
    """`velnor listen` with its stdout on a pseudo-terminal `columns` wide; (process, the
    terminal's reading end, URL)."""
    master, slave = pty.openpty()
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "velnor", "listen", "--port", str(port), *args],
        stdout=slave,
        stderr=subprocess.PIPE,
        env={**os.environ, "COLUMNS": str(columns)},
    )
    os.close(slave)
    assert proc.stderr is not None
    assert b"listening on" in proc.stderr.readline()
    return proc, master, f"ws://127.0.0.1:{port}"


def read_terminal_line(master: int) -> str:
    data = b""
    deadline = time.monotonic() + TIMEOUT
    while not data.endswith(b"\n"):
        assert select.select([master], [], [], max(deadline - time.monotonic(), 0))[0], data
        data += os.read(master, 1 << 20)
    return data.decode().rstrip("\r\n")


@pytest.mark.parametrize(
    ("args", "columns", "expect_width"),
    [([], 60, 60), ([], 100, 100), ([], 20, 40), (["--max-width", "50"], 100, 50), (["--max-width", "0"], 60, None)],
    ids=["terminal of 60", "terminal of 100", "terminal of 20: 40", "--max-width 50", "--max-width 0"],
)
def test_listen_fits_a_line_to_the_terminal(args: list[str], columns: int, expect_width: int | None) -> None:
    proc, master, url = listen_on_a_terminal(*args, columns=columns)
    try:
        with connect(url) as ws:
            ws.send(packet("x" * 1000))
            line = read_terminal_line(master)
    finally:
        proc.kill()
        proc.wait(TIMEOUT)
        os.close(master)
    if expect_width is None:
        assert line.endswith("x" * 1000 + "'")
        return
    whole = f"custom_data       code=0x07 length=1000 text='{'x' * 1000}'"
    match = re.fullmatch(r"(.*) \.\.\. \[\+([\d,]+) chars\]", line)
    # The cut line fills the width: the note is as long as the one for the whole line, or a digit shorter.
    assert match and expect_width - 2 <= len(line) <= expect_width, line
    assert whole.startswith(match[1]) and len(match[1]) + int(match[2].replace(",", "")) == len(whole)


def test_listen_into_a_pipe_prints_whole_lines_and_json_is_never_cut() -> None:
    for args in ([], ["--json", "--max-width", "40"]):
        proc, url = start_listen(*args)
        try:
            with connect(url) as ws:
                ws.send(packet("y" * 65535))
                line = read_line(proc)
        finally:
            proc.kill()
            proc.wait(TIMEOUT)
        assert "y" * 65535 in line and "chars]" not in line


@pytest.mark.parametrize("bad", ["1", "39", "-1", "wide"])
def test_max_width_is_0_or_room_for_the_note(bad: str) -> None:
    result = velnor("listen", "--max-width", bad)
    assert result.returncode == 2
    assert "argument --max-width" in result.stderr


@pytest.mark.parametrize("quiet", [False, True])
def test_listen_counts_packets_by_kind_on_exit(quiet: bool) -> None:
    proc, url = start_listen(*(["-q"] if quiet else []))
    lines = Lines(proc)
    with connect(url) as ws:
        for message in (packet("a"), packet("b"), b"\x5a\x5b\xd3\x1f\x00\x00\x00\x03\x08\x00\x00", packet("c")):
            ws.send(message)
        ws.send(b"\x5a\x5b\xd3\x1f\x00\x00\x00\x03\x42\x00\x00")  # a code that is not ours
        for _ in range(5):
            lines.next()
    proc.send_signal(signal.SIGINT)
    assert proc.stderr is not None
    err = proc.stderr.read()
    returncode = proc.wait(TIMEOUT)
    assert returncode == 0
    if quiet:
        assert err == ""
    else:
        assert err.splitlines()[-1] == "velnor: received 5 packets: 3 custom_data, 1 delay_metric, 1 unknown"


def test_listen_says_when_nothing_arrived() -> None:
    proc, _ = start_listen()
    returncode, _, err = stop(proc)
    assert (returncode, err.splitlines()[-1]) == (0, "velnor: received no packets")


def test_listen_with_one_port_for_peer_and_page_says_so() -> None:
    port = free_port()
    result = velnor("listen", "--port", str(port), "--web", str(port))
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == (
        f"velnor listen: error: --port and --web both name port {port}: "
        f"the page needs a port of its own (say --web {port + 1})"
    )


@pytest.mark.parametrize(
    ("host", "port", "web_host", "web_port", "clash"),
    [
        ("127.0.0.1", 8765, "127.0.0.1", 8765, True),
        ("0.0.0.0", 8765, "127.0.0.1", 8765, True),
        ("127.0.0.1", 8765, "::", 8765, True),
        ("localhost", 8765, "127.0.0.1", 8765, True),
        ("127.0.0.1", 8765, "127.0.0.2", 8765, False),
        ("127.0.0.1", 8765, "127.0.0.1", 8766, False),
        ("127.0.0.1", 0, "127.0.0.1", 0, False),  # each gets a free port of its own
    ],
)
def test_same_port_problem(host: str, port: int, web_host: str, web_port: int, clash: bool) -> None:
    assert (cli.same_port_problem(host, port, web_host, web_port) is not None) == clash


@pytest.mark.parametrize(("port", "suggested"), [(8765, 8766), (65534, 65535), (65535, 65534)])
def test_the_port_suggested_for_the_page_is_a_port(port: int, suggested: int) -> None:
    problem = cli.same_port_problem("127.0.0.1", port, "127.0.0.1", port)
    assert problem is not None and problem.endswith(f"(say --web {suggested})")


# -- every option's default and bound ---------------------------------------------------


def parsed(*argv: str) -> dict[str, object]:
    return vars(cli.build_parser().parse_args(argv))


def test_the_defaults_are_what_help_says() -> None:
    """What each command runs with when an option is left out (the help text prints the same values)."""
    listen = parsed("listen")
    assert {k: listen[k] for k in ("host", "port", "metrics_hosts", "workers", "max_connections", "max_width")} == {
        "host": "127.0.0.1",
        "port": 8765,
        "metrics_hosts": 1000,
        "workers": 1,
        "max_connections": None,  # the peer's own bound
        "max_width": None,  # the terminal's width
    }
    assert (listen["web"], listen["metrics"], listen["summary"], listen["loop"], listen["json"]) == (
        None,
        None,
        None,
        None,
        False,
    )
    send = parsed("send", "--url", "ws://127.0.0.1:1", "custom", "x")
    assert (send["timeout"], send["name"], send["source"], send["lines"], send["literal"]) == (
        10.0,
        None,
        None,
        False,
        False,
    )


@pytest.mark.parametrize(
    ("argv", "field", "value"),
    [
        (["listen", "--port", "0"], "port", 0),
        (["listen", "--port", "65535"], "port", 65535),
        (["listen", "--web", "65535"], "web", 65535),
        (["listen", "--max-connections", "1"], "max_connections", 1),
        (["listen", "--workers", "1"], "workers", 1),
        (["listen", "--metrics-hosts", "0"], "metrics_hosts", 0),
        (["listen", "--max-width", "0"], "max_width", 0),
        (["listen", "--max-width", "40"], "max_width", 40),
        (["listen", "--summary", "0.001"], "summary", 0.001),
        (["send", "--url", "ws://h:1", "--timeout", "0.001", "custom", "x"], "timeout", 0.001),
    ],
    ids=lambda v: " ".join(v) if isinstance(v, list) else None,
)
def test_each_bound_takes_its_last_good_value(argv: list[str], field: str, value: object) -> None:
    assert parsed(*argv)[field] == value


@pytest.mark.parametrize(
    ("argv", "problem"),
    [
        (["listen", "--port", "65536"], "port out of range 0..65535: 65536"),
        (["listen", "--port", "-1"], "port out of range 0..65535: -1"),
        (["listen", "--web", "65536"], "port out of range 0..65535: 65536"),
        (["listen", "--max-connections", "0"], "must be at least 1: 0"),
        (["listen", "--workers", "0"], "must be at least 1: 0; or auto for one per core"),
        (["listen", "--metrics-hosts", "-1"], "must not be negative: -1"),
        (["listen", "--max-width", "39"], "must be 0 (whole lines) or at least 40: 39"),
        (["listen", "--summary", "0"], "must be positive: 0"),
        (["send", "--url", "ws://h:1", "--timeout", "0", "custom", "x"], "must be positive: 0"),
        (["send", "--url", "ws://h:65536", "custom", "x"], "bad port in 'ws://h:65536'"),
        (["send", "--url", "ws://h:1", "delay", "-1"], "FRAME_COUNT must not be negative, not -1"),
        (["listen", "--web-host", "127.0.0.1"], "--web-host needs --web PORT"),
        (["listen", "--metrics-host", "127.0.0.1"], "--metrics-host needs --metrics PORT"),
    ],
    ids=lambda v: " ".join(v) if isinstance(v, list) else None,
)
def test_each_bound_refuses_the_first_value_past_it(
    argv: list[str], problem: str, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    # The package's logger stays as the other tests expect it.
    monkeypatch.setattr(cli, "_configure_logging", lambda verbose, level: None)
    with pytest.raises(SystemExit) as exited:
        cli.main(argv)
    assert exited.value.code == 2
    assert problem in capsys.readouterr().err.splitlines()[-1]


# -- what listen prints on exit, and JSON on any output -----------------------------------


@pytest.mark.parametrize(
    ("kinds", "summary"),
    [
        ([], "received no packets"),
        (["custom_data"], "received 1 packet: 1 custom_data"),
        (["unknown", "custom_data", "custom_data"], "received 3 packets: 2 custom_data, 1 unknown"),
        (["custom_data"] * 1234, "received 1,234 packets: 1,234 custom_data"),
    ],
)
def test_the_exit_summary_counts_packets_by_kind(kinds: list[str], summary: str) -> None:
    counts = cli.PacketCounts()
    for kind in kinds:
        counts.add(kind)
    assert counts.summary() == summary


@pytest.mark.parametrize(
    ("data", "readable", "as_json"),
    [
        (b"hi", "text='hi'", '"text":"hi"}'),
        (b"", "text=''", '"text":""}'),
        (b"\xc3", "text=<not UTF-8: c3>", '"text":null,"data_hex":"c3"}'),
    ],
    ids=["text", "empty", "not UTF-8"],
)
def test_a_packet_is_printed_as_text_or_as_hex(data: bytes, readable: str, as_json: str) -> None:
    from velnor.peer import PeerPacket

    packet = PeerPacket(0x07, data)
    assert cli.format_packet(packet) == f"custom_data       code=0x07 length={len(data)} {readable}"
    assert cli.format_packet(packet, as_json=True) == f'{{"kind":"custom_data","code":7,"length":{len(data)},{as_json}'


def test_a_summary_before_any_host_says_so(capsys: pytest.CaptureFixture[str]) -> None:
    from velnor.hosts import HostRegistry

    asyncio.run(cli._print_summary(HostRegistry()))
    assert capsys.readouterr().err == "velnor: summary: no hosts yet\n"


@pytest.mark.parametrize("text", ["plain", "é", "\uffff", "\U00010000", "😀 and \U0010ffff"])
def test_json_escapes_keep_every_character_on_an_ascii_output(text: str) -> None:
    """The characters an ASCII output cannot hold become JSON escapes (a pair past U+FFFF) of themselves."""
    line = cli._to_json({"text": text})
    escaped = line.encode("ascii", cli.JSON_ESCAPE)
    assert json.loads(escaped.decode("ascii")) == {"text": text}


# -- bash completion ----------------------------------------------------------


@pytest.fixture(scope="module")
def completion_script(tmp_path_factory: pytest.TempPathFactory) -> Path:
    result = velnor("--completion", "bash")
    assert result.returncode == 0, result.stderr
    script = tmp_path_factory.mktemp("completion") / "velnor"
    script.write_text(result.stdout, encoding="utf-8")
    return script


def complete(script: Path, words: list[str]) -> list[str]:
    """What bash offers for the last of `words`, with the script loaded as bash-completion loads it."""
    bash = shutil.which("bash")
    if bash is None:
        pytest.skip("no bash")
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    program = f'source {script}; COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; _velnor; printf "%s\\n" "${{COMPREPLY[@]}}"'
    result = subprocess.run(
        [bash, "--norc", "-c", program], capture_output=True, text=True, timeout=TIMEOUT, check=False
    )
    assert result.returncode == 0, result.stderr
    return [line for line in result.stdout.splitlines() if line]


@pytest.mark.parametrize(
    ("words", "offered"),
    [
        (["velnor", ""], {"demo", "listen", "send"}),
        (["velnor", "-"], {"-h", "--help", "-V", "--version", "--completion"}),
        (["velnor", "li"], {"listen"}),
        (["velnor", "--completion", ""], {"bash"}),
        (["velnor", "listen", "--m"], {"--max-connections", "--max-width"}),
        (["velnor", "listen", "--port", ""], set()),  # a number: nothing to offer
        (["velnor", "send", "--url", "ws://h:1", ""], {"custom", "delay", "stats"}),
        (["velnor", "send", "--url", "ws://h:1", "d"], {"delay"}),
        (["velnor", "send", "--url", "ws://h:1", "custom", ""], set()),  # the kind is given: VALUE is free
        (["velnor", "send", "-"], {"--url", "--lines", "--literal", "--source", "--timeout", "-q", "-v", "-V"}),
        (["velnor", "demo", "--"], {"--verbose", "--quiet", "--version", "--help"}),
    ],
    ids=lambda v: " ".join(v) if isinstance(v, list) else None,
)
def test_bash_completion_offers_what_the_parser_takes(
    completion_script: Path, words: list[str], offered: set[str]
) -> None:
    got = set(complete(completion_script, words))
    if words[-1].startswith("-") and offered:
        assert offered <= got and all(w.startswith(words[-1]) for w in got)
    else:
        assert got == offered


def test_bash_completion_names_every_option_of_every_command(completion_script: Path) -> None:
    for name, parser in cli.command_parsers().items():
        options = {o for a in parser._actions for o in a.option_strings}
        assert set(complete(completion_script, ["velnor", name, "-"])) == options
