// What the listener tells a device or a person about a datagram on the announcement port:
// an announcement, or in words what else it was.
#include <gtest/gtest.h>

#include <string>

#include "libzelvanor/src/announcement.h"

namespace {

// Header bytes are taken as given, so a test can make the length or code fields disagree with the
// text that follows.
std::string bytes(std::initializer_list<unsigned char> header, const std::string& text) {
    std::string out;
    for (unsigned char b : header) out += static_cast<char>(b);
    return out + text;
}

TEST(Announcement, OnlyAHeaderWithCode23AndADottedAddress) {
    std::string address;
    std::string why;
    ASSERT_TRUE(zvl::parse_announcement(bytes({0, 8, 0, 23}, "10.1.2.3"), &address, &why)) << why;
    EXPECT_EQ(address, "10.1.2.3");
    ASSERT_TRUE(zvl::parse_announcement(bytes({0, 15, 0, 23}, "255.255.255.255"), &address, &why));

    struct Case {
        std::string datagram;
        const char* why;
    };
    const Case cases[] = {
        {"", "0 bytes, shorter than a frame's 4-byte header"},
        {bytes({0, 8, 0}, ""), "3 bytes, shorter"},
        {bytes({0, 9, 0, 23}, "10.1.2.3"), "the header says 9 bytes of text, but 8 follow"},
        {bytes({0, 7, 0, 23}, "10.1.2.3"), "the header says 7 bytes of text, but 8 follow"},
        {bytes({1, 8, 0, 23}, "10.1.2.3"), "the header says 264 bytes"},
        {bytes({0, 8, 0, 24}, "10.1.2.3"), "a frame with code 24, not 23"},
        {bytes({0, 9, 0, 23}, "10.1.2.3\n"), "text '10.1.2.3\\x0A' is no dotted IPv4 address"},
        {bytes({0, 9, 0, 23}, "256.1.2.3"), "'256.1.2.3' is no dotted IPv4 address"},
        {bytes({0, 5, 0, 23}, "1.2.3"), "'1.2.3' is no"},
        {bytes({0, 4, 0, 23}, std::string("1\0.2", 4)), "'1\\x00.2' is no"},
        {bytes({0, 0, 0, 23}, ""), "text '' is no dotted"},
    };
    for (const Case& c : cases) {
        // Reset before each case: a refused datagram must leave the address as it was.
        address = "unchanged";
        EXPECT_FALSE(zvl::parse_announcement(c.datagram, &address, &why)) << c.why;
        // Matched as a substring, so each case checks only the part of the reason it names.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(address, "unchanged");
    }
    // A long text is cut in the message.
    const std::string long_text(300, 'x');
    // {1, 44} gives 1 * 256 + 44 = 300, matching the text, so only the text is wrong; the reason
    // must still stay under 120 bytes.
    EXPECT_FALSE(zvl::parse_announcement(bytes({1, 44, 0, 23}, long_text), &address, &why));
    EXPECT_LT(why.size(), 120u) << why;
}

}  // namespace
