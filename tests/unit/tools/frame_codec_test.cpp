#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/client/frame_codec.h"

namespace {

using namespace std::string_literals;
using zvc::Chunk;
using zvc::Frame;
using zvc::FrameReader;
using zvc::TransferNames;

TEST(FrameEncode, HeaderIsBigEndianLengthThenCode) {
    EXPECT_EQ(zvc::encode_frame(300, "ab"),
              "\x00\x02\x01\x2C"s
              "ab");
    EXPECT_EQ(zvc::encode_frame(999, ""), "\x00\x00\x03\xE7"s);
    const std::string big(65535, 'x');
    const std::string encoded = zvc::encode_frame(65535, big);
    EXPECT_EQ(encoded.substr(0, 4), "\xFF\xFF\xFF\xFF"s);
    EXPECT_EQ(encoded.size(), 65539u);
}

TEST(FrameReader, CutsFramesWhateverTheReadBoundaries) {
    const std::string stream =
        "\x00\x03\x00\x18"s
        "a\0b"s
        "\x00\x00\x00\xAE"s
        "\x04\x00\x00\xC2"s +
        std::string(1024, '\xFF');
    // Every split point of the stream, fed in two pieces.
    for (std::size_t cut = 0; cut <= stream.size(); cut += (cut < 20 ? 1 : 97)) {
        FrameReader reader;
        std::vector<Frame> got;
        Frame frame;
        reader.feed(stream.data(), cut);
        while (reader.next(&frame)) got.push_back(frame);
        reader.feed(stream.data() + cut, stream.size() - cut);
        while (reader.next(&frame)) got.push_back(frame);
        ASSERT_EQ(got.size(), 3u) << "cut at " << cut;
        EXPECT_EQ(got[0].code, 24);
        EXPECT_EQ(got[0].payload, "a\0b"s);
        EXPECT_EQ(got[1].code, 174);
        EXPECT_EQ(got[1].payload, "");
        EXPECT_EQ(got[2].code, 194);
        EXPECT_EQ(got[2].payload, std::string(1024, '\xFF'));
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(FrameReader, PartialFrameWaits) {
    FrameReader reader;
    Frame frame;
    reader.feed(
        "\x00\x0A\x00\x18"
        "123456789",
        13);
    EXPECT_FALSE(reader.next(&frame));
    EXPECT_EQ(reader.buffered(), 13u);
    reader.feed("0", 1);
    ASSERT_TRUE(reader.next(&frame));
    EXPECT_EQ(frame.payload, "1234567890");
}

TEST(SplitWords, LikeTheGatewaySplitsArguments) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"- \"a b\" \"\" 7 0 0 0 1024", {"-", "a b", "", "7", "0", "0", "0", "1024"}},
        {"x 191 \"Cannnot open file.\"", {"x", "191", "Cannnot open file."}},
        {"a\tb\r\n", {"a", "b"}},
        {"a \"open end", {"a", "open end"}},
    };
    for (const Case& c : cases) EXPECT_EQ(zvc::split_words(c.text), c.words) << c.text;
}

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
    for (int round = 0; round < 40; ++round) {
        for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    }
    const std::string shown = zvc::escape_payload(all);
    for (char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7F && byte < 0x80) << static_cast<int>(byte);
    }
    // 95 printable (the backslash doubled), tab, CR and LF, 30 other controls, 128 high bytes.
    EXPECT_EQ(shown.size(), 40u * (95 + 1 + 3 * 2 + 30 * 4 + 128 * 4));
}

TEST(PeerNames, OnlyTheGatewaysFormIsAName) {
    for (const char* good : {"10.1.2.9:40001", "0.0.0.0:0", "255.255.255.255:65535"}) {
        EXPECT_TRUE(zvc::is_peer_name(good)) << good;
    }
    for (const char* bad : {"", "-", "10.1.2.9", "10.1.2.9:", "10.1.2:1", "10.1.2.9.1:1",
                            "256.1.2.9:1", "10.1.2.9:65536", "010.1.2.9:1", "10.1.2.9:1 x",
                            "a.b.c.d:1", "10.1.2.9:+1", "\x1b.1.2.9:1"}) {
        EXPECT_FALSE(zvc::is_peer_name(bad)) << bad;
    }
    EXPECT_TRUE(zvc::begins_with_peer_name("10.1.2.9:40001 - OK"));
    EXPECT_FALSE(zvc::begins_with_peer_name("- OK"));
}

