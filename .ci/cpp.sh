#!/usr/bin/env bash
# CI stage: include/velnor/packet.hpp, the C++ decoder for peers written
# elsewhere.  clang++ and libFuzzer (Debian's clang and libclang-rt) are
# installed when missing.  Then:
#  1. its tests and the peers in other languages, built by g++ and by clang++
#     with -Wall -Wextra -Werror (the corpus, bent packets, strict UTF-8,
#     planted faults);
#  2. the header and its C++ programs laid out as .clang-format says;
#  3. fuzz/fuzz_packet_hpp.cpp under libFuzzer with ASan+UBSan for
#     VELNOR_FUZZ_SECONDS (default 60); any finding fails;
#  4. the same target on a copy of the header with a planted fault (the
#     UTF-8 check reads one byte past a character cut at the end): the
#     fuzzer must report it within VELNOR_PLANTED_SECONDS (default 120),
#     or the fuzzing above proves nothing.
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

fuzzer_rt() { ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | head -n1 || true; }
want=()
command -v clang++ >/dev/null 2>&1 || want+=(clang)
command -v clang-format >/dev/null 2>&1 || want+=(clang-format)
[ -n "$(fuzzer_rt)" ] || want+=(libclang-rt-14-dev)
if [ ${#want[@]} -gt 0 ]; then
    # Only refresh the package lists when the install cannot do without.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${want[@]}" >/dev/null 2>&1 || {
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${want[@]}" >/dev/null
    }
fi
g++ --version | head -n 1
clang++ --version | head -n 1

VELNOR_WERROR=${VELNOR_WERROR:-ON} ./dev build
(cd tests && CI=true VELNOR_TEST_CXX="g++ clang++" ../.venv/bin/python -m pytest -q -p no:cacheprovider \
    test_cpp_decoder.py test_other_languages.py "$@")

clang-format --dry-run --Werror include/velnor/*.hpp tests/cpp/*.cpp fuzz/*.cpp examples/peers/*.cpp

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags=(-std=c++17 -g -O1 -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
run_fuzzer() {  # run_fuzzer BINARY NAME SECONDS: exit status of libFuzzer, log in $work/NAME.log
    mkdir -p "$work/$2"
    "$1" -max_total_time="$3" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$work/$2-" "$work/$2" "$root/fuzz/corpus/decoder" >"$work/$2.log" 2>&1
}

echo "== fuzz_packet_hpp: ${VELNOR_FUZZ_SECONDS:-60}s"
clang++ "${flags[@]}" -I include fuzz/fuzz_packet_hpp.cpp -o "$work/fuzz_packet_hpp"
run_fuzzer "$work/fuzz_packet_hpp" clean "${VELNOR_FUZZ_SECONDS:-60}" || {
    grep -vE '^#[0-9]+\s+(NEW|REDUCE|pulse)' "$work/clean.log" | tail -60
    echo "fuzz_packet_hpp failed" >&2
    exit 1
}
grep -E '^Done|^stat::number_of_executed_units' "$work/clean.log"

echo "== fuzz_packet_hpp on a planted fault"
mkdir -p "$work/planted/velnor"
sed 's/size - i <= extra/size - i < extra/' include/velnor/packet.hpp >"$work/planted/velnor/packet.hpp"
if cmp -s include/velnor/packet.hpp "$work/planted/velnor/packet.hpp"; then
    echo "the planted fault no longer applies to packet.hpp: update .ci/cpp.sh" >&2
    exit 1
fi
clang++ "${flags[@]}" -I "$work/planted" fuzz/fuzz_packet_hpp.cpp -o "$work/planted_fuzzer"
if run_fuzzer "$work/planted_fuzzer" planted "${VELNOR_PLANTED_SECONDS:-120}"; then
    echo "the fuzzer did not find the planted fault" >&2
    exit 1
fi
grep -q 'heap-buffer-overflow' "$work/planted.log" || {
    tail -30 "$work/planted.log"
    echo "the fuzzer stopped on the planted header, but not on the fault planted" >&2
    exit 1
}
grep -m1 '^SUMMARY' "$work/planted.log"
echo "found the planted fault after $(grep -oE '^#[0-9]+' "$work/planted.log" | tail -n1 | tr -d '#') runs"
