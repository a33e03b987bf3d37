// The library's rules on bytes alone: who sent a frame, which answers are the gateway's,
// which file names may be used, and the frames of a transfer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libzelvanor/src/announcement.h"
#include "libzelvanor/src/protocol.h"

using namespace std::string_literals;

namespace {

// Words are split at spaces, tabs and line ends, a quoted span is one word without its quotes, ""
// is an empty word, and a quote left open runs to the end of the text; blank text gives no words.
TEST(LibraryWords, LikeTheGatewaySplitsArguments) {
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
    // The text is streamed after a failure so the report names the case that failed.
    for (const Case& c : cases) EXPECT_EQ(zvl::split_words(c.text), c.words) << c.text;
}

struct SenderCase {
    const char* payload;
    std::size_t sender;  // length of the sender's name, 0: none
};

TEST(LibrarySender, OnlyAPeerNameFollowedByABlankOrTheEndIsASender) {
    const SenderCase cases[] = {
        {"10.0.0.5:40000 hello", 14},
        {"10.0.0.5:40000", 14},
        {"255.255.255.255:65535 x", 21},
        {"0.0.0.0:1 x", 9},
        {"- 191 \"Cannnot open file.\"", 0},  // the gateway's own answer
        {"10.0.0.5:40000x hello", 0},
        {"10.0.0.05:40000 x", 0},  // the gateway never writes a leading zero
        {"10.0.0.256:40000 x", 0},
        {"10.0.0:40000 x", 0},
        {"10.0.0.5.6:40000 x", 0},
        {"10.0.0.5:0 x", 0},
        {"10.0.0.5:65536 x", 0},
        {"10.0.0.5: x", 0},
        {"10.0.0.5:40000\tx", 0},
        {"", 0},
        {" 10.0.0.5:40000 x", 0},
    };
    for (const SenderCase& c : cases) {
        EXPECT_EQ(zvl::sender_length(c.payload), c.sender) << c.payload;
    }
}

struct CodeSenderCase {
    unsigned code;
    const char* payload;
    std::size_t sender;  // 0: the gateway's own frame
};

// Whether a frame is the gateway's own depends on its code as well as its text. In these cases
// 193, 194 and 202 give 0 whatever the text is. For a code both sides write, 0 means the whole
// text matches the gateway's shape for that code exactly: for 26, "1" matches but "1 " with a
// trailing blank and "yes" do not. For 999, the quoted text must be closed.
TEST(LibrarySender, TheGatewaysShapesOfItsCodesHaveNoSender) {
    const CodeSenderCase cases[] = {
        // Codes the gateway never writes: relayed, the sender split off.
        {300, "10.0.0.5:40000 hello", 14},
        {23, "10.0.0.5:40000 10.0.0.1", 14},
        // The gateway's own commands are never relayed, whatever their text begins with.
        {193, "10.0.0.5:40000 \"a\" \"b\" 4 0 0 0 1024", 0},
        {194, "10.0.0.5:40000 x", 0},
        {202, "10.0.0.5:40000 \"4\" \"a.bin\" 0", 0},
        // Codes both sides write: the gateway's shape is the gateway's...
        {24, "10.0.0.5:40000", 0},
        {26, "10.0.0.5:40000 0", 0},
        {26, "10.0.0.5:40000 1", 0},
        {174, "10.0.0.5:40000", 0},
        {192, "10.0.0.5:40000 \"a\" \"\" 4 0", 0},
        {198, "10.0.0.5:40000 OK", 0},
        {206, "- OK", 0},
        {199, "10.0.0.5:40000 \"a\" \"b c\" 0 0 1 1024 476 1", 0},
        {203, "10.0.0.9:1 10.0.0.5:40000 \"a\" \"b\" 4", 0},
        {999, "10.0.0.5:40000 197 \"Cannnot open file.\"", 0},
        // ...and every other text a relay.
        {24, "10.0.0.5:40000 10.0.0.6:1", 14},
        {26, "10.0.0.5:40000 10.0.0.6:1 1", 14},
        {26, "10.0.0.5:40000 yes", 14},
        {26, "10.0.0.5:40000 1 ", 14},
        {174, "10.0.0.5:40000 x", 14},
        {198, "10.0.0.5:40000 OK x", 14},
        {198, "10.0.0.5:40000 ok", 14},
        {199, "10.0.0.5:40000 \"a\" \"b\" 0 0 1 1024 476 2", 14},
        {203, "10.0.0.5:40000 \"a\" \"b\" 4", 14},
        {999, "10.0.0.5:40000 - 197 \"x\"", 14},
        {999, "10.0.0.5:40000 197 \"x", 14},
        // Neither the gateway's shape nor a sender: the whole text, no sender.
        {999, "- 197 x", 0},
        {300, "hello", 0},
    };
    for (const CodeSenderCase& c : cases) {
        // The cases store the code as unsigned, so it is narrowed to the library's 16-bit code
        // type.
        EXPECT_EQ(zvl::relayed_sender_length(static_cast<std::uint16_t>(c.code), c.payload),
                  c.sender)
            << c.code << " " << c.payload;
    }
}

// A plain name is 1 to 255 bytes and does not start with a dot, although dots later on are allowed
// ("x.."). Slashes, backslashes, colons, blanks, quotes, control bytes, DEL and bytes above ASCII
// are all refused.
TEST(LibraryNames, OnlyPlainNamesAreUsed) {
    for (const char* good : {"1", "17", "image.bin", "a-b_c~", "x.."}) {
        EXPECT_TRUE(zvl::name_is_plain(good)) << good;
    }
    // 255 bytes is accepted, and one more byte is refused below.
    const std::string longest(255, 'a');
    EXPECT_TRUE(zvl::name_is_plain(longest));
    for (const char* bad : {"", ".", "..", ".hidden", "/etc/passwd", "a/b", "a\\b", "C:x", "a b",
                            "a\"b", "a\tb", "a\x7f", "caf\xc3\xa9"}) {
        EXPECT_FALSE(zvl::name_is_plain(bad)) << bad;
    }
    EXPECT_FALSE(zvl::name_is_plain(longest + "a"));
    // The length 3 is given explicitly, because a C string would stop at the NUL and test only
    // "a".
    EXPECT_FALSE(zvl::name_is_plain(std::string("a\0b", 3)));
}

// The frames are fed to the reader one byte at a time, so it must keep cut headers and payloads
// buffered until a whole frame has arrived.
TEST(LibraryFrames, ReaderCutsFramesOutOfAnyPieces) {
    std::string stream;
    zvl::append_frame(&stream, 300, "10.0.0.5:1 hi");
    // A frame with an empty payload is just its header.
    zvl::append_frame(&stream, 0xFFFF, "");
    zvl::append_frame(&stream, 26, std::string(2044, 'x'));
    ASSERT_EQ(stream.substr(0, 4), std::string("\x00\x0d\x01\x2c", 4));
    zvl::FrameReader reader;
    zvl::Frame frame;
    std::size_t taken = 0;
    const std::uint16_t codes[] = {300, 0xFFFF, 26};
    for (std::size_t i = 0; i < stream.size(); ++i) {
        reader.feed(&stream[i], 1);
        // next is drained in a loop, since one feed can complete more than one frame; it returns
        // false when no whole frame is buffered.
        while (reader.next(&frame)) {
            ASSERT_LT(taken, 3u);
            EXPECT_EQ(frame.code, codes[taken]);
            ++taken;
        }
    }
    EXPECT_EQ(taken, 3u);
    // After the loop, frame holds the last frame read, the 2044-byte one.
    EXPECT_EQ(frame.payload, std::string(2044, 'x'));
    // Nothing is left over once the three frames are taken.
    EXPECT_EQ(reader.buffered(), 0u);
}

// Double quotes inside the first name become single quotes ("up \"x\"" is written as "up 'x'"),
// and the third name is the number that follows the names. create_file_text writes 0 in that place
// instead of "7". The chunk payload writes the end flag (true as 1), the offset, the byte count
// and then the raw bytes; the s literals keep the embedded NUL.
TEST(LibraryTransfer, RequestsAndChunksAreWrittenAsTheGatewayReadsThem) {
    const zvl::TransferNames names{"up \"x\"", "", "7"};
    EXPECT_EQ(zvl::create_file_text(names), "- \"up 'x'\" \"\" 0");
    EXPECT_EQ(zvl::chunk_request_text(names, 2048), "- \"up 'x'\" \"\" 7 0 0 2048 1024");
    EXPECT_EQ(zvl::chunk_write_payload(names, true, 1024, "a\0b"s),
              "- \"up 'x'\" \"\" 7 0 0 1 1024 3 a\0b"s);
    EXPECT_EQ(zvl::delete_text("7"), "- 7");
}

// A chunk is accepted only as the gateway's own answer ("-", not a peer's address), for the same
// names and number, with an end flag of 0 or 1, a count equal to the bytes that follow and at most
// 1024, and an offset that is not negative.
TEST(LibraryTransfer, ChunkAnswersMustAnswerTheRequest) {
    const zvl::TransferNames names{"a", "", "7"};
    zvl::Chunk chunk;
    // The chunk's bytes point into the payload, which must outlive them.
    const std::string payload = "- \"a\" \"\" 7 0 0 1 2048 2 \0\n"s;
    ASSERT_TRUE(zvl::parse_chunk(names, payload, &chunk));
    EXPECT_TRUE(chunk.end);
    EXPECT_EQ(chunk.offset, 2048u);
    EXPECT_EQ(chunk.data, "\0\n"s);
    const char* wrong[] = {
        "10.0.0.5:1 \"a\" \"\" 7 0 0 1 0 2 xy",  // relayed by a peer
        "- \"a\" \"\" 8 0 0 1 0 2 xy",           // another file
        "- \"a\" \"\" 7 0 0 1 0 3 xy",           // count and bytes disagree
        "- \"a\" \"\" 7 0 0 2 0 2 xy",           // no such end flag
        "- \"a\" \"\" 7 0 0 0 0 1025 ",          // more than a chunk
        "- \"a\" \"\" 7 0 0 0 -1 2 xy",
    };
    for (const char* text : wrong) EXPECT_FALSE(zvl::parse_chunk(names, text, &chunk)) << text;
}

// As the gateway's answers, these must come from "-" and name the expected file; parse_created
// takes the file from the fourth word ("12") and refuses a 2 in the fifth. parse_next_request
// takes the offset from the seventh word.
TEST(LibraryTransfer, AnswersAreTheGatewaysOnlyWhenTheyNameThePartner) {
    std::string file;
    EXPECT_TRUE(zvl::parse_created("- \"up\" \"\" 12 0 0 0 1024", &file));
    EXPECT_EQ(file, "12");
    EXPECT_FALSE(zvl::parse_created("10.0.0.5:1 \"up\" \"\" 12 0 0 0 1024", &file));
    EXPECT_FALSE(zvl::parse_created("- \"up\" \"\" 12 2 0 0 1024", &file));
    std::uint64_t offset = 0;
    EXPECT_TRUE(zvl::parse_next_request("- \"up\" \"\" 12 0 0 2048 1024", "12", &offset));
    EXPECT_EQ(offset, 2048u);
    EXPECT_FALSE(zvl::parse_next_request("- \"up\" \"\" 13 0 0 2048 1024", "12", &offset));
    EXPECT_TRUE(zvl::is_file_error_for("- 197 \"File not exist.\"", 197));
    EXPECT_FALSE(zvl::is_file_error_for("- 191 \"File not exist.\"", 197));
    EXPECT_FALSE(zvl::is_file_error_for("10.0.0.5:1 197 \"File not exist.\"", 197));
    // A known refusal text gets words ("no such file") before the bracket, which gives the command
    // and the quoted text. A text that cannot be read this way is shown whole instead, with
    // control bytes written as \x escapes.
    EXPECT_EQ(zvl::file_error_text("delete '1'", "- 197 \"File not exist.\""),
              "the gateway could not delete '1': no such file (answer 999 to command 197: "
              "\"File not exist.\")");
    EXPECT_EQ(zvl::file_error_text("delete '1'", "- \x01"),
              "the gateway could not delete '1' (answer 999: - \\x01)");
}

// What failed in words first, then the answer as it came; a text the library does not know
// is passed on as it stands, and an answer cut short still says what failed.
TEST(LibraryTransfer, RefusalsSayWhatFailedInWordsFirst) {
    // "Disk on fire." is an unknown text, so it is quoted but gets no words. "- 197" has no quoted
    // text, so it falls back to the raw form. The escape byte is written with upper-case hex, as
    // \x1B.
    const std::pair<const char*, const char*> cases[] = {
        {"- 191 \"Cannnot open file.\"",
         "the gateway could not act: it cannot open the file (answer 999 to command 191: "
         "\"Cannnot open file.\")"},
        {"- 194 \"Write file error.\"",
         "the gateway could not act: it cannot write the file (a full disk?) (answer 999 to "
         "command 194: \"Write file error.\")"},
        {"- 197 \"Disk on fire.\"",
         "the gateway could not act (answer 999 to command 197: \"Disk on fire.\")"},
        {"- 197", "the gateway could not act (answer 999: - 197)"},
        {"- 197 \"\x1b[2J\"",
         "the gateway could not act (answer 999 to command 197: \"\\x1B[2J\")"},
    };
    for (const auto& [answer, words] : cases) EXPECT_EQ(zvl::file_error_text("act", answer), words);
}

// The datagram is read as a four-byte header followed by the address: the length must equal the
// bytes that follow, the code must be 0x17 (23), and the text must be a dotted address with every
// part at most 255. An empty address and a cut header are refused.
TEST(LibraryAnnouncements, OnlyAFrame23WithADottedAddressIsAnAnnouncement) {
    std::string address;
    EXPECT_TRUE(
        zvl::parse_announcement("\x00\x08\x00\x17"
                                "10.1.2.3"s,
                                &address));
    EXPECT_EQ(address, "10.1.2.3");
    // Each datagram is built with an explicit size, because the bytes contain NULs; 12 is the
    // 4-byte header plus the 8 bytes of the address.
    const std::string wrong[] = {
        std::string("\x00\x08\x00\x18"
                    "10.1.2.3",
                    12),  // another code
        std::string("\x00\x09\x00\x17"
                    "10.1.2.3",
                    12),  // length says more
        std::string("\x00\x08\x00\x17"
                    "10.1.2.x",
                    12),
        std::string("\x00\x0a\x00\x17"
                    "10.1.2.256",
                    14),
        std::string("\x00\x00\x00\x17", 4),
        std::string("\x00\x08\x00", 3),
    };
    for (const std::string& datagram : wrong) {
        // The size is streamed instead of the bytes, which are not printable.
        EXPECT_FALSE(zvl::parse_announcement(datagram, &address)) << datagram.size();
    }
}

}  // namespace
