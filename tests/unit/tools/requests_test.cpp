// The client's exchanges against a scripted gateway: the answers are queued on one end of a
// socket pair before the exchange runs, and the requests are read back from it afterwards.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/client/connection.h"
#include "tools/client/requests.h"

namespace {

using namespace std::string_literals;
using zvc::Outcome;

// Builds a four-byte header, high byte first. For example, header(40, 194) gives 00 28 00 C2. Bits
// of length or code above 16 are lost in the char casts.
std::string header(std::size_t length, int code) {
    return {static_cast<char>(length >> 8), static_cast<char>(length & 0xFF),
            static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

std::string frame(int code, const std::string& payload) {
    return header(payload.size(), code) + payload;
}

// One end of a socket pair is the client's connection and the other is the gateway's. Scripted
// answers are written before the exchange runs and wait in the socket buffer. Both ends are
// non-blocking, so the client's reads time out as configured and requests() stops once the buffer
// is drained.
class ScriptedGateway : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        // The connection is reset because DownloadFailures calls TearDown and SetUp itself between
        // cases.
        connection_ = zvc::ClientConnection{};
        connection_.handle = ends[0];
        gateway_ = ends[1];
        platform::socket_set_nonblocking(ends[0]);
        platform::socket_set_nonblocking(ends[1]);
        connection_.peer = "scripted";
        // One test takes a signal, and its record stays for the rest of the process: the
        // others do not look at it.
        connection_.interruptible = false;
    }
    void TearDown() override {
        zvc::client_close(&connection_);
        if (gateway_ >= 0) ::close(gateway_);
    }

    // The whole script must go out in one write, because a non-blocking socket takes only what
    // fits in its buffer and this assert would then fail.
    void answer(const std::string& bytes) {
        ASSERT_EQ(::write(gateway_, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The gateway's end of the stream: the client reads it as a closed connection.
    void hang_up() { ::shutdown(gateway_, SHUT_WR); }

    // Everything the client sent, as whole frames (header included).
    std::vector<std::string> requests() {
        // read() returns -1 once the non-blocking end is empty, and that also ends the loop, so
        // only what the client has already sent is collected.
        std::string bytes;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(gateway_, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<std::size_t>(n));
        std::vector<std::string> frames;
        std::size_t i = 0;
        while (i + 4 <= bytes.size()) {
            // The frame length comes from header bytes 0 and 1. For example, 00 1C means 28
            // payload bytes, so the frame is 32 bytes long.
            const std::size_t length = (static_cast<unsigned char>(bytes[i]) << 8) |
                                       static_cast<unsigned char>(bytes[i + 1]);
            frames.push_back(bytes.substr(i, 4 + length));
            i += 4 + length;
        }
        // If bytes remain after the last whole frame, the client stopped partway through one.
        EXPECT_EQ(i, bytes.size()) << "a partial frame was sent";
        return frames;
    }

    zvc::ClientConnection connection_;
    int gateway_ = -1;
};

// The transfer leaves the file position at the end, so it is rewound before reading the contents
// back.
std::string read_all(std::FILE* file) {
    std::rewind(file);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    return out;
}

// The answer to the registration that opens a download, and the barrier behind its first
// requests as it comes back relayed to the client's own name.
const std::string kOwnName = "10.1.2.9:40001";
// Code 24 carrying the client's own name answers the registration that opens a download.
std::string registered() {
    return frame(24, kOwnName);
}
std::string barrier() {
    // A code 65535 frame of the form "<own name> get". The client sends it after its first chunk
    // requests, and the gateway relays it back with this payload.
    return frame(65535, kOwnName + " get");
}

std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    // Each byte depends on its offset, and the i / 256 term shifts every 256-byte block. A chunk
    // written at the wrong place therefore shows up even when its length is right.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 37 + i / 256) & 0xFF);
    return out;
}

TEST_F(ScriptedGateway, DownloadFollowsOffsetsUntilTheEndFlag) {
    const std::string file = pattern(2500);
    const zvc::TransferNames names{"9", "copy", "9"};
    const std::string text = "- \"9\" \"copy\" 9 0 0 ";
    // Besides the chunks, the script holds a relayed frame of code 300 and a 65535 barrier from
    // another peer. Both must be passed over; only the barrier with the client's own name counts.
    answer(registered());
    answer(frame(194, text + "0 0 1024 " + file.substr(0, 1024)));
    answer(frame(300, "10.0.0.5:700 unrelated"));  // relayed frames are passed over
    answer(frame(65535, "10.0.0.5:700 get"));
    answer(barrier());
    answer(frame(194, text + "0 1024 1024 " + file.substr(1024, 1024)));
    answer(frame(194, text + "1 2048 452 " + file.substr(2048)));

    std::FILE* sink = std::tmpfile();
    // With a window of 1, each chunk is requested only after the previous one arrives. The failure
    // cases pass 50 in place of 1000 and expect timeouts.
    const zvc::Result result = zvc::download(&connection_, names, sink, 1, 1000, nullptr, nullptr);
    EXPECT_EQ(result.outcome, Outcome::Ok) << result.message;
    // 1024 + 1024 + 452 = 2500, and the third chunk carries the end flag.
    EXPECT_EQ(result.bytes, 2500u);
    EXPECT_EQ(read_all(sink), file);
    std::fclose(sink);
    // The registration is sent as code 0x19 with payload "0", and chunk requests as 0xC1. A
    // request has the chunk answer's fields without the end flag, then the offset and length. The
    // barrier goes out once, after the first request and before the second.
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              "\x00\x01\x00\x19"s
                              "0",
                              "\x00\x19\x00\xC1"s
                              "- \"9\" \"copy\" 9 0 0 0 1024",
                              "\x00\x12\xFF\xFF"s
                              "10.1.2.9:40001 get",
                              "\x00\x1C\x00\xC1"s
                              "- \"9\" \"copy\" 9 0 0 1024 1024",
                              "\x00\x1C\x00\xC1"s
                              "- \"9\" \"copy\" 9 0 0 2048 1024",
                          }));
}

