// The benchmark's own MQTT and NATS clients and the message layer over them: the bytes they
// put on the wire, and taking messages off a stream cut anywhere.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench/messages.h"
#include "bench/mqtt.h"
#include "bench/nats.h"

namespace {

using namespace std::string_literals;
using zvbench::Proto;
using zvbench::Take;

// MQTT's remaining length carries seven bits per byte, least significant group first, with the
// high bit meaning another byte follows. The cases sit on each side of every byte-count boundary,
// up to 268435455, the largest four bytes can hold. For example, 128 has low group 0, sent as 0x80
// with the flag set, then 128 >> 7 = 1, giving "\x80\x01"; 16383 gives 0x7f | 0x80 = 0xff, then
// 0x7f.
TEST(MqttWire, RemainingLengthAtEveryByteBoundary) {
    const struct {
        std::size_t value;
        // A std::string built from an s literal keeps the zero byte, so the case for 0 expects one
        // byte rather than an empty string.
        std::string bytes;
    } cases[] = {
        {0, "\x00"s},
        {127, "\x7f"s},
        {128, "\x80\x01"s},
        {16383, "\xff\x7f"s},
        {16384, "\x80\x80\x01"s},
        {2097151, "\xff\xff\x7f"s},
        {2097152, "\x80\x80\x80\x01"s},
        {268435455, "\xff\xff\xff\x7f"s},
    };
    for (const auto& c : cases) {
        std::string out;
        zvbench::mqtt::append_remaining(&out, c.value);
        EXPECT_EQ(out, c.bytes) << c.value;
    }
}

TEST(MqttWire, PacketsWholeIncompleteAndMalformed) {
    // A PUBLISH of 1020 bytes to "zv/a": its remaining length takes two bytes.
    std::string publish;
    zvbench::mqtt::append_publish(&publish, "zv/a", std::string(1020, 'x'));
    // 0x30 is PUBLISH at QoS 0. The remaining length is 2 + 4 + 1020 = 1026: its low group 0x02
    // with the flag set gives 0x82, and 1026 >> 7 = 8 gives 0x08. The topic's two-byte length
    // 0x0004 and the topic follow.
    ASSERT_EQ(publish.substr(0, 9), "\x30\x82\x08\x00\x04zv/a"s);

    zvbench::mqtt::Packet packet;
    EXPECT_EQ(zvbench::mqtt::parse_packet(publish, &packet), zvbench::mqtt::Parse::kWhole);
    // total spans the fixed header as well: 1 type byte + 2 length bytes + 1026 = 1029.
    EXPECT_EQ(packet.total, publish.size());
    std::string_view topic, payload;
    ASSERT_TRUE(zvbench::mqtt::parse_publish(packet, &topic, &payload));
    EXPECT_EQ(topic, "zv/a");
    EXPECT_EQ(payload, std::string(1020, 'x'));

    // The cuts leave nothing, the type byte alone, a length byte that still has its continuation
    // flag, a complete header with no body, and a payload half sent. Each must wait for more
    // bytes, not be rejected.
    for (std::size_t cut : {0, 1, 2, 3, 500}) {
        EXPECT_EQ(zvbench::mqtt::parse_packet(std::string_view(publish).substr(0, cut), &packet),
                  zvbench::mqtt::Parse::kIncomplete)
            << cut;
    }
    // The fourth length byte still has its continuation flag set, so the length would need a fifth
    // byte. That is refused as malformed rather than waited on.
    EXPECT_EQ(zvbench::mqtt::parse_packet("\x30\x80\x80\x80\x80\x01"s, &packet),
              zvbench::mqtt::Parse::kMalformed);

    // QoS 1 (a packet identifier would follow), and a topic running past the packet.
    for (const std::string& bad : {"\x32\x05\x00\x01t\x00\x07"s, "\x30\x03\x00\x05t"s}) {
        // Both remaining lengths match the bytes given (5 and 3), so framing accepts them and only
        // parse_publish, reading inside, refuses them.
        ASSERT_EQ(zvbench::mqtt::parse_packet(bad, &packet), zvbench::mqtt::Parse::kWhole);
        EXPECT_FALSE(zvbench::mqtt::parse_publish(packet, &topic, &payload));
    }
}

// A MSG payload is read by its byte count, so CR LF inside it is payload. Bytes after the count
// that are not CR LF, a non-numeric count, too few or too many fields, an unknown operation and an
// overlong line without an end are all malformed.
TEST(NatsWire, Operations) {
    const struct {
        std::string data;
        zvbench::nats::Parse result;
        std::string payload;
    } cases[] = {
        {"MSG zv.a 1 3\r\nabc\r\n", zvbench::nats::Parse::kMessage, "abc"},
        {"MSG zv.a 1 _INBOX.r 3\r\na\r\n\r\n", zvbench::nats::Parse::kMessage, "a\r\n"},
        {"MSG zv.a 1 0\r\n\r\n", zvbench::nats::Parse::kMessage, ""},
        {"MSG zv.a 1 3\r\nab", zvbench::nats::Parse::kIncomplete, ""},
        {"MSG zv.a 1 3\r\nabc\r", zvbench::nats::Parse::kIncomplete, ""},
        {"MSG zv.a 1", zvbench::nats::Parse::kIncomplete, ""},
        {"MSG zv.a 1 3\r\nabcde", zvbench::nats::Parse::kMalformed, ""},
        {"MSG zv.a 1 3x\r\nabc\r\n", zvbench::nats::Parse::kMalformed, ""},
        {"MSG zv.a\r\n", zvbench::nats::Parse::kMalformed, ""},
        {"MSG a b c d e\r\n", zvbench::nats::Parse::kMalformed, ""},
        {"PING\r\n", zvbench::nats::Parse::kOther, ""},
        {"-ERR 'Unknown Protocol Operation'\r\n", zvbench::nats::Parse::kOther, ""},
        {"HELLO\r\n", zvbench::nats::Parse::kMalformed, ""},
        {"INFO " + std::string(zvbench::nats::kMaxLine, 'x'), zvbench::nats::Parse::kMalformed, ""},
    };
    for (const auto& c : cases) {
        zvbench::nats::Operation op;
        // The prefix keeps the message short for the kMaxLine-long INFO case.
        EXPECT_EQ(zvbench::nats::parse(c.data, &op), c.result) << c.data.substr(0, 40);
        if (c.result == zvbench::nats::Parse::kMessage) {
            EXPECT_EQ(op.subject, "zv.a");
            EXPECT_EQ(op.payload, c.payload);
            // total includes the CR LF after the payload, so the caller can drop exactly that many
            // bytes.
            EXPECT_EQ(op.total, c.data.size());
        }
    }
    std::string pub;
    zvbench::nats::append_pub(&pub, "zv.b", "hi");
    EXPECT_EQ(pub, "PUB zv.b 2\r\nhi\r\n");
}

// A stream of messages with payloads of every byte value (CR LF and blanks included), cut
// at every position: whatever the cut, the same payloads come off, in order.
TEST(Messages, TakenWholeWhereverTheStreamIsCut) {
    // The third payload takes byte values 0 to 299 cast to char, so every value from 0 to 255
    // appears and the sequence starts again at 0.
    std::vector<std::string> payloads = {"zv 1", std::string(200, '\n'), ""};
    payloads[2].resize(300);
    for (std::size_t i = 0; i < payloads[2].size(); ++i) payloads[2][i] = static_cast<char>(i);
    for (Proto proto : {Proto::kFrames, Proto::kMqtt, Proto::kNats}) {
        const std::string address = zvbench::address_of(proto, "a");
        std::string wire;
        if (proto == Proto::kNats) wire += "PING\r\n";  // answered, not taken as a message
        for (const std::string& p : payloads) zvbench::append_message(proto, &wire, address, p);
        // The brokers deliver MSG and PUBLISH; turn NATS's PUB into what the server sends.
        if (proto == Proto::kNats) {
            // Each pass searches from the start again. This ends because the replacement, which
            // adds the sid 7, no longer contains "PUB zv.a ".
            for (std::size_t at; (at = wire.find("PUB zv.a ")) != std::string::npos;) {
                wire.replace(at, 9, "MSG zv.a 7 ");
            }
        }
        // Cut 0 sends everything in the second read, and cut == wire.size() sends everything in
        // the first.
        for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
            std::string have = wire.substr(0, cut);
            std::size_t begin = 0;
            std::vector<std::string> taken;
            std::string reply;
            // Two reads: first drain what arrived before the cut, then append the rest and drain
            // again from where taking stopped.
            for (int part = 0; part < 2; ++part) {
                if (part == 1) have += wire.substr(cut);
                while (true) {
                    std::size_t used = 0;
                    std::string_view payload;
                    const Take t =
                        zvbench::take_message(proto, std::string_view(have).substr(begin), address,
                                              &used, &payload, &reply);
                    ASSERT_NE(t, Take::kFailed) << static_cast<int>(proto) << " cut " << cut;
                    // begin advances by used whatever the result, and the loop stops at the first
                    // result other than kMessage.
                    begin += used;
                    if (t != Take::kMessage) break;
                    taken.emplace_back(payload);
                }
            }
            // payload views `have`, which grows in the second read, so each one is copied into
            // `taken` at once.
            EXPECT_EQ(taken, payloads) << static_cast<int>(proto) << " cut " << cut;
            EXPECT_EQ(begin, wire.size());
            // Exactly one PONG for the one PING, however the stream is cut.
            EXPECT_EQ(reply, proto == Proto::kNats ? "PONG\r\n" : "");
        }
    }
}

TEST(Messages, MisaddressedOrForeignInputFails) {
    std::string reply;
    std::size_t used = 0;
    std::string_view payload;
    std::string to_b;
    zvbench::append_message(Proto::kMqtt, &to_b, "zv/b", "x");
    // A well-formed PUBLISH to another topic fails rather than being skipped.
    EXPECT_EQ(zvbench::take_message(Proto::kMqtt, to_b, "zv/a", &used, &payload, &reply),
              Take::kFailed);
    EXPECT_EQ(zvbench::take_message(Proto::kNats, "MSG zv.b 1 1\r\nx\r\n", "zv.a", &used, &payload,
                                    &reply),
              Take::kFailed);
    // NatsWire shows parse reports -ERR as kOther, yet taking a message fails on it.
    EXPECT_EQ(zvbench::take_message(Proto::kNats, "-ERR 'Slow Consumer'\r\n", "zv.a", &used,
                                    &payload, &reply),
              Take::kFailed);
    // A gateway frame of another code than the relayed one (here 24, a registration answer).
    EXPECT_EQ(
        zvbench::take_message(Proto::kFrames, "\x00\x01\x00\x18x"s, "", &used, &payload, &reply),
        Take::kFailed);
}

}  // namespace
