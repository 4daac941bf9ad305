// WebSocket frames as a client sends them to a server (RFC 6455 section 5),
// and the packets they carry: plain C++, no Python.  The scanner below only
// reads frame headers and decides, one frame at a time, whether a frame is
// one it decodes itself (a whole masked binary message, no reserved bits,
// not inside a fragmented message, within the size limit) or one that goes
// to the WebSocket library as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velnor::wire {

inline constexpr std::uint8_t kFin = 0x80;
inline constexpr std::uint8_t kRsvBits = 0x70;
inline constexpr std::uint8_t kOpcodeBits = 0x0F;
inline constexpr std::uint8_t kMaskBit = 0x80;
inline constexpr std::uint8_t kLengthBits = 0x7F;
inline constexpr std::uint8_t kLength16 = 126;
inline constexpr std::uint8_t kLength64 = 127;
inline constexpr std::uint8_t kOpContinuation = 0x0;
inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::size_t kMaskSize = 4;
// 2 bytes of header, 8 of extended length, 4 of mask.
inline constexpr std::size_t kMaxHeaderSize = 14;

// The packet layout: header 5A 5B D3 1F, payload length (u32 BE), subcommand
// (u8), data length (u16 BE), data.
inline constexpr std::uint8_t kPacketHeader[4] = {0x5a, 0x5b, 0xd3, 0x1f};
inline constexpr std::size_t kFixedFields = 11;
inline constexpr std::size_t kMaxData = 0xFFFF;
inline constexpr std::size_t kMaxPacket = kFixedFields + kMaxData;
inline constexpr std::size_t kPayloadOffset = 8;
inline constexpr std::size_t kDataLengthFieldsExtra = 3;  // subcommand + data length

// What a frame's header says, once enough of it is there.
struct Head {
    std::size_t size = 0;      // bytes of header, mask included
    std::uint64_t length = 0;  // payload bytes
    std::uint8_t first = 0;    // FIN, RSV1-3, opcode
    bool masked = false;
    std::uint8_t mask[kMaskSize] = {};

    [[nodiscard]] bool fin() const noexcept { return (first & kFin) != 0; }
    [[nodiscard]] std::uint8_t opcode() const noexcept { return first & kOpcodeBits; }
};

// Reads the header at `p` (`avail` bytes there).  Returns false when the
// header is not complete yet; then `head` holds at least `length` when the
// length fields are complete (`length_known`).
inline bool read_head(const std::uint8_t* p, std::size_t avail, Head& head, bool& length_known) noexcept
{
    length_known = false;
    if (avail < 2) {
        return false;
    }
    head.first = p[0];
    head.masked = (p[1] & kMaskBit) != 0;
    const std::uint8_t len7 = p[1] & kLengthBits;
    std::size_t size = 2;
    if (len7 == kLength16) {
        size += 2;
        if (avail < size) {
            return false;
        }
        head.length = (std::uint64_t{p[2]} << 8) | p[3];
    }
    else if (len7 == kLength64) {
        size += 8;
        if (avail < size) {
            return false;
        }
        std::uint64_t length = 0;
        for (std::size_t i = 2; i < size; ++i) {
            length = (length << 8) | p[i];
        }
        head.length = length;
    }
    else {
        head.length = len7;
    }
    length_known = true;
    if (head.masked) {
        if (avail < size + kMaskSize) {
            return false;
        }
        std::memcpy(head.mask, p + size, kMaskSize);
        size += kMaskSize;
    }
    head.size = size;
    return true;
}

// Unmasks `n` bytes from `src` into `dst`; `phase` is the offset of `src[0]`
// within the frame's payload (the mask repeats every 4 bytes).
inline void unmask(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t (&mask)[kMaskSize],
                   std::size_t phase) noexcept
{
    std::uint8_t key[8];
    for (std::size_t i = 0; i < sizeof key; ++i) {
        key[i] = mask[(phase + i) % kMaskSize];
    }
    std::uint64_t key64 = 0;
    std::memcpy(&key64, key, sizeof key64);
    std::size_t i = 0;
    for (; i + sizeof key64 <= n; i += sizeof key64) {
        std::uint64_t word = 0;
        std::memcpy(&word, src + i, sizeof word);
        word ^= key64;
        std::memcpy(dst + i, &word, sizeof word);
    }
    for (; i < n; ++i) {
        dst[i] = src[i] ^ key[i % sizeof key];
    }
}

// Why the fixed fields of a packet disagree with each other or with its
// size; the first field, in packet order, that does.
enum class PacketFault : std::uint8_t { None, TooShort, WrongHeader, TooLong, PayloadLength, DataLength };

struct Fields {
    std::uint8_t header[4] = {};
    std::uint32_t payload_length = 0;
    std::uint8_t subcmd = 0;
    std::uint16_t data_length = 0;
};

// `fixed` holds the first min(size, 11) bytes of a message of `size` bytes.
inline PacketFault check_packet(const std::uint8_t* fixed, std::size_t size, Fields& f) noexcept
{
    if (size < kFixedFields) {
        return PacketFault::TooShort;
    }
    std::memcpy(f.header, fixed, sizeof f.header);
    f.payload_length = (std::uint32_t{fixed[4]} << 24) | (std::uint32_t{fixed[5]} << 16) |
                       (std::uint32_t{fixed[6]} << 8) | std::uint32_t{fixed[7]};
    f.subcmd = fixed[8];
    f.data_length = static_cast<std::uint16_t>((fixed[9] << 8) | fixed[10]);
    if (std::memcmp(f.header, kPacketHeader, sizeof kPacketHeader) != 0) {
        return PacketFault::WrongHeader;
    }
    if (size > kMaxPacket) {
        return PacketFault::TooLong;
    }
    if (f.payload_length != size - kPayloadOffset) {
        return PacketFault::PayloadLength;
    }
    if (std::size_t{f.data_length} + kFixedFields != size) {
        return PacketFault::DataLength;
    }
    return PacketFault::None;
}

}  // namespace velnor::wire
