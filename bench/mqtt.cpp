/*
 * Speaks the part of MQTT 3.1.1 the benchmarks need: building CONNECT, SUBSCRIBE and QoS 0 PUBLISH
 * packets, and splitting received bytes into packets. parse_packet decodes only the fixed header
 * and leaves the body as a view into the caller's bytes, and parse_publish then reads the topic
 * and payload from that body. connect and subscribe each send one packet and block in read_packet
 * for the broker's reply.
 */
#include "bench/mqtt.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "bench/bench_net.h"

namespace zvbench::mqtt {

namespace {

// Each packet's first byte holds the type in the high nibble and flags in the low nibble; every
// type here has zero flags except SUBSCRIBE.
constexpr unsigned char kConnect = 0x10;
constexpr unsigned char kConnack = 0x20;
constexpr unsigned char kPublish = 0x30;
constexpr unsigned char kSubscribe = 0x82;  // SUBSCRIBE's flags are fixed at 0010
constexpr unsigned char kSuback = 0x90;
// Sent in SUBSCRIBE and compared with the identifier the SUBACK echoes.
constexpr std::uint16_t kSubscribeId = 1;

// Big-endian; only the low 16 bits of value are kept.
void append_u16(std::string* out, std::size_t value) {
    out->push_back(static_cast<char>((value >> 8) & 0xFF));
    out->push_back(static_cast<char>(value & 0xFF));
}

void append_string(std::string* out, std::string_view text) {
    append_u16(out, text.size());
    out->append(text);
}

// The fixed header is the type byte followed by the body size in the variable-length encoding.
void append_packet(std::string* out, unsigned char first, std::string_view body) {
    out->push_back(static_cast<char>(first));
    append_remaining(out, body.size());
    out->append(body);
}

std::size_t u16_at(std::string_view data, std::size_t at) {
    return (static_cast<std::size_t>(static_cast<unsigned char>(data[at])) << 8) |
           static_cast<unsigned char>(data[at + 1]);
}

// Reads until *pending starts with a whole packet and takes it off into *packet_bytes.
bool read_packet(int fd, std::string* pending, std::string* packet_bytes, Packet* packet) {
    char buffer[4096];
    while (true) {
        const Parse result = parse_packet(*pending, packet);
        if (result == Parse::kMalformed) return false;
        if (result == Parse::kWhole) {
            *packet_bytes = pending->substr(0, packet->total);
            pending->erase(0, packet->total);
            // body pointed into *pending; point it into the copy that stays.
            packet->body =
                std::string_view(*packet_bytes).substr(packet->total - packet->body.size());
            return true;
        }
        // Reached only when no whole packet is buffered. EINTR retries, while an error or a closed
        // connection (n == 0) fails.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending->append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

// Seven bits per byte, low group first, with the high bit set while more bytes follow. For
// example, 321 = 2*128 + 65 is written as 0xC1 0x02.
void append_remaining(std::string* out, std::size_t value) {
    do {
        unsigned char byte = value & 0x7F;
        value >>= 7;
        if (value > 0) byte |= 0x80;
        out->push_back(static_cast<char>(byte));
    } while (value > 0);
}

Parse parse_packet(std::string_view data, Packet* packet) {
    std::size_t remaining = 0;
    std::size_t at = 1;
    // The length starts at index 1. A fifth length byte (shift 28) is malformed, but running out
    // of data is checked first and reported as incomplete.
    for (int shift = 0;; shift += 7, ++at) {
        if (at >= data.size()) return Parse::kIncomplete;
        if (shift > 21) return Parse::kMalformed;
        const auto byte = static_cast<unsigned char>(data[at]);
        remaining |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) break;
    }
    // Steps past the last length byte. For 30 C1 02 the loop stops at index 2, so the body starts
    // at 3 and total is 3 + 321 = 324.
    ++at;
    // Here at is at most data.size(), so the subtraction cannot wrap.
    if (data.size() - at < remaining) return Parse::kIncomplete;
    packet->first = static_cast<unsigned char>(data[0]);
    packet->body = data.substr(at, remaining);
    packet->total = at + remaining;
    return Parse::kWhole;
}

void append_publish(std::string* out, std::string_view topic, std::string_view payload) {
    out->push_back(static_cast<char>(kPublish));
    // At QoS 0 there is no packet identifier. A topic zv/a with 5 payload bytes gives a remaining
    // length of 2 + 4 + 5 = 11.
    append_remaining(out, 2 + topic.size() + payload.size());
    append_string(out, topic);
    out->append(payload);
}

bool parse_publish(const Packet& packet, std::string_view* topic, std::string_view* payload) {
    // QoS 0 only: with QoS 1 or 2 a packet identifier would follow the topic.
    if ((packet.first & 0xF0) != kPublish || (packet.first & 0x06) != 0) return false;
    if (packet.body.size() < 2) return false;
    const std::size_t length = u16_at(packet.body, 0);
    // The topic must fit in the body; whatever follows it, possibly nothing, is the payload.
    if (packet.body.size() - 2 < length) return false;
    *topic = packet.body.substr(2, length);
    *payload = packet.body.substr(2 + length);
    return true;
}

bool connect(int fd, std::string_view client_id, std::string* pending) {
    std::string body;
    append_string(&body, "MQTT");
    body.push_back(4);     // protocol level: 3.1.1
    body.push_back(0x02);  // clean session; no will, user name or password
    append_u16(&body, 0);  // no keep-alive: the broker expects no PINGREQ
    append_string(&body, client_id);
    std::string out;
    append_packet(&out, kConnect, body);
    if (!send_all(fd, out.data(), out.size())) return false;
    std::string bytes;
    Packet packet;
    // read_packet may take bytes past the CONNACK; they stay in *pending for the next reader.
    if (!read_packet(fd, pending, &bytes, &packet)) return false;
    // CONNACK: acknowledge flags, return code 0 = accepted.
    return packet.first == kConnack && packet.body.size() == 2 && packet.body[1] == 0;
}

// Asks for one filter at QoS 0, so a matching SUBACK carries the identifier and a single return
// code of 0.
bool subscribe(int fd, std::string_view topic, std::string* pending) {
    std::string body;
    append_u16(&body, kSubscribeId);
    append_string(&body, topic);
    body.push_back(0);  // requested QoS
    std::string out;
    append_packet(&out, kSubscribe, body);
    if (!send_all(fd, out.data(), out.size())) return false;
    std::string bytes;
    Packet packet;
    if (!read_packet(fd, pending, &bytes, &packet)) return false;
    // SUBACK: the packet identifier, then one return code per filter (0x80 = refused).
    return packet.first == kSuback && packet.body.size() == 3 &&
           u16_at(packet.body, 0) == kSubscribeId && packet.body[2] == 0;
}

}  // namespace zvbench::mqtt
