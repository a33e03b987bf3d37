// What the service manager hears, on a fake clock: the test plays the manager with a
// datagram socket of its own named in NOTIFY_SOCKET, and runs the loop's timers by hand.
#include "gateway/service_status.h"
#include "gateway/status_snapshot.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/gateway/gateway_fixture.h"

namespace {

class ServiceStatusTest : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        fake_clock_install(&loop_, 1000);
        now_ = 1000;
        manager_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(manager_, 0);
        // An abstract name: nothing to remove afterwards.
        const std::string name = "zv-manager-test-" + std::to_string(::getpid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        ASSERT_EQ(::bind(manager_, reinterpret_cast<sockaddr*>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
                  0);
        ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
        service_status_init(&status_);
    }
    void TearDown() override {
        GatewayFixture::TearDown();  // the loop's timers go first
        service_status_close(&status_);
        ::close(manager_);
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
    }

    // Moves the clock on in steps of 100 ms, running the timers due at each, as the loop
    // would.
    void run_for(std::uint64_t ms) {
        for (std::uint64_t t = 0; t < ms; t += 100) {
            now_ += 100;
            fake_clock_set(now_);
            timer_expire(&loop_.timers, now_);
        }
    }
    // Every notification the manager has received since the last call.
    std::vector<std::string> heard() {
        std::vector<std::string> got;
        char buffer[512];
        for (;;) {
            const ssize_t n = ::recv(manager_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) return got;
            got.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }
    static int count(const std::vector<std::string>& messages, const std::string& prefix) {
        int n = 0;
        for (const std::string& m : messages) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    int manager_ = -1;
    std::uint64_t now_ = 0;
    ServiceStatus status_{};
    FakeSocket device_;
};

// A status line goes out when it changed, on the 5-second tick, and never again while the
// gateway stays as it is.
TEST_F(ServiceStatusTest, AStatusLineIsSentOnlyWhenItChanged) {
    service_status_start(&status_, &loop_, service_status_line);
    EXPECT_EQ(heard(), (std::vector<std::string>{
                           "READY=1", "STATUS=0 devices, 0 observers, 0 endpoints, 0 frames/s"}));

    run_for(10000);  // two ticks with nothing new
    EXPECT_EQ(heard(), std::vector<std::string>{});

    Peer* device = add_peer(&device_, "10.0.0.5:4000", kRoleDevice);
    device->registered = true;
    run_for(4900);  // the next tick is at 15 s
    EXPECT_EQ(heard(), std::vector<std::string>{});
    run_for(100);
    EXPECT_EQ(heard(),
              std::vector<std::string>{"STATUS=1 device, 0 observers, 0 endpoints, 0 frames/s"});

    run_for(20000);
    EXPECT_EQ(heard(), std::vector<std::string>{});
}

// The keep-alive goes out at half the watchdog's period, unless the watchdog is another
// process's: the manager names that process in WATCHDOG_PID.
TEST_F(ServiceStatusTest, TheKeepAliveIsSentOnlyWhenTheWatchdogWatchesThisProcess) {
    struct Case {
        const char* what;
        std::string pid;  // empty: not set
        int beats;        // WATCHDOG=1 in the first 2 s, the one at the start included
    };
    const Case cases[] = {
        {"no pid named", "", 5},
        {"this process", std::to_string(::getpid()), 5},
        {"another process", std::to_string(::getpid() + 1), 0},
        {"not a number", std::to_string(::getpid()) + "x", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_gateway();
        fake_clock_install(&loop_, now_);
        service_status_close(&status_);
        service_status_init(&status_);
        ::setenv("WATCHDOG_USEC", "1000000", 1);
        if (c.pid.empty()) {
            ::unsetenv("WATCHDOG_PID");
        } else {
            ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
        }
        EXPECT_EQ(platform::service_watchdog_ms(), c.beats > 0 ? 1000u : 0u);
        service_status_start(&status_, &loop_, service_status_line);
        run_for(2000);
        const std::vector<std::string> messages = heard();
        EXPECT_EQ(count(messages, "WATCHDOG=1"), c.beats);
        EXPECT_EQ(count(messages, "READY=1"), 1);
    }
}

}  // namespace
