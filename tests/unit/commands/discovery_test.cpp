// The pending search's state and the endpoint hooks. The datagrams themselves are checked
// end to end, in namespaces; here the search runs inside a private namespace with only a
// loopback interface, so nothing it sends can leave the test process's namespace.
#include "commands/discovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/command_set.h"
#include "core/timer_queue.h"
#include "net/address_book.h"
#include "net/udp_endpoint.h"
#include "tests/unit/gateway/gateway_fixture.h"
#include "tests/unit/support/netns_sandbox.h"

namespace {

class DeviceSearchTest : public GatewayFixture {
protected:
    void SetUp() override { GatewayFixture::SetUp(); }
    // As the dispatcher runs it for a datagram: the endpoint's connection, no peer.
    void search(const char* text) {
        if (endpoint_ == nullptr) {
            endpoint_ = make_fake_connection(&loop_, &endpoint_socket_, kKindDatagram, 12390);
        }
        search_from({endpoint_, nullptr, false}, text);
    }
    static void search_from(const FrameSender& sender, const char* text) {
        std::string copy(text);
        search_devices(&sender, kCodeSearch, static_cast<std::uint32_t>(copy.size()), copy.data());
    }
    std::string target() { return services_.search.pending.search_target; }

    FakeSocket endpoint_socket_;
    Connection* endpoint_ = nullptr;
};

TEST_F(DeviceSearchTest, FirstWordBecomesTheTargetAndEverySearchResetsTheAge) {
    if (!enter_private_netns()) GTEST_SKIP() << "needs root for a private namespace";
    search("  10.0.0.5 and more words");
    EXPECT_EQ(target(), "10.0.0.5");
    EXPECT_EQ(services_.search.pending.search_age, 0);

    services_.search.pending.search_age = 1;
    search("x");  // too short to replace the target, but the age starts again
    EXPECT_EQ(target(), "10.0.0.5");
    EXPECT_EQ(services_.search.pending.search_age, 0);

    services_.search.pending.search_age = 1;
    search("");
    EXPECT_EQ(target(), "10.0.0.5");
    EXPECT_EQ(services_.search.pending.search_age, 0);

    // A word that cannot be an address and does not fit changes nothing at all.
    services_.search.pending.search_age = 1;
    search("12345678901234567890");
    EXPECT_EQ(target(), "10.0.0.5");
    EXPECT_EQ(services_.search.pending.search_age, 1);

    search("1234567890123456789");  // 19 characters fit
    EXPECT_EQ(target(), "1234567890123456789");
}

// The search ration over a made-up clock: each step asks for some searches at one tick
// and says how many are taken.
TEST(SearchRation, BurstOfTenThenOneEvery200Milliseconds) {
    struct Step {
        std::uint64_t now;
        int asked;
        int taken;
    };
    const Step steps[] = {
        {0, 12, 10},      // a fresh ration: the burst, even at tick 0
        {199, 1, 0},      // nothing earned yet
        {200, 2, 1},      // one interval: one search
        {1000, 5, 4},     // four more intervals
        {60000, 11, 10},  // long idle: the burst again, and no more
        {60100, 1, 0},
    };
    SearchRation ration{};
    for (const Step& step : steps) {
        int taken = 0;
        for (int i = 0; i < step.asked; ++i) taken += search_ration_take(&ration, step.now);
        EXPECT_EQ(taken, step.taken) << "at " << step.now;
    }
    // Asked for without a pause for ten seconds: the burst and one per interval.
    SearchRation steady{};
    int taken = 0;
    for (std::uint64_t now = 100000; now < 110000; now += 10) {
        taken += search_ration_take(&steady, now);
    }
    EXPECT_EQ(taken, 10 + 49);
}

// A search beyond its ration changes nothing and is counted; each TCP peer and each
// endpoint (by its address slot) has a ration of its own.
TEST_F(DeviceSearchTest, SearchesBeyondTheRationAreDroppedAndCounted) {
    if (!enter_private_netns()) GTEST_SKIP() << "needs root for a private namespace";
    static std::uint64_t now = 5000;
    timer_set_tick(&loop_.timers, [] { return now; });
    for (int i = 0; i < 10; ++i) search("127.0.0.1");
    services_.search.pending.search_age = 1;
    search("127.0.0.2");
    EXPECT_EQ(target(), "127.0.0.1");
    EXPECT_EQ(services_.search.pending.search_age, 1);
    EXPECT_EQ(services_.search.totals.searches, 10u);
    EXPECT_EQ(services_.search.totals.searches_held_back, 1u);

    FakeSocket peer_socket;
    Peer* peer = add_peer(&peer_socket, "10.0.0.5:700");
    ASSERT_NE(peer, nullptr);
    search_from(sender_of(peer), "127.0.0.3");
    EXPECT_EQ(target(), "127.0.0.3");

    FakeSocket other_socket;
    Connection* other = make_fake_connection(&loop_, &other_socket, kKindDatagram, 12391);
    EndpointDescriptor descriptor{};
    descriptor.address_slot = 1;
    std::memcpy(other->endpoint_info, &descriptor, sizeof descriptor);
    search_from({other, nullptr, false}, "127.0.0.4");
    EXPECT_EQ(target(), "127.0.0.4");

    now += 200;  // the first endpoint has earned one more
    search("127.0.0.5");
    search("127.0.0.6");
    EXPECT_EQ(target(), "127.0.0.5");
    EXPECT_EQ(services_.search.totals.searches, 13u);
    EXPECT_EQ(services_.search.totals.searches_held_back, 2u);
    EXPECT_EQ(peer_socket.sent, "") << "a search is never answered";
}

// The console ration over a made-up clock: each step offers some lines at one tick and
// says how many of them print and what held count comes first. A line's place is free
// again 10 s after it was printed; the held count takes a place of its own.
TEST(ConsoleQuota, TenLinesInAnyTenSecondsThenOneLineSaysHowManyWereHeldBack) {
    struct Step {
        std::uint64_t now;
        int offered;
        int printed;
        std::uint64_t held_said;  // the count said before the first printed line, or 0
    };
    const Step steps[] = {
        {1000, 4, 4, 0},  {5000, 10, 6, 0},  // the ration runs out: 4 held
        {10999, 3, 0, 0},                    // the lines of 1000 are not 10 s old: 7 held
        {11000, 3, 3, 7},                    // their 4 places are free: the count, then 3 lines
        {12000, 9, 0, 0},                    // 9 held: the lines of 5000 still take 6 places
        {15000, 9, 5, 9},                    // those 6 are free: the count and 5 lines, 4 held
        {40000, 1, 1, 4},                    // much later: said once (two places)
        {40001, 1, 1, 0},                    // and never again
        {45000, 7, 7, 0},                    // 10 lines within 5 s
        {49999, 1, 0, 0},                    // 1 held
        {50000, 2, 1, 1},  // the two places of 40000 are free: the count and a line, 1 held
        {50001, 1, 0, 0},  // one place is free, too few for the count and a line: 2 held
        {55000, 1, 1, 2},  // the places of 45000 are free
        {55001, 1, 1, 0},
    };
    ConsoleQuota quota{};
    for (const Step& step : steps) {
        int printed = 0;
        std::uint64_t said = 0;
        for (int i = 0; i < step.offered; ++i) {
            ConsoleVerdict verdict = console_quota_take(&quota, step.now);
            if (verdict.print) ++printed;
            if (verdict.held_count != 0) {
                EXPECT_EQ(said, 0u) << "said twice at " << step.now;
                EXPECT_TRUE(verdict.print);
                said = verdict.held_count;
            }
        }
        EXPECT_EQ(printed, step.printed) << "at " << step.now;
        EXPECT_EQ(said, step.held_said) << "at " << step.now;
    }
}

// Bursts and drizzles on an irregular clock, across many window edges: no 10 s ever holds
// more than 10 printed lines (a count line is one of them), every line offered is printed
// or counted exactly once, and after 10 quiet seconds a line prints at once.
TEST(ConsoleQuota, NoTenSecondsEverHoldMoreThanTenLines) {
    ConsoleQuota quota{};
    std::vector<std::uint64_t> printed_at;
    std::uint64_t offered = 0;
    std::uint64_t accounted = 0;
    std::uint64_t now = 0;
    std::uint32_t seed = 12345;
    auto next_random = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fffu;
    };
    for (int round = 0; round < 400; ++round) {
        now += next_random() % 1500;  // 0 to 1.5 s between bursts
        const std::uint32_t burst = 1 + next_random() % 6;
        for (std::uint32_t i = 0; i < burst; ++i) {
            now += next_random() % 3;
            ++offered;
            ConsoleVerdict verdict = console_quota_take(&quota, now);
            if (!verdict.print) continue;
            if (verdict.held_count != 0) printed_at.push_back(now);
            printed_at.push_back(now);
            accounted += 1 + verdict.held_count;
        }
    }
    ASSERT_GT(printed_at.size(), 100u);
    for (std::size_t i = kConsoleLinesPerWindow; i < printed_at.size(); ++i) {
        EXPECT_GE(printed_at[i] - printed_at[i - kConsoleLinesPerWindow], kConsoleWindowMs)
            << "11 lines within 10 s, the last at " << printed_at[i];
    }
    EXPECT_EQ(accounted + quota.held, offered);
    const std::uint64_t held = quota.held;
    const ConsoleVerdict after_quiet = console_quota_take(&quota, now + kConsoleWindowMs);
    EXPECT_TRUE(after_quiet.print);
    EXPECT_EQ(after_quiet.held_count, held);
}

