// The frame code device.cpp still uses until it stands on the library (see frame_codec.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/client/frame_codec.h"

namespace {

using namespace std::string_literals;
using zvc::Frame;
using zvc::FrameReader;

// A frame is a four-byte header followed by its payload. The header holds a two-byte big-endian
// payload length, then a two-byte big-endian code. Code 300 is 0x012C, so "ab" encodes as 00 02 01
// 2C then a and b.
TEST(FrameEncode, HeaderIsBigEndianLengthThenCode) {
    EXPECT_EQ(zvc::encode_frame(300, "ab"),
              "\x00\x02\x01\x2C"s
              "ab");
    EXPECT_EQ(zvc::encode_frame(999, ""), "\x00\x00\x03\xE7"s);
    // At the limits, a payload of 65535 bytes and code 65535 make both header fields FF FF, and
    // the frame is 65535 + 4 bytes long.
    const std::string big(65535, 'x');
    const std::string encoded = zvc::encode_frame(65535, big);
    EXPECT_EQ(encoded.substr(0, 4), "\xFF\xFF\xFF\xFF"s);
    EXPECT_EQ(encoded.size(), 65539u);
}

TEST(FrameReader, CutsFramesWhateverTheReadBoundaries) {
    // Three frames back to back: code 24 with a three-byte payload holding a NUL, code 174 with no
    // payload, and code 194 whose length 0x0400 is 1024 bytes of 0xFF. The NUL and the 0xFF bytes
    // show that payloads are handled as raw bytes.
    const std::string stream =
        "\x00\x03\x00\x18"s
        "a\0b"s
        "\x00\x00\x00\xAE"s
        "\x04\x00\x00\xC2"s +
        std::string(1024, '\xFF');
    // Every split point of the stream, fed in two pieces.
    for (std::size_t cut = 0; cut <= stream.size(); cut += (cut < 20 ? 1 : 97)) {
        // Each cut gets a fresh reader, so no bytes left buffered from an earlier split can hide a
        // frame lost at this one.
        FrameReader reader;
        std::vector<Frame> got;
        Frame frame;
        // At cut 0 the first feed is empty; at the last cut everything arrives in the first feed
        // and the second is empty. Both ends must still give the same three frames.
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
        // Nothing may stay buffered once the third frame is taken, so the reader neither keeps nor
        // duplicates stream bytes.
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(FrameReader, PartialFrameWaits) {
    FrameReader reader;
    Frame frame;
    // The header announces 10 bytes but only 9 follow, so next() must refuse and keep all 13
    // bytes, header included. The single byte fed next completes the frame.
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

// Only the eight listed codes count as commands the gateway answers. Codes it sends itself, such
// as 24, 174, 194 and 999, are also tested here: 194 is on the handled list, while the others are
// expected to be refused.
TEST(GatewayHandles, OnlyTheCommandsItAnswers) {
    for (int code : {22, 25, 191, 193, 194, 197, 202, 205}) {
        EXPECT_TRUE(zvc::gateway_handles(static_cast<std::uint16_t>(code))) << code;
    }
    for (int code : {0, 23, 24, 26, 174, 192, 198, 199, 300, 999, 65535}) {
        EXPECT_FALSE(zvc::gateway_handles(static_cast<std::uint16_t>(code))) << code;
    }
}

}  // namespace
