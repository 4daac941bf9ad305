"""The class PeerCustomDataMixin, its four method objects and their argument binding."""

from __future__ import annotations

import asyncio
import asyncio.coroutines
import inspect
import json
import pickle
import types
import warnings
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import pytest

import velnor.peer_commands as peer_commands
import velnor.peer_custom_data as pcd
from _subprocess import run_snippet
from conftest import Host, RecordingLogger, RecordingWebSocket, drive, packet, tb_entries

Mixin = pcd.PeerCustomDataMixin
SOURCE_PATH = "velnor/peer_custom_data"


@dataclass(frozen=True)
class Method:
    name: str
    signature: str
    defaults: tuple[str, ...] | None
    annotations: list[tuple[str, str]]
    doc: str | None
    varnames: tuple[str, ...]


SENDER = Method(
    name="_send_peer_binary_text",
    signature="(self, subcmd: 'int', text: 'str', log_name: 'str', source: 'str') -> 'bool'",
    defaults=None,
    annotations=[("subcmd", "int"), ("text", "str"), ("log_name", "str"), ("source", "str"), ("return", "bool")],
    doc=None,
    varnames=("self", "subcmd", "text", "log_name", "source", "data_bytes", "payload", "header", "packet", "e"),
)
CUSTOM_DATA = Method(
    name="notify_peer_custom_data",
    signature="(self, text: 'str', source: 'str' = 'browser_page') -> 'bool'",
    defaults=("browser_page",),
    annotations=[("text", "str"), ("source", "str"), ("return", "bool")],
    doc=(
        "\n"
        "        Send opaque UTF-8 custom data to the business peer (0x5a 0x5b 0xd3 0x1f).\n"
        "        Payload: [subcmd=PEER_BINARY_SUBCMD_CUSTOM_DATA][data_len_be_u16][utf8_bytes].\n"
        "        Same function signature as ``notify_peer_clipboard_changed`` for caller consistency.\n"
        "        "
    ),
    varnames=("self", "text", "source"),
)
DELAY_METRIC = Method(
    name="notify_peer_delay_metric",
    signature="(self, frame_count: 'int', source: 'str' = 'screencast') -> 'bool'",
    defaults=("screencast",),
    annotations=[("frame_count", "int"), ("source", "str"), ("return", "bool")],
    doc=(
        "\n"
        "        Send a delay measurement marker to the business peer.\n"
        "        Payload: [subcmd=PEER_BINARY_SUBCMD_DELAY_METRIC][data_len_be_u16][utf8_json].\n"
        "        "
    ),
    varnames=("self", "frame_count", "source", "marker"),
)
PERFORMANCE_STATS = Method(
    name="notify_peer_performance_stats",
    signature="(self, payload: 'dict', source: 'str' = 'stats') -> 'bool'",
    defaults=("stats",),
    annotations=[("payload", "dict"), ("source", "str"), ("return", "bool")],
    doc=(
        "\n"
        "        Send aggregated latency statistics to the business peer.\n"
        "        Payload: [subcmd=PEER_BINARY_SUBCMD_PERFORMANCE_STATS][data_len_be_u16][utf8_json].\n"
        "        "
    ),
    varnames=("self", "payload", "source", "text"),
)
METHODS = [SENDER, CUSTOM_DATA, DELAY_METRIC, PERFORMANCE_STATS]
NOTIFICATIONS = [CUSTOM_DATA, DELAY_METRIC, PERFORMANCE_STATS]
method_table = pytest.mark.parametrize("method", METHODS, ids=lambda m: m.name)
notification_table = pytest.mark.parametrize("method", NOTIFICATIONS, ids=lambda m: m.name)


class SenderRecordingHost(Host):
    """A host with its own sender, which records what the notifications pass it."""

    def __init__(self) -> None:
        super().__init__(RecordingWebSocket())
        self.sender_calls: list[tuple[Any, ...]] = []

    async def _send_peer_binary_text(self, *args: Any, **kwargs: Any) -> str:
        assert not kwargs
        self.sender_calls.append(args)
        return "host's own result"