// A file of exactly 1024 bytes needs a second answer: an empty chunk with the end flag at offset
// 1024.
TEST_F(ScriptedGateway, DownloadOfAnExactMultipleEndsWithAnEmptyChunk) {
    const std::string file = pattern(1024);
    const std::string text = "- \"f\" \"f\" f 0 0 ";
    answer(registered());
    answer(frame(194, text + "0 0 1024 " + file));
    answer(frame(194, text + "1 1024 0 "));
    std::FILE* sink = std::tmpfile();
    const zvc::Result result =
        zvc::download(&connection_, {"f", "f", "f"}, sink, 1, 1000, nullptr, nullptr);
    EXPECT_EQ(result.outcome, Outcome::Ok);
    EXPECT_EQ(read_all(sink), file);
    std::fclose(sink);
}

// With a window of 4, four requests go out at once, and each later answer without the end flag
// adds one more. The two such answers add 4096 and 5120, and the flagged third adds none.
TEST_F(ScriptedGateway, DownloadWithAWindowKeepsRequestsAhead) {
    const std::string file = pattern(2500);
    const std::string text = "- \"f\" \"f\" f 0 0 ";
    answer(registered());
    answer(frame(194, text + "0 0 1024 " + file.substr(0, 1024)));
    answer(frame(194, text + "0 1024 1024 " + file.substr(1024, 1024)));
    answer(frame(194, text + "1 2048 452 " + file.substr(2048)));
    std::FILE* sink = std::tmpfile();
    const zvc::Result result =
        zvc::download(&connection_, {"f", "f", "f"}, sink, 4, 1000, nullptr, nullptr);
    EXPECT_EQ(result.outcome, Outcome::Ok) << result.message;
    EXPECT_EQ(read_all(sink), file);
    std::fclose(sink);
    // Four requests at once, one more per answer until the end flag: offsets 0 to 6144.
    std::vector<std::string> offsets;
    for (const std::string& request : requests()) {
        // request[3] is the low byte of the code, and 0xC1 selects chunk requests. Searching back
        // from six bytes before the end skips the " 1024" length field, so the substring starts at
        // the offset.
        if (request[3] != '\xC1') continue;
        offsets.push_back(request.substr(request.rfind(' ', request.size() - 6) + 1));
    }
    EXPECT_EQ(offsets, (std::vector<std::string>{"0 1024", "1024 1024", "2048 1024", "3072 1024",
                                                 "4096 1024", "5120 1024"}));
}

