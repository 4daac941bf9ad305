// A business peer in C++17 over POSIX sockets, with velnor/packet.hpp and
// nothing else: it accepts WebSocket connections on 127.0.0.1, one at a time,
// and prints one line per packet:
//
//   custom_data code=0x07 length=5 text="hello"
//
// (text as a JSON string; data_hex=... when the data is not UTF-8, error=...
// when the message is not a packet).  It offers no extension, so hosts send
// uncompressed frames; it answers pings and closes.
//
//   c++ -std=c++17 -I include examples/peers/minimal_peer.cpp -o minimal_peer
//   ./minimal_peer 8765        # then: velnor send --url ws://127.0.0.1:8765 custom hello
#include <velnor/packet.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// SHA-1 (FIPS 180-4), only for the handshake's Sec-WebSocket-Accept.
std::string sha1(const std::string& message)
{
    std::uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    std::string m = message + '\x80';
    while (m.size() % 64 != 56) {
        m += '\0';
    }
    const std::uint64_t bits = std::uint64_t{message.size()} * 8;
    for (int shift = 56; shift >= 0; shift -= 8) {
        m += static_cast<char>((bits >> shift) & 0xff);
    }
    auto rol = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (std::size_t block = 0; block < m.size(); block += 64) {
        std::uint32_t w[80];
        for (std::size_t i = 0; i < 16; ++i) {
            w[i] = 0;
            for (std::size_t k = 0; k < 4; ++k) {
                w[i] = w[i] << 8 | static_cast<std::uint8_t>(m[block + 4 * i + k]);
            }
        }
        for (std::size_t i = 16; i < 80; ++i) {
            w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            const std::uint32_t f = i < 20   ? (b & c) | (~b & d)
                                    : i < 40 ? b ^ c ^ d
                                    : i < 60 ? (b & c) | (b & d) | (c & d)
                                             : b ^ c ^ d;
            const std::uint32_t k = i < 20 ? 0x5a827999 : i < 40 ? 0x6ed9eba1 : i < 60 ? 0x8f1bbcdc : 0xca62c1d6;
            const std::uint32_t t = rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    std::string digest;
    for (std::uint32_t word : h) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            digest += static_cast<char>((word >> shift) & 0xff);
        }
    }
    return digest;
}

std::string base64(const std::string& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16;
        if (i + 1 < bytes.size()) {
            n |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
        }
        if (i + 2 < bytes.size()) {
            n |= static_cast<std::uint8_t>(bytes[i + 2]);
        }
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

bool read_exact(int fd, std::string& out, std::size_t n)
{
    out.resize(n);
    for (std::size_t got = 0; got < n;) {
        const ssize_t r = read(fd, &out[got], n - got);
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

void write_all(int fd, const std::string& data)
{
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w <= 0) {
            return;
        }
        done += static_cast<std::size_t>(w);
    }
}

// One unmasked frame, as a server sends it (control frames carry at most 125 bytes).
void send_frame(int fd, int opcode, const std::string& payload)
{
    write_all(fd, std::string{static_cast<char>(0x80 | opcode), static_cast<char>(payload.size())} + payload);
}

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        }
        else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        }
        else {
            out += c;
        }
    }
    return out + "\"";
}

void print_packet(const std::string& message)
{
    const velnor::decoded d = velnor::decode_packet(message);
    if (!d) {
        std::printf("error=%s\n", json_string(d.error.message()).c_str());
    }
    else {
        std::string shown = d.packet.is_text() ? "text=" + json_string(d.packet.text()) : "data_hex=";
        if (!d.packet.is_text()) {
            for (std::size_t i = 0; i < d.packet.size; ++i) {
                char pair[3];
                std::snprintf(pair, sizeof pair, "%02x", d.packet.data[i]);
                shown += pair;
            }
        }
        std::printf("%s code=0x%02x length=%zu %s\n", std::string(velnor::kind_name(d.packet.subcmd)).c_str(),
                    d.packet.subcmd, d.packet.size, shown.c_str());
    }
    std::fflush(stdout);
}

// The opening handshake: answer the upgrade with the key's accept value and no extension.
bool handshake(int fd)
{
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192 && read(fd, &c, 1) == 1) {
        request += c;
    }
    std::string lower = request;
    for (char& ch : lower) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    const std::size_t at = lower.find("\r\nsec-websocket-key:");
    if (at == std::string::npos) {
        return false;
    }
    const std::size_t start = request.find_first_not_of(' ', at + 20);
    const std::string key = request.substr(start, request.find("\r\n", start) - start);
    write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " +
                      base64(sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")) + "\r\n\r\n");
    return true;
}

// Frames until the close: each binary message is printed as a packet.
void serve(int fd)
{
    std::string message, head, extended, mask, payload;
    while (read_exact(fd, head, 2)) {
        const int opcode = head[0] & 0x0f;
        std::uint64_t size = head[1] & 0x7f;
        if (size >= 126) {
            if (!read_exact(fd, extended, size == 126 ? 2 : 8)) {
                return;
            }
            size = 0;
            for (char b : extended) {
                size = size << 8 | static_cast<std::uint8_t>(b);
            }
        }
        if (size + message.size() > velnor::max_packet_size || !read_exact(fd, mask, 4) ||
            !read_exact(fd, payload, size)) {
            return;  // larger than any packet: not a host of ours
        }
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);  // a client masks every frame
        }
        if (opcode == 0x8) {  // close: echo its code back, then hang up
            send_frame(fd, 0x8, payload.substr(0, 2));
            return;
        }
        if (opcode == 0x9) {
            send_frame(fd, 0xa, payload);  // ping: pong
            continue;
        }
        if (opcode == 0x2 || opcode == 0x0) {  // a binary message, or a continuation of one
            message += payload;
            if (head[0] & 0x80) {  // FIN: the message is whole
                print_packet(message);
                message.clear();
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8765));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(server, 16) != 0 ||
        getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("minimal_peer");
        return 1;
    }
    std::fprintf(stderr, "listening on ws://127.0.0.1:%u\n", ntohs(address.sin_port));
    for (int client; (client = accept(server, nullptr, nullptr)) >= 0; close(client)) {
        if (handshake(client)) {
            serve(client);
        }
    }
    return 0;
}