# --- the class ---------------------------------------------------------------


def test_class_is_a_plain_class_with_only_the_four_methods() -> None:
    assert type(Mixin) is type
    assert Mixin.__bases__ == (object,)
    assert Mixin.__name__ == Mixin.__qualname__ == "PeerCustomDataMixin"
    assert Mixin.__module__ == "velnor.peer_custom_data"
    assert Mixin.__doc__ == "Send custom payload to the gateway peer on the same binary channel as clipboard (0x06)."
    # __dict__ and __weakref__ are what type() adds to every such class.
    assert list(vars(Mixin)) == [
        "__module__",
        "__doc__",
        *(m.name for m in METHODS),
        "__dict__",
        "__weakref__",
    ]


# --- method objects ----------------------------------------------------------


@method_table
def test_method_object_attributes(method: Method) -> None:
    func = vars(Mixin)[method.name]
    assert func.__name__ == method.name
    assert func.__qualname__ == f"PeerCustomDataMixin.{method.name}"
    assert func.__module__ == "velnor.peer_custom_data"
    assert func.__doc__ == method.doc
    assert func.__defaults__ == method.defaults
    assert func.__kwdefaults__ is None
    assert list(func.__annotations__.items()) == method.annotations
    assert func.__globals__ is vars(pcd)
    assert func._is_coroutine is asyncio.coroutines._is_coroutine

    code = func.__code__
    assert code.co_flags == 0x83  # CO_OPTIMIZED | CO_NEWLOCALS | CO_COROUTINE
    assert code.co_argcount == (5 if method is SENDER else 3)
    assert code.co_posonlyargcount == code.co_kwonlyargcount == 0
    assert code.co_varnames == method.varnames
    assert code.co_name == method.name
    assert code.co_filename == SOURCE_PATH


@pytest.mark.parametrize("blocked", [False, True], ids=["importable", "blocked"])
def test_coroutine_marker_is_imported_on_first_read(blocked: bool) -> None:
    # With asyncio.coroutines unimportable the marker reads True instead.
    result = run_snippet(
        f"""
        if {blocked!r}:
            _sys.modules["asyncio.coroutines"] = None
        m = import_module()
        before = _sys.modules.get("asyncio.coroutines") is not None
        marker = m.PeerCustomDataMixin.notify_peer_custom_data._is_coroutine
        again = m.PeerCustomDataMixin._send_peer_binary_text._is_coroutine
        loaded = _sys.modules.get("asyncio.coroutines")
        report(
            loaded_by_module_import=before,
            marker="True" if marker is True else loaded is not None and marker is loaded._is_coroutine and "marker",
            kept=again is marker,
        )
        """
    )
    expected = "True" if blocked else "marker"
    assert result == {"loaded_by_module_import": False, "marker": expected, "kept": True}


@method_table
def test_binding_through_class_and_instance(method: Method) -> None:
    func = vars(Mixin)[method.name]
    host = Host()
    assert getattr(Mixin, method.name) is func
    assert getattr(Host, method.name) is func
    bound = getattr(host, method.name)
    assert type(bound) is types.MethodType
    assert bound.__func__ is func and bound.__self__ is host


@method_table
def test_introspection_sees_coroutine_functions(method: Method) -> None:
    host = Host()
    for obj in (getattr(Mixin, method.name), getattr(host, method.name)):
        assert inspect.iscoroutinefunction(obj)
        assert asyncio.iscoroutinefunction(obj)
    assert str(inspect.signature(getattr(Mixin, method.name))) == method.signature
    assert str(inspect.signature(getattr(host, method.name))) == method.signature.replace("self, ", "")


@method_table
def test_method_object_pickles_by_qualified_name(method: Method) -> None:
    func = getattr(Mixin, method.name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(func, protocol)) is func


