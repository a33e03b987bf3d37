// The listener over real TCP sockets, driven by real loop passes, inside a private
// network namespace.
#include "net/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_loop.h"
#include "tests/unit/support/fake_transport.h"
#include "tests/unit/support/netns_sandbox.h"

namespace {

struct Opened {
    std::uint16_t port;
    std::uint32_t addr_net;
    std::uint32_t peer_addr;
};
std::vector<Opened> opened;

void* record_open(Connection* connection, const void* info, std::int32_t* timer_ms) {
    auto* client = static_cast<const ClientEndpointInfo*>(info);
    opened.push_back({client->port, client->addr_net, connection->peer_addr});
    EXPECT_EQ(*timer_ms, 0);
    return connection;
}
std::size_t consumed = 0;
int consume(Connection*, InputView* view) {
    consumed += static_cast<std::size_t>(view->length);
    return view->length;
}

class ListenerTest : public ::testing::Test {
protected:
    LoopState loop_{};
    void SetUp() override {
        if (!enter_private_netns()) GTEST_SKIP() << "needs root for a private namespace";
        platform::net_start();
        reset_loop(&loop_);
        opened.clear();
        consumed = 0;
    }
    void TearDown() override {
        for (int fd : clients_) close(fd);
        reset_loop(&loop_);
    }

    // As the gateway makes it: no client limit and no address mask. Port 0 would give a
    // random port; take a fixed one inside the private namespace.
    Connection* listen_on_gateway_port() {
        ListenerConfig config{52554, 0, 0};
        ConnectionHooks hooks{record_open, consume, nullptr, nullptr};
        return listener_create(&loop_, &config, &hooks);
    }
    int connect_from(const char* source) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(source);
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(52554);
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        clients_.push_back(fd);
        return fd;
    }
    bool pass() { return event_loop_pass(&loop_, Application{nullptr, nullptr}); }
    // True when the peer side sees the connection closed within a bounded time.
    static bool closed_by_gateway(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return false;
        char c;
        return recv(fd, &c, 1, 0) == 0;
    }
    std::vector<int> clients_;
};

TEST_F(ListenerTest, AcceptsOneClientPerPassAndNamesItsAddressAndPort) {
    ASSERT_NE(listen_on_gateway_port(), nullptr);
    for (int i = 0; i < 5; ++i) connect_from("127.0.0.1");
    for (std::uint32_t expected = 2; expected <= 6; ++expected) {
        pass();
        EXPECT_EQ(loop_.table.count, expected);
    }
    ASSERT_EQ(opened.size(), 5u);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(clients_[0], reinterpret_cast<sockaddr*>(&local), &length);
    EXPECT_EQ(opened[0].port, ntohs(local.sin_port));
    EXPECT_EQ(opened[0].addr_net, inet_addr("127.0.0.1"));
    EXPECT_EQ(opened[0].peer_addr, 0x7F000001u) << "peer_addr is in host order";
    for (std::uint32_t i = 1; i < loop_.table.count; ++i) {
        EXPECT_EQ(conn_kind(loop_.table.connections[i]), kKindStream);
    }
}

TEST_F(ListenerTest, FullTableClosesNewClientsAndRecovers) {
    ASSERT_NE(listen_on_gateway_port(), nullptr);
    for (int i = 0; i < 63; ++i) {
        connect_from("127.0.0.1");
        pass();
    }
    ASSERT_EQ(loop_.table.count, 64u);

    int extra = connect_from("127.0.0.1");
    pass();
    EXPECT_TRUE(closed_by_gateway(extra));
    EXPECT_EQ(loop_.table.count, 64u);

    close(clients_[0]);  // one client leaves: read as failure, reaped at the end of the pass
    clients_.erase(clients_.begin());
    for (int i = 0; i < 5 && loop_.table.count == 64; ++i) pass();
    EXPECT_EQ(loop_.table.count, 63u);
    int again = connect_from("127.0.0.1");
    pass();
    EXPECT_EQ(loop_.table.count, 64u);
    (void)again;
}

// A listener made with a client limit closes a client beyond it right after accepting it
// and takes the next one again once a place is free. (The gateway's own listener has no
// limit: the table's 64 places are its limit.)
TEST_F(ListenerTest, ClientLimitClosesClientsBeyondIt) {
    ListenerConfig config{52554, 2, 0};
    ConnectionHooks hooks{record_open, consume, nullptr, nullptr};
    ASSERT_NE(listener_create(&loop_, &config, &hooks), nullptr);
    for (int i = 0; i < 2; ++i) {
        connect_from("127.0.0.1");
        pass();
    }
    ASSERT_EQ(loop_.table.count, 3u);
    int beyond = connect_from("127.0.0.1");
    pass();
    EXPECT_TRUE(closed_by_gateway(beyond));
    EXPECT_EQ(loop_.table.count, 3u);
    EXPECT_EQ(opened.size(), 2u) << "a client beyond the limit is never opened";
    EXPECT_EQ(loop_.counters.refused_full, 1u);
    EXPECT_EQ(loop_.counters.refused_share + loop_.counters.refused_reserve, 0u);

    close(clients_[0]);
    clients_.erase(clients_.begin());
    for (int i = 0; i < 5 && loop_.table.count == 3; ++i) pass();
    ASSERT_EQ(loop_.table.count, 2u);
    connect_from("127.0.0.1");
    pass();
    EXPECT_EQ(loop_.table.count, 3u);
    EXPECT_EQ(opened.size(), 3u);
}

