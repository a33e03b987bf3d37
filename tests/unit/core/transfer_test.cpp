#include "core/transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/support/fake_transport.h"

namespace {

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_core_state();
        conn_ = make_fake_connection(&socket_);
    }
    void TearDown() override { reset_core_state(); }
    bool watched_for_writing() const {
        return interest_contains(&loop_state().write_set, conn_->handle);
    }
    FakeSocket socket_;
    Connection* conn_ = nullptr;
};

std::string bytes(int n, char first = 'a') {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 26));
    return s;
}

TEST(IoBufferTest, AppendMovesPendingBytesOnlyWhenTheyDoNotFit) {
    IoBuffer buffer{};
    buffer.capacity = kBufferCapacity;
    std::string head = bytes(2000);
    ASSERT_EQ(iobuf_append(&buffer, head.data(), 2000), 2000);
    buffer.start = 1000;  // 1000 pending from offset 1000

    ASSERT_EQ(iobuf_append(&buffer, "0123456789", 10), 10);
    EXPECT_EQ(buffer.start, 1000) << "fits behind: nothing moves";

    std::string tail = bytes(100, 'A');
    ASSERT_EQ(iobuf_append(&buffer, tail.data(), 100), 100);
    EXPECT_EQ(buffer.start, 0);
    EXPECT_EQ(buffer.end, 1110);
    EXPECT_EQ(std::string(buffer.data, 1000), head.substr(1000));
    EXPECT_EQ(std::string(buffer.data + 1010, 100), tail);

    std::string too_much = bytes(939);
    EXPECT_EQ(iobuf_append(&buffer, too_much.data(), 939), -1);
    EXPECT_EQ(buffer.end, 1110) << "a failed append stores nothing";
}

TEST_F(TransferTest, SendThatTheSocketTakesWholeQueuesNothing) {
    conn_send(conn_, "hello", 5);
    EXPECT_EQ(socket_.sent, "hello");
    EXPECT_EQ(conn_->out_buf->end, 0);
    EXPECT_FALSE(watched_for_writing());
}

TEST_F(TransferTest, PartialWriteQueuesTheRestAndFlushDrainsIt) {
    std::string data = bytes(300);
    socket_.accept_limit = 100;
    conn_send(conn_, data.data(), 300);
    EXPECT_EQ(socket_.sent, data.substr(0, 100));
    EXPECT_EQ(conn_->out_buf->end - conn_->out_buf->start, 200);
    EXPECT_TRUE(watched_for_writing());

    // Queued bytes keep their place: new output goes behind them, without a write.
    int writes = socket_.write_calls;
    conn_send(conn_, "XYZ", 3);
    EXPECT_EQ(socket_.write_calls, writes);

    socket_.accept_limit = 0;
    conn_flush(conn_);
    EXPECT_EQ(conn_->out_buf->start, 0) << "a write of 0 leaves start where it was";
    socket_.accept_limit = 150;
    conn_flush(conn_);
    EXPECT_EQ(socket_.sent, data + "XYZ");
    EXPECT_EQ(conn_->out_buf->start, 0);
    EXPECT_EQ(conn_->out_buf->end, 0);
    // Drained: no longer watched, so an idle writable socket does not wake the loop.
    EXPECT_FALSE(watched_for_writing());
}

TEST_F(TransferTest, OverflowDropsEverythingQueuedAndKeepsTheConnection) {
    socket_.accept_limit = 0;
    std::string first = bytes(2000);
    conn_send(conn_, first.data(), 2000);
    std::string more = bytes(100);
    conn_send(conn_, more.data(), 100);
    EXPECT_EQ(conn_->out_buf->end, 0);
    EXPECT_EQ(conn_->out_buf->start, 0);
    EXPECT_FALSE(conn_is_closing(conn_));

    socket_.accept_limit = -1;
    conn_flush(conn_);
    EXPECT_EQ(socket_.sent, "") << "none of the 2100 bytes is ever sent";
}

// Output whole or not at all. Every unit is a frame numbered by its code; the peer's
// stream is cut into frames by their headers, and a frame that does not start where the
// previous one ended shows up as a wrong code, a wrong fill byte, or bytes left over.
std::string numbered_frame(int number, int size) {
    std::string f(static_cast<size_t>(size), static_cast<char>('A' + number));
    int length = size - 4;
    f[0] = static_cast<char>(length >> 8);
    f[1] = static_cast<char>(length & 0xFF);
    f[2] = 0;
    f[3] = static_cast<char>(number);
    return f;
}

