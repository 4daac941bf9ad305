#!/usr/bin/env bash
# CI stage: valgrind memcheck over a smoke subset of the tests (the coroutine
# protocol, the sender, the notifications, packets, method objects, and a
# short soak, the frame scanners), on the normal build in .venv.  PYTHONMALLOC=malloc puts every
# Python object on valgrind's heap, so a use after free or an invalid read of
# an object is seen, not hidden inside pymalloc's arenas.
#
# No suppression file: under PYTHONMALLOC=malloc this interpreter's run of
# the subset is clean, so every report is a finding.  Child processes (the
# tests that start a fresh interpreter) are not traced.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v valgrind >/dev/null 2>&1 || {
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind >/dev/null
}
venv=${VELNOR_VENV:-$PWD/.venv}
[ -x "$venv/bin/python" ] && "$venv/bin/python" -c 'import velnor.peer_custom_data' 2>/dev/null ||
    VELNOR_VENV="$venv" ./dev build

cd tests
VELNOR_SOAK_ROUNDS=2 PYTHONMALLOC=malloc valgrind --tool=memcheck -q --error-exitcode=99 \
    --num-callers=40 --track-origins=yes \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    test_coroutine_protocol.py test_sender.py test_notifications.py test_packet.py \
    test_method_objects.py test_native_robustness.py test_soak.py test_frames.py test_lone_packets.py
