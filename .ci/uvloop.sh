#!/usr/bin/env bash
# CI stage: the client, fault and peer tests again, on uvloop's event loop
# (pytest --loop uvloop), in the project's venv, where ./dev installs the
# uvloop extra.  The default loop ran them in ./dev test.  Extra arguments
# go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

./dev build
version=$(.venv/bin/python -c 'import uvloop; print(uvloop.__version__)')
echo "uvloop $version"
(cd tests && ../.venv/bin/python -m pytest -q -p no:cacheprovider --loop uvloop test_client.py test_faults.py test_peer.py test_frames.py "$@")
