#!/usr/bin/env bash
# CI stage: the whole test suite against the ASan+UBSan build, in its own venv
# (.venv-asan).  Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/sanitizer-env.sh

venv=${VELNOR_ASAN_VENV:-$PWD/.venv-asan}
build_sanitized "$venv"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
(cd tests && sanitized "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@") 2>&1 | tee "$log"
no_sanitizer_reports "$log"