// The search's own line goes through the ration: with the target unreachable, every send
// fails; two searches at one tick print ten lines, and the next window starts with the
// count of the others.
TEST_F(DeviceSearchTest, SearchErrorLinesAreRationed) {
    if (!enter_private_netns()) GTEST_SKIP() << "needs root for a private namespace";
    static std::uint64_t now = 100;
    timer_set_tick(&loop_.timers, [] { return now; });
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i) search("10.0.0.5");  // no route: 3 failed attempts each
    now = 10100;
    search("10.0.0.5");
    std::string out = testing::internal::GetCapturedStdout();
    std::string line = "Specify By Search error = 65\r\n";
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += line;
    expected += "... 2 more lines like it were not printed\r\n" + line + line + line;
    EXPECT_EQ(out, expected);
}

TEST_F(DeviceSearchTest, EndpointOpenAsksForTenSecondsAndClearsTheSearch) {
    std::strcpy(services_.search.pending.search_target, "10.0.0.5");
    services_.search.pending.search_age = 1;
    EndpointDescriptor descriptor{};
    descriptor.address_slot = 5;
    std::int32_t timer_ms = 0;
    FakeSocket socket;
    Connection* endpoint = make_fake_connection(&loop_, &socket, kKindDatagram, 12390);
    void* context = endpoint_open(endpoint, &descriptor, &timer_ms);
    EXPECT_EQ(timer_ms, 10000);
    EXPECT_EQ(context, &gateway_);
    EXPECT_EQ(target(), "");
    EXPECT_EQ(services_.search.pending.search_age, 0);
}