// The numbers of the whole frames in a stream; -1 marks a stream out of step.
std::vector<int> frames_in(const std::string& stream) {
    std::vector<int> numbers;
    std::size_t at = 0;
    while (at + 4 <= stream.size()) {
        auto length = static_cast<std::size_t>((static_cast<unsigned char>(stream[at]) << 8) |
                                               static_cast<unsigned char>(stream[at + 1]));
        int number = static_cast<unsigned char>(stream[at + 3]);
        if (at + 4 + length > stream.size() ||
            stream.substr(at + 4, length) != std::string(length, static_cast<char>('A' + number))) {
            break;
        }
        numbers.push_back(number);
        at += 4 + length;
    }
    if (at != stream.size()) numbers.push_back(-1);
    return numbers;
}

struct Step {
    enum Kind { Send, Queue, Flush } kind;
    int size;    // Send, Queue: the frame's size (its number is the step's index)
    int budget;  // bytes the socket takes from here on (-1: all it is given)
};

struct WholeFrameCase {
    const char* what;
    std::vector<Step> steps;
    std::vector<int> delivered;  // once the peer reads everything again
    bool ends = false;           // the connection ends instead
};

TEST_F(TransferTest, PeerReceivesEveryFrameWholeOrNotAtAll) {
    using S = Step;
    const WholeFrameCase cases[] = {
        {"a partial write queues the rest; a write of 1 byte too",
         {{S::Send, 300, 100}, {S::Send, 50, 1}, {S::Flush, 0, 1}},
         {0, 1}},
        {"a frame larger than the buffer whose tail fits",
         {{S::Send, 3072, 1500}, {S::Send, 400, 0}},
         {0, 1}},
        {"the drop keeps the tail of a frame partly written and drops whole frames",
         {{S::Send, 3072, 1500}, {S::Send, 400, 0}, {S::Send, 200, 0}, {S::Send, 100, -1}},
         {0, 3}},
        {"queued frames are written before a frame that does not fit is dropped",
         {{S::Send, 1200, 0}, {S::Send, 800, -1}, {S::Send, 3072, -1}},
         {0, 1, 2}},
        {"a peer that does not read loses whole frames only",
         {{S::Send, 1000, 0}, {S::Send, 1000, 0}, {S::Send, 100, 0}, {S::Send, 60, -1}},
         {3}},
        {"gathered frames, written once: a frame that does not fit writes the queue first",
         {{S::Queue, 1000, 1200}, {S::Queue, 1000, 1200}, {S::Queue, 500, 1200}},
         {0, 1, 2}},
        {"gathered frames: the socket takes part; the rest of the started frame stays",
         {{S::Queue, 1000, 1200}, {S::Queue, 1000, 1200}, {S::Queue, 1500, 1200}},
         {0, 1}},
        {"gathered frames: a frame larger than the buffer follows the drained queue",
         {{S::Queue, 500, -1}, {S::Queue, 3072, -1}},
         {0, 1}},
        {"a frame cut on the wire whose tail no buffer holds ends the connection",
         {{S::Send, 3072, 1000}, {S::Send, 10, -1}},
         {},
         true},
        {"a write of 1 byte of a full chunk frame ends it too", {{S::Send, 3072, 1}}, {}, true},
    };
    for (const WholeFrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset_core_state();
        FakeSocket peer;
        Connection* conn = make_fake_connection(&peer);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            peer.budget = step.budget;
            std::string f = numbered_frame(static_cast<int>(i), step.size);
            if (step.kind == Step::Send) conn_send(conn, f.data(), step.size);
            if (step.kind == Step::Queue) conn_queue(conn, f.data(), step.size);
            if (step.kind == Step::Flush) conn_flush(conn);
        }
        EXPECT_EQ(conn_is_closing(conn), c.ends);
        peer.budget = -1;
        peer.accept_limit = -1;
        conn_flush(conn);
        if (c.ends) {
            // Nothing after the cut, ever: the peer sees the connection end.
            std::size_t cut = peer.sent.size();
            std::string more = numbered_frame(9, 40);
            conn_send(conn, more.data(), 40);
            conn_queue(conn, more.data(), 40);
            conn_flush(conn);
            EXPECT_EQ(peer.sent.size(), cut);
            EXPECT_LT(cut, 3072u);
            continue;
        }
        EXPECT_EQ(frames_in(peer.sent), c.delivered);
        EXPECT_EQ(conn->out_buf->end, 0);
        EXPECT_FALSE(interest_contains(&loop_state().write_set, conn->handle));
    }
}