@pytest.fixture
def restore_defaults() -> Iterator[None]:
    saved = {m.name: getattr(Mixin, m.name).__defaults__ for m in NOTIFICATIONS}
    yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for name, value in saved.items():
            getattr(Mixin, name).__defaults__ = value


NOTIFY_ARG = {CUSTOM_DATA.name: "five!", DELAY_METRIC.name: 7, PERFORMANCE_STATS.name: {}}


@notification_table
@pytest.mark.usefixtures("restore_defaults")
def test_replaced_defaults_are_only_reported(method: Method) -> None:
    func = getattr(Mixin, method.name)
    with pytest.warns(RuntimeWarning):
        func.__defaults__ = ("replaced",)
    assert func.__defaults__ == ("replaced",)
    host = SenderRecordingHost()
    assert drive(getattr(host, method.name)(NOTIFY_ARG[method.name])) == "host's own result"
    [(_, _, _, source)] = host.sender_calls
    assert source == method.defaults[0]  # type: ignore[index]


# --- argument binding: the sender (five parameters, all required) ------------

S = SENDER.name


def exactly(given: int) -> str:
    return f"{S}() takes exactly 5 positional arguments ({given} given)"


Call = Callable[[Any, Any], Any]

SENDER_BINDING_ERRORS: list[tuple[str, Call, str]] = [
    ("bound-three-args", lambda C, h: h._send_peer_binary_text(1, "t", "l"), exactly(4)),
    ("bound-five-args", lambda C, h: h._send_peer_binary_text(1, "t", "l", "s", 0), exactly(6)),
    ("class-no-args", lambda C, h: C._send_peer_binary_text(), exactly(0)),
    # too many positionals are reported before any keyword is looked at
    ("too-many-with-bad-keyword", lambda C, h: h._send_peer_binary_text(1, "t", "l", "s", 0, nope=1), exactly(6)),
    # a parameter missing after the keywords reports its own position
    ("log_name-missing", lambda C, h: h._send_peer_binary_text(1, text="t"), exactly(3)),
    ("source-missing", lambda C, h: h._send_peer_binary_text(1, "t", log_name="l"), exactly(4)),
    ("self-missing", lambda C, h: C._send_peer_binary_text(subcmd=1, text="t", log_name="l", source="s"), exactly(0)),
    (
        "multiple-values",
        lambda C, h: h._send_peer_binary_text(1, "t", "l", "s", text="x"),
        f"{S}() got multiple values for keyword argument 'text'",
    ),
    (
        "self-twice",
        lambda C, h: h._send_peer_binary_text(1, "t", "l", "s", self=h),
        f"{S}() got multiple values for keyword argument 'self'",
    ),
    (
        "unexpected",
        lambda C, h: h._send_peer_binary_text(1, "t", "l", "s", data=1),
        f"{S}() got an unexpected keyword argument 'data'",
    ),
    # keywords are matched in call order; the first one that fails decides
    (
        "unexpected-before-multiple",
        lambda C, h: h._send_peer_binary_text(1, "t", "l", "s", data=1, text="x"),
        f"{S}() got an unexpected keyword argument 'data'",
    ),
    (
        "multiple-before-unexpected",
        lambda C, h: h._send_peer_binary_text(1, "t", "l", "s", text="x", data=1),
        f"{S}() got multiple values for keyword argument 'text'",
    ),
    (
        "bad-keyword-before-missing",
        lambda C, h: h._send_peer_binary_text(1, data=1),
        f"{S}() got an unexpected keyword argument 'data'",
    ),
]


@pytest.mark.parametrize(
    ("call", "message"), [c[1:] for c in SENDER_BINDING_ERRORS], ids=[c[0] for c in SENDER_BINDING_ERRORS]
)
def test_sender_binding_errors(call: Call, message: str) -> None:
    with pytest.raises(TypeError) as info:
        call(Mixin, Host(RecordingWebSocket()))
    assert str(info.value) == message
    assert tb_entries(info.value).count((SOURCE_PATH, f"velnor.peer_custom_data.PeerCustomDataMixin.{S}")) == 1


