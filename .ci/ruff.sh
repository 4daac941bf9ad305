#!/usr/bin/env bash
# CI stage: ruff lint and format check over src/, tests/, bench/, fuzz/,
# examples/ and .ci/ (the include list in pyproject.toml); any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${VELNOR_VENV:-$PWD/.venv}
VELNOR_VENV="$venv" ./dev lint --version  # ruff, at the version ./dev pins
ruff=$venv/bin/ruff

"$ruff" check --output-format concise
"$ruff" format --check
