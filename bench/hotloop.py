"""One workload on one implementation in a loop, for a profiler.

    valgrind --tool=callgrind --dump-instr=no \\
        .venv/bin/python bench/hotloop.py custom_16 native direct 20000
    callgrind_annotate --inclusive=yes callgrind.out.<pid>

The logger drops every record and the connection's send completes at once,
as in the timings.  With the implementation "none" the loop runs an empty
``async def`` instead, to tell the driver's share from the module's.
"""

from __future__ import annotations

import asyncio
import logging
import sys
import tempfile
from pathlib import Path

import impls as implementations
from fakes import FailingWebSocket, NullWebSocket
from impls import make_host_class
from timing import EMPTY, _EmptyPeer, compile_driver
from workloads import BY_KEY


def main(argv: list[str]) -> int:
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    key, name, mode, n = argv[0], argv[1], argv[2], int(argv[3])
    workload = BY_KEY[key]
    logging.getLogger("velnor").setLevel(logging.CRITICAL)
    with tempfile.TemporaryDirectory(prefix="velnor-hotloop-") as tmp:
        if name == "none":
            workload = EMPTY
            host = make_host_class(_EmptyPeer, "empty")(NullWebSocket(), True)
        else:
            impl = implementations.load(Path(tmp), log=lambda s: None, names=(name,))[name]
            ws = FailingWebSocket() if workload.send_fails else NullWebSocket()
            host = impl.host_class(workload)(ws, workload.connected)
        driver = compile_driver(mode, workload.method, len(workload.args))
        if mode == "direct":
            ns = driver(n, host, *workload.args)
        else:
            loop = asyncio.new_event_loop()
            ns = loop.run_until_complete(driver(n, host, *workload.args))
            loop.close()
    print(f"{key} {name} {mode}: {ns / n:.0f} ns per notification over {n}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