CODE = 0x42
SENDER_BINDINGS: list[tuple[str, Call]] = [
    ("positional", lambda C, h: h._send_peer_binary_text(CODE, "hi", "ln", "src")),
    ("class-positional", lambda C, h: C._send_peer_binary_text(h, CODE, "hi", "ln", "src")),
    ("keywords-shuffled", lambda C, h: h._send_peer_binary_text(source="src", log_name="ln", text="hi", subcmd=CODE)),
    (
        "all-keywords",
        lambda C, h: C._send_peer_binary_text(text="hi", self=h, source="src", subcmd=CODE, log_name="ln"),
    ),
    ("mixed", lambda C, h: C._send_peer_binary_text(h, CODE, log_name="ln", text="hi", source="src")),
]


@pytest.mark.parametrize("call", [c[1] for c in SENDER_BINDINGS], ids=[c[0] for c in SENDER_BINDINGS])
def test_sender_binds_positions_and_keywords_alike(call: Call, log: RecordingLogger) -> None:
    ws = RecordingWebSocket()
    assert drive(call(Mixin, Host(ws))) is True
    assert ws.sent == [packet(CODE, b"hi")]
    assert log.calls == [("info", "Sent %s binary notify source=%s length=%s", ("ln", "src", 2))]


# --- argument binding: the notifications (self, one value, optional source) --

NCall = Callable[[str, str, Any, Any], Any]


def at_least(name: str, given: int) -> str:
    return f"{name}() takes at least 2 positional arguments ({given} given)"


def at_most(name: str, given: int) -> str:
    return f"{name}() takes at most 3 positional arguments ({given} given)"


# Each case gets the method name m, the name P of its second parameter, the
# class C and a host h, and returns the expected message for name m.
NOTIFY_BINDING_ERRORS: list[tuple[str, NCall, Callable[[str, str], str]]] = [
    ("bound-no-args", lambda m, P, C, h: getattr(h, m)(), lambda m, P: at_least(m, 1)),
    ("bound-three-args", lambda m, P, C, h: getattr(h, m)(1, 2, 3), lambda m, P: at_most(m, 4)),
    ("class-no-args", lambda m, P, C, h: getattr(C, m)(), lambda m, P: at_least(m, 0)),
    ("too-many-with-bad-keyword", lambda m, P, C, h: getattr(h, m)(1, 2, 3, nope=1), lambda m, P: at_most(m, 4)),
    ("only-source", lambda m, P, C, h: getattr(h, m)(source="s"), lambda m, P: at_least(m, 1)),
    ("self-missing", lambda m, P, C, h: getattr(C, m)(**{P: 1}), lambda m, P: at_least(m, 0)),
    (
        "multiple-values",
        lambda m, P, C, h: getattr(h, m)(1, **{P: 1}),
        lambda m, P: f"{m}() got multiple values for keyword argument '{P}'",
    ),
    (
        "self-twice",
        lambda m, P, C, h: getattr(h, m)(1, self=h),
        lambda m, P: f"{m}() got multiple values for keyword argument 'self'",
    ),
    (
        "unexpected",
        lambda m, P, C, h: getattr(h, m)(1, data=1),
        lambda m, P: f"{m}() got an unexpected keyword argument 'data'",
    ),
    (
        "unexpected-before-multiple",
        lambda m, P, C, h: getattr(h, m)(1, data=1, **{P: 1}),
        lambda m, P: f"{m}() got an unexpected keyword argument 'data'",
    ),
    (
        "multiple-before-unexpected",
        lambda m, P, C, h: getattr(h, m)(1, **{P: 1}, data=1),
        lambda m, P: f"{m}() got multiple values for keyword argument '{P}'",
    ),
    (
        "bad-keyword-before-missing",
        lambda m, P, C, h: getattr(h, m)(data=1),
        lambda m, P: f"{m}() got an unexpected keyword argument 'data'",
    ),
]


