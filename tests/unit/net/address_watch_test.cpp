// The kernel's address reports are one more handle of the loop: a report ends the wait,
// the address list is read again in the pass it starts, and a quiet pass reads nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "net/address_book.h"
#include "tests/unit/support/fake_transport.h"
#include "tests/unit/support/netns_sandbox.h"

namespace {

// Every wait as long as 30 s, so that only a report can end one early.
int long_wait(InterestSet* read, InterestSet* write, sock_t max_handle, WaitTimeout,
              InterestSet* hung_up) {
    return platform::wait_ready(read, write, max_handle, WaitTimeout{30, 0}, hung_up);
}

class AddressWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!enter_private_netns()) GTEST_SKIP() << "needs root for a private namespace";
        platform::net_start();
        reset_loop(&loop_, &book_);
        address_book_init(&book_);
        GatewaySetup setup{};
        ASSERT_EQ(gateway_start(&loop_, &book_, &setup), 0);
        loop_.wait = long_wait;
    }
    void TearDown() override {
        close_loop(&loop_);
        address_book_close(&book_);
    }

    std::vector<std::string> listed() {
        const std::uint32_t* list = nullptr;
        int n = address_book_list(&book_, &list);
        return dotted(list, n);
    }

    // Passes as the loop runs them, until the list is the expected one; the kernel
    // reports a link's coming up in several steps (the link, its address, its carrier),
    // each ending one wait. False when it was not reached within 10 s or 20 passes.
    bool passes_until(const std::vector<std::string>& expected) {
        auto start = std::chrono::steady_clock::now();
        const Application app{nullptr, [](LoopState*) {}};
        for (int pass = 0; pass < 20; ++pass) {
            if (!event_loop_pass(&loop_, app)) return false;
            double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (took >= 10.0) return false;
            if (listed() == expected) return true;
        }
        return false;
    }

    LoopState loop_{};
    AddressBook book_{};
};

TEST_F(AddressWatchTest, AReportEndsTheWaitAndThePassAfterItSeesTheChange) {
    EXPECT_EQ(listed(), std::vector<std::string>{"127.0.0.1"});
    ASSERT_EQ(loop_.watcher_count, 1) << "the watch is the loop's own handle";
    EXPECT_EQ(loop_.table.count, 2u) << "the listener and one endpoint; the watch is not one";

    ASSERT_EQ(std::system("ip link add zvw0 type veth peer name zvw0p && "
                          "ip addr add 10.9.8.7/24 dev zvw0 && ip link set zvw0p up && "
                          "ip link set zvw0 up"),
              0);
    EXPECT_TRUE(passes_until({"10.9.8.7"}));
    EXPECT_FALSE(book_.stale) << "read once the report was seen, then trusted";

    ASSERT_EQ(std::system("ip addr del 10.9.8.7/24 dev zvw0"), 0);
    EXPECT_TRUE(passes_until({"127.0.0.1"}));
}

}  // namespace
