// Every text of the module that a user can see, written once.  The packet
// faults read exactly as velnor.peer.decode_packet words them.
#pragma once

namespace velnor::wire::msg {

inline constexpr const char* kModuleDoc =
    "Native frame scanner of the business peer: whole binary frames unmasked and decoded in one pass.";
inline constexpr const char* kScannerDoc =
    "FrameScanner(packet_type, subcmd, data, max_size=65546)\n--\n\n"
    "Reads a client's WebSocket frames from a buffer of its own and decodes the packets of\n"
    "whole, unfragmented binary frames; every other frame is handed back as its bytes.";

inline constexpr const char* kTooShort = "packet too short: %zd bytes, a packet has at least %zd";
inline constexpr const char* kWrongHeader = "wrong header %02x %02x %02x %02x, expected 5a 5b d3 1f";
inline constexpr const char* kTooLong = "packet too long: %zd bytes carry %zd data bytes, at most %zd are allowed";
inline constexpr const char* kPayloadLength = "payload length field says %lu but the packet carries %zd payload bytes";
inline constexpr const char* kDataLength =
    "data length field says %u but the payload length field says %lu (that is %lld data bytes)";

inline constexpr const char* kNotAType = "packet_type must be a type, not %.200s";
inline constexpr const char* kNotASlot = "%s must be a slot of packet_type (a member descriptor), not %.200s";
inline constexpr const char* kMaxSize = "max_size must be from 0 to %zd, not %zd";
inline constexpr const char* kBusy = "the frame scanner is already in use (re-entered from a callback)";
inline constexpr const char* kCleared = "the frame scanner was cleared by the garbage collector";
inline constexpr const char* kUpdatedTooMuch = "buffer_updated(%zd): the buffer offered %zd bytes";
inline constexpr const char* kFull = "the frame scanner's buffer is full: %zd bytes wait to be scanned";
inline constexpr const char* kFeedTooBig = "feed(): %zd bytes do not fit, %zd are free";
inline constexpr const char* kExported = "the frame scanner's buffer is still exported and cannot be moved";
inline constexpr const char* kNoRoute = "route(): the frame scanner has no fallback yet (see route_to())";
inline constexpr const char* kRouteToArgs = "route_to() takes exactly 2 arguments (%zd given)";
inline constexpr const char* kNotCallable = "%s must be callable, not %.200s";
inline constexpr const char* kNotADict = "%s must be a dict or None, not %.200s";
inline constexpr const char* kCountsTogether = "packets, sizes and slow_handler go together: all three or none";
inline constexpr const char* kDeliverToNeeds =
    "deliver_to() needs host_slot, host, handler, on_result and on_failure (keyword arguments)";
inline constexpr const char* kReadyNotDeleted = "ready cannot be deleted";

}  // namespace velnor::wire::msg
