# Sourced by the sanitizer stages: how to run Python against the ASan+UBSan
# build of the native module, and how to tell that a sanitizer spoke.
#
# The interpreter itself is not instrumented, so the toolchain's runtimes are
# preloaded (ASan must come first in the library list).  PYTHONMALLOC=malloc
# sends every Python allocation through ASan's malloc, so a use after free of
# a Python object is caught too.  Leak detection is off: the interpreter
# keeps its own objects until exit, and the soak test counts leaks instead.
# UBSan stops at the first report.

# sanitized CMD...: runs CMD under the sanitizer runtimes.  A library named
# in FUZZER_PRELOAD goes before them (see fuzz.sh), which is why the link
# order check is off then.
sanitized() {
    local order=1
    [ -z "${FUZZER_PRELOAD:-}" ] || order=0
    env LD_PRELOAD="${FUZZER_PRELOAD:-} $(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
        PYTHONMALLOC=malloc \
        ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:verify_asan_link_order=$order" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        VELNOR_ASAN=1 \
        "$@"
}

# no_sanitizer_reports LOG: fails when LOG holds a sanitizer report, even one
# that a child process printed and whose exit status nobody looked at.
no_sanitizer_reports() {
    if grep -nE 'ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|UndefinedBehaviorSanitizer' "$1"; then
        echo "sanitizer report found in $1" >&2
        return 1
    fi
}

# build_sanitized VENV: the package, built with the sanitizers, into VENV.
build_sanitized() {
    VELNOR_SANITIZE=ON VELNOR_WERROR=ON VELNOR_VENV="$1" ./dev build
}
