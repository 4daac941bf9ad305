// Process-wide names and constants: the interned attribute and global
// names, the constant objects every call shares, and the three object types.
// The module loads into one interpreter per process only, so one copy is
// enough; it is made once, during the first import, and never changes
// afterwards.
#pragma once

#include "refs.hpp"

#include <algorithm>
#include <cstddef>

namespace velnor {

// A string made at compile time from string literals, for names built from
// the module's name.
template <std::size_t N>
struct Joined {
    char text[N] = {};
};

template <std::size_t... N>
constexpr auto join(const char (&... parts)[N]) noexcept
{
    Joined<(N + ...) - sizeof...(N) + 1> out;
    std::size_t at = 0;
    ((std::copy_n(parts, N - 1, out.text + at), at += N - 1), ...);
    return out;
}

// The module's import name, written once.
inline constexpr char kModuleName[] = "velnor.peer_custom_data";
inline constexpr const char* kModuleShortName = "peer_custom_data";
inline constexpr const char* kClassName = "PeerCustomDataMixin";
// The file name that code objects and traceback entries carry.
inline constexpr const char* kSourcePath = "velnor/peer_custom_data";

struct Runtime {
    // Interned attribute and global names.
    PyObject* is_connected = nullptr;
    PyObject* websocket = nullptr;
    PyObject* send = nullptr;
    PyObject* encode = nullptr;
    PyObject* debug = nullptr;
    PyObject* info = nullptr;
    PyObject* warning = nullptr;
    PyObject* error = nullptr;
    PyObject* logger = nullptr;
    PyObject* json = nullptr;
    PyObject* time = nullptr;
    PyObject* dumps = nullptr;
    PyObject* log_module = nullptr;  // "_log"
    PyObject* send_peer_binary_text = nullptr;
    PyObject* cr_await = nullptr;
    PyObject* close = nullptr;
    PyObject* throw_ = nullptr;
    PyObject* module_name = nullptr;

    // Constant values shared by every call.
    PyObject* utf_8 = nullptr;
    PyObject* fmt_skipped = nullptr;
    PyObject* fmt_truncating = nullptr;
    PyObject* fmt_sent = nullptr;
    PyObject* fmt_failed = nullptr;
    PyObject* key_event = nullptr;
    PyObject* key_frame_count = nullptr;
    PyObject* key_timestamp_ms = nullptr;
    PyObject* separators = nullptr;               // (",", ":")
    PyObject* kw_separators = nullptr;            // ("separators",)
    PyObject* kw_separators_sort_keys = nullptr;  // ("separators", "sort_keys")
    PyObject* int_1000 = nullptr;
    PyObject* builtins = nullptr;  // the interpreter's builtins dict
    PyObject* tb_init = nullptr;   // traceback entry: "init velnor.peer_custom_data"

    PyTypeObject* function_type = nullptr;
    PyTypeObject* coroutine_type = nullptr;
    PyTypeObject* wrapper_type = nullptr;

    PyObject* is_coroutine_marker = nullptr;  // made on first read of _is_coroutine
};

extern Runtime rt;

// Makes whatever part of `rt` and of the methods' objects is still missing.
// 0, or -1 with an exception.
int runtime_init() noexcept;

// Interns `text` into `*slot` unless that is done already: 0, or -1.
int intern(PyObject** slot, const char* text) noexcept;

// A code object for traceback entries, naming `funcname` in the module's
// source file, into `*slot` unless made already: 0, or -1.
int make_entry_code(PyObject** slot, const char* funcname) noexcept;

}  // namespace velnor