// Output gathered over a read pass and written once reaches the peer exactly as output
// written at once would: the same frames, whole, and the same drops. Each case is run both
// ways against a peer that takes `budget` bytes in all and then stops reading; at the end
// it reads everything again.
struct GatherCase {
    const char* what;
    std::vector<int> sizes;      // frames handed over in one pass, numbered by index
    int budget;                  // -1: the peer reads all it is given
    std::vector<int> delivered;  // empty with ends: the connection ends instead
    bool ends = false;
    std::size_t gathered_writes = 0;  // writes the gathered pass makes; 0: not checked
};

TEST_F(TransferTest, GatheredOutputReachesThePeerAsImmediateOutputWould) {
    const GatherCase cases[] = {
        {"small frames leave in one write", {100, 200, 300}, -1, {0, 1, 2}, false, 1},
        {"a frame that does not fit writes the queue first",
         {1000, 1000, 1000},
         -1,
         {0, 1, 2},
         false,
         2},
        {"the peer takes part: the started frame's tail stays, whole frames are dropped",
         {1000, 1000, 1000, 1000, 100},
         1500,
         {0, 1, 4}},
        {"a peer that does not read loses whole frames only", {1000, 1000, 100, 60}, 0, {3}},
        {"a frame larger than the buffer leaves after the queue, the next one is gathered",
         {500, 3072, 200},
         -1,
         {0, 1, 2},
         false,
         3},
        {"a frame larger than the buffer cut on the wire ends the connection",
         {100, 3072, 50},
         1000,
         {},
         true},
    };
    for (const GatherCase& c : cases) {
        for (bool gathered : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (gathered ? " (gathered)" : " (at once)"));
            reset_core_state();
            FakeSocket peer;
            FakeSocket other;
            Connection* conn = make_fake_connection(&peer);
            Connection* idle = make_fake_connection(&other);
            peer.budget = c.budget;
            if (gathered) conn_gather_begin();
            for (std::size_t i = 0; i < c.sizes.size(); ++i) {
                std::string f = numbered_frame(static_cast<int>(i), c.sizes[i]);
                conn_send(conn, f.data(), c.sizes[i]);
            }
            if (gathered) {
                if (c.gathered_writes == 1) {
                    EXPECT_TRUE(peer.writes.empty()) << "nothing leaves before the pass ends";
                }
                conn_gather_end();
                if (c.gathered_writes != 0) {
                    EXPECT_EQ(peer.writes.size(), c.gathered_writes);
                }
            }
            EXPECT_EQ(conn_is_closing(conn), c.ends);
            EXPECT_EQ(other.write_calls, 0) << "a connection given nothing is not written";
            EXPECT_FALSE(conn_is_closing(idle));
            peer.budget = -1;
            conn_flush(conn);
            if (c.ends) {
                EXPECT_LT(peer.sent.size(), 100u + 3072u) << "nothing after the cut";
                continue;
            }
            EXPECT_EQ(frames_in(peer.sent), c.delivered);
            EXPECT_FALSE(interest_contains(&loop_state().write_set, conn->handle));
        }
    }
}

// Outside the read pass (timers, the interface refresh) output is written at once, and a
// datagram endpoint is never gathered.
TEST_F(TransferTest, OnlyStreamOutputDuringTheReadPassIsGathered) {
    FakeSocket udp;
    udp.datagram = true;
    Connection* endpoint = make_fake_connection(&udp, kKindUdpEndpoint, 12390);
    conn_gather_begin();
    conn_send(endpoint, "datagram", 8);
    conn_send(conn_, "gathered", 8);
    EXPECT_EQ(udp.writes, std::vector<std::string>{"datagram"});
    EXPECT_EQ(socket_.sent, "");
    conn_gather_end();
    EXPECT_EQ(socket_.sent, "gathered");

    conn_send(conn_, "at once", 7);
    EXPECT_EQ(socket_.sent, "gatheredat once");
    EXPECT_EQ(socket_.write_calls, 2);
}

