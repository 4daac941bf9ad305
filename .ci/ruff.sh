#!/usr/bin/env bash
# CI stage: ruff lint and format check over src/, tests/, bench/, fuzz/,
# examples/ and .ci/ (the include list in pyproject.toml).  Every file is
# checked and every finding printed; a finding fails the stage unless its file
# is listed in .ci/ruff-pending.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${VELNOR_VENV:-$PWD/.venv}
VELNOR_VENV="$venv" ./dev lint --version  # ruff, at the version ./dev pins
ruff=$venv/bin/ruff

mapfile -t pending < <(grep -v '^\s*#' .ci/ruff-pending.txt | grep -v '^\s*$' || true)
mapfile -t all < <("$ruff" check --show-files | sed "s|^$PWD/||" | sort)
gated=()
for file in "${all[@]}"; do
    skip=0
    for p in "${pending[@]}"; do [ "$file" = "$p" ] && skip=1; done
    [ $skip = 1 ] || gated+=("$file")
done
echo "ruff: ${#all[@]} files, ${#pending[@]} of them pending (findings reported only)"

echo "--- findings in pending files (not failing):"
"$ruff" check --output-format concise --exit-zero "${pending[@]}"
"$ruff" format --check --output-format concise "${pending[@]}" || true

echo "--- every other file:"
"$ruff" check --output-format concise "${gated[@]}"
"$ruff" format --check "${gated[@]}"
