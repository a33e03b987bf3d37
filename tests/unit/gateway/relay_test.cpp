/*
 * Tests the gateway's outgoing messages. send_reply and send_reply_to write a 4-byte header, then
 * printf-formatted text. The header holds the payload length and then the low 16 bits of the code,
 * each with its high byte first. send_notice sends the same way and also counts the message.
 * relay_frame reads a target name, optionally quoted, from the start of a client's payload, then
 * forwards "sender-name rest" to that peer under the same code, or drops the frame. RelayTest
 * lists four peers, each with its own socket, so each case can check that exactly one of them, or
 * none, received bytes.
 */
#include "tests/unit/gateway/gateway_fixture.h"

namespace {

class ReplyTest : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        peer = add_peer(&socket, "10.0.0.5:7");
        ASSERT_NE(peer, nullptr);
    }
    FakeSocket socket;
    Peer* peer = nullptr;
};

TEST_F(ReplyTest, WritesHeaderAndFormattedText) {
    // 174 is 0xAE, and the ten characters of text give length 0x0A.
    send_reply(peer, 174, "%s", "10.0.0.5:7");
    EXPECT_EQ(socket.sent, bytes("\x00\x0A\x00\xAE"
                                 "10.0.0.5:7"));
    socket.sent.clear();

    send_reply(peer, 24, "%d %s", 42, "x");
    EXPECT_EQ(socket.sent, bytes("\x00\x04\x00\x18"
                                 "42 x"));
    socket.sent.clear();

    send_reply(peer, 24, "%s", "");
    // Empty text still sends the header, with length 0.
    EXPECT_EQ(socket.sent, bytes("\x00\x00\x00\x18"));
    socket.sent.clear();

    send_reply(peer, 0x1ABCD, "%s", "z");  // only the low 16 bits of the code
    EXPECT_EQ(socket.sent, bytes("\x00\x01\xAB\xCD"
                                 "z"));
}

TEST_F(ReplyTest, LongTextIsCutAt2044Bytes) {
    struct Case {
        std::size_t text;
        std::string header;
        std::size_t payload;
    };
    const Case cases[] = {
        {2043, bytes("\x07\xFB\x00\x18"), 2043},
        {2044, bytes("\x07\xFC\x00\x18"), 2044},
        {2045, bytes("\x07\xFC\x00\x18"), 2044},
        {5000, bytes("\x07\xFC\x00\x18"), 2044},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        socket.sent.clear();
        std::string text(c.text, 'x');
        text[0] = 'A';  // the cut keeps the front
        send_reply(peer, 24, "%s", text.c_str());
        EXPECT_EQ(socket.sent, c.header + text.substr(0, c.payload));
    }
}

// A sender that is no peer (an endpoint) is answered on its connection alone.
TEST_F(ReplyTest, RepliesGoToAConnectionOrNowhere) {
    FakeSocket endpoint_socket;
    Connection* endpoint = make_fake_connection(&loop_, &endpoint_socket, kKindDatagram);
    ASSERT_NE(endpoint, nullptr);
    // A datagram connection with no peer still gets the reply on its own socket.
    send_reply_to(endpoint, 23, "%s", "10.1.2.3");
    EXPECT_EQ(endpoint_socket.sent, bytes("\x00\x08\x00\x17"
                                          "10.1.2.3"));
    send_reply_to(nullptr, 23, "%s", "x");

    Peer unconnected{};
    send_reply(&unconnected, 23, "%s", "x");
    send_reply(nullptr, 23, "%s", "x");
    // A null connection, a peer with no connection and a null peer all send nothing, so the peer's
    // socket stays empty.
    EXPECT_TRUE(socket.sent.empty());
}

// ---------------------------------------------------------------------------------------

enum Receiver { kNobody, kTarget, kSender, kQuoted, kCased };

