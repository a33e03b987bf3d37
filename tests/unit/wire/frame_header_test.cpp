#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "wire/frame_header.h"

namespace {

using namespace std::string_literals;

struct HeaderCase {
    std::uint32_t length;
    std::uint32_t code;
    std::string bytes;
};

// Bytes above 0x7F in either half of a field, where a signed char would go wrong.
const HeaderCase kHeaders[] = {
    {0x07FC, 0x00AE, "\x07\xFC\x00\xAE"s},
    {0, 0xFFFF, "\x00\x00\xFF\xFF"s},
    {0x80FF, 0x7F80, "\x80\xFF\x7F\x80"s},
    {2044, 23, "\x07\xFC\x00\x17"s},
};

TEST(FrameHeader, WritesAndReadsBigEndianLengthAndCode) {
    for (const HeaderCase& c : kHeaders) {
        char out[kFrameHeaderSize];
        frame_write_header(out, c.length, c.code);
        EXPECT_EQ(std::string(out, kFrameHeaderSize), c.bytes) << c.length << " " << c.code;
        EXPECT_EQ(frame_read_be16(c.bytes.data()), c.length);
        EXPECT_EQ(frame_read_be16(c.bytes.data() + 2), c.code);
    }
}

}  // namespace