// Several clients from one address are all served, and every client socket is
// non-blocking: the read pass reads a stream again after a read that filled the buffer,
// and on a blocking socket that second read would wait for the peer. Each client sends
// exactly one buffer's worth, so the read after it finds nothing; should a read wait
// anyway, a watchdog shuts the clients down, which ends the wait and fails the test.
TEST_F(ListenerTest, SeveralClientsFromOneAddressAreServedWithoutBlockingReads) {
    ASSERT_NE(listen_on_gateway_port(), nullptr);
    int a = connect_from("127.0.0.9");
    int b = connect_from("127.0.0.9");
    pass();
    pass();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].peer_addr, opened[1].peer_addr);

    const std::string bytes(kBufferCapacity, 'x');
    for (int fd : {a, b}) {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    bool fired = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (done_changed.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) return;
        fired = true;
        for (int fd : {a, b}) shutdown(fd, SHUT_RDWR);
    });
    pass();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    done_changed.notify_one();
    watchdog.join();
    EXPECT_FALSE(fired) << "a read waited on a client socket";
    EXPECT_EQ(consumed, 2 * bytes.size());
    EXPECT_EQ(loop_.table.count, 3u);
}

// The share rule over made-up tables: how many places are taken, and how many of them by
// the same address (or, over loopback, by whose sockets).
TEST(ConnectionShares, SixteenPlacesPerAddressAndEightKeptForTheGatewaysOwnUser) {
    using platform::SocketOwner;
    struct Case {
        const char* name;
        std::uint32_t taken;       // places in the table
        std::uint32_t holder;      // the address that holds some of them
        SocketOwner holder_owner;  // whose sockets those are
        std::uint32_t held;        // how many
        std::uint32_t addr_host;   // the address asking
        SocketOwner owner;         // whose socket it is
        bool allowed;
    };
    const std::uint32_t remote = 0x0A010209u;  // 10.1.2.9
    const std::uint32_t loopback = 0x7F000001u;
    const SocketOwner none = SocketOwner::Unknown;
    const SocketOwner own = SocketOwner::SameUser;
    const SocketOwner other = SocketOwner::OtherUser;
    const Case cases[] = {
        {"first client", 3, remote, none, 0, remote, none, true},
        {"fifteen of its own", 30, remote, none, 15, remote, none, true},
        {"sixteen of its own", 30, remote, none, 16, remote, none, false},
        {"another address beside sixteen", 30, remote, none, 16, remote + 1, none, true},
        {"room left above the reserve", 55, remote, none, 0, remote, none, true},
        {"only the reserve left", 56, remote, none, 0, remote, none, false},
        {"own user in the reserve", 63, remote, none, 0, loopback, own, true},
        {"own user has no share limit", 40, loopback, own, 30, loopback, own, true},
        {"own user anywhere in 127/8", 60, 0x7F000105u, own, 20, 0x7F000105u, own, true},
        {"a remote claim of being the own user", 56, remote, none, 0, remote, own, false},
        {"another user, fifteen held", 30, loopback, other, 15, loopback, other, true},
        {"another user, sixteen held", 30, loopback, other, 16, loopback, other, false},
        {"another user not in the reserve", 56, remote, none, 0, loopback, other, false},
        {"owner unknown is held the same", 30, loopback, other, 16, loopback, none, false},
        {"127/8 is one address for them", 30, 0x7F000002u, none, 16, 0x7F0000FEu, other, false},
        {"own user's places are not theirs", 40, loopback, own, 30, loopback, other, true},
        {"a remote address with sixteen", 30, remote, none, 16, loopback, other, true},
    };
    for (const Case& c : cases) {
        std::vector<Connection> records(c.taken);
        ConnectionTable table{};
        for (std::uint32_t i = 0; i < c.taken; ++i) {
            records[i] = Connection{};
            const bool held = i < c.held;
            records[i].peer_addr = held ? c.holder : 0xC0A80000u + i;
            ClientEndpointInfo info{};
            info.owner = held ? c.holder_owner : none;
            std::memcpy(records[i].endpoint_info, &info, sizeof info);
            table.connections[table.count++] = &records[i];
        }
        EXPECT_EQ(admission_share_allows(table, c.addr_host, c.owner), c.allowed) << c.name;
    }
}