// Each case gets a fresh socket pair and a 50 ms wait. window defaults to 1 unless a case names
// another value.
TEST_F(ScriptedGateway, DownloadFailures) {
    struct Case {
        const char* name;
        std::string answers;
        bool hang_up;
        Outcome outcome;
        zvc::IoStatus io;
        int window = 1;
    };
    const std::string text = "- \"f\" \"f\" f 0 0 ";
    const std::string full = frame(194, text + "0 0 1024 " + pattern(1024));
    const Case cases[] = {
        {"no answer", "", false, Outcome::Io, zvc::IoStatus::TimedOut},
        {"no chunk", registered(), false, Outcome::Io, zvc::IoStatus::TimedOut},
        {"closed", "", true, Outcome::Io, zvc::IoStatus::Closed},
        {"closed in mid-frame", registered() + header(40, 194) + "- \"f\"", true, Outcome::Io,
         zvc::IoStatus::Closed},
        // A whole chunk, not the last, that differs from the one due only in its offset.
        {"wrong offset", registered() + frame(194, text + "0 1024 1024 " + pattern(1024)), false,
         Outcome::Protocol, zvc::IoStatus::Ok},
        {"empty chunk without end", registered() + frame(194, text + "0 0 0 "), false,
         Outcome::Protocol, zvc::IoStatus::Ok},
        {"short chunk without end", registered() + frame(194, text + "0 0 3 abc"), false,
         Outcome::Protocol, zvc::IoStatus::Ok},
        {"another file", registered() + frame(194, "- \"g\" \"g\" g 0 0 1 0 0 "), false,
         Outcome::Protocol, zvc::IoStatus::Ok},
        // The barrier back before the chunks it follows: the gateway sends none.
        {"nothing served", registered() + barrier(), false, Outcome::NotServed, zvc::IoStatus::Ok},
        {"served in part", registered() + full + barrier(), false, Outcome::NotServed,
         zvc::IoStatus::Ok, 2},
        // Behind a whole window it only says that the first chunks came; later ones are
        // waited for as before.
        {"barrier after the window", registered() + full + barrier(), false, Outcome::Io,
         zvc::IoStatus::TimedOut},
    };
    for (const Case& c : cases) {
        // The loop reuses the fixture: TearDown closes the previous pair and SetUp opens a new
        // one, so no unread answers carry over to the next case.
        TearDown();
        SetUp();
        answer(c.answers);
        if (c.hang_up) hang_up();
        std::FILE* sink = std::tmpfile();
        const zvc::Result result =
            zvc::download(&connection_, {"f", "f", "f"}, sink, c.window, 50, nullptr, nullptr);
        EXPECT_EQ(result.outcome, c.outcome) << c.name;
        EXPECT_EQ(result.io, c.io) << c.name;
        std::fclose(sink);
    }
}

