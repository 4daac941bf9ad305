#!/usr/bin/env bash
# CI stage: the client against both ends of the websockets range that
# pyproject.toml declares.  Each end gets a venv of its own
# (.venv-websockets-lowest, .venv-websockets-newest): the package built and
# installed there, then websockets pinned to the lowest allowed release, or
# upgraded to the newest allowed one, and the client, fault and peer tests run.
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

# The requirement as written, e.g. "websockets>=17,<18", and its lower bound.
spec=$(sed -n 's/^dependencies = \["\(websockets[^"]*\)"\]$/\1/p' pyproject.toml)
lowest=$(printf '%s\n' "$spec" | sed -n 's/.*>=\([0-9.]*\).*/\1/p')
if [ -z "$spec" ] || [ -z "$lowest" ]; then
    echo "websockets: no 'websockets>=X' requirement found in pyproject.toml" >&2
    exit 1
fi

for end in lowest newest; do
    venv=$PWD/.venv-websockets-$end
    VELNOR_VENV="$venv" ./dev build
    if [ "$end" = lowest ]; then
        "$venv/bin/python" -m pip install -q "websockets==$lowest"
    else
        "$venv/bin/python" -m pip install -q --upgrade "$spec"
    fi
    version=$("$venv/bin/python" -c 'from websockets.version import version; print(version)')
    echo "websockets $version ($end allowed by $spec)"
    (cd tests && "$venv/bin/python" -m pytest -q -p no:cacheprovider test_client.py test_faults.py test_peer.py test_hosts.py "$@")
done