TEST(FrameJson, ExactBytesForScripts) {
    EXPECT_EQ(zvc::frame_json({400, "10.1.2.9:1 a\x1b\"\\\xC3\xA9"}),
              "{\"code\":400,\"sender\":\"10.1.2.9:1\",\"payload\":\"10.1.2.9:1 "
              "a\\u001b\\\"\\\\\xC3\xA9\",\"payload_base64\":\"MTAuMS4yLjk6MSBhGyJcw6k=\"}");
    // Not UTF-8: the string marks the byte, the base64 keeps it.
    EXPECT_EQ(zvc::frame_json({1, "\xFF"}),
              "{\"code\":1,\"sender\":null,\"payload\":\"\\ufffd\",\"payload_base64\":\"/w==\"}");
    // The gateway's notices name a device, not a sender.
    EXPECT_EQ(zvc::frame_json({26, "10.1.2.9:1 0"}),
              "{\"code\":26,\"sender\":null,\"payload\":\"10.1.2.9:1 0\",\"payload_base64\":"
              "\"MTAuMS4yLjk6MSAw\"}");
}

TEST(TransferTexts, RequestsAsTheGatewayReadsThem) {
    const TransferNames names{"report \"x\".txt", "local", "17"};
    EXPECT_EQ(zvc::create_file_text(names), "- \"report 'x'.txt\" \"local\" 0");
    EXPECT_EQ(zvc::chunk_request_text(names, 4096, 1024),
              "- \"report 'x'.txt\" \"local\" 17 0 0 4096 1024");
    // A file name with a blank is quoted so that it stays one argument.
    EXPECT_EQ(zvc::chunk_request_text({"a", "b", "my file"}, 0, 1024),
              "- \"a\" \"b\" \"my file\" 0 0 0 1024");
    // One blank between fields and one before the data, which may begin with blanks.
    EXPECT_EQ(zvc::chunk_write_payload({"a", "", "3"}, false, 1024, "  \0x"s),
              "- \"a\" \"\" 3 0 0 0 1024 4   \0x"s);
    EXPECT_EQ(zvc::chunk_write_payload({"a", "", "3"}, true, 2048, ""),
              "- \"a\" \"\" 3 0 0 1 2048 0 ");
}

TEST(ParseChunk, ReadsTheGatewaysChunkFrame) {
    const TransferNames names{"1", "out.bin", "1"};
    Chunk chunk;
    // The chunk's data points into the payload, which has to outlive it.
    const std::string payload = "- \"1\" \"out.bin\" 1 0 0 0 2048 3 \0 \n"s;
    ASSERT_TRUE(zvc::parse_chunk(names, payload, &chunk));
    EXPECT_FALSE(chunk.end);
    EXPECT_EQ(chunk.offset, 2048u);
    EXPECT_EQ(chunk.data, "\0 \n"s);

    ASSERT_TRUE(zvc::parse_chunk(names, "- \"1\" \"out.bin\" 1 0 0 1 3000 0 ", &chunk));
    EXPECT_TRUE(chunk.end);
    EXPECT_EQ(chunk.data.size(), 0u);

    // The gateway writes the file position bare, blanks and all.
    ASSERT_TRUE(
        zvc::parse_chunk({"a", "b", "my file"}, "- \"a\" \"b\" my file 0 0 1 0 1 z", &chunk));
    EXPECT_EQ(chunk.data, "z");
}

TEST(ParseChunk, RefusesFramesThatAnswerAnotherRequest) {
    const TransferNames names{"1", "x", "1"};
    const char* bad[] = {
        "- \"1\" \"x\" 2 0 0 0 0 1 z",    // another file
        "P \"1\" \"x\" 1 0 0 0 0 1 z",    // another partner
        "- \"1\" \"x\" 1 0 0 0 0 2 z",    // count larger than the data
        "- \"1\" \"x\" 1 0 0 0 0 0 z",    // count smaller than the data
        "- \"1\" \"x\" 1 0 0 2 0 1 z",    // end flag neither 0 nor 1
        "- \"1\" \"x\" 1 0 0 0 -5 1 z",   // negative offset
        "- \"1\" \"x\" 1 0 0 0 0 1025 ",  // more than a chunk
        "- \"1\" \"x\" 1 0 0 0 0 0",      // no blank before the data
        "- \"1\" \"x\" 1 0 0 0",          // cut short
    };
    Chunk chunk;
    for (const char* text : bad) EXPECT_FALSE(zvc::parse_chunk(names, text, &chunk)) << text;
    std::string oversized = "- \"1\" \"x\" 1 0 0 0 0 1025 " + std::string(1025, 'a');
    EXPECT_FALSE(zvc::parse_chunk(names, oversized, &chunk));
}

TEST(GatewayHandles, OnlyTheCommandsItAnswers) {
    for (int code : {22, 25, 191, 193, 194, 197, 202, 205}) {
        EXPECT_TRUE(zvc::gateway_handles(static_cast<std::uint16_t>(code))) << code;
    }
    for (int code : {0, 23, 24, 26, 174, 192, 198, 199, 300, 999, 65535}) {
        EXPECT_FALSE(zvc::gateway_handles(static_cast<std::uint16_t>(code))) << code;
    }
}

}  // namespace
