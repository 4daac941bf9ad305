// The peer binary packet, and UTF-8 written straight into it.
//
//   offset  size  field
//   0       4     header 5A 5B D3 1F
//   4       4     payload length, big-endian: n + 3
//   8       1     subcommand code
//   9       2     data length, big-endian: n
//   11      n     data: UTF-8, at most 65535 bytes
//
// A text longer than 65535 bytes is cut at the last character boundary at or
// before byte 65535, so the data stays valid UTF-8 for a strict peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velnor::packet {

inline constexpr unsigned char kHeader[4] = {0x5a, 0x5b, 0xd3, 0x1f};
inline constexpr std::ptrdiff_t kMaxData = 65535;
inline constexpr std::ptrdiff_t kPayloadPrefix = 3;  // subcommand + data length
inline constexpr std::ptrdiff_t kOverhead = 8 + kPayloadPrefix;

inline void store_be16(char* out, std::uint32_t v) noexcept
{
    out[0] = static_cast<char>((v >> 8) & 0xff);
    out[1] = static_cast<char>(v & 0xff);
}

inline void store_be32(char* out, std::uint32_t v) noexcept
{
    out[0] = static_cast<char>((v >> 24) & 0xff);
    out[1] = static_cast<char>((v >> 16) & 0xff);
    out[2] = static_cast<char>((v >> 8) & 0xff);
    out[3] = static_cast<char>(v & 0xff);
}

// Writes everything before the data; returns where the n data bytes go.
inline char* write_prefix(char* out, unsigned char subcmd, std::ptrdiff_t n) noexcept
{
    std::memcpy(out, kHeader, sizeof kHeader);
    store_be32(out + 4, static_cast<std::uint32_t>(n + kPayloadPrefix));
    out[8] = static_cast<char>(subcmd);
    store_be16(out + 9, static_cast<std::uint32_t>(n));
    return out + kOverhead;
}

// The length of the longest prefix of UTF-8 `data` (longer than kMaxData)
// that ends on a character boundary and fits kMaxData.  Bytes that are not
// UTF-8 are cut at kMaxData.
inline std::ptrdiff_t utf8_cut(const char* data) noexcept
{
    std::ptrdiff_t cut = kMaxData;
    // At most three continuation bytes follow a lead byte.
    while (cut > kMaxData - 3 && (static_cast<unsigned char>(data[cut]) & 0xc0) == 0x80) {
        --cut;
    }
    return (static_cast<unsigned char>(data[cut]) & 0xc0) == 0x80 ? kMaxData : cut;
}

// How a str of one code-unit width turns into UTF-8.
struct Utf8Plan {
    bool surrogate = false;        // strict UTF-8 cannot encode it
    std::ptrdiff_t total = 0;      // encoded size
    std::ptrdiff_t cut_chars = 0;  // the leading characters that fit kMaxData bytes
    std::ptrdiff_t cut_bytes = 0;  // their encoded size
};

// Bytes of one character in UTF-8.
constexpr std::ptrdiff_t utf8_width(std::uint32_t c) noexcept
{
    return 1 + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
}

// The bytes s[0, n) take in UTF-8 beyond one per character, for n at most
// kBlock; sets *surrogate when one of them is a lone surrogate.  Written as a
// plain reduction with a 16-bit counter (at most 3 * kBlock), in the code
// unit's own width, so that the compiler vectorises it in full-width lanes.
inline constexpr std::ptrdiff_t kBlock = 1024;

template <typename Ch>
std::ptrdiff_t utf8_extra(const Ch* s, std::ptrdiff_t n, bool* surrogate) noexcept
{
    std::uint16_t count = 0;
    Ch bad = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const Ch c = s[i];
        auto w = static_cast<std::uint16_t>(c >= 0x80);
        if constexpr (sizeof(Ch) > 1) {
            w = static_cast<std::uint16_t>(w + (c >= 0x800));
            bad |= static_cast<Ch>(static_cast<Ch>(c - 0xd800) < 0x800);
        }
        if constexpr (sizeof(Ch) > 2) {
            w = static_cast<std::uint16_t>(w + (c >= 0x10000));
        }
        count = static_cast<std::uint16_t>(count + w);
    }
    *surrogate = *surrogate || bad != 0;
    return count;
}

// The text's encoded size, where a cut at kMaxData falls, and whether a lone
// surrogate makes it unencodable, in one pass over the text: block by block,
// noting the first block that no longer fits; only a text that must be cut
// then walks that one block character by character.
template <typename Ch>
Utf8Plan plan_utf8(const Ch* s, std::ptrdiff_t n) noexcept
{
    Utf8Plan plan;
    std::ptrdiff_t bytes = 0;
    std::ptrdiff_t walk_from = -1;  // first character of the block that overflows
    std::ptrdiff_t walk_bytes = 0;  // bytes before it
    for (std::ptrdiff_t start = 0; start < n; start += kBlock) {
        const std::ptrdiff_t len = n - start < kBlock ? n - start : kBlock;
        const std::ptrdiff_t block_bytes = len + utf8_extra(s + start, len, &plan.surrogate);
        if (walk_from < 0 && bytes + block_bytes > kMaxData) {
            walk_from = start;
            walk_bytes = bytes;
        }
        bytes += block_bytes;
    }
    plan.total = bytes;
    plan.cut_chars = n;
    plan.cut_bytes = bytes;
    if (walk_from < 0 || plan.surrogate) {
        return plan;
    }
    std::ptrdiff_t i = walk_from;
    for (; i < n; ++i) {
        const std::ptrdiff_t w = utf8_width(s[i]);
        if (walk_bytes + w > kMaxData) {
            break;
        }
        walk_bytes += w;
    }
    plan.cut_chars = i;
    plan.cut_bytes = walk_bytes;
    return plan;
}

template <typename Ch>
void write_utf8(const Ch* s, std::ptrdiff_t n, char* out) noexcept
{
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::uint32_t c = s[i];
        if (c < 0x80) {
            *out++ = static_cast<char>(c);
        }
        else if (c < 0x800) {
            *out++ = static_cast<char>(0xc0 | (c >> 6));
            *out++ = static_cast<char>(0x80 | (c & 0x3f));
        }
        else if (c < 0x10000) {
            *out++ = static_cast<char>(0xe0 | (c >> 12));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *out++ = static_cast<char>(0x80 | (c & 0x3f));
        }
        else {
            *out++ = static_cast<char>(0xf0 | (c >> 18));
            *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *out++ = static_cast<char>(0x80 | (c & 0x3f));
        }
    }
}

}  // namespace velnor::packet