TEST_F(DeviceSearchTest, TickAnnouncesTheSlotsCurrentAddressAndAgesTheSearch) {
    FakeSocket socket;
    Connection* endpoint = make_fake_connection(&loop_, &socket, kKindDatagram, 12390, 0);
    EndpointDescriptor descriptor{};
    descriptor.address_slot = 1;
    std::memcpy(endpoint->endpoint_info, &descriptor, sizeof descriptor);
    address_book_set_slot(&gateway_.addresses, 1, 0x0302010Au);  // 10.1.2.3, network order
    InputView view{nullptr, 0, 0, &gateway_};
    std::strcpy(services_.search.pending.search_target, "10.0.0.5");

    endpoint_tick(endpoint, &view);
    EXPECT_EQ(socket.sent, bytes("\x00\x08\x00\x17"
                                 "10.1.2.3"));
    EXPECT_EQ(target(), "10.0.0.5") << "the first tick leaves the target";
    EXPECT_EQ(services_.search.pending.search_age, 1);

    // Rewritten to 172.16.0.9: the next announcement carries it.
    address_book_set_slot(&gateway_.addresses, 1, 0x090010ACu);
    endpoint_tick(endpoint, &view);
    EXPECT_EQ(socket.sent.substr(12), bytes("\x00\x0A\x00\x17"
                                            "172.16.0.9"));
    EXPECT_EQ(target(), "") << "the second tick drops it";
}

}  // namespace
