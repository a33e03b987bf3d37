// The calls a device makes in its own loop: chunks asked for without a wait and read with
// zv_get's rule, registration behind address translation, and a listener that hands out
// every datagram. The gateway's side is a socket the test drives itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "libzelvanor/include/zelvanor.h"
#include "tests/unit/support/frame_bytes.h"

using namespace std::string_literals;

namespace {

using zvtest::frame_bytes;

sockaddr_in loopback(unsigned port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

unsigned bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

// A listening socket on loopback and the one connection the library makes to it: the
// connection is queued by the time zv_connect returns, so no thread is needed.
class Gateway : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in addr = loopback(0);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener_, 4), 0);
    }
    void TearDown() override {
        zv_close(c_);
        if (fd_ >= 0) ::close(fd_);
        ::close(listener_);
    }
    void connect(int timeout_ms) {
        zv_close(c_);
        c_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        ASSERT_EQ(zv_connect("127.0.0.1", bound_port(listener_), timeout_ms, &c_), ZV_OK);
        fd_ = ::accept(listener_, nullptr, nullptr);
        ASSERT_GE(fd_, 0);
    }
    void send(unsigned code, const std::string& payload) {
        const std::string bytes = frame_bytes(code, payload);
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Everything the library has written so far (on loopback it is there once sent).
    std::string written() {
        std::string out;
        char chunk[4096];
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, 0) == 1) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }
    int listener_ = -1;
    int fd_ = -1;
    zv_client* c_ = nullptr;
};

// Each frame's sender is judged on its own text, also when the frame before came from a
// name it begins with: the name must end where the text's first word ends.
TEST_F(Gateway, EachFramesSenderIsItsOwnFirstWord) {
    connect(2000);
    struct Case {
        unsigned code;
        const char* text;
        const char* sender;  // nullptr: none
        const char* payload;
    };
    const Case cases[] = {
        {300, "10.0.0.5:4000 a", "10.0.0.5:4000", "a"},
        {300, "10.0.0.5:4000 b c", "10.0.0.5:4000", "b c"},
        {300, "10.0.0.5:40001 d", "10.0.0.5:40001", "d"},
        {300, "10.0.0.5:40001", "10.0.0.5:40001", ""},
        {24, "10.0.0.5:40001", nullptr, "10.0.0.5:40001"},
        {300, "10.0.0.5:40001x e", nullptr, "10.0.0.5:40001x e"},
        {300, "10.0.0.5:40001 ", "10.0.0.5:40001", ""},
        {999, "10.0.0.5:40001 f", "10.0.0.5:40001", "f"},
        {999, "197 0 \"File not exist.\"", nullptr, "197 0 \"File not exist.\""},
    };
    for (const Case& k : cases) send(k.code, k.text);
    for (const Case& k : cases) {
        zv_frame f;
        ASSERT_EQ(zv_receive(c_, 2000, &f), 1) << k.text;
        EXPECT_EQ(f.code, k.code) << k.text;
        if (k.sender == nullptr) {
            EXPECT_EQ(f.sender, nullptr) << k.text;
        } else {
            ASSERT_NE(f.sender, nullptr) << k.text;
            EXPECT_STREQ(f.sender, k.sender) << k.text;
        }
        EXPECT_EQ(std::string(static_cast<const char*>(f.payload), f.size), k.payload) << k.text;
    }
}

TEST_F(Gateway, ChunkRequestsGoOutAtOnceNamingTheTool) {
    connect(2000);
    ASSERT_EQ(zv_request_chunk(c_, "10.1.2.3:41000", "fw.bin", "image 1.bin", 2048), ZV_OK);
    ASSERT_EQ(zv_request_chunk(c_, nullptr, "7", nullptr, 0), ZV_OK);
    EXPECT_EQ(written(),
              frame_bytes(193, "10.1.2.3:41000 \"fw.bin\" \"image 1.bin\" fw.bin 0 0 2048 1024") +
                  frame_bytes(193, "- \"7\" \"\" 7 0 0 0 1024"));
    // What the network names is asked for only when plain; the partner is a peer's name.
    EXPECT_EQ(zv_request_chunk(c_, "10.1.2.3:41000", "../secret", "x", 0), ZV_ENAME);
    EXPECT_EQ(zv_request_chunk(c_, "10.1.2.3:41000", nullptr, "x", 0), ZV_ENAME);
    EXPECT_EQ(zv_request_chunk(c_, "tool 1", "fw.bin", "x", 0), ZV_EINVAL);
    EXPECT_EQ(written(), "");
}

