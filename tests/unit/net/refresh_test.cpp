// The interface refresh over the namespace's real interfaces: addresses come and go with
// iproute2 inside a private namespace, and the connection table is filled with fake
// connections where an endpoint must fail to open.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/alloc.h"
#include "net/address_book.h"
#include "net/udp_endpoint.h"
#include "tests/unit/support/fake_transport.h"
#include "tests/unit/support/netns_sandbox.h"

namespace {

bool ip(const std::string& arguments) {
    return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// The kernel takes a link's carrier into its flags a moment after the link came up.
bool wait_running(const std::string& name) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    bool running = false;
    for (int i = 0; i < 500 && !running; ++i) {
        ifreq request{};
        std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
        running = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
    return running;
}

// A veth pair with both ends up, so that the first end has carrier, and address/24 with
// the given route metric on that first end.
bool add_link(const std::string& name, const std::string& address, int metric) {
    return ip("link add " + name + " type veth peer name " + name + "p") &&
           ip("addr add " + address + "/24 dev " + name + " metric " + std::to_string(metric)) &&
           ip("link set " + name + "p up") && ip("link set " + name + " up") && wait_running(name);
}

const Connection* endpoint_of(const LoopState& loop, const char* address) {
    const ConnectionTable& table = loop.table;
    for (std::uint32_t i = 0; i < table.count; ++i) {
        const Connection* c = table.connections[i];
        if (conn_kind(c) == kKindDatagram && c->local_addr == inet_addr(address)) return c;
    }
    return nullptr;
}

bool has_endpoint(const LoopState& loop, const char* address) {
    return endpoint_of(loop, address) != nullptr;
}

class RefreshTest : public ::testing::Test {
protected:
    LoopState loop_{};
    AddressBook book_{};
    void SetUp() override {
        if (!enter_private_netns()) GTEST_SKIP() << "needs root for a private namespace";
        platform::net_start();
        reset_loop(&loop_);
        address_book_init(&book_);
        ASSERT_TRUE(add_link("zva", "10.1.2.3", 10));
        GatewaySetup setup{};
        ASSERT_EQ(gateway_start(&loop_, &book_, &setup), 0);
        ASSERT_TRUE(has_endpoint(loop_, "10.1.2.3"));
    }
    void TearDown() override {
        fakes_.clear();
        close_loop(&loop_);
        address_book_close(&book_);
    }

    // What the loop does between two refreshes, without waiting: the watchers whose
    // handles are readable (the address watch once the kernel reported) are told so.
    void poll_watchers() {
        InterestSet read{};
        InterestSet write{};
        for (int w = 0; w < loop_.watcher_count; ++w) {
            read.handles[read.count++] = loop_.watchers[w].handle;
        }
        if (platform::wait_ready(&read, &write, loop_.max_handle, WaitTimeout{0, 0}) <= 0) return;
        for (int w = 0; w < loop_.watcher_count; ++w) {
            const LoopWatcher& watcher = loop_.watchers[w];
            if (interest_contains(&read, watcher.handle)) watcher.on_ready(watcher.arg);
        }
    }

    int refresh_at(std::uint64_t now) {
        poll_watchers();
        loop_.now = now;
        return refresh_local_endpoints(&loop_, &book_);
    }
    std::uint32_t slot(int i) { return book_.slots[i]; }

    // Fills the table; one of the fake connections in it is returned so that a test can
    // free a place.
    Connection* fill_table() {
        do {
            fakes_.emplace_back();
        } while (make_fake_connection(&loop_, &fakes_.back()) != nullptr);
        const ConnectionTable& table = loop_.table;
        for (std::uint32_t i = table.count; i-- > 0;) {
            if (conn_kind(table.connections[i]) == kKindStream) return table.connections[i];
        }
        return nullptr;
    }

    std::deque<FakeSocket> fakes_;
};

// Stands in for the commands' registration: it allocates, and that allocation is made to
// fail while armed.
bool fail_registration = false;
int registrations = 0;
int register_batch(LoopState*) {
    if (fail_registration) zv_alloc_fail_after(0);
    void* rows = zv_calloc(64);
    zv_alloc_fail_after(-1);
    if (rows == nullptr) return -1;
    zv_free(rows);
    ++registrations;
    return 0;
}

// An endpoint whose commands could not be registered is not kept: at start-up that fails
// the start and says why (no system call failed, so the cause is the gateway's own); later
// it is an open that failed, tried again after the back-off.
TEST(StartupTest, EndpointWhoseCommandsCannotBeRegisteredFailsTheStart) {
    if (!enter_private_netns()) GTEST_SKIP() << "needs root for a private namespace";
    platform::net_start();
    LoopState loop{};
    reset_loop(&loop);
    AddressBook book{};
    address_book_init(&book);
    ASSERT_TRUE(add_link("zva", "10.1.2.3", 10));
    GatewaySetup setup{};
    setup.endpoint_created = register_batch;

    fail_registration = true;
    EXPECT_EQ(gateway_start(&loop, &book, &setup), -1);
    EXPECT_STREQ(gateway_start_error(&book),
                 "cannot open a UDP endpoint on 10.1.2.3: cannot register the gateway's "
                 "commands: out of memory");
    EXPECT_FALSE(has_endpoint(loop, "10.1.2.3"));
    EXPECT_EQ(registrations, 0);

    loop.now = 1;
    EXPECT_EQ(refresh_local_endpoints(&loop, &book), -1);
    EXPECT_FALSE(has_endpoint(loop, "10.1.2.3"));
    fail_registration = false;
    loop.now = 1001;
    EXPECT_EQ(refresh_local_endpoints(&loop, &book), 0);
    EXPECT_TRUE(has_endpoint(loop, "10.1.2.3"));
    EXPECT_EQ(registrations, 1);

    close_loop(&loop);
    address_book_close(&book);
}

// The subnets' broadcasts come with the address list the book reads, and the book's
// endpoints judge senders by that list: no file-wide copy that a second reading elsewhere
// could change.
TEST_F(RefreshTest, EndpointsJudgeSendersByTheBroadcastsTheBookRead) {
    const Connection* endpoint = endpoint_of(loop_, "10.1.2.3");
    ASSERT_NE(endpoint, nullptr);
    const SubnetBroadcasts* broadcasts = endpoint_broadcasts(endpoint);
    ASSERT_EQ(broadcasts, &book_.broadcasts);
    SockAddrIn from{};
    from.family = kAfInet;
    from.port = htons(5000);
    from.addr = inet_addr("10.1.2.255");
    EXPECT_FALSE(datagram_source_acceptable(from, inet_addr("10.1.2.3"), broadcasts));
    from.addr = inet_addr("10.1.2.9");
    EXPECT_TRUE(datagram_source_acceptable(from, inet_addr("10.1.2.3"), broadcasts));

    // A new subnet's broadcast is known after the next reading.
    ASSERT_TRUE(add_link("zvb", "10.7.0.1", 20));
    book_.stale = true;  // as the kernel's report makes it
    refresh_local_endpoints(&loop_, &book_);
    from.addr = inet_addr("10.7.0.255");
    EXPECT_FALSE(datagram_source_acceptable(from, inet_addr("10.1.2.3"), broadcasts));
}

TEST_F(RefreshTest, NewHeadAddressGetsItsEndpointAndATailAddressNone) {
    ASSERT_TRUE(add_link("zvb", "172.16.0.9", 20));  // behind 10.1.2.3: no endpoint
    EXPECT_EQ(refresh_at(1), 0);
    EXPECT_FALSE(has_endpoint(loop_, "172.16.0.9"));
    EXPECT_EQ(slot(0), inet_addr("10.1.2.3"));

    ASSERT_TRUE(add_link("zvc", "192.168.1.4", 5));  // ahead of it: an endpoint in slot 0
    EXPECT_EQ(refresh_at(2), 0);
    EXPECT_TRUE(has_endpoint(loop_, "192.168.1.4"));
    EXPECT_EQ(slot(0), inet_addr("192.168.1.4"));
    EXPECT_EQ(slot(1), inet_addr("10.1.2.3"));
    EXPECT_EQ(slot(2), 0u) << "the walk stops at the first address with an endpoint";
}

// A head address that cannot get its endpoint (the table is full) ends every walk there,
// but is tried again only after a second or when the address list changes.
TEST_F(RefreshTest, FailedOpenIsRetriedAfterABackOffOrAChangeOfTheList) {
    Connection* spare = fill_table();
    ASSERT_NE(spare, nullptr);
    ASSERT_TRUE(add_link("zvb", "192.168.1.4", 5));
    EXPECT_EQ(refresh_at(1000), -1);
    EXPECT_EQ(slot(0), inet_addr("192.168.1.4"));
    EXPECT_EQ(slot(1), 0u);

    conn_destroy(spare);  // room again, but the back-off still holds
    EXPECT_EQ(refresh_at(1999), -1);
    EXPECT_FALSE(has_endpoint(loop_, "192.168.1.4"));
    EXPECT_EQ(slot(0), inet_addr("192.168.1.4"));

    EXPECT_EQ(refresh_at(2000), 0);
    EXPECT_TRUE(has_endpoint(loop_, "192.168.1.4"));
    EXPECT_EQ(slot(1), inet_addr("10.1.2.3"));

    // A changed list is tried at once.
    spare = fill_table();
    ASSERT_NE(spare, nullptr);
    ASSERT_TRUE(add_link("zvc", "172.16.0.9", 1));
    EXPECT_EQ(refresh_at(3000), -1);
    conn_destroy(spare);
    EXPECT_EQ(refresh_at(3001), -1) << "same list, within the back-off";
    ASSERT_TRUE(ip("addr add 10.1.2.4/24 dev zva"));  // a secondary address at the tail
    EXPECT_EQ(refresh_at(3002), 0);
    EXPECT_TRUE(has_endpoint(loop_, "172.16.0.9"));
    EXPECT_EQ(slot(0), inet_addr("172.16.0.9"));
    EXPECT_EQ(slot(1), inet_addr("192.168.1.4"));
}

// An address that had an endpoint and lost it gets a new one even behind the head of the
// list; an address new to the tail still waits for its turn at the head.
TEST_F(RefreshTest, ListedAddressWhoseEndpointEndedGetsItBackWhereverItStands) {
    ASSERT_TRUE(add_link("zvc", "192.168.1.4", 5));
    ASSERT_EQ(refresh_at(1), 0);  // 192.168.1.4 at the head, 10.1.2.3 behind it
    ASSERT_TRUE(add_link("zvb", "172.16.0.9", 20));
    ASSERT_EQ(refresh_at(2), 0);
    ASSERT_FALSE(has_endpoint(loop_, "172.16.0.9"));

    const ConnectionTable& table = loop_.table;
    for (std::uint32_t i = 0; i < table.count; ++i) {
        if (table.connections[i]->local_addr == inet_addr("10.1.2.3")) {
            conn_destroy(table.connections[i]);
            break;
        }
    }
    ASSERT_FALSE(has_endpoint(loop_, "10.1.2.3"));
    book_.slots[1] = 0;
    EXPECT_EQ(refresh_at(3), 0);
    EXPECT_TRUE(has_endpoint(loop_, "10.1.2.3"));
    EXPECT_EQ(slot(1), inet_addr("10.1.2.3")) << "its own slot, so it announces itself";
    EXPECT_FALSE(has_endpoint(loop_, "172.16.0.9"));

    // Gone from the list and back at the tail, it is new again: no endpoint.
    for (std::uint32_t i = 0; i < table.count; ++i) {
        if (table.connections[i]->local_addr == inet_addr("10.1.2.3")) {
            conn_destroy(table.connections[i]);
            break;
        }
    }
    ASSERT_TRUE(ip("addr del 10.1.2.3/24 dev zva"));
    EXPECT_EQ(refresh_at(4), 0);
    ASSERT_TRUE(ip("addr add 10.1.2.3/24 dev zva metric 10"));
    EXPECT_EQ(refresh_at(5), 0);
    EXPECT_FALSE(has_endpoint(loop_, "10.1.2.3"));
}

}  // namespace
