"""Loading rules of velnor.peer_custom_data and the globals its import binds.

Everything that depends on process-wide state runs in a fresh interpreter
(see _subprocess.py); only the namespace check uses this process's import.
"""

from __future__ import annotations

import json
import time

import pytest

import velnor._log
import velnor.peer_commands
import velnor.peer_custom_data as pcd
from _subprocess import MODULE, run_snippet
from conftest import packet

INIT_ENTRY = ["velnor/peer_custom_data", "init velnor.peer_custom_data"]
REINIT_MESSAGE = "Module 'peer_custom_data' has already been imported. Re-initialisation is not supported."
SUBINTERP_MESSAGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."
OWN_GIL_MESSAGE = "module velnor.peer_custom_data does not support loading in subinterpreters"
CODES = ("PEER_BINARY_SUBCMD_CUSTOM_DATA", "PEER_BINARY_SUBCMD_DELAY_METRIC", "PEER_BINARY_SUBCMD_PERFORMANCE_STATS")


def version_warning(major: int, minor: int) -> list[str]:
    return [
        "RuntimeWarning",
        f"compile time Python version 3.12 of module '{MODULE}' does not match runtime version {major}.{minor}",
    ]


def test_namespace_holds_exactly_the_import_bindings() -> None:
    ns = vars(pcd)
    import_system = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(ns) == import_system | {"json", "time", "_log", *CODES, "logger", "PeerCustomDataMixin"}
    assert ns["json"] is json and ns["time"] is time and ns["_log"] is velnor._log
    assert ns["logger"] is velnor._log.logger
    for code in CODES:
        assert ns[code] == getattr(velnor.peer_commands, code)
    assert pcd.__doc__ == "Business WebSocket (0xd31f) peer binary subcmd \N{EM DASH} opaque UTF-8, not clipboard."
    assert pcd.__name__ == MODULE and pcd.__package__ == "velnor"
    assert pcd.__file__ == pcd.__spec__.origin and pcd.__loader__ is pcd.__spec__.loader
    assert not hasattr(pcd, "__path__")


def test_importing_again_returns_the_same_module_without_running_its_body() -> None:
    # Dropping the siblings from sys.modules shows whether the body ran again:
    # it would import them anew.
    result = run_snippet(
        """
        import importlib, sys
        import velnor.peer_custom_data as first
        cls = first.PeerCustomDataMixin
        same_at_once = importlib.import_module(MODULE) is first
        sentinel = object()
        first.logger = sentinel
        for name in (MODULE, "velnor.peer_commands", "velnor._log"):
            del sys.modules[name]
        import velnor.peer_custom_data as again
        reloaded = importlib.reload(again)
        report(
            same_at_once=same_at_once,
            same_after_removal=again is first,
            same_class=again.PeerCustomDataMixin is cls,
            logger_kept=again.logger is sentinel,
            reload_same=reloaded is first and reloaded.logger is sentinel,
            stored=sys.modules[MODULE] is first,
            siblings_reimported=[n for n in ("velnor.peer_commands", "velnor._log") if n in sys.modules],
        )
        """
    )
    assert result == {
        "same_at_once": True,
        "same_after_removal": True,
        "same_class": True,
        "logger_kept": True,
        "reload_same": True,
        "stored": True,
        "siblings_reimported": [],
    }


def test_a_second_module_object_cannot_be_executed() -> None:
    result = run_snippet(
        """
        import importlib.util
        found = importlib.util.find_spec(MODULE)
        one = importlib.util.module_from_spec(found)
        two = importlib.util.module_from_spec(found)
        report(
            distinct=one is not two,
            first=attempt(lambda: found.loader.exec_module(one)),
            second=attempt(lambda: found.loader.exec_module(two)),
            second_has_class=hasattr(two, "PeerCustomDataMixin"),
            import_gives_first=import_module() is one,
        )
        """
    )
    assert result["distinct"]
    assert result["first"]["ok"], result["first"]
    second = result["second"]
    assert (second["type"], second["message"]) == ("RuntimeError", REINIT_MESSAGE)
    assert INIT_ENTRY not in second["tb"]
    assert not result["second_has_class"]
    assert result["import_gives_first"]