TEST_F(Gateway, WithAnyOwnNameRegistrationTakesTheGatewaysWordForTheName) {
    // A name that is not this connection's own: zv_register waits for its own in vain.
    connect(300);
    send(24, "10.9.9.9:4000");
    char name[ZV_NAME_SIZE] = "x";
    EXPECT_EQ(zv_register(c_, ZV_ROLE_DEVICE, "02:00:00:00:00:01", "10.9.9.9", name, sizeof name),
              ZV_ETIMEDOUT);
    connect(300);
    send(24, "10.9.9.9:4000");
    ASSERT_EQ(zv_set_flags(c_, ZV_FLAG_ANY_OWN_NAME), ZV_OK);
    ASSERT_EQ(zv_register(c_, ZV_ROLE_DEVICE, "02:00:00:00:00:01", "10.9.9.9", name, sizeof name),
              ZV_OK)
        << zv_last_error(c_);
    EXPECT_STREQ(name, "10.9.9.9:4000");
    EXPECT_EQ(written(), frame_bytes(25, "2 0 02:00:00:00:00:01 10.9.9.9"));
    // Only the answer's shape is taken: a peer name alone.
    connect(300);
    send(24, "10.9.9.9:4000 hello");
    send(24, "\x1b]0;x\x07");
    ASSERT_EQ(zv_set_flags(c_, ZV_FLAG_ANY_OWN_NAME), ZV_OK);
    EXPECT_EQ(zv_register(c_, ZV_ROLE_OBSERVER, nullptr, nullptr, name, sizeof name), ZV_ETIMEDOUT);
}

TEST(LibraryChunks, OnlyTheAnswerToTheFilesRequestsIsAChunk) {
    const std::string head = "10.1.2.3:41000 \"fw.bin\" \"image.bin\" fw.bin 0 0 ";
    const std::string full(1024, 'x');
    struct Case {
        const char* name;
        unsigned code;
        const char* sender;
        std::string payload;
        int result;
        unsigned long long offset;
        std::size_t size;
        int end;
    };
    const Case cases[] = {
        {"a whole chunk", 194, nullptr, head + "0 2048 1024 " + full, 1, 2048, 1024, 0},
        {"the last, short", 194, nullptr, head + "1 3072 5 hello", 1, 3072, 5, 1},
        {"the empty last", 194, nullptr, head + "1 4096 0 ", 1, 4096, 0, 1},
        {"short without the end", 194, nullptr, head + "0 0 5 hello", ZV_EPROTOCOL, 0, 0, 0},
        {"more bytes than counted", 194, nullptr, head + "1 0 5 hello!", 0, 0, 0, 0},
        {"a count above a chunk", 194, nullptr, head + "0 0 1025 " + full + "x", 0, 0, 0, 0},
        {"another tool", 194, nullptr,
         "10.1.2.4:41000 \"fw.bin\" \"image.bin\" fw.bin 0 0 1 0 5 hello", 0, 0, 0, 0},
        {"another file", 194, nullptr,
         "10.1.2.3:41000 \"fw2.bin\" \"image.bin\" fw2.bin 0 0 1 0 5 hello", 0, 0, 0, 0},
        {"the library's own", 194, nullptr, "- \"fw.bin\" \"image.bin\" fw.bin 0 0 1 0 5 hello", 0,
         0, 0, 0},
        {"another code", 300, nullptr, head + "1 0 5 hello", 0, 0, 0, 0},
        {"relayed", 194, "10.1.2.3:41000", head.substr(15) + "1 0 5 hello", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const zv_frame frame{c.code, c.sender, c.payload.data(), c.payload.size()};
        zv_chunk chunk{};
        ASSERT_EQ(zv_parse_chunk(&frame, "10.1.2.3:41000", "fw.bin", "image.bin", &chunk), c.result)
            << c.name;
        if (c.result != 1) continue;
        EXPECT_EQ(chunk.offset, c.offset) << c.name;
        EXPECT_EQ(chunk.size, c.size) << c.name;
        EXPECT_EQ(chunk.end, c.end) << c.name;
        // The bytes are the frame's own, its last.
        EXPECT_EQ(static_cast<const char*>(chunk.data),
                  c.payload.data() + c.payload.size() - c.size)
            << c.name;
    }
}

TEST(LibraryListener, HandsOutEveryDatagramAndSaysWhyOneIsNoAnnouncement) {
    // A free port, taken for the test's listener on loopback alone.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in any = loopback(0);
    ASSERT_EQ(::bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    const unsigned port = bound_port(probe);
    ::close(probe);
    zv_listener* l = nullptr;
    char error[256];
    ASSERT_EQ(zv_listen_announcements_at("127.0.0.1", port, &l, error, sizeof error), ZV_OK)
        << error;
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = loopback(port);
    auto send_to = [&](const std::string& bytes) {
        ASSERT_EQ(::sendto(sender, bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    };
    send_to("\x00\x08\x00\x18"s + "10.1.2.3");
    send_to("\x00\x08\x00\x17"s + "10.1.2.3");
    zv_heard heard{};
    ASSERT_EQ(zv_listener_take(l, 2000, &heard), 2);
    EXPECT_STREQ(heard.why, "a frame with code 24, not 23");
    EXPECT_STREQ(heard.address, "");
    ASSERT_EQ(zv_listener_take(l, 2000, &heard), 1);
    EXPECT_STREQ(heard.address, "10.1.2.3");
    EXPECT_EQ(heard.sender, "127.0.0.1:" + std::to_string(bound_port(sender)));
    EXPECT_STREQ(heard.destination, "127.0.0.1");
    // Sent to this host alone, but not from the search socket's port.
    EXPECT_EQ(heard.kind, ZV_HEARD_UNICAST);
    EXPECT_EQ(zv_listener_take(l, 0, &heard), 0);
    ::close(sender);
    zv_listener_close(l);
    EXPECT_EQ(zv_listen_announcements_at("10.1.2", port, &l, error, sizeof error), ZV_EINVAL);
    EXPECT_EQ(l, nullptr);
}

}  // namespace
