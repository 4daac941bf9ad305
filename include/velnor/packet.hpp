// velnor/packet.hpp: encode and decode business peer packets.  Header only,
// C++17, the standard library and nothing else.
//
// A packet is one binary WebSocket message:
//
//   offset  size  field
//   0       4     header 5A 5B D3 1F
//   4       4     payload length, big-endian: data length + 3
//   8       1     subcommand code
//   9       2     data length n, big-endian
//   11      n     data: UTF-8 text, at most 65535 bytes
//
// velnor::decode_packet() checks the fields in the same order as the Python
// peer's velnor.peer.decode_packet and the page's decoder.js, and
// velnor::decode_error::message() gives the same text, so a peer written
// with this header accepts and refuses exactly the messages they do.
//
//   #include <velnor/packet.hpp>
//
//   velnor::decoded d = velnor::decode_packet(bytes, size);
//   if (!d) { std::cerr << d.error.message() << "\n"; return; }
//   std::cout << velnor::kind_name(d.packet.subcmd) << " " << d.packet.text() << "\n";
//
// A decoded packet is a view into the bytes it was decoded from: it is valid
// as long as they are.  Nothing here allocates but encode_packet() and the
// two functions that return a std::string.
#ifndef VELNOR_PACKET_HPP
#define VELNOR_PACKET_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velnor {

inline constexpr std::array<std::uint8_t, 4> packet_header{0x5a, 0x5b, 0xd3, 0x1f};
inline constexpr std::size_t max_data_size = 0xffff;
// header (4) + payload length (4) + subcommand (1) + data length (2)
inline constexpr std::size_t min_packet_size = 11;
inline constexpr std::size_t max_packet_size = min_packet_size + max_data_size;

// The subcommand codes of the three kinds of notification.
inline constexpr std::uint8_t subcmd_custom_data = 0x07;
inline constexpr std::uint8_t subcmd_delay_metric = 0x08;
inline constexpr std::uint8_t subcmd_performance_stats = 0x09;

// The kind name of `subcmd`, or "unknown" for a code that is not ours.
constexpr std::string_view kind_name(std::uint8_t subcmd) noexcept
{
    switch (subcmd) {
        case subcmd_custom_data:
            return "custom_data";
        case subcmd_delay_metric:
            return "delay_metric";
        case subcmd_performance_stats:
            return "performance_stats";
        default:
            return "unknown";
    }
}

// True if bytes[0, size) is strict UTF-8: no overlong form, no surrogate
// (U+D800..U+DFFF), nothing above U+10FFFF, no character cut at the end.
// A byte order mark is a character like any other.
constexpr bool is_utf8(const std::uint8_t* bytes, std::size_t size) noexcept
{
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint8_t low = 0x80;  // the range of the byte after the lead
        std::uint8_t high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            extra = 1;
        }
        else if (lead >= 0xe0 && lead <= 0xef) {
            extra = 2;
            if (lead == 0xe0) {
                low = 0xa0;  // below is overlong
            }
            else if (lead == 0xed) {
                high = 0x9f;  // above is a surrogate
            }
        }
        else if (lead >= 0xf0 && lead <= 0xf4) {
            extra = 3;
            if (lead == 0xf0) {
                low = 0x90;  // below is overlong
            }
            else if (lead == 0xf4) {
                high = 0x8f;  // above is past U+10FFFF
            }
        }
        else {
            return false;  // a continuation byte, C0, C1 or F5..FF
        }
        if (size - i <= extra) {
            return false;  // cut at the end
        }
        if (bytes[i + 1] < low || bytes[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k <= extra; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

// One decoded packet: its subcommand code and a view of its data bytes.
struct packet_view {
    std::uint8_t subcmd = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    // The data as UTF-8 text (check is_text() first: it is not checked here).
    std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data), size}; }

    // True if the data is strict UTF-8, as a text must be.
    constexpr bool is_text() const noexcept { return is_utf8(data, size); }
};

// Why a message is not a packet: the first field, in packet order, that disagrees.
struct decode_error {
    enum class kind : std::uint8_t {
        none,
        too_short,
        wrong_header,
        too_long,
        payload_length,
        data_length,
    };
    kind what = kind::none;
    std::size_t size = 0;                  // the message's size
    std::array<std::uint8_t, 4> header{};  // its first four bytes (when it has them)
    std::uint32_t payload_length = 0;      // its payload length field
    std::uint16_t data_length = 0;         // its data length field

