// The status channel's readers over real Unix sockets, with the snapshot's writes going
// through a send that would block as long as the test says: how many readers it keeps,
// and when it gives up on one that does not read.
#include "gateway/status_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/status_snapshot.h"
#include "tests/unit/gateway/gateway_fixture.h"

namespace {

// Bytes the readers' sockets take, all together, before every send would block;
// -1: as many as the system takes.
int send_allowance = -1;

int send_until_blocked(sock_t handle, const void* data, int length) {
    if (send_allowance < 0) return platform::socket_send(handle, data, length);
    const int n = length < send_allowance ? length : send_allowance;
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    const int sent = platform::socket_send(handle, data, n);
    if (sent > 0) send_allowance -= sent;
    return sent;
}

class StatusChannelTest : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        fake_clock_install(&loop_, 1000);
        send_allowance = -1;
        // A listener of the test's own, with an abstract name: no file is left behind.
        address_.sun_family = AF_UNIX;
        const std::string name = "zv-status-test-" + std::to_string(::getpid());
        std::memcpy(address_.sun_path + 1, name.data(), name.size());
        address_length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address_), address_length_), 0);
        ASSERT_EQ(::listen(listener, 16), 0);
        StatusChannel& channel = gateway_.status;
        channel.socket.handle = listener;
        channel.loop = &loop_;
        channel.write = status_snapshot_write_for;
        channel.write_arg = &loop_;
        channel.send = send_until_blocked;
    }
    void TearDown() override {
        for (int fd : readers_) ::close(fd);
        GatewayFixture::TearDown();  // closes the channel, its listener and its readers
    }

    int connect_reader() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address_), address_length_), 0);
        readers_.push_back(fd);
        return fd;
    }

    // What the gateway has written to the reader so far, and whether it has closed it.
    static std::string read_now(int fd, bool* closed) {
        std::string got;
        *closed = false;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            *closed = n == 0;
            return got;
        }
    }

    // What the loop does for the channel: its watch takes the readers that wait, and its
    // retry timer writes what readers are owed (run here whether due or not).
    void pass() {
        status_channel_accept(&gateway_.status);
        status_channel_serve(&gateway_.status);
    }

    sockaddr_un address_{};
    socklen_t address_length_ = 0;
    std::vector<int> readers_;
};

// Four readers that are owed their whole snapshot hold every place; a fifth is told so and
// closed, and the four still get whole documents once their sockets take them.
TEST_F(StatusChannelTest, AFifthReaderIsRefusedAndTheFourKeepTheirPlaces) {
    send_allowance = 0;
    for (int i = 0; i < kMaxStatusReaders + 1; ++i) connect_reader();
    pass();
    EXPECT_EQ(gateway_.status.reader_count, kMaxStatusReaders);
    bool closed = false;
    EXPECT_EQ(read_now(readers_.back(), &closed), "error: too many status readers; try again\n");
    EXPECT_TRUE(closed);
    for (int i = 0; i < kMaxStatusReaders; ++i) {
        EXPECT_EQ(read_now(readers_[i], &closed), "") << i;
        EXPECT_FALSE(closed) << i;
    }

    // One more while the four wait: refused the same way, and nothing of theirs changes.
    connect_reader();
    pass();
    EXPECT_EQ(read_now(readers_.back(), &closed), "error: too many status readers; try again\n");
    EXPECT_TRUE(closed);
    EXPECT_EQ(gateway_.status.reader_count, kMaxStatusReaders);

    send_allowance = -1;
    pass();
    EXPECT_EQ(gateway_.status.reader_count, 0);
    for (int i = 0; i < kMaxStatusReaders; ++i) {
        const std::string document = read_now(readers_[i], &closed);
        EXPECT_EQ(document.rfind("{\"version\": 1, ", 0), 0u) << i << ": " << document;
        EXPECT_EQ(document.back(), '\n') << i;
        EXPECT_TRUE(closed) << i;
    }
}

// A reader that stops taking bytes keeps its place for 5 s from when it was taken, and not
// a moment longer; meanwhile a timer brings the loop back to try again.
TEST_F(StatusChannelTest, AReaderThatOwesBytesIsClosedAtItsDeadline) {
    send_allowance = 10;
    const int reader = connect_reader();
    pass();
    ASSERT_EQ(gateway_.status.reader_count, 1);
    bool closed = false;
    EXPECT_EQ(read_now(reader, &closed), "{\"version\"");
    const TimerEntry* retry = timer_queue_first(&loop_.timers);
    ASSERT_NE(retry, nullptr);
    EXPECT_LE(retry->due, static_cast<std::int64_t>(1000 + kStatusRetryMs));

    fake_clock_advance(kStatusReaderTimeoutMs - 1);
    pass();
    EXPECT_EQ(gateway_.status.reader_count, 1);
    EXPECT_EQ(read_now(reader, &closed), "");
    EXPECT_FALSE(closed);

    fake_clock_advance(1);
    pass();
    EXPECT_EQ(gateway_.status.reader_count, 0);
    EXPECT_EQ(read_now(reader, &closed), "");
    EXPECT_TRUE(closed);

    // Its place is free again: the next reader gets its document.
    send_allowance = -1;
    const int next = connect_reader();
    pass();
    EXPECT_EQ(read_now(next, &closed).rfind("{\"version\": 1, ", 0), 0u);
    EXPECT_TRUE(closed);
}

}  // namespace
