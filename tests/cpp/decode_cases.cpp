// Decodes each line of standard input (a message in hex) with velnor/packet.hpp
// and prints one JSON object per line, in the shape tests/test_cpp_decoder.py
// compares with what velnor.peer.decode_packet makes of the same bytes.  A
// line "encode HEX" prints the hex of encode_packet(0x07, those bytes) instead.
#include <velnor/packet.hpp>

#include <cstdint>
#include <iostream>
#include <string>

namespace {

// The worked example of the packet layout, decoded at compile time.
constexpr std::uint8_t example[] = {0x5a, 0x5b, 0xd3, 0x1f, 0x00, 0x00, 0x00, 0x06, 0x10, 0x00, 0x03, 0x68, 0xc3, 0xa9};
static_assert(velnor::decode_packet(example, sizeof example).packet.subcmd == 0x10);
static_assert(velnor::decode_packet(example, sizeof example).packet.size == 3);
static_assert(velnor::decode_packet(example, sizeof example).packet.is_text());
static_assert(!velnor::decode_packet(example, sizeof example - 1));

int nibble(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::string hex(const std::uint8_t* bytes, std::size_t size)
{
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

}  // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        const bool encode = line.rfind("encode ", 0) == 0;
        if (encode) {
            line.erase(0, 7);
        }
        std::string message;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
            const int hi = nibble(line[i]);
            const int lo = nibble(line[i + 1]);
            if (hi < 0 || lo < 0) {
                std::cerr << "not hex: " << line << "\n";
                return 2;
            }
            message += static_cast<char>(hi << 4 | lo);
        }
        if (encode) {
            const std::string packet = velnor::encode_packet(velnor::subcmd_custom_data, message);
            std::cout << hex(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()) << "\n";
            continue;
        }
        const velnor::decoded d = velnor::decode_packet(message);
        if (!d) {
            std::cout << R"({"ok":false,"error":")" << d.error.message() << "\"}\n";
            continue;
        }
        const velnor::packet_view& p = d.packet;
        const bool same = velnor::encode_packet(p.subcmd, p.text()) == message;
        std::cout << R"({"ok":true,"subcmd":)" << int{p.subcmd} << R"(,"kind":")" << velnor::kind_name(p.subcmd)
                  << R"(","data":")" << hex(p.data, p.size) << R"(","utf8":)" << (p.is_text() ? "true" : "false")
                  << R"(,"reencoded":)" << (same ? "true" : "false") << "}\n";
    }
    return 0;
}