TEST_F(ScriptedGateway, UploadCreatesThenWritesChunkByChunk) {
    const std::string data = pattern(1500);
    // The creation answer (193) gives the file number 7 and the first offset and length. Each
    // written chunk is acknowledged with 199, and the last with the end flag set. A 192 answer
    // ends the upload.
    answer(frame(193, "- \"in.bin\" \"\" 7 0 0 0 1024"));
    answer(frame(199, "- \"in.bin\" \"\" 0 0 0 0 1024 0"));
    answer(frame(193, "- \"in.bin\" \"\" 7 0 0 1024 1024"));
    answer(frame(199, "- \"in.bin\" \"\" 0 0 1 1024 476 0"));
    answer(frame(192, "- \"in.bin\" \"\" 7 0"));
    std::FILE* source = std::tmpfile();
    std::fwrite(data.data(), 1, data.size(), source);
    std::rewind(source);

    std::vector<std::uint64_t> seen;
    // The callback gets the running byte count and the total passed to upload; 1500 is expected
    // here.
    auto progress = [](void* context, std::uint64_t bytes, std::int64_t total) {
        EXPECT_EQ(total, 1500);
        static_cast<std::vector<std::uint64_t>*>(context)->push_back(bytes);
    };
    const zvc::Result result =
        zvc::upload(&connection_, "in.bin", source, 1500, 1000, progress, &seen);
    std::fclose(source);
    EXPECT_EQ(result.outcome, Outcome::Ok) << result.message;
    EXPECT_EQ(result.name, "7");
    EXPECT_EQ(result.bytes, 1500u);
    // Progress is reported after each chunk: 1024, then 1024 + 476 = 1500.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1024, 1500}));
    // Written chunks are sent as code 194. Each gives the file number 7, the end flag, the offset
    // and the length, then a blank and the raw data. The creation request is sent as code 0xBF.
    const std::string first = "- \"in.bin\" \"\" 7 0 0 0 0 1024 ";
    const std::string second = "- \"in.bin\" \"\" 7 0 0 1 1024 476 ";
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              "\x00\x0F\x00\xBF"s
                              "- \"in.bin\" \"\" 0",
                              header(first.size() + 1024, 194) + first + data.substr(0, 1024),
                              header(second.size() + 476, 194) + second + data.substr(1024),
                          }));
}

TEST_F(ScriptedGateway, UploadOfAnEmptyFileSendsOneLastChunk) {
    // An empty source still produces a chunk: one with the end flag, offset 0 and length 0, so the
    // gateway sees the file end.
    answer(frame(193, "- \"e\" \"\" 3 0 0 0 1024"));
    answer(frame(199, "- \"e\" \"\" 0 0 1 0 0 0"));
    answer(frame(192, "- \"e\" \"\" 3 0"));
    std::FILE* source = std::tmpfile();
    const zvc::Result result = zvc::upload(&connection_, "e", source, 0, 1000, nullptr, nullptr);
    std::fclose(source);
    EXPECT_EQ(result.outcome, Outcome::Ok) << result.message;
    const std::vector<std::string> sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    // The header's 0x15 is the 21 bytes of text, which end in the blank before the (empty) data.
    EXPECT_EQ(sent[1],
              "\x00\x15\x00\xC2"s
              "- \"e\" \"\" 3 0 0 1 0 0 ");
}

TEST_F(ScriptedGateway, UploadOfASourceThatCannotBeReadAsksTheGatewayNothing) {
    // A directory opens as a stream here and fails at the first read.
    std::FILE* source = std::fopen(".", "rb");
    // A total of -1 is passed, and the source fails at its first read. The expected result is a
    // Local outcome with no file name and no request sent, so the read comes before any creation
    // request.
    ASSERT_NE(source, nullptr);
    const zvc::Result result = zvc::upload(&connection_, "d", source, -1, 1000, nullptr, nullptr);
    std::fclose(source);
    EXPECT_EQ(result.outcome, Outcome::Local);
    EXPECT_EQ(result.name, "");
    EXPECT_EQ(requests(), std::vector<std::string>{});
}