// A datagram endpoint sends each queued datagram on its own: merged, two announcements
// would be one datagram no device can parse.
TEST_F(TransferTest, DatagramEndpointSendsEachDatagramOnItsOwnOrNotAtAll) {
    FakeSocket udp;
    udp.datagram = true;
    Connection* endpoint = make_fake_connection(&udp, kKindUdpEndpoint, 12390);
    const std::string first = numbered_frame(1, 14);
    const std::string second = numbered_frame(2, 20);
    const std::string third = numbered_frame(3, 18);

    udp.budget = 0;  // the socket would block
    conn_send(endpoint, first.data(), 14);
    conn_send(endpoint, second.data(), 20);
    conn_send(endpoint, third.data(), 18);
    EXPECT_TRUE(udp.writes.empty());
    EXPECT_TRUE(interest_contains(&loop_state().write_set, endpoint->handle));

    udp.budget = 30;  // room for the first datagram, not for the second as well
    conn_flush(endpoint);
    EXPECT_EQ(udp.writes, std::vector<std::string>{first});
    udp.budget = -1;
    conn_flush(endpoint);
    EXPECT_EQ(udp.writes, (std::vector<std::string>{first, second, third}));
    EXPECT_EQ(endpoint->out_buf->end, 0);

    // A send reported as shorter than the datagram still sent one datagram: its rest is
    // never sent as a datagram of its own.
    udp.datagram = false;
    udp.accept_limit = 5;
    conn_send(endpoint, first.data(), 14);
    EXPECT_EQ(udp.writes.size(), 4u);
    EXPECT_EQ(endpoint->out_buf->end, 0);

    // A full queue drops whole datagrams only.
    udp.writes.clear();
    udp.datagram = true;
    udp.accept_limit = -1;
    udp.budget = 0;
    for (int i = 0; i < 200; ++i) conn_send(endpoint, second.data(), 20);
    udp.budget = -1;
    conn_flush(endpoint);
    EXPECT_FALSE(udp.writes.empty());
    for (const std::string& d : udp.writes) EXPECT_EQ(d, second);
    EXPECT_FALSE(conn_is_closing(endpoint));
}

TEST_F(TransferTest, WriteFailureMarksForClosingAndKeepsQueuedBytes) {
    socket_.accept_limit = 2;
    conn_send(conn_, "abcdef", 6);
    socket_.fail_write = true;
    conn_flush(conn_);
    EXPECT_TRUE(conn_is_closing(conn_));
    EXPECT_EQ(conn_->out_buf->end - conn_->out_buf->start, 4);

    reset_core_state();
    FakeSocket other;
    other.fail_write = true;
    Connection* c = make_fake_connection(&other);
    conn_send(c, "x", 1);
    EXPECT_TRUE(conn_is_closing(c));
}

struct HookLog {
    std::vector<std::string> offered;
    std::vector<int> consume;  // what to return on each call; 0 when exhausted
    std::size_t calls = 0;
};
HookLog* hook_log = nullptr;

int scripted_hook(Connection*, InputView* view) {
    hook_log->offered.emplace_back(view->data, static_cast<size_t>(view->length));
    return hook_log->calls < hook_log->consume.size() ? hook_log->consume[hook_log->calls++] : 0;
}

TEST_F(TransferTest, ShortReadEndsTheFillThenTheHookIsOfferedUntilItWaits) {
    HookLog log;
    log.consume = {10};
    hook_log = &log;
    conn_->on_frame = scripted_hook;
    socket_.incoming = {bytes(25), bytes(20, 'f')};

    // 25 bytes where 2048 were offered: the socket is drained, asking again would only
    // hear "nothing now".
    conn_read(conn_);
    EXPECT_EQ(socket_.read_calls, 1);
    ASSERT_EQ(log.offered.size(), 2u);
    EXPECT_EQ(log.offered[0], bytes(25));
    EXPECT_EQ(log.offered[1], bytes(25).substr(10));
    EXPECT_EQ(conn_->in_buf->start, 0);
    EXPECT_EQ(conn_->in_buf->end, 15);
    EXPECT_EQ(std::string(conn_->in_buf->data, 15), log.offered[1]);

    // The next pass reads what came later, behind what is pending.
    conn_read(conn_);
    EXPECT_EQ(socket_.read_calls, 2);
    EXPECT_EQ(log.offered.back(), bytes(25).substr(10) + bytes(20, 'f'));
}

