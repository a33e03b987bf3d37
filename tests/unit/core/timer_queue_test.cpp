/*
 * Tests the loop's timer queue through timer_create, timer_expire, timer_cancel and
 * timer_queue_first, and the connection timers built on it with conn_timer_start and conn_destroy.
 * Each test starts from a reset loop whose fake clock reads 1000, so a new timer is due at that
 * clock plus its period. Callbacks append their string argument to one shared list, so tests can
 * compare firing order. TearDown turns off forced allocation failure, so a test that forces it
 * cannot affect the next one.
 */
#include "core/timer_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/event_loop.h"
#include "tests/unit/support/fake_transport.h"

namespace {

class TimerTest : public ::testing::Test {
protected:
    LoopState loop_{};
    void SetUp() override {
        reset_loop(&loop_);
        fake_clock_install(&loop_, 1000);
        fired.clear();
    }
    void TearDown() override {
        zv_alloc_fail_after(-1);
        reset_loop(&loop_);
    }
    // Static because record is passed as a plain function with only a void* argument, so it cannot
    // reach a fixture instance.
    static std::vector<std::string> fired;
    static void record(void* arg) { fired.emplace_back(static_cast<const char*>(arg)); }
};
std::vector<std::string> TimerTest::fired;

char kA[] = "a";
char kB[] = "b";
char kC[] = "c";

// The due times are b 1500, a 1100 and c 1500. One pass at 1500 fires a first by due time, then b
// before c because equal due times keep creation order.
TEST_F(TimerTest, EqualDueTimesFireInCreationOrder) {
    timer_create(&loop_.timers, 500, -1, record, kB);
    timer_create(&loop_.timers, 100, -1, record, kA);
    timer_create(&loop_.timers, 500, -1, record, kC);
    timer_expire(&loop_.timers, 1500);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(TimerTest, TicksPastThirtyTwoBitsKeepTimersInOrder) {
    // A 32-bit millisecond tick wraps after about 49.7 days; this one does not.
    const std::uint64_t near_wrap = 0xFFFFFFFFull - 5;
    fake_clock_set(near_wrap);
    timer_create(&loop_.timers, 10, -1, record, kA);  // due past 2^32
    timer_expire(&loop_.timers, near_wrap + 9);
    EXPECT_TRUE(fired.empty());
    timer_expire(&loop_.timers, near_wrap + 10);
    EXPECT_EQ(fired.size(), 1u);
    ASSERT_NE(timer_queue_first(&loop_.timers), nullptr);
    // The repeating timer is rescheduled from the pass time: near_wrap + 10 plus its period of 10
    // gives near_wrap + 20.
    EXPECT_EQ(timer_queue_first(&loop_.timers)->due, static_cast<std::int64_t>(near_wrap + 20));
    // At near_wrap + 15 the next timer is 5 ms away, and the test expects that as 5 * 1024 in the
    // microseconds field.
    EXPECT_EQ(loop_timeout(loop_.timers, near_wrap + 15).microseconds, 5 * 1024);
}

TEST_F(TimerTest, LateFiringShiftsEveryLaterPeriod) {
    timer_create(&loop_.timers, 10000, -1, record, kA);  // due 11000
    timer_expire(&loop_.timers, 10999);
    EXPECT_TRUE(fired.empty());
    timer_expire(&loop_.timers, 11003);  // the pass started 3 ms late
    EXPECT_EQ(fired.size(), 1u);
    ASSERT_NE(timer_queue_first(&loop_.timers), nullptr);
    // The next due time is the pass time 11003 plus 10000, not 11000 plus 10000, so the 3 ms delay
    // carries into every later period.
    EXPECT_EQ(timer_queue_first(&loop_.timers)->due, 21003);
    timer_expire(&loop_.timers, 21002);
    EXPECT_EQ(fired.size(), 1u);
    timer_expire(&loop_.timers, 21003);
    EXPECT_EQ(fired.size(), 2u);
}

TEST_F(TimerTest, CancelRemovesExactlyThatTimer) {
    std::int32_t a = timer_create(&loop_.timers, 100, -1, record, kA);
    timer_create(&loop_.timers, 100, -1, record, kB);
    timer_cancel(&loop_.timers, a);
    timer_cancel(&loop_.timers, 424242);  // unknown: nothing happens
    timer_expire(&loop_.timers, 5000);
    EXPECT_EQ(fired, (std::vector<std::string>{"b"}));
}

// A count of 2 fires at 1100 and 1200, then the timer leaves the queue, so a far later pass fires
// nothing more.
TEST_F(TimerTest, PositiveRepeatCountFiresThatOftenThenReleases) {
    timer_create(&loop_.timers, 100, 2, record, kA);
    timer_expire(&loop_.timers, 1100);
    timer_expire(&loop_.timers, 1200);
    EXPECT_EQ(timer_queue_first(&loop_.timers), nullptr);
    timer_expire(&loop_.timers, 99999);
    EXPECT_EQ(fired.size(), 2u);
}

TEST_F(TimerTest, CreationFailureReturnsZeroAndQueuesNothing) {
    // With allocation failing at once, timer_create reports 0. This is why a valid id is never 0,
    // as the id test checks.
    zv_alloc_fail_after(0);
    EXPECT_EQ(timer_create(&loop_.timers, 100, -1, record, kA), 0);
    EXPECT_EQ(timer_queue_first(&loop_.timers), nullptr);
}

int ticks = 0;
// As a timer hook it is handed an empty view, null data and length 0, rather than input.
int count_tick(Connection*, InputView* view) {
    EXPECT_EQ(view->data, nullptr);
    EXPECT_EQ(view->length, 0);
    ++ticks;
    return 0;
}

// A connection gets a timer only with both a period and a hook; starting it again while
// it runs adds no second one; a timer that cannot be made ends the connection.
TEST_F(TimerTest, ConnectionTimerNeedsAPeriodAndAHookAndRunsOnce) {
    struct Case {
        const char* name;
        std::int32_t period_ms;
        TimerHook hook;
        int starts;
        int ticks_in_a_second;
    };
    const Case cases[] = {
        {"no period", 0, count_tick, 1, 0},
        {"no hook", 50, nullptr, 1, 0},
        {"period and hook", 50, count_tick, 1, 20},
        {"started again while it runs", 50, count_tick, 3, 20},
    };
    for (const Case& c : cases) {
        reset_loop(&loop_);
        fake_clock_install(&loop_, 1000);
        FakeSocket socket;
        Connection* connection = make_fake_connection(&loop_, &socket);
        ASSERT_NE(connection, nullptr);
        connection->timer_ms = c.period_ms;
        for (int i = 0; i < c.starts; ++i) conn_timer_start(connection, c.hook);
        ticks = 0;
        // The clock steps one millisecond at a time. A 50 ms period started at 1000 fires at 1050,
        // 1100 and so on up to 2000, which is 20 times; a second timer from a repeated start would
        // double that.
        for (std::uint64_t now = 1001; now <= 2000; ++now) timer_expire(&loop_.timers, now);
        EXPECT_EQ(ticks, c.ticks_in_a_second) << c.name;
        EXPECT_FALSE(conn_is_closing(connection)) << c.name;
    }

    reset_loop(&loop_);
    fake_clock_install(&loop_, 1000);
    FakeSocket socket;
    Connection* failing = make_fake_connection(&loop_, &socket);
    ASSERT_NE(failing, nullptr);
    failing->timer_ms = 50;
    // The timer's allocation fails, so the connection must be marked closing and no tick may ever
    // fire.
    zv_alloc_fail_after(0);
    conn_timer_start(failing, count_tick);
    zv_alloc_fail_after(-1);
    EXPECT_TRUE(conn_is_closing(failing));
    ticks = 0;
    timer_expire(&loop_.timers, 99999);
    EXPECT_EQ(ticks, 0);
}

TEST_F(TimerTest, DestroyedConnectionsTimerNeverFiresAgain) {
    FakeSocket socket;
    Connection* c = make_fake_connection(&loop_, &socket);
    c->timer_ms = 50;
    ticks = 0;
    conn_timer_start(c, count_tick);
    timer_expire(&loop_.timers, 1050);
    EXPECT_EQ(ticks, 1);
    // conn_destroy takes the connection's timer out of the queue, so no later pass can call its
    // hook.
    conn_destroy(c);
    EXPECT_EQ(timer_queue_first(&loop_.timers), nullptr);
    timer_expire(&loop_.timers, 99999);
    EXPECT_EQ(ticks, 1);
}

TEST_F(TimerTest, IdsNameTheirOwnTimerBeyondSixteenBits) {
    // One long-lived connection timer, then more than 65,536 short-lived ones: every id is
    // unique among queued timers and non-zero, and cancelling a newer id whose low 16
    // bits equal the old one's leaves the old timer alone.
    FakeSocket socket;
    Connection* keeper = make_fake_connection(&loop_, &socket);
    keeper->timer_ms = 1000;
    ASSERT_EQ(conn_timer_start(keeper, count_tick), 0);
    std::int32_t kept = keeper->timer_id;

    // 70000 creations push ids past 65536, so some later id shares kept's low 16 bits and must
    // still differ from it.
    for (int i = 0; i < 70000; ++i) {
        std::int32_t id = timer_create(&loop_.timers, 5, -1, record, kA);
        ASSERT_NE(id, 0);
        ASSERT_NE(id, kept);
        timer_cancel(&loop_.timers, id);
    }
    // alias has the same low 16 bits as kept; cancelling it must leave the keeper's timer queued.
    std::int32_t alias = kept + 65536;
    timer_cancel(&loop_.timers, alias);
    ASSERT_NE(timer_queue_first(&loop_.timers), nullptr);
    EXPECT_EQ(timer_queue_first(&loop_.timers)->id, kept);

    conn_destroy(keeper);
    EXPECT_EQ(timer_queue_first(&loop_.timers), nullptr);
}

}  // namespace
