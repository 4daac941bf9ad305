// Every text the module shows to its users: exception messages, warnings,
// log formats and docstrings.  Each is written here once and used by name.
#pragma once

namespace velnor::msg {

// ---- Module identity -----------------------------------------------------
inline constexpr const char* kModuleDoc =
    "Business WebSocket (0xd31f) peer binary subcmd \xe2\x80\x94 opaque UTF-8, not clipboard.";
inline constexpr const char* kClassDoc =
    "Send custom payload to the gateway peer on the same binary channel as clipboard (0x06).";
inline constexpr const char* kCustomDataDoc =
    "\n"
    "        Send opaque UTF-8 custom data to the business peer (0x5a 0x5b 0xd3 0x1f).\n"
    "        Payload: [subcmd=PEER_BINARY_SUBCMD_CUSTOM_DATA][data_len_be_u16][utf8_bytes].\n"
    "        Same function signature as ``notify_peer_clipboard_changed`` for caller consistency.\n"
    "        ";
inline constexpr const char* kDelayMetricDoc =
    "\n"
    "        Send a delay measurement marker to the business peer.\n"
    "        Payload: [subcmd=PEER_BINARY_SUBCMD_DELAY_METRIC][data_len_be_u16][utf8_json].\n"
    "        ";
inline constexpr const char* kPerformanceStatsDoc =
    "\n"
    "        Send aggregated latency statistics to the business peer.\n"
    "        Payload: [subcmd=PEER_BINARY_SUBCMD_PERFORMANCE_STATS][data_len_be_u16][utf8_json].\n"
    "        ";

// ---- Loading rules -------------------------------------------------------
inline constexpr const char* kInterpreterChange =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
inline constexpr const char* kReinitialisation =
    "Module 'peer_custom_data' has already been imported. Re-initialisation is not supported.";
inline constexpr const char* kVersionMismatch =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
inline constexpr const char* kVersionDoesNotMatch = "does not match";
inline constexpr const char* kCannotImportName = "cannot import name %S";
inline constexpr const char* kNameNotDefined = "name '%U' is not defined";

// ---- Argument binding ----------------------------------------------------
inline constexpr const char* kArgCount = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
inline constexpr const char* kArgExactly = "exactly";
inline constexpr const char* kArgAtLeast = "at least";
inline constexpr const char* kArgAtMost = "at most";
inline constexpr const char* kMultipleValues = "%s() got multiple values for keyword argument '%U'";
inline constexpr const char* kUnexpectedKeyword = "%s() got an unexpected keyword argument '%U'";
inline constexpr const char* kKeywordsMustBeStrings = "%.200s() keywords must be strings";

// ---- Method objects ------------------------------------------------------
inline constexpr const char* kDefaultsReportOnly =
    "%U.__defaults__ was replaced: only the attribute changes; an omitted argument still takes "
    "the method's built-in default";
inline constexpr const char* kDefaultsNotTuple = "__defaults__ must be set to a tuple object";
inline constexpr const char* kFunctionRepr = "<native coroutine function %U at %p>";

// ---- Coroutine protocol --------------------------------------------------
inline constexpr const char* kCoroutineRepr = "<coroutine object %U at %p>";
inline constexpr const char* kSendNonNoneToNew = "can't send non-None value to a just-started coroutine";
inline constexpr const char* kAlreadyExecuting = "coroutine already executing";
inline constexpr const char* kReuseAwaited = "cannot reuse already awaited coroutine";
inline constexpr const char* kBeingAwaited = "coroutine is being awaited already";
// Appended to "maximum recursion depth exceeded" when a chain of awaited
// objects grows without end.
inline constexpr const char* kWhileAwaiting = " while awaiting";
inline constexpr const char* kIgnoredGeneratorExit = "coroutine ignored GeneratorExit";
inline constexpr const char* kRaisedStopIteration = "generator raised StopIteration";
inline constexpr const char* kNotAwaitable = "object %.200s can't be used in 'await' expression";
inline constexpr const char* kAwaitReturnedCoroutine = "__await__() returned a coroutine";
inline constexpr const char* kAwaitReturnedNonIterator = "__await__() returned non-iterator of type '%.100s'";
inline constexpr const char* kNeverAwaited = "coroutine '%.50S' was never awaited";
// Follows the never-awaited warning when origin tracking is on, then the frames.
inline constexpr const char* kCreatedAt = "Coroutine created at (most recent call last)";
inline constexpr const char* kCannotPickle = "cannot pickle '%.200s' object";
inline constexpr const char* kThrowSignatureDeprecated =
    "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.";
inline constexpr const char* kThrowBadTraceback = "throw() third argument must be a traceback object";
inline constexpr const char* kThrowInstanceWithValue = "instance exception may not have a separate value";
inline constexpr const char* kThrowNotException =
    "exceptions must be classes or instances deriving from BaseException, not %s";
inline constexpr const char* kThrowCtorNotException =
    "calling %R should have returned an instance of BaseException, not %s";

// ---- Packets -------------------------------------------------------------
inline constexpr const char* kByteRange = "bytes must be in range(0, 256)";
// Filled with the log name, the UTF-8 length of the JSON text and the limit.
inline constexpr const char* kJsonTooLong =
    "%s JSON text is %zd UTF-8 bytes, more than the %zd a packet carries; nothing was sent";

// ---- Log lines (format strings passed to the shared logger) --------------
inline constexpr const char* kLogSkipped = "%s notify skipped: business WebSocket not connected";
inline constexpr const char* kLogTruncating = "%s data too long; truncating to 65535 bytes before send";
inline constexpr const char* kLogSent = "Sent %s binary notify source=%s length=%s";
inline constexpr const char* kLogFailed = "Failed to send %s binary notify: %s";

}  // namespace velnor::msg
