#!/usr/bin/env bash
# CI stage: Debian's redis-server, HAProxy and nginx, installed when missing, then
# the tests that start them for real (forwarding to a Redis stream, workers
# forwarding, the balancer recipe).  It runs before the test command, which
# runs these tests again with the whole suite: with CI=true they fail
# instead of skipping when a server is missing.  Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

want=()
command -v redis-server >/dev/null 2>&1 || want+=(redis-server)
command -v haproxy >/dev/null 2>&1 || want+=(haproxy)
command -v nginx >/dev/null 2>&1 || want+=(nginx-core libnginx-mod-stream)
if [ ${#want[@]} -gt 0 ]; then
    # Only refresh the package lists when the install cannot do without.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${want[@]}" >/dev/null 2>&1 || {
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${want[@]}" >/dev/null
    }
fi
redis-server --version
haproxy -v | head -n 1
nginx -v

VELNOR_WERROR=${VELNOR_WERROR:-ON} ./dev build  # as the test command builds, so it builds once
(cd tests && CI=true ../.venv/bin/python -m pytest -q -p no:cacheprovider \
    test_forward.py test_balancer.py test_workers.py test_examples.py "$@")
