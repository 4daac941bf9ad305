// Fuzz target (libFuzzer, clang++ -fsanitize=fuzzer,address,undefined): the
// C++ decoder include/velnor/packet.hpp.
//
// Each input is decoded twice: as a message, and as the data of a packet
// made around it, so that the UTF-8 check sees every byte string.  Both are
// copied into a buffer of exactly their size, so a read past the end is an
// AddressSanitizer report.  What must hold:
//
// - decode_packet accepts exactly the messages a consistent encoder writes,
//   and what it decodes encodes back to the same bytes;
// - a refusal has a message;
// - is_utf8 agrees with a second check written another way: each sequence
//   decoded to its code point, then held to the shortest form and the range.
//
// Build and run: .ci/cpp.sh does both (VELNOR_FUZZ_SECONDS bounds the run).
#include <velnor/packet.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Strict UTF-8 by code points: the other way of deciding it.
bool utf8_by_code_points(const std::uint8_t* s, std::size_t n)
{
    std::size_t i = 0;
    while (i < n) {
        std::uint32_t cp = s[i];
        std::size_t len = 1;
        if (cp >= 0xf0 && cp < 0xf8) {
            len = 4;
            cp &= 0x07;
        }
        else if (cp >= 0xe0 && cp < 0xf0) {
            len = 3;
            cp &= 0x0f;
        }
        else if (cp >= 0xc0 && cp < 0xe0) {
            len = 2;
            cp &= 0x1f;
        }
        else if (cp >= 0x80) {
            return false;
        }
        if (n - i < len) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (s[i + k] & 0x3fu);
        }
        const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if ((len > 1 && cp < shortest[len]) || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
            return false;
        }
        i += len;
    }
    return true;
}

void check_message(const std::uint8_t* bytes, std::size_t size)
{
    const velnor::decoded d = velnor::decode_packet(bytes, size);
    const bool consistent =
        size >= velnor::min_packet_size && size <= velnor::max_packet_size &&
        velnor::encode_packet(bytes[8], std::string_view(reinterpret_cast<const char*>(bytes) + 11, size - 11)) ==
            std::string_view(reinterpret_cast<const char*>(bytes), size);
    if (static_cast<bool>(d) != consistent) {
        std::abort();  // accepts a malformed message, or refuses a well-formed one
    }
    if (!d) {
        if (d.error.message().empty()) {
            std::abort();
        }
        return;
    }
    if (d.packet.is_text() != utf8_by_code_points(d.packet.data, d.packet.size)) {
        std::abort();
    }
}

// `bytes` copied into a heap block of exactly `size` bytes.
std::unique_ptr<std::uint8_t[]> exact_copy(const std::uint8_t* bytes, std::size_t size)
{
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
    if (size != 0) {
        std::memcpy(copy.get(), bytes, size);
    }
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    check_message(exact_copy(data, size).get(), size);
    if (size <= velnor::max_data_size) {
        const std::string packet = velnor::encode_packet(velnor::subcmd_custom_data,
                                                         std::string_view(reinterpret_cast<const char*>(data), size));
        check_message(exact_copy(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()).get(),
                      packet.size());
    }
    return 0;
}