class RelayTest : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        sender = add_peer(&sender_socket, "10.0.0.5:700");
        ASSERT_NE(sender, nullptr);
        ASSERT_NE(add_peer(&target_socket, "10.0.0.9:80"), nullptr);
        // This name contains a blank, so only a quoted target can reach it.
        ASSERT_NE(add_peer(&quoted_socket, "my dev"), nullptr);
        // The mixed-case name lets the tests show that lookup does not fold letter case.
        ASSERT_NE(add_peer(&cased_socket, "Alpha:1"), nullptr);
    }

    // Calls the relay as the dispatcher does: the payload NUL-terminated at its length.
    void relay(const std::string& payload, std::uint32_t code = 300) {
        // The copy's data() is NUL-terminated at size(), as the dispatcher's payload is.
        std::string text = payload;
        relay_frame(sender, code, static_cast<std::uint32_t>(text.size()), text.data());
    }

    void clear() {
        for (FakeSocket* s : {&sender_socket, &target_socket, &quoted_socket, &cased_socket}) {
            s->sent.clear();
        }
    }

    Peer* sender = nullptr;
    FakeSocket sender_socket;
    FakeSocket target_socket;
    FakeSocket quoted_socket;
    FakeSocket cased_socket;
};

// One relay case: the payload the sender sends, which peer should receive it, and the exact bytes
// that peer should get.
struct RelayCase {
    const char* name;
    std::string payload;
    Receiver receiver;
    std::string expected;
};

TEST_F(RelayTest, ExactBytes) {
    // Sender 10.0.0.5:700 (12 characters); code 300 is 01 2C.
    const std::string just_sender = bytes(
        "\x00\x0C\x01\x2C"
        "10.0.0.5:700");
    // " a b" adds four characters to the 12-character sender name, giving length 16 (0x10).
    // Likewise, " x" gives 14 (0x0E).
    const std::string ab = bytes(
        "\x00\x10\x01\x2C"
        "10.0.0.5:700 a b");
    const std::string x = bytes(
        "\x00\x0E\x01\x2C"
        "10.0.0.5:700 x");
    // Blanks and tabs around the target are skipped. A target followed by nothing, or only by
    // blanks, CR LF or a NUL, sends the sender's name alone. Names must match in letter case. An
    // unclosed quote takes the rest of the payload as the name.
    const RelayCase cases[] = {
        {"one blank", "10.0.0.9:80 a b", kTarget, ab},
        {"blanks and a tab", "10.0.0.9:80  \ta b", kTarget, ab},
        {"leading white space", " \t10.0.0.9:80 a b", kTarget, ab},
        {"rest reaches the target unchanged", "10.0.0.9:80 a \"q r\"\tz\r\n", kTarget,
         bytes("\x00\x18\x01\x2C"
               "10.0.0.5:700 a \"q r\"\tz\r\n")},
        {"target alone", "10.0.0.9:80", kTarget, just_sender},
        {"target and blanks", "10.0.0.9:80   ", kTarget, just_sender},
        {"target and CR LF", "10.0.0.9:80\r\n", kTarget, just_sender},
        {"quoted target", "\"10.0.0.9:80\" x", kTarget, x},
        {"quoted target with a blank", "\"my dev\" x", kQuoted, x},
        {"character right after the closing quote", "\"10.0.0.9:80\"x", kTarget, x},
        {"unclosed quote around the whole name", "\"10.0.0.9:80", kTarget, just_sender},
        {"unclosed quote taking more text", "\"10.0.0.9:80 x", kNobody, ""},
        {"unknown name", "10.0.0.9:81 x", kNobody, ""},
        {"name in other letter case", "alpha:1 x", kNobody, ""},
        {"name in listed letter case", "Alpha:1 x", kCased, x},
        {"empty payload", "", kNobody, ""},
        {"blank payload", " \t ", kNobody, ""},
        {"line end only", "\r\n", kNobody, ""},
        {"sender naming itself", "10.0.0.5:700 hi", kSender,
         bytes("\x00\x0F\x01\x2C"
               "10.0.0.5:700 hi")},
        {"NUL right after the target", bytes("10.0.0.9:80\0tail"), kTarget, just_sender},
        {"blank and NUL after the target", bytes("10.0.0.9:80 \0tail"), kTarget, just_sender},
        {"NUL inside the rest", bytes("10.0.0.9:80 a\0b"), kTarget,
         bytes("\x00\x10\x01\x2C"
               "10.0.0.5:700 a\0b")},
    };
    for (const RelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        relay(c.payload);
        // Only the expected receiver gets bytes. The sender gets them only when it named itself.
        EXPECT_EQ(target_socket.sent, c.receiver == kTarget ? c.expected : "");
        EXPECT_EQ(sender_socket.sent, c.receiver == kSender ? c.expected : "");
        EXPECT_EQ(quoted_socket.sent, c.receiver == kQuoted ? c.expected : "");
        EXPECT_EQ(cased_socket.sent, c.receiver == kCased ? c.expected : "");
    }
}