TEST_F(TransferTest, NegativeHookOrReadFailureMarksForClosing) {
    HookLog log;
    log.consume = {-1};
    hook_log = &log;
    conn_->on_frame = scripted_hook;
    socket_.incoming = {"abc"};
    conn_read(conn_);
    EXPECT_TRUE(conn_is_closing(conn_));

    // A request followed at once by the peer's close, which the wait reported: the reads
    // go on past the short one, see the close, and the request is never offered.
    reset_core_state();
    FakeSocket closing;
    closing.incoming = {"request"};
    closing.fail_read = true;
    Connection* c = make_fake_connection(&closing);
    HookLog none;
    hook_log = &none;
    c->on_frame = scripted_hook;
    c->flags |= kFlagHangUpSeen;
    conn_read(c);
    EXPECT_TRUE(conn_is_closing(c));
    EXPECT_TRUE(none.offered.empty());
}

// A hook that consumes every whole 64-byte unit and records what it consumed.
std::string consumed_units;
int consume_units(Connection*, InputView* view) {
    int whole = view->length / 64 * 64;
    consumed_units.append(view->data, static_cast<size_t>(whole));
    return whole;
}

TEST_F(TransferTest, FullBufferHandledAsksToBeReadAgainAShortReadOrAStallDoesNot) {
    conn_->on_frame = consume_units;
    consumed_units.clear();
    // Three buffers' worth and a little more, as one long arrival: every read but the
    // last fills the buffer.
    std::string arrival;
    for (int i = 0; i < 3 * 32 + 3; ++i) arrival += bytes(64, static_cast<char>('A' + i % 26));
    socket_.incoming = {arrival};

    std::vector<bool> again;
    do {
        conn_read(conn_);
        again.push_back((conn_->flags & kFlagReadAgain) != 0);
    } while (again.back() && again.size() < 10);
    EXPECT_EQ(again, (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(socket_.read_calls, 4) << "one read per call: full, full, full, short";
    EXPECT_EQ(consumed_units, arrival);

    // A full buffer whose hook consumes nothing is a stall, not a busy peer.
    HookLog log;
    hook_log = &log;
    conn_->on_frame = scripted_hook;
    socket_.incoming = {bytes(2048), bytes(100)};
    conn_read(conn_);
    EXPECT_EQ(conn_->flags & kFlagReadAgain, 0u);
}

TEST_F(TransferTest, StalledStreamKeepsItsBytesDiscardsLaterInputAndNoticesTheClose) {
    HookLog log;
    hook_log = &log;
    conn_->on_frame = scripted_hook;
    std::string full = bytes(2048);
    socket_.incoming = {full, "more"};

    conn_read(conn_);
    EXPECT_EQ(conn_->in_buf->end, 2048);
    EXPECT_FALSE(conn_is_closing(conn_));
    std::size_t offers = log.offered.size();

    // Later input can never be delivered: it is read (so the socket does not stay
    // readable and wake every wait) and thrown away; the 2048 bytes stay as they were.
    socket_.incoming = {"later", "still later"};
    conn_read(conn_);
    EXPECT_TRUE(socket_.incoming.empty());
    EXPECT_EQ(log.offered.size(), offers);
    EXPECT_EQ(std::string(conn_->in_buf->data, 2048), full);
    EXPECT_TRUE(interest_contains(&loop_state().read_set, conn_->handle));

    // It stays writable, and the peer's close ends it.
    conn_send(conn_, "out", 3);
    EXPECT_EQ(socket_.sent, "out");
    socket_.fail_read = true;
    conn_read(conn_);
    EXPECT_TRUE(conn_is_closing(conn_));
}

TEST_F(TransferTest, DatagramEndpointKeepsNothingUnfinishedBetweenReads) {
    FakeSocket udp;
    Connection* endpoint = make_fake_connection(&udp, kKindUdpEndpoint, 12390);
    HookLog log;
    log.consume = {10};
    hook_log = &log;
    endpoint->on_frame = scripted_hook;
    // Two datagrams read in one pass are offered as one run; what is left unfinished
    // after the hook is done is dropped.
    udp.incoming = {bytes(10), bytes(15, 'k')};
    conn_read(endpoint);
    ASSERT_EQ(log.offered.size(), 2u);
    EXPECT_EQ(log.offered[0], bytes(10) + bytes(15, 'k'));
    EXPECT_EQ(endpoint->in_buf->end, 0);

    // A buffer filled with a unit that can never complete does not stop the endpoint.
    udp.incoming = {bytes(1000), bytes(1048)};
    conn_read(endpoint);
    EXPECT_EQ(endpoint->in_buf->end, 0);
    udp.incoming = {bytes(5)};
    conn_read(endpoint);
    EXPECT_EQ(udp.incoming.size(), 0u);
}

}  // namespace
