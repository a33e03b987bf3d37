// The readiness wait watches the kernel's address reports: a change ends the wait, the
// address list is read again in the pass it starts, and the sockets' sets never show the
// report's own socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/unit/support/netns_sandbox.h"

namespace {

std::vector<std::string> addresses() {
    std::uint32_t list[16];
    int n = platform::local_addresses(list, 16);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        char text[16];
        platform::inet_to_text(list[i], text);
        out.emplace_back(text);
    }
    return out;
}

// Waits on empty socket sets; returns what the wait returned and how long it took.
int wait_empty(int seconds, double* took) {
    InterestSet read{};
    InterestSet write{};
    auto start = std::chrono::steady_clock::now();
    int n = platform::wait_ready(&read, &write, 0, WaitTimeout{seconds, 0});
    *took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(read.count, 0u);
    EXPECT_EQ(write.count, 0u);
    return n;
}

// Passes of waits that would last 30 s each, as the loop runs them, until the list is
// the expected one; the kernel reports a link's coming up in several steps (the link,
// its address, its carrier), each ending one wait. False when the list was not reached
// within 10 s or 20 passes.
bool passes_until(const std::vector<std::string>& expected) {
    double total = 0;
    for (int pass = 0; pass < 20 && total < 10.0; ++pass) {
        double took = 0;
        if (wait_empty(30, &took) != 0) return false;
        total += took;
        if (addresses() == expected) return total < 10.0;
    }
    return false;
}

TEST(AddressWatchTest, AReportEndsTheWaitAndThePassAfterItSeesTheChange) {
    if (!enter_private_netns()) GTEST_SKIP() << "needs root for a private namespace";
    platform::local_addresses_forget();
    EXPECT_EQ(addresses(), std::vector<std::string>{"127.0.0.1"});

    // Nothing changed: the wait runs its time and the list stays.
    double took = 0;
    EXPECT_EQ(wait_empty(0, &took), 0);
    EXPECT_EQ(addresses(), std::vector<std::string>{"127.0.0.1"});

    // A veth pair with both ends up, so that the first end gets carrier.
    ASSERT_EQ(std::system("ip link add zvw0 type veth peer name zvw0p && "
                          "ip addr add 10.9.8.7/24 dev zvw0 && ip link set zvw0p up && "
                          "ip link set zvw0 up"),
              0);
    EXPECT_TRUE(passes_until({"10.9.8.7"}));

    ASSERT_EQ(std::system("ip addr del 10.9.8.7/24 dev zvw0"), 0);
    EXPECT_TRUE(passes_until({"127.0.0.1"}));
    platform::local_addresses_forget();
}

}  // namespace
