#!/usr/bin/env bash
# CI stage: the four atheris targets, each for a bounded time (VELNOR_FUZZ_SECONDS,
# default 60), against the ASan+UBSan build.  Fails on a crash, a broken
# invariant (an uncaught Python exception in the harness) or any sanitizer
# report.  New corpus entries go to a scratch folder; the seeds in
# fuzz/corpus/ are only read.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/sanitizer-env.sh
root=$PWD
venv=${VELNOR_ASAN_VENV:-$root/.venv-asan}
seconds=${VELNOR_FUZZ_SECONDS:-60}

build_sanitized "$venv"  # incremental when the asan stage built it already
"$venv/bin/python" -m pip install -q "atheris>=2.3"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# atheris reports Python coverage through the __sanitizer_cov_* hooks, and
# the preloaded libasan defines no-op ones that would win the lookup, leaving
# the fuzzer blind.  So a libFuzzer of its own (LLVM's, from Debian's
# libclang-rt) is made into a shared library and preloaded first; atheris then
# uses it ("Using preloaded libfuzzer") and its coverage reaches it.
archive=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer_no_main-x86_64.a 2>/dev/null | head -n1 || true)
if [ -z "$archive" ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libclang-rt-14-dev >/dev/null
    archive=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer_no_main-x86_64.a | head -n1)
fi
g++ -shared -o "$work/libfuzzer.so" -Wl,--whole-archive "$archive" -Wl,--no-whole-archive -lpthread
export FUZZER_PRELOAD="$work/libfuzzer.so"
for target in coroutines decoder frames report; do
    echo "== fuzz_$target: ${seconds}s"
    mkdir -p "$work/$target"
    # -fork is not used: a crash must stop the run and show its input.
    (cd "$work" && sanitized "$venv/bin/python" "$root/fuzz/fuzz_$target.py" \
        -max_total_time="$seconds" -timeout=60 -rss_limit_mb=8192 -detect_leaks=0 \
        -print_final_stats=1 -artifact_prefix="$work/$target-" \
        "$work/$target" "$root/fuzz/corpus/$target") >"$work/$target.log" 2>&1 || {
        grep -vE '^#[0-9]+\s+(NEW|REDUCE|pulse)' "$work/$target.log" | tail -60
        echo "fuzz_$target failed" >&2
        exit 1
    }
    grep -E '^#[0-9]+\s+DONE|^stat::|^Done' "$work/$target.log"
    grep -q 'Using preloaded libfuzzer' "$work/$target.log" || { echo "atheris did not use the preloaded libFuzzer" >&2; exit 1; }
    no_sanitizer_reports "$work/$target.log"
done
