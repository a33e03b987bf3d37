// Who owns the other end of a loopback connection when that end is already gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "platform/socket_owner_linux.h"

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

// The kernel's answer, judged field by field: only the socket that was asked about, live
// (established, with an inode: held by a process), names its uid. Each case spoils one
// field of a live answer for a client at 127.0.0.5:40001 connected to 127.0.0.1:52554.
TEST(LoopbackOwnerAnswerTest, OnlyALiveAnswerForTheSocketAskedAboutNamesAUser) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(40001);
    source.sin_addr.s_addr = inet_addr("127.0.0.5");
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(52554);
    destination.sin_addr.s_addr = inet_addr("127.0.0.1");
    inet_diag_msg live{};
    live.idiag_family = AF_INET;
    live.idiag_state = TCP_ESTABLISHED;
    live.id.idiag_sport = source.sin_port;
    live.id.idiag_dport = destination.sin_port;
    live.id.idiag_src[0] = source.sin_addr.s_addr;
    live.id.idiag_dst[0] = destination.sin_addr.s_addr;
    live.idiag_uid = 1501;
    live.idiag_inode = 81234;
    EXPECT_EQ(platform::native::live_socket_uid(live, source, destination), 1501);

    struct Case {
        const char* what;
        void (*spoil)(inet_diag_msg*);
    };
    const Case cases[] = {
        {"established but no inode: its owner closed it",
         [](inet_diag_msg* m) { m->idiag_inode = 0; }},
        {"an inode, in TIME_WAIT", [](inet_diag_msg* m) { m->idiag_state = TCP_TIME_WAIT; }},
        {"FIN_WAIT2", [](inet_diag_msg* m) { m->idiag_state = TCP_FIN_WAIT2; }},
        {"another source port", [](inet_diag_msg* m) { m->id.idiag_sport = htons(40002); }},
        {"another destination port", [](inet_diag_msg* m) { m->id.idiag_dport = htons(52555); }},
        {"another source address",
         [](inet_diag_msg* m) { m->id.idiag_src[0] = inet_addr("127.0.0.6"); }},
        {"another destination address",
         [](inet_diag_msg* m) { m->id.idiag_dst[0] = inet_addr("127.0.0.2"); }},
    };
    for (const Case& c : cases) {
        inet_diag_msg answer = live;
        c.spoil(&answer);
        EXPECT_EQ(platform::native::live_socket_uid(answer, source, destination), -1) << c.what;
    }
    // Root's uid is a uid like any other when the socket is live.
    live.idiag_uid = 0;
    EXPECT_EQ(platform::native::live_socket_uid(live, source, destination), 0);
}

}  // namespace