// The only test of this program that takes a signal (see SetUp).
TEST_F(ScriptedGateway, UploadInterruptedDuringTheCreationStillLearnsTheName) {
    // interrupt_catch installs the handler, and interruptible lets this connection react to it.
    // SetUp leaves interruptible off for every other test.
    platform::interrupt_catch();
    connection_.interruptible = true;
    std::FILE* source = std::tmpfile();
    std::fputs("data", source);
    std::rewind(source);
    // Ctrl-C while the client waits for the creation's answer, which comes after it.
    const pthread_t client = pthread_self();
    std::thread gateway([this, client] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(client, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        answer(frame(193, "- \"i\" \"\" 6 0 0 0 1024"));
    });
    const zvc::Result result = zvc::upload(&connection_, "i", source, 4, 2000, nullptr, nullptr);
    gateway.join();
    std::fclose(source);
    EXPECT_EQ(platform::interrupt_received(), SIGINT);
    EXPECT_EQ(result.outcome, Outcome::Io);
    EXPECT_EQ(result.io, zvc::IoStatus::Interrupted);
    EXPECT_EQ(result.name, "6");
    // The creation alone: no chunk followed it.
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(ScriptedGateway, ErrorAnswersCarryTheGatewaysText) {
    // An error answer uses code 999 with the payload "- <command> \"<text>\"". The message
    // combines what failed, a gloss for a text the client knows, and the raw answer.
    answer(frame(999, "- 191 \"Cannnot open file.\""));
    std::FILE* source = std::tmpfile();
    zvc::Result result = zvc::upload(&connection_, "x", source, 0, 1000, nullptr, nullptr);
    EXPECT_EQ(result.outcome, Outcome::GatewayError);
    EXPECT_EQ(result.message,
              "the gateway could not create a file for 'x': it cannot open the file (answer 999 "
              "to command 191: \"Cannnot open file.\")");
    EXPECT_EQ(result.name, "");

    // A write error after the creation names the incomplete file.
    answer(frame(193, "- \"x\" \"\" 4 0 0 0 1024"));
    answer(frame(999, "- 194 \"Write file error.\""));
    // The second upload reuses the same socket. Once the creation has named file 4, a 999 for
    // command 194 reports that number both in the message and in result.name.
    result = zvc::upload(&connection_, "x", source, 0, 1000, nullptr, nullptr);
    EXPECT_EQ(result.outcome, Outcome::GatewayError);
    EXPECT_EQ(result.message,
              "the gateway could not write to its file 4: it cannot write the file (a full "
              "disk?) (answer 999 to command 194: \"Write file error.\")");
    EXPECT_EQ(result.name, "4");
    std::fclose(source);

    answer(frame(999, "- 197 \"File not exist.\""));
    // A name with a blank goes out quoted, as sent[3] shows, while "5" goes out bare.
    result = zvc::delete_remote(&connection_, "my file", 1000);
    EXPECT_EQ(result.outcome, Outcome::GatewayError);
    EXPECT_EQ(result.message,
              "the gateway could not delete 'my file': no such file (answer 999 to command 197: "
              "\"File not exist.\")");
    answer(frame(198, "- OK"));
    EXPECT_EQ(zvc::delete_remote(&connection_, "5", 1000).outcome, Outcome::Ok);
    // Five requests in all: two creations, the chunk of the second upload, and two deletions sent
    // as code 0xC5.
    const std::vector<std::string> sent = requests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[3],
              "\x00\x0B\x00\xC5"s
              "- \"my file\"");
    EXPECT_EQ(sent[4],
              "\x00\x03\x00\xC5"s
              "- 5");
}

