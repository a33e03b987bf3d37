// How the client shows and reads text that others chose.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/client/text.h"

namespace {

using namespace std::string_literals;

TEST(EscapePayload, OneLineWithEveryByteVisible) {
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "10.0.0.5:700 a b", "10.0.0.5:700 a b"},
        {"kept escapes", "a\\b\tc\r\n", "a\\\\b\\tc\\r\\n"},
        {"C0 and DEL", "\0\x1b[2J\x07\x7F\""s, "\\x00\\x1b[2J\\x07\\x7f\""},
        {"raw C1 bytes",
         "a\x9b"
         "2J\x9d\x80\x9f",
         "a\\x9b2J\\x9d\\x80\\x9f"},
        {"UTF-8 C1",
         "\xC2\x9B"
         "31m\xC2\x9D"
         "0;x\xC2\x80",
         "\\u009b31m\\u009d0;x\\u0080"},
        {"printable UTF-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
        {"bidirectional override",
         "a\xE2\x80\xAE"
         "b\xE2\x81\xA6",
         "a\\u202eb\\u2066"},
        {"lone continuation and bad lead", "\x80\xFF\xFE\xC0", "\\x80\\xff\\xfe\\xc0"},
        {"overlong", "\xC0\xAF\xE0\x80\xAF\xF0\x80\x80\xAF",
         "\\xc0\\xaf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
        {"surrogate and past U+10FFFF", "\xED\xA0\x80\xF4\x90\x80\x80",
         "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"truncated at the end", "ok\xE2\x82", "ok\\xe2\\x82"},
        {"truncated before ASCII", "\xF0\x9F\x98x", "\\xf0\\x9f\\x98x"},
        {"truncated C1", "\xC2", "\\xc2"},
    };
    for (const Case& c : cases) EXPECT_EQ(zvc::escape_payload(c.text), c.shown) << c.what;

    // A long line of every byte: one line, nothing a terminal acts on, nothing lost.
    std::string all;
    // Forty rounds of every byte value from 0 to 255 make one long input.
    for (int round = 0; round < 40; ++round) {
        for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    }
    // The expected size counts per round: 95 printable bytes plus one more for the doubled
    // backslash, and tab, CR and LF at two characters each. The 30 other controls and all 128 high
    // bytes take four characters each.
    const std::string shown = zvc::escape_payload(all);
    for (char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        // Only printable ASCII may come out: nothing below space, no DEL and no high byte.
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7F && byte < 0x80) << static_cast<int>(byte);
    }
    // 95 printable (the backslash doubled), tab, CR and LF, 30 other controls, 128 high bytes.
    EXPECT_EQ(shown.size(), 40u * (95 + 1 + 3 * 2 + 30 * 4 + 128 * 4));
}

// A peer name is a dotted quad with each part from 0 to 255 and no leading zero, a colon, and a
// decimal port up to 65535 with no sign. Nothing may come before or after.
TEST(PeerNames, OnlyTheGatewaysFormIsAName) {
    for (const char* good : {"10.1.2.9:40001", "0.0.0.0:0", "255.255.255.255:65535"}) {
        EXPECT_TRUE(zvc::is_peer_name(good)) << good;
    }
    for (const char* bad : {"", "-", "10.1.2.9", "10.1.2.9:", "10.1.2:1", "10.1.2.9.1:1",
                            "256.1.2.9:1", "10.1.2.9:65536", "010.1.2.9:1", "10.1.2.9:1 x",
                            "a.b.c.d:1", "10.1.2.9:+1", "\x1b.1.2.9:1"}) {
        EXPECT_FALSE(zvc::is_peer_name(bad)) << bad;
    }
}

TEST(FrameJson, ExactBytesForScripts) {
    EXPECT_EQ(zvc::frame_json(400, "10.1.2.9:1 a\x1b\"\\\xC3\xA9"),
              "{\"code\":400,\"sender\":\"10.1.2.9:1\",\"payload\":\"10.1.2.9:1 "
              "a\\u001b\\\"\\\\\xC3\xA9\",\"payload_base64\":\"MTAuMS4yLjk6MSBhGyJcw6k=\"}");
    // Not UTF-8: the string marks the byte, the base64 keeps it.
    EXPECT_EQ(zvc::frame_json(1, "\xFF"),
              "{\"code\":1,\"sender\":null,\"payload\":\"\\ufffd\",\"payload_base64\":\"/w==\"}");
    // The gateway's notices name a device, not a sender.
    EXPECT_EQ(zvc::frame_json(26, "10.1.2.9:1 0"),
              "{\"code\":26,\"sender\":null,\"payload\":\"10.1.2.9:1 0\",\"payload_base64\":"
              "\"MTAuMS4yLjk6MSAw\"}");
}

}  // namespace
