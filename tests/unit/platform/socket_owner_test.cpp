// Who owns the other end of a loopback connection when that end is already gone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"

namespace {

// The client connects, does what the case says and is gone before the listener accepts
// it and asks. What the kernel keeps of such a socket (a FIN_WAIT2 or TIME_WAIT
// mini-socket, or nothing after a reset) names uid 0 and no inode whoever made it: taken at
// its word, it made any local user root's own when the gateway ran as root.
TEST(LoopbackOwnerGoneTest, AClientThatEndedBeforeItIsAskedAboutIsNobodys) {
    enum class End { Close, PaddedPastOneFillThenClose, Reset };
    struct Case {
        const char* what;
        End end;
    };
    const Case cases[] = {
        {"closed at once", End::Close},
        {"a request padded past one 2048-byte fill, then closed", End::PaddedPastOneFillThenClose},
        {"reset", End::Reset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 2), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (c.end == End::PaddedPastOneFillThenClose) {
            const std::string request(3000, 'x');
            ASSERT_EQ(::send(client, request.data(), request.size(), 0),
                      static_cast<ssize_t>(request.size()));
        }
        if (c.end == End::Reset) {
            linger abort{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(client);

        int accepted = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(platform::loopback_socket_owner(accepted), platform::SocketOwner::Unknown);
        ::close(accepted);
        ::close(listener);
    }
}

}  // namespace