TEST_F(RelayTest, CodeIsKeptAsReceived) {
    for (std::uint32_t code : {0u, 23u, 65535u}) {
        clear();
        relay("10.0.0.9:80", code);
        // Length 12 covers the sender name alone, followed by the code's high and low bytes as
        // received.
        std::string header = bytes("\x00\x0C");
        header += static_cast<char>(code >> 8);
        header += static_cast<char>(code & 0xFF);
        EXPECT_EQ(target_socket.sent, header + "10.0.0.5:700") << code;
    }
}

// 12 characters of sender name and a blank leave 2031 bytes for the rest.
TEST_F(RelayTest, PayloadBeyond2044IsDroppedWhole) {
    const std::string target = "10.0.0.9:80 ";
    std::string rest(2031, 'r');
    rest[0] = '<';
    rest.back() = '>';
    // The relayed payload is the 12-character sender name, a blank and the 2031-byte rest, which
    // is exactly 2044 bytes. The end markers show that nothing was cut.
    relay(target + rest);
    EXPECT_EQ(target_socket.sent, bytes("\x07\xFC\x01\x2C"
                                        "10.0.0.5:700 ") +
                                      rest);

    clear();
    relay(target + rest + "!");  // 2045 bytes relayed
    // One byte more is not cut, as send_reply cuts text, but dropped entirely.
    EXPECT_TRUE(target_socket.sent.empty());

    // The largest receivable payload with a one-letter target overflows by 11 bytes.
    FakeSocket short_socket;
    ASSERT_NE(add_peer(&short_socket, "t"), nullptr);
    // The relayed payload here is 13 bytes of sender name and blank plus kMaxFramePayload - 2
    // bytes of rest, so it is 11 bytes longer than the frame received.
    relay("t " + std::string(kMaxFramePayload - 2, 'q'));
    EXPECT_TRUE(short_socket.sent.empty());
    // The sender is not told that its frame was dropped.
    EXPECT_TRUE(sender_socket.sent.empty());
}

TEST_F(RelayTest, SenderWithoutANameRelaysNothing) {
    std::string text = "10.0.0.9:80 x";
    // Neither a null sender nor a peer that has a connection but no name entry relays anything.
    relay_frame(nullptr, 300, static_cast<std::uint32_t>(text.size()), text.data());
    Peer unnamed{};
    unnamed.connection = sender->connection;
    relay_frame(&unnamed, 300, static_cast<std::uint32_t>(text.size()), text.data());
    EXPECT_TRUE(target_socket.sent.empty());
}

// The relay counts what it delivered and what named nobody; a frame it cannot send whole
// is neither.
TEST_F(RelayTest, DeliveredAndUnknownTargetsAreCounted) {
    relay("10.0.0.9:80 a");
    relay("10.0.0.9:80");
    relay("10.0.0.8:80 b");
    relay("10.0.0.9:80 " + std::string(2100, 'x'));
    EXPECT_EQ(gateway_.relay.relayed, 2u);
    EXPECT_EQ(gateway_.relay.relay_unknown, 1u);
    EXPECT_EQ(gateway_.relay.notices, 0u);
}

// A notice is a reply that is counted; one to nobody is neither sent nor counted.
TEST_F(RelayTest, NoticesAreSentAndCounted) {
    send_notice(sender, 174, "%s %d", "10.0.0.9:80", 1);
    send_notice(nullptr, 174, "%s", "x");
    EXPECT_EQ(sender_socket.sent, bytes("\x00\x0D\x00\xAE"
                                        "10.0.0.9:80 1"));
    EXPECT_EQ(gateway_.relay.notices, 1u);
}

}  // namespace