@pytest.mark.parametrize("kind", ["legacy", "shared", "isolated"])
@pytest.mark.parametrize("first", ["main", "subinterpreter"])
def test_only_the_first_interpreter_may_load_the_module(first: str, kind: str) -> None:
    """Interpreters that share the GIL meet the module's own rule; one with its
    own GIL is refused by CPython before the module runs any code, so it never
    counts as the first."""
    result = run_snippet(
        f"""
        if {first!r} == "main":
            import_module()
        status, sub = in_subinterpreter({kind!r}, '''
            outcome = attempt(import_module)
            report(outcome=outcome, works=send_one("in the subinterpreter") if outcome["ok"] else None)
        ''')
        main = attempt(import_module)
        report(status=status, sub=sub, main=main, works=send_one("hello") if main["ok"] else None)
        """
    )
    assert result["status"] == 0
    custom = velnor.peer_commands.PEER_BINARY_SUBCMD_CUSTOM_DATA
    refused = (False, "ImportError", SUBINTERP_MESSAGE)
    own_gil_refused = (False, "ImportError", OWN_GIL_MESSAGE)
    sub, main = result["sub"]["outcome"], result["main"]
    if kind == "isolated":
        assert (sub["ok"], sub["type"], sub["message"]) == own_gil_refused
        assert main["ok"]
        assert result["works"] == [True, [packet(custom, b"hello").hex()]]
    elif first == "main":
        assert (sub["ok"], sub["type"], sub["message"]) == refused
        # the main interpreter's module still sends
        assert result["works"] == [True, [packet(custom, b"hello").hex()]]
    else:
        assert sub["ok"]
        assert result["sub"]["works"] == [True, [packet(custom, b"in the subinterpreter").hex()]]
        assert (main["ok"], main["type"], main["message"]) == refused


@pytest.mark.parametrize(
    ("version", "expected"),
    [
        ((3, 13, 0, "final", 0), [version_warning(3, 13)]),
        ((3, 11, 9, "final", 0), [version_warning(3, 11)]),
        ((4, 12, 0, "alpha", 1), [version_warning(4, 12)]),
        # micro version and release level do not count
        ((3, 12, 99, "candidate", 7), []),
    ],
)
def test_version_check_warns_and_the_import_goes_on(version: tuple[object, ...], expected: list[list[str]]) -> None:
    result = run_snippet(
        f"""
        _warnings.simplefilter("always")
        _sys.version_info = {version!r}
        outcome = attempt(import_module)
        report(outcome=outcome, has_class=hasattr(_sys.modules.get(MODULE), "PeerCustomDataMixin"))
        """
    )
    assert result["outcome"] == {"ok": True, "warnings": expected}
    assert result["has_class"]


def test_version_warning_turned_into_an_error_leaves_nothing_behind() -> None:
    result = run_snippet(
        """
        _sys.version_info = (3, 13, 1, "final", 0)
        _warnings.simplefilter("error", RuntimeWarning)
        failed = attempt(import_module)
        stored_after_failure = MODULE in _sys.modules
        _warnings.resetwarnings()
        _warnings.simplefilter("always")
        retried = attempt(import_module)
        report(failed=failed, stored_after_failure=stored_after_failure, retried=retried,
               has_class=hasattr(_sys.modules.get(MODULE), "PeerCustomDataMixin"))
        """
    )
    failed = result["failed"]
    assert [failed["type"], failed["message"]] == version_warning(3, 13)
    assert INIT_ENTRY not in failed["tb"]
    assert not result["stored_after_failure"]
    # The body runs again from the top, version check included.
    assert result["retried"] == {"ok": True, "warnings": [version_warning(3, 13)]}
    assert result["has_class"]


# Each setup breaks one import-time step; the failure must reach the importer
# with an entry naming the module's init.
SIBLING_SETUP = """
import types, velnor
fake = types.ModuleType("velnor.peer_commands")
for _name, _value in {present!r}.items():
    setattr(fake, _name, _value)
_sys.modules["velnor.peer_commands"] = fake
"""


@pytest.mark.parametrize(
    ("setup", "exc_type", "message"),
    [
        pytest.param("_sys.modules['json'] = None", "ModuleNotFoundError", None, id="json-unimportable"),
        pytest.param("_sys.modules['time'] = None", "ModuleNotFoundError", None, id="time-unimportable"),
        pytest.param(
            SIBLING_SETUP.format(
                present={"PEER_BINARY_SUBCMD_CUSTOM_DATA": 1, "PEER_BINARY_SUBCMD_PERFORMANCE_STATS": 3}
            ),
            "ImportError",
            "cannot import name PEER_BINARY_SUBCMD_DELAY_METRIC",
            id="delay-metric-missing",
        ),
        pytest.param(
            SIBLING_SETUP.format(present={}),
            "ImportError",
            "cannot import name PEER_BINARY_SUBCMD_CUSTOM_DATA",
            id="all-codes-missing",
        ),
        pytest.param(
            SIBLING_SETUP.format(present={"PEER_BINARY_SUBCMD_CUSTOM_DATA": 1, "PEER_BINARY_SUBCMD_DELAY_METRIC": 2}),
            "ImportError",
            "cannot import name PEER_BINARY_SUBCMD_PERFORMANCE_STATS",
            id="performance-stats-missing",
        ),
        pytest.param(
            "import types, velnor; _sys.modules['velnor._log'] = types.ModuleType('velnor._log')",
            "AttributeError",
            None,
            id="log-without-logger",
        ),
    ],
)
def test_failing_import_step_reaches_the_importer(setup: str, exc_type: str, message: str | None) -> None:
    result = run_snippet(
        setup + "\noutcome = attempt(import_module)\nreport(outcome=outcome, stored=MODULE in _sys.modules)\n"
    )
    outcome = result["outcome"]
    assert outcome["type"] == exc_type, outcome
    if message is not None:
        assert outcome["message"] == message
    if exc_type == "AttributeError":
        assert "logger" in outcome["message"]
    assert outcome["tb"].count(INIT_ENTRY) == 1, outcome["tb"]
    assert not result["stored"]