@notification_table
@pytest.mark.parametrize(
    ("call", "message"), [c[1:] for c in NOTIFY_BINDING_ERRORS], ids=[c[0] for c in NOTIFY_BINDING_ERRORS]
)
def test_notification_binding_errors(method: Method, call: NCall, message: Callable[[str, str], str]) -> None:
    param = method.varnames[1]
    with pytest.raises(TypeError) as info:
        call(method.name, param, Mixin, SenderRecordingHost())
    assert str(info.value) == message(method.name, param)
    dotted = f"velnor.peer_custom_data.PeerCustomDataMixin.{method.name}"
    assert tb_entries(info.value).count((SOURCE_PATH, dotted)) == 1


NOTIFY_BINDINGS: list[tuple[str, Callable[..., Any], object]] = [
    ("positional-default", lambda m, P, C, h, a: getattr(h, m)(a), "DEFAULT"),
    ("positional-source", lambda m, P, C, h, a: getattr(h, m)(a, "src"), "src"),
    ("class-positional", lambda m, P, C, h, a: getattr(C, m)(h, a, "src"), "src"),
    ("keywords", lambda m, P, C, h, a: getattr(h, m)(**{P: a}, source="src"), "src"),
    ("keywords-reversed", lambda m, P, C, h, a: getattr(h, m)(source="src", **{P: a}), "src"),
    ("all-keywords-default", lambda m, P, C, h, a: getattr(C, m)(**{P: a}, self=h), "DEFAULT"),
    ("source-none", lambda m, P, C, h, a: getattr(h, m)(a, source=None), None),
]
LOG_NAMES = {
    CUSTOM_DATA.name: "custom_data",
    DELAY_METRIC.name: "delay_metric",
    PERFORMANCE_STATS.name: "performance_stats",
}
NOTIFY_CODES = {
    CUSTOM_DATA.name: peer_commands.PEER_BINARY_SUBCMD_CUSTOM_DATA,
    DELAY_METRIC.name: peer_commands.PEER_BINARY_SUBCMD_DELAY_METRIC,
    PERFORMANCE_STATS.name: peer_commands.PEER_BINARY_SUBCMD_PERFORMANCE_STATS,
}


@notification_table
@pytest.mark.parametrize(("call", "source"), [c[1:] for c in NOTIFY_BINDINGS], ids=[c[0] for c in NOTIFY_BINDINGS])
def test_notification_binds_positions_and_keywords_alike(
    method: Method, call: Callable[..., Any], source: object
) -> None:
    host = SenderRecordingHost()
    value = {CUSTOM_DATA.name: "opaque", DELAY_METRIC.name: 42, PERFORMANCE_STATS.name: {"k": [1]}}[method.name]
    assert drive(call(method.name, method.varnames[1], Mixin, host, value)) == "host's own result"
    [(code, text, log_name, got_source)] = host.sender_calls
    assert (code, log_name) == (NOTIFY_CODES[method.name], LOG_NAMES[method.name])
    assert got_source == (method.defaults[0] if source == "DEFAULT" else source)  # type: ignore[index]
    if method is CUSTOM_DATA:
        assert text is value
    elif method is DELAY_METRIC:
        assert json.loads(text)["frame_count"] == value
    else:
        assert json.loads(text) == value


# --- keyword names that are not strings (only native callers can pass them) -


@method_table
@pytest.mark.parametrize("bound", [True, False], ids=["bound", "class"])
def test_keyword_names_must_be_strings(method: Method, bound: bool) -> None:
    _testcapi = pytest.importorskip("_testcapi")
    host = Host()
    func = getattr(host, method.name) if bound else getattr(Mixin, method.name)
    leading = () if bound else (host,)
    with pytest.raises(TypeError) as info:
        _testcapi.pyobject_vectorcall(func, (*leading, 1, "v"), (1,))
    assert str(info.value) == f"{method.name}() keywords must be strings"