    // The same text as velnor.peer.PacketError's, e.g. "packet too short:
    // 3 bytes, a packet has at least 11".
    std::string message() const;
};

// What decode_packet() gives: a packet, or the reason there is none.
struct decoded {
    packet_view packet;
    decode_error error;

    constexpr explicit operator bool() const noexcept { return error.what == decode_error::kind::none; }
};

namespace detail {

constexpr std::uint32_t load_be32(const std::uint8_t* p) noexcept
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

constexpr std::uint16_t load_be16(const std::uint8_t* p) noexcept
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t size)
{
    constexpr std::string_view digits = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        if (i != 0) {
            out += ' ';
        }
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
}

}  // namespace detail

// Decode the message bytes[0, size).  It is a packet only if every field
// agrees with its size; the data is not checked for UTF-8 (see is_text()).
constexpr decoded decode_packet(const std::uint8_t* bytes, std::size_t size) noexcept
{
    decoded out{};
    decode_error& e = out.error;
    e.size = size;
    if (size < min_packet_size) {
        e.what = decode_error::kind::too_short;
        return out;
    }
    bool header_ok = true;
    for (std::size_t i = 0; i < packet_header.size(); ++i) {
        e.header[i] = bytes[i];  // std::array's == is constexpr only from C++20
        header_ok = header_ok && bytes[i] == packet_header[i];
    }
    e.payload_length = detail::load_be32(bytes + 4);
    e.data_length = detail::load_be16(bytes + 9);
    if (!header_ok) {
        e.what = decode_error::kind::wrong_header;
    }
    else if (size > max_packet_size) {
        e.what = decode_error::kind::too_long;
    }
    else if (e.payload_length != size - 8) {
        e.what = decode_error::kind::payload_length;
    }
    else if (std::size_t{e.data_length} + 3 != e.payload_length) {
        e.what = decode_error::kind::data_length;
    }
    else {
        out.packet = packet_view{bytes[8], bytes + min_packet_size, size - min_packet_size};
    }
    return out;
}

inline decoded decode_packet(std::string_view message) noexcept
{
    return decode_packet(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
}

inline std::string decode_error::message() const
{
    using std::to_string;
    std::string out;
    switch (what) {
        case kind::none:
            break;
        case kind::too_short:
            out =
                "packet too short: " + to_string(size) + " bytes, a packet has at least " + to_string(min_packet_size);
            break;
        case kind::wrong_header:
            out = "wrong header ";
            detail::append_hex(out, header.data(), header.size());
            out += ", expected ";
            detail::append_hex(out, packet_header.data(), packet_header.size());
            break;
        case kind::too_long:
            out = "packet too long: " + to_string(size) + " bytes carry " + to_string(size - min_packet_size) +
                  " data bytes, at most " + to_string(max_data_size) + " are allowed";
            break;
        case kind::payload_length:
            out = "payload length field says " + to_string(payload_length) + " but the packet carries " +
                  to_string(size - 8) + " payload bytes";
            break;
        case kind::data_length:
            out = "data length field says " + to_string(data_length) + " but the payload length field says " +
                  to_string(payload_length) + " (that is " + to_string(std::int64_t{payload_length} - 3) +
                  " data bytes)";
            break;
    }
    return out;
}

// The packet that carries `text` under `subcmd`, as velnor's hosts send a
// custom text: a text longer than 65535 bytes is cut at the last character
// boundary at or before byte 65535, so UTF-8 stays UTF-8.  `text` should be
// UTF-8; it is not checked (a cut only steps back over continuation bytes).
inline std::string encode_packet(std::uint8_t subcmd, std::string_view text)
{
    std::size_t n = text.size();
    if (n > max_data_size) {
        n = max_data_size;
        // Step back to the lead byte of the character that byte 65535 would split.
        while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xc0) == 0x80) {
            --n;
        }
    }
    const std::size_t payload = n + 3;
    std::string out;
    out.reserve(min_packet_size + n);
    for (std::uint8_t b : packet_header) {
        out += static_cast<char>(b);
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((payload >> shift) & 0xff);
    }
    out += static_cast<char>(subcmd);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out.append(text.data(), n);
    return out;
}

}  // namespace velnor

#endif  // VELNOR_PACKET_HPP