// Over real sockets: a remote address beyond its share is closed right after accept, and
// remote addresses together stop short of the places kept for loopback, which a local
// client still gets until the table is full.
TEST_F(ListenerTest, SharesHoldOverRealConnections) {
    for (const char* a : {"10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.4"}) {
        ASSERT_TRUE(add_loopback_address(a, 32));
    }
    ASSERT_NE(listen_on_gateway_port(), nullptr);
    auto connect_and_pass = [&](const char* source) {
        int fd = connect_from(source);
        pass();
        return fd;
    };
    for (int i = 0; i < 16; ++i) connect_and_pass("10.9.0.1");
    EXPECT_EQ(loop_.table.count, 17u);
    EXPECT_TRUE(closed_by_gateway(connect_and_pass("10.9.0.1")));
    EXPECT_TRUE(closed_by_gateway(connect_and_pass("10.9.0.1")));
    EXPECT_EQ(loop_.table.count, 17u);

    for (int i = 0; i < 16; ++i) connect_and_pass("10.9.0.2");
    for (int i = 0; i < 16; ++i) connect_and_pass("10.9.0.3");
    for (int i = 0; i < 7; ++i) connect_and_pass("10.9.0.4");
    ASSERT_EQ(loop_.table.count, 56u);
    EXPECT_TRUE(closed_by_gateway(connect_and_pass("10.9.0.4"))) << "the rest is loopback's";

    for (int i = 0; i < 8; ++i) connect_and_pass("127.0.0.1");
    EXPECT_EQ(loop_.table.count, 64u);
    EXPECT_EQ(opened.size(), 63u);
    EXPECT_TRUE(closed_by_gateway(connect_and_pass("127.0.0.1"))) << "full table";
    EXPECT_TRUE(closed_by_gateway(connect_and_pass("127.0.0.1"))) << "full table";
    EXPECT_TRUE(closed_by_gateway(connect_and_pass("127.0.0.1"))) << "full table";

    // Each refusal is counted under its own rule, and only there: two for the share, one
    // for the loopback reserve, three for the full table.
    EXPECT_EQ(loop_.counters.accepted, 63u);
    EXPECT_EQ(loop_.counters.refused_share, 2u);
    EXPECT_EQ(loop_.counters.refused_reserve, 1u);
    EXPECT_EQ(loop_.counters.refused_full, 3u);
}

// A child process that has become another user (uid 1501) and, whenever asked, connects
// to the gateway's port from 127.0.0.1, holding every connection until it is ended.
class OtherUserClients {
public:
    bool start() {
        if (::pipe(ask_) != 0 || ::pipe(answer_) != 0) return false;
        pid_ = ::fork();
        if (pid_ != 0) return pid_ > 0;
        if (::setgid(1501) != 0 || ::setuid(1501) != 0) _exit(2);
        char byte = 0;
        while (::read(ask_[0], &byte, 1) == 1) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(52554);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            byte = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 1 : 0;
            if (::write(answer_[1], &byte, 1) != 1) break;
        }
        _exit(0);
    }
    bool connect_one() {
        char byte = 1;
        if (::write(ask_[1], &byte, 1) != 1) return false;
        pollfd p{answer_[0], POLLIN, 0};
        return ::poll(&p, 1, 5000) == 1 && ::read(answer_[0], &byte, 1) == 1 && byte == 1;
    }
    ~OtherUserClients() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        for (int fd : {ask_[0], ask_[1], answer_[0], answer_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }

private:
    pid_t pid_ = -1;
    int ask_[2] = {-1, -1};
    int answer_[2] = {-1, -1};
};

// Another local user over loopback is held like a remote host: 16 places, none of those
// kept for the gateway's own user, and a client that closed before it was accepted counts
// as theirs (its owner can no longer be told). The gateway's own user still fills the
// table.
TEST_F(ListenerTest, OtherLocalUsersAndClosedClientsHaveTheRemoteShare) {
    ASSERT_NE(listen_on_gateway_port(), nullptr);
    OtherUserClients other;
    ASSERT_TRUE(other.start());
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(other.connect_one()) << i;
        pass();
    }
    ASSERT_EQ(loop_.table.count, 17u);
    ASSERT_EQ(opened.size(), 16u);
    ASSERT_TRUE(other.connect_one());
    pass();
    EXPECT_EQ(loop_.table.count, 17u) << "a 17th place for another user";

    int gone = connect_from("127.0.0.1");
    ::close(gone);
    clients_.pop_back();
    pass();
    EXPECT_EQ(loop_.table.count, 17u) << "a client that closed before it was accepted";

    for (int i = 0; i < 47; ++i) {
        connect_from("127.0.0.1");
        pass();
    }
    EXPECT_EQ(loop_.table.count, 64u);
    EXPECT_EQ(opened.size(), 63u);
}

TEST_F(ListenerTest, PortAlreadyTakenGivesNoListener) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(52554);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    EXPECT_EQ(listen_on_gateway_port(), nullptr);
    EXPECT_EQ(loop_.table.count, 0u);
    close(holder);
}

}  // namespace
