/*
 * Translates payloads to and from the three wires the benchmarks use: gateway frames, MQTT PUBLISH
 * packets and NATS operations. A sender calls address_of to turn an endpoint name into a topic or
 * subject, open_session once per connection, then append_message for each payload. A receiver
 * passes its buffered bytes to take_message, which picks a parser by protocol and reports how many
 * bytes to drop.
 */
#include "bench/messages.h"

#include <unistd.h>

#include <cstdint>

#include "bench/mqtt.h"
#include "bench/nats.h"
#include "wire/codes.h"
#include "wire/frame_header.h"

namespace zvbench {

// The header comes from frame_write_header with the payload size cast to 32 bits, and the payload
// follows it unchanged.
void append_frame(std::string* out, std::uint16_t code, std::string_view payload) {
    char header[kFrameHeaderSize];
    frame_write_header(header, static_cast<std::uint32_t>(payload.size()), code);
    out->append(header, kFrameHeaderSize);
    out->append(payload);
}

// Reserves the exact header-plus-payload size, so the single append never reallocates.
std::string frame_bytes(std::uint16_t code, std::string_view payload) {
    std::string out;
    out.reserve(kFrameHeaderSize + payload.size());
    append_frame(&out, code, payload);
    return out;
}

namespace {

constexpr std::uint16_t kRelayedCode = 300;

// Reads a 4-byte header: a big-endian 16-bit length, then a big-endian 16-bit code. For example,
// 00 05 01 2C followed by five bytes gives length 5, code 300 and *used 9. Any other code fails at
// once, before the payload has arrived.
Take take_frame(std::string_view data, std::size_t* used, std::string_view* payload) {
    if (data.size() < 4) return Take::kIncomplete;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    const std::size_t length = (static_cast<std::size_t>(byte(0)) << 8) | byte(1);
    const unsigned code = (static_cast<unsigned>(byte(2)) << 8) | byte(3);
    if (code != kRelayedCode) return Take::kFailed;
    // The subtraction cannot wrap, because at least 4 bytes were checked above.
    if (data.size() - 4 < length) return Take::kIncomplete;
    *payload = data.substr(4, length);
    *used = 4 + length;
    return Take::kMessage;
}

Take take_publish(std::string_view data, std::string_view address, std::size_t* used,
                  std::string_view* payload) {
    mqtt::Packet packet;
    const mqtt::Parse result = mqtt::parse_packet(data, &packet);
    if (result == mqtt::Parse::kIncomplete) return Take::kIncomplete;
    std::string_view topic;
    if (result == mqtt::Parse::kMalformed || !mqtt::parse_publish(packet, &topic, payload) ||
        topic != address) {
        return Take::kFailed;
    }
    *used = packet.total;
    return Take::kMessage;
}

// Skips operations until a MSG arrives, adding their sizes to *used. On kIncomplete, *used still
// counts the skipped operations, so the caller can drop them without parsing them again.
Take take_msg(std::string_view data, std::string_view address, std::size_t* used,
              std::string_view* payload, std::string* reply) {
    *used = 0;
    while (true) {
        nats::Operation op;
        switch (nats::parse(data.substr(*used), &op)) {
            case nats::Parse::kIncomplete:
                return Take::kIncomplete;
            case nats::Parse::kMalformed:
                return Take::kFailed;
            case nats::Parse::kMessage:
                if (op.subject != address) return Take::kFailed;
                *payload = op.payload;
                *used += op.total;
                return Take::kMessage;
            case nats::Parse::kOther:
                // An -ERR line ends the read as a failure; any other non-MSG operation except PING
                // is skipped without a reply.
                if (op.line.substr(0, 4) == "-ERR") return Take::kFailed;
                if (op.line == "PING") reply->append("PONG\r\n");
                *used += op.total;
                break;
        }
    }
}

}  // namespace

bool parse_proto(std::string_view text, Proto* proto) {
    if (text == "frames") {
        *proto = Proto::kFrames;
    } else if (text == "mqtt") {
        *proto = Proto::kMqtt;
    } else if (text == "nats") {
        *proto = Proto::kNats;
    } else {
        return false;
    }
    return true;
}

// For example, name "echo" gives "zv/echo" for MQTT, "zv.echo" for NATS and "echo" for frames.
std::string address_of(Proto proto, std::string_view name) {
    switch (proto) {
        case Proto::kMqtt:
            return "zv/" + std::string(name);
        case Proto::kNats:
            return "zv." + std::string(name);
        case Proto::kFrames:
            break;
    }
    return std::string(name);
}

bool open_session(Proto proto, int fd, std::string_view address, std::string* pending) {
    // Counts sessions over all calls in the process, so each MQTT connection gets the next number.
    static int sessions = 0;
    switch (proto) {
        case Proto::kMqtt: {
            // Client identifiers must differ between connections, or the broker ends the
            // older one.
            const std::string id =
                "zv" + std::to_string(::getpid()) + "-" + std::to_string(++sessions);
            // With pid 1234 on the third session, the id is zv1234-3. SUBSCRIBE is sent only if
            // CONNECT was accepted.
            return mqtt::connect(fd, id, pending) && mqtt::subscribe(fd, address, pending);
        }
        case Proto::kNats:
            return nats::connect(fd, pending) && nats::subscribe(fd, address, 1, pending);
        case Proto::kFrames:
            break;
    }
    return true;
}

void append_message(Proto proto, std::string* out, std::string_view address,
                    std::string_view payload) {
    switch (proto) {
        case Proto::kMqtt:
            mqtt::append_publish(out, address, payload);
            return;
        case Proto::kNats:
            nats::append_pub(out, address, payload);
            return;
        case Proto::kFrames:
            // The address is not written, because the payload already names its target.
            append_frame(out, kRelayedCode, payload);
            return;
    }
}

Take take_message(Proto proto, std::string_view data, std::string_view address, std::size_t* used,
                  std::string_view* payload, std::string* reply) {
    *used = 0;
    switch (proto) {
        case Proto::kMqtt:
            return take_publish(data, address, used, payload);
        case Proto::kNats:
            return take_msg(data, address, used, payload, reply);
        case Proto::kFrames:
            break;
    }
    return take_frame(data, used, payload);
}

}  // namespace zvbench
