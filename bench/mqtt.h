// A small MQTT 3.1.1 client for the broker benchmarks: CONNECT/CONNACK, SUBSCRIBE/SUBACK
// and PUBLISH with QoS 0, nothing else. The hand-shakes block (on a socket made by
// connect_tcp, whose time-outs bound them); PUBLISH packets are built and taken apart here
// and sent and read by the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zvbench::mqtt {

// The largest value the remaining-length field can carry (four 7-bit groups).
constexpr std::size_t kMaxRemaining = 268435455;

// Appends value as a remaining-length field: 7 bits a byte, low group first, the top bit of
// each byte set when another follows. value must not exceed kMaxRemaining.
void append_remaining(std::string* out, std::size_t value);

// A whole control packet found at the start of a buffer.
struct Packet {
    unsigned char first = 0;  // packet type (high nibble) and flags (low nibble)
    std::string_view body;    // the remaining length's bytes
    std::size_t total = 0;    // bytes of the packet, fixed header included
};

enum class Parse { kWhole, kIncomplete, kMalformed };

// The packet at the start of data: kWhole with *packet set, kIncomplete when more bytes are
// needed, kMalformed when the remaining length takes more than four bytes.
Parse parse_packet(std::string_view data, Packet* packet);

// Appends a PUBLISH with QoS 0, no retain, to topic.
void append_publish(std::string* out, std::string_view topic, std::string_view payload);

// The topic and payload of a PUBLISH packet with QoS 0; false for any other packet and for a
// topic length that runs past the packet.
bool parse_publish(const Packet& packet, std::string_view* topic, std::string_view* payload);

// CONNECT with a clean session and no keep-alive, then waits for CONNACK; true when the
// broker accepted. Bytes read past the CONNACK are left in *pending.
bool connect(int fd, std::string_view client_id, std::string* pending);

// SUBSCRIBE to topic with QoS 0, then waits for SUBACK granting it. Bytes read past the
// SUBACK are left in *pending (a PUBLISH may follow it at once).
bool subscribe(int fd, std::string_view topic, std::string* pending);

}  // namespace zvbench::mqtt
