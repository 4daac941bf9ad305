#!/usr/bin/env bash
# CI stage: the extension built with Clang (the other stages build with the
# default compiler, GCC here), warnings as errors, in its own venv
# (.venv-clang), then a quick part of the suite against that build.  Extra
# arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null 2>&1; then
    # Only refresh the package lists when the install cannot do without.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null 2>&1 || {
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
    }
fi
clang++ --version | head -n 1

venv=${VELNOR_CLANG_VENV:-$PWD/.venv-clang}
CC=clang CXX=clang++ VELNOR_WERROR=ON VELNOR_VENV="$venv" ./dev build
# The build really used Clang: CMake records the compiler it found.
grep -q '^CMAKE_CXX_COMPILER_ID:STRING=Clang\|CMAKE_CXX_COMPILER:.*clang++' "$venv/cmake-build/CMakeCache.txt" || {
    echo "clang: the build in $venv/cmake-build did not use clang++" >&2
    exit 1
}
(cd tests && "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    test_packet.py test_sender.py test_notifications.py test_method_objects.py test_coroutine_protocol.py test_frames.py "$@")