// Texts the client does not know, and answers cut short, still say what failed first.
TEST(GatewayFailureText, UnknownOrMalformedAnswers) {
    // An unknown text gets no gloss. An answer with no quoted text, or a byte that cannot be
    // shown, is quoted raw after "answer 999:", with such a byte escaped as \x01.
    EXPECT_EQ(zvc::gateway_failure_text("delete 'a'", "- 197 \"Disk on fire.\""),
              "the gateway could not delete 'a' (answer 999 to command 197: \"Disk on fire.\")");
    EXPECT_EQ(zvc::gateway_failure_text("delete 'a'", "- 197"),
              "the gateway could not delete 'a' (answer 999: - 197)");
    EXPECT_EQ(zvc::gateway_failure_text("delete 'a'", "\x01"),
              "the gateway could not delete 'a' (answer 999: \\x01)");
}

TEST_F(ScriptedGateway, RegistrationWaitsForItsAnswer) {
    answer(frame(26, "10.0.0.7:1 0"));  // not the answer: passed over
    answer(frame(24, "10.1.2.9:40001"));
    // The registration is sent as code 0x19 carrying "3", and the name in the first code 24 answer
    // becomes result.name.
    const zvc::Result result = zvc::register_peer(&connection_, "3", 1000);
    EXPECT_EQ(result.outcome, Outcome::Ok);
    EXPECT_EQ(result.name, "10.1.2.9:40001");
    EXPECT_EQ(requests(), std::vector<std::string>{"\x00\x01\x00\x19"s
                                                   "3"});
}

}  // namespace

namespace {

// Every peer can relay frames of the answers' codes to this connection once it guesses its
// port; the gateway puts the sender's name first, which none of its own answers begins with.
TEST_F(ScriptedGateway, RelayedFramesAreNeverAnswers) {
    const std::string peer = "10.0.0.7:5 ";
    // A peer-prefixed 24 and a 24 that is no plain name are both passed over; only the bare own
    // name is taken.
    answer(frame(24, peer + "10.1.2.9:40001"));
    answer(frame(24, "evil\x1b[2J"));
    answer(frame(24, kOwnName));
    zvc::Result result = zvc::register_peer(&connection_, "0", 1000);
    EXPECT_EQ(result.name, kOwnName);
    // Later answers name the connection as the first did; a peer's bare relayed 24 is its
    // own name.
    answer(frame(24, "10.0.0.7:5"));
    answer(frame(24, kOwnName));
    result = zvc::register_peer(&connection_, "0", 1000);
    EXPECT_EQ(result.outcome, Outcome::Ok);
    EXPECT_EQ(connection_.reader.buffered(), 0u);

    // The delete skips two relayed frames and a genuine 999 for command 191. It accepts only "-
    // OK".
    answer(frame(999, peer + "197 \"File not exist.\""));
    answer(frame(198, peer + "OK"));
    answer(frame(999, "- 191 \"Cannnot open file.\""));  // another command's
    answer(frame(198, "- OK"));
    EXPECT_EQ(zvc::delete_remote(&connection_, "a", 1000).outcome, Outcome::Ok);

    std::FILE* source = std::tmpfile();
    std::fputs("data", source);
    std::rewind(source);
    // During the upload, the relayed 999, 199 and 192 frames start with the peer's name instead of
    // "- ", so each is passed over. The genuine 193, 199 and 192 alone lead to file 8 with 4 bytes
    // written.
    answer(frame(999, peer + "191 \"Cannnot open file.\""));
    answer(frame(193, "- \"in\" \"\" 8 0 0 0 1024"));
    answer(frame(999, peer + "194 \"Write file error.\""));
    answer(frame(199, peer + "\"in\" \"\" 0 0 1 0 4 1"));
    answer(frame(199, "- \"in\" \"\" 0 0 1 0 4 0"));
    answer(frame(192, peer + "\"in\" \"\" 8 0"));
    answer(frame(192, "- \"in\" \"\" 8 0"));
    result = zvc::upload(&connection_, "in", source, 4, 1000, nullptr, nullptr);
    std::fclose(source);
    EXPECT_EQ(result.outcome, Outcome::Ok) << result.message;
    EXPECT_EQ(result.name, "8");
    EXPECT_EQ(result.bytes, 4u);
}

}  // namespace