def test_import_succeeds_once_the_sibling_gains_the_missing_name() -> None:
    result = run_snippet(
        SIBLING_SETUP.format(
            present={"PEER_BINARY_SUBCMD_CUSTOM_DATA": 101, "PEER_BINARY_SUBCMD_PERFORMANCE_STATS": 103}
        )
        + """
import importlib.util
found = importlib.util.find_spec(MODULE)
broken = importlib.util.module_from_spec(found)
failed = attempt(lambda: found.loader.exec_module(broken))
fake.PEER_BINARY_SUBCMD_DELAY_METRIC = 102
fixed = import_module()
report(
    failed=failed["message"],
    new_object=fixed is not broken,
    broken_has_class=hasattr(broken, "PeerCustomDataMixin"),
    codes=[fixed.PEER_BINARY_SUBCMD_CUSTOM_DATA, fixed.PEER_BINARY_SUBCMD_DELAY_METRIC,
           fixed.PEER_BINARY_SUBCMD_PERFORMANCE_STATS],
    has_class=hasattr(fixed, "PeerCustomDataMixin"),
)
"""
    )
    assert result == {
        "failed": "cannot import name PEER_BINARY_SUBCMD_DELAY_METRIC",
        "new_object": True,
        "broken_has_class": False,
        "codes": [101, 102, 103],
        "has_class": True,
    }


def test_missing_names_fall_back_to_submodules_in_sys_modules() -> None:
    # `from . import _log` and `from .peer_commands import X` take a module that
    # sys.modules holds under "<package>.<name>" when the attribute is missing;
    # `velnor` itself never gets a `_log` attribute here.
    result = run_snippet(
        SIBLING_SETUP.format(present={"PEER_BINARY_SUBCMD_CUSTOM_DATA": 1, "PEER_BINARY_SUBCMD_PERFORMANCE_STATS": 3})
        + """
metric = types.ModuleType("velnor.peer_commands.PEER_BINARY_SUBCMD_DELAY_METRIC")
_sys.modules[metric.__name__] = metric
log_module = types.ModuleType("velnor._log")
log_module.logger = object()
_sys.modules["velnor._log"] = log_module
outcome = attempt(import_module)
m = _sys.modules.get(MODULE)
report(
    outcome=outcome,
    velnor_has_log=hasattr(velnor, "_log"),
    metric=m is not None and m.PEER_BINARY_SUBCMD_DELAY_METRIC is metric,
    log=m is not None and m._log is log_module and m.logger is log_module.logger,
)
"""
    )
    assert result == {"outcome": {"ok": True, "warnings": []}, "velnor_has_log": False, "metric": True, "log": True}


@pytest.mark.parametrize("case", ["rebinds", "raises"])
def test_version_check_survives_hostile_version_info(case: str) -> None:
    """Converting an item of sys.version_info can run Python code: the tuple
    is held while that runs, and the first failure ends the check."""
    result = run_snippet(
        f"""
        calls = []

        class Major:
            def __index__(self):
                calls.append("major")
                if {case!r} == "raises":
                    raise LookupError("no major")
                _sys.version_info = None  # drops the only other reference to the tuple
                return 3

        class Minor:
            def __index__(self):
                calls.append("minor")
                return 13

        _warnings.simplefilter("always")
        _sys.version_info = (Major(), Minor(), 0, "final", 0)
        outcome = attempt(import_module)
        report(outcome=outcome, calls=calls)
        """
    )
    if case == "rebinds":
        assert result["calls"] == ["major", "minor"]
        assert result["outcome"] == {"ok": True, "warnings": [version_warning(3, 13)]}
    else:
        assert result["calls"] == ["major"]
        assert (result["outcome"]["type"], result["outcome"]["message"]) == ("LookupError", "no major")
