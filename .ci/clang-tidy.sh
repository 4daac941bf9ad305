#!/usr/bin/env bash
# CI stage: clang-tidy over the native modules (src/peer_custom_data, src/wire) with the checked-in .clang-tidy,
# on the compile_commands.json that the CMake build exports.  Any finding
# fails the stage (WarningsAsErrors).  The sources must also be laid out as
# the checked-in .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-tidy >/dev/null 2>&1 || ! command -v clang-format >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-tidy clang-format >/dev/null
fi
clang-tidy --version | head -n 2
clang-format --dry-run --Werror src/peer_custom_data/*.cpp src/peer_custom_data/*.hpp src/wire/*.cpp src/wire/*.hpp

venv=${VELNOR_VENV:-$PWD/.venv}
db=$venv/cmake-build
if [ ! -f "$db/compile_commands.json" ]; then
    VELNOR_VENV="$venv" ./dev build
fi
status=0
for source in src/peer_custom_data/*.cpp src/wire/*.cpp; do
    clang-tidy --quiet -p "$db" "$source" || status=1
done
exit $status
