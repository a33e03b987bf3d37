// What the load generator and the echo peers exchange, on each of the wires they are run
// against: gateway frames (also sent straight to the echo server and through socat), MQTT
// PUBLISH packets and NATS PUB/MSG operations. Callers work with payloads and addresses;
// this file puts them on the wire and takes them off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zvbench {

// A frame as the gateway reads it, its header written by wire/ as the gateway's own is.
void append_frame(std::string* out, std::uint16_t code, std::string_view payload);
std::string frame_bytes(std::uint16_t code, std::string_view payload);

enum class Proto { kFrames, kMqtt, kNats };

// "frames", "mqtt" or "nats"; false for anything else.
bool parse_proto(std::string_view text, Proto* proto);

// Where a message for the endpoint called name goes: its MQTT topic, its NATS subject, or,
// for frames, the name itself (a frame carries its target in its payload).
std::string address_of(Proto proto, std::string_view name);

// Makes the connection able to receive at address: MQTT CONNECT and SUBSCRIBE, NATS CONNECT
// and SUB; nothing for frames. Bytes read past the hand-shake are left in *pending.
bool open_session(Proto proto, int fd, std::string_view address, std::string* pending);

// Appends the wire form of payload sent to address (frames: code 300, the address being the
// payload's first argument already).
void append_message(Proto proto, std::string* out, std::string_view address,
                    std::string_view payload);

enum class Take { kMessage, kIncomplete, kFailed };

// Takes the next message for address off the start of data. *used is the number of bytes
// consumed, also when operations other than a message were skipped (a NATS PING, whose PONG
// is appended to *reply). kFailed for malformed input, a message for another address, or a
// frame of another code.
Take take_message(Proto proto, std::string_view data, std::string_view address, std::size_t* used,
                  std::string_view* payload, std::string* reply);

}  // namespace zvbench
