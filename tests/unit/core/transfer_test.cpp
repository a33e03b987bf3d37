#include "core/transfer.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tests/unit/support/fake_transport.h"

namespace {

class TransferTest : public ::testing::Test {
protected:
    LoopState loop_{};
    void SetUp() override {
        reset_loop(&loop_);
        conn_ = make_fake_connection(&loop_, &socket_);
    }
    void TearDown() override { reset_loop(&loop_); }
    bool watched_for_writing() const { return interest_contains(&loop_.write_set, conn_->handle); }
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
        reset_loop(&loop_);
        FakeSocket peer;
        Connection* conn = make_fake_connection(&loop_, &peer);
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
        EXPECT_FALSE(interest_contains(&loop_.write_set, conn->handle));
        // The counters: every frame handed over, and as dropped exactly those the peer
        // never got; the bytes are the transport's to count.
        std::uint64_t handed = 0;
        for (const Step& step : c.steps) handed += step.kind == Step::Flush ? 0 : 1;
        EXPECT_EQ(conn->counters.units_out, handed);
        EXPECT_EQ(conn->counters.units_dropped, handed - c.delivered.size());
    }
}

// Output gathered over a read pass leaves in one write per connection, and every frame
// meets the fate it would have met written at once: for every socket budget from nothing
// to all, the peer (which reads everything once the pass is over) receives the same bytes,
// and the connection ends in the same cases. Some cases start with output queued by an
// earlier pass that the socket did not take.
struct GatherCase {
    const char* what;
    std::vector<int> queued;  // frames left queued by an earlier pass
    std::vector<int> sizes;   // frames handed over in the pass
};

TEST_F(TransferTest, GatheredOutputMeetsTheFateOfOutputWrittenAtOnceForEveryBudget) {
    const GatherCase cases[] = {
        {"frames that overflow the buffer", {}, {1000, 1000, 1000, 1000, 100}},
        {"many small frames", {}, std::vector<int>(40, 64)},
        {"a frame larger than the buffer between small ones", {}, {100, 3072, 50, 60}},
        {"output queued before the pass goes first", {700, 300}, {1000, 600, 900, 64}},
        {"a full queue before the pass", {2000}, {40, 1500, 40}},
    };
    for (const GatherCase& c : cases) {
        int number = 0;
        std::vector<std::string> earlier;
        std::vector<std::string> frames;
        int total = 0;
        for (int size : c.queued) earlier.push_back(numbered_frame(number++, size));
        for (int size : c.sizes) frames.push_back(numbered_frame(number++, size));
        for (const std::string& f : frames) total += static_cast<int>(f.size());

        for (int budget = 0; budget <= total + 1; ++budget) {
            std::string received[2];
            bool ended[2] = {false, false};
            for (int gathered = 0; gathered < 2; ++gathered) {
                SCOPED_TRACE(std::string(c.what) + ", budget " + std::to_string(budget) +
                             (gathered ? " (gathered)" : " (at once)"));
                reset_loop(&loop_);
                FakeSocket peer;
                FakeSocket other;
                Connection* conn = make_fake_connection(&loop_, &peer);
                make_fake_connection(&loop_, &other);
                peer.budget = 0;
                for (const std::string& f : earlier) {
                    conn_send(conn, f.data(), static_cast<int>(f.size()));
                }
                peer.budget = budget;
                const int writes_before = peer.write_calls;
                if (gathered) conn_gather_begin(&loop_);
                for (const std::string& f : frames) {
                    conn_send(conn, f.data(), static_cast<int>(f.size()));
                }
                if (gathered) {
                    EXPECT_EQ(peer.write_calls, writes_before) << "nothing leaves before the end";
                    conn_gather_end(&loop_);
                    EXPECT_EQ(peer.write_calls, writes_before + 1) << "one write for the pass";
                }
                EXPECT_EQ(other.write_calls, 0) << "a connection given nothing is not written";
                ended[gathered] = conn_is_closing(conn);
                peer.budget = -1;
                conn_flush(conn);
                received[gathered] = peer.sent;
                if (!ended[gathered]) {
                    std::vector<int> got = frames_in(peer.sent);
                    EXPECT_TRUE(got.empty() || got.back() != -1) << "whole frames only";
                    EXPECT_FALSE(interest_contains(&loop_.write_set, conn->handle));
                }
            }
            ASSERT_EQ(ended[1], ended[0]) << c.what << ", budget " << budget;
            ASSERT_EQ(frames_in(received[1]), frames_in(received[0]))
                << c.what << ", budget " << budget;
            ASSERT_EQ(received[1], received[0]) << c.what << ", budget " << budget;
        }
    }
}

// The fates themselves, for a few budgets of the first case above: what arrives whole and
// what is dropped.
TEST_F(TransferTest, GatheredOutputDropsWholeFramesWhenTheSocketIsFull) {
    struct Fate {
        int budget;
        std::vector<int> delivered;
    };
    const std::vector<int> sizes = {1000, 1000, 1000, 1000, 100};
    const Fate fates[] = {
        {-1, {0, 1, 2, 3, 4}},  // room for all: one write
        {4100, {0, 1, 2, 3, 4}},
        {2500, {0, 1, 2, 3, 4}},  // frame 2's tail and frame 3 fit the buffer, then frame 4
        {1500, {0, 1, 4}},        // frame 1's tail and frame 2 fit; frame 3 drops frame 2
        {0, {3, 4}},              // 0 and 1 fill the buffer, 2 drops them with itself
    };
    for (const Fate& fate : fates) {
        SCOPED_TRACE("budget " + std::to_string(fate.budget));
        reset_loop(&loop_);
        FakeSocket peer;
        Connection* conn = make_fake_connection(&loop_, &peer);
        peer.budget = fate.budget;
        conn_gather_begin(&loop_);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::string f = numbered_frame(static_cast<int>(i), sizes[i]);
            conn_send(conn, f.data(), sizes[i]);
        }
        conn_gather_end(&loop_);
        EXPECT_EQ(peer.write_calls, 1);
        peer.budget = -1;
        conn_flush(conn);
        EXPECT_EQ(frames_in(peer.sent), fate.delivered);
        EXPECT_FALSE(conn_is_closing(conn));
        EXPECT_EQ(conn->counters.units_out, sizes.size());
        EXPECT_EQ(conn->counters.units_dropped, sizes.size() - fate.delivered.size());
    }
}

// When the staging area runs out mid-pass, what is staged leaves first, so order holds.
TEST_F(TransferTest, StagingAreaThatRunsOutWritesWhatItHoldsAndGoesOn) {
    FakeSocket second_socket;
    Connection* second = make_fake_connection(&loop_, &second_socket);
    std::vector<int> numbers;
    conn_gather_begin(&loop_);
    const int frames = kStageCapacity / 1000 + 5;
    for (int i = 0; i < frames; ++i) {
        std::string f = numbered_frame(i % 200, 1000);
        conn_send(i % 2 == 0 ? conn_ : second, f.data(), 1000);
    }
    EXPECT_EQ(socket_.write_calls, 1) << "the full area was written once";
    conn_gather_end(&loop_);
    EXPECT_EQ(socket_.write_calls, 2);
    EXPECT_EQ(second_socket.write_calls, 2);
    std::vector<int> even;
    std::vector<int> odd;
    for (int i = 0; i < frames; ++i) (i % 2 == 0 ? even : odd).push_back(i % 200);
    EXPECT_EQ(frames_in(socket_.sent), even);
    EXPECT_EQ(frames_in(second_socket.sent), odd);
}

// Each loop stages in its own areas: a second loop's pass in the middle of the first's
// leaves the first's staged units as they were.
TEST_F(TransferTest, TwoLoopsGatheringAtOnceKeepTheirOwnStagedOutput) {
    auto other = std::make_unique<LoopState>();
    loop_state_init(other.get(), nullptr);  // reset_loop would forget this loop's sockets
    FakeSocket other_socket;
    Connection* other_conn = make_fake_connection(other.get(), &other_socket);
    conn_gather_begin(&loop_);
    conn_send(conn_, "first loop", 10);
    conn_gather_begin(other.get());
    conn_send(other_conn, "SECOND", 6);
    conn_gather_end(other.get());
    conn_gather_end(&loop_);
    EXPECT_EQ(socket_.sent, "first loop");
    EXPECT_EQ(other_socket.sent, "SECOND");
    loop_state_close(other.get());
}

// Outside the read pass (timers, the interface refresh) output is written at once, and a
// datagram endpoint is never gathered.
TEST_F(TransferTest, OnlyStreamOutputDuringTheReadPassIsGathered) {
    FakeSocket udp;
    udp.datagram = true;
    Connection* endpoint = make_fake_connection(&loop_, &udp, kKindDatagram, 12390);
    conn_gather_begin(&loop_);
    conn_send(endpoint, "datagram", 8);
    conn_send(conn_, "gathered", 8);
    EXPECT_EQ(udp.writes, std::vector<std::string>{"datagram"});
    EXPECT_EQ(socket_.sent, "");
    conn_gather_end(&loop_);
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
    Connection* endpoint = make_fake_connection(&loop_, &udp, kKindDatagram, 12390);
    const std::string first = numbered_frame(1, 14);
    const std::string second = numbered_frame(2, 20);
    const std::string third = numbered_frame(3, 18);

    udp.budget = 0;  // the socket would block
    conn_send(endpoint, first.data(), 14);
    conn_send(endpoint, second.data(), 20);
    conn_send(endpoint, third.data(), 18);
    EXPECT_TRUE(udp.writes.empty());
    EXPECT_TRUE(interest_contains(&loop_.write_set, endpoint->handle));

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

    reset_loop(&loop_);
    FakeSocket other;
    other.fail_write = true;
    Connection* c = make_fake_connection(&loop_, &other);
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
    conn_->hooks.on_frame = scripted_hook;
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
    conn_->hooks.on_frame = scripted_hook;
    socket_.incoming = {"abc"};
    conn_read(conn_);
    EXPECT_TRUE(conn_is_closing(conn_));

    // An unfinished request followed at once by the peer's close, which the wait reported:
    // the reads go on past the short one and see the close; the request is offered, never
    // taken, and goes with the connection.
    reset_loop(&loop_);
    FakeSocket closing;
    closing.incoming = {"request"};
    closing.fail_read = true;
    Connection* c = make_fake_connection(&loop_, &closing);
    HookLog none;
    hook_log = &none;
    c->hooks.on_frame = scripted_hook;
    c->flags |= kFlagHangUpSeen;
    conn_read(c);
    EXPECT_TRUE(conn_is_closing(c));
    EXPECT_EQ(none.offered, std::vector<std::string>{"request"});
}

// A hook that cuts length-prefixed frames (a 2-byte big-endian payload length, 2 bytes of
// code), as the gateway's does, and records each, and the largest view it was shown.
std::vector<std::string> cut_frames;
int largest_view = 0;
int cut_frame(Connection*, InputView* view) {
    if (view->length > largest_view) largest_view = view->length;
    if (view->length < 4) return 0;
    int size = 4 + ((static_cast<unsigned char>(view->data[0]) << 8) |
                    static_cast<unsigned char>(view->data[1]));
    if (size > view->length) return 0;
    // The hook may terminate the frame in place, one byte past it.
    char saved = view->data[size];
    view->data[size] = '\0';
    cut_frames.emplace_back(view->data, static_cast<size_t>(size));
    view->data[size] = saved;
    return size;
}

// What the input buffer of 2048 bytes makes of a stream: the whole frames in order up to
// the first that is larger than the buffer, which stalls the connection holding its first
// 2048 bytes; otherwise the incomplete tail waits.
struct BufferModel {
    std::vector<std::string> frames;
    std::string held;
    bool stalled = false;
};
BufferModel buffer_model(const std::string& stream) {
    BufferModel m;
    std::size_t at = 0;
    while (at + 4 <= stream.size()) {
        std::size_t size = 4 + ((static_cast<unsigned char>(stream[at]) << 8) |
                                static_cast<unsigned char>(stream[at + 1]));
        if (size > static_cast<std::size_t>(kBufferCapacity)) {
            m.stalled = stream.size() - at >= static_cast<std::size_t>(kBufferCapacity);
            break;
        }
        if (at + size > stream.size()) break;
        m.frames.push_back(stream.substr(at, size));
        at += size;
    }
    m.held = stream.substr(at, static_cast<std::size_t>(kBufferCapacity));
    return m;
}

std::string frames_of(const std::vector<int>& sizes) {
    std::string s;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        s += numbered_frame(static_cast<int>(i % 200), sizes[i]);
    }
    return s;
}

// A peer's close or reset behind its last requests: every whole frame it sent before is
// handed over in order and the connection closes; only an unfinished frame at the end, or
// whatever lies behind a frame too large for the buffer, goes with it. Whether the wait
// reported the hang-up (the close is read in the same pass) or not (a later pass meets
// it), the frames are the same.
TEST_F(TransferTest, ACloseBehindRequestsHandsOverEveryWholeFrameFirst) {
    struct CloseCase {
        const char* what;
        std::string stream;
    };
    const CloseCase cases[] = {
        {"less than a buffer", frames_of({100, 100, 100})},
        {"a buffer and a half", frames_of(std::vector<int>(30, 100))},
        {"two whole buffers", frames_of({2048, 2048})},
        {"two buffers and a bit", frames_of({2048, 2048, 50})},
        {"an unfinished frame at the end", frames_of({300, 700}) + frames_of({90}).substr(0, 60)},
        {"a frame larger than the buffer", frames_of({100}) + frames_of({2049, 100})},
        {"more than a share", frames_of(std::vector<int>(100, 1500))},
    };
    for (const CloseCase& c : cases) {
        const BufferModel expected = buffer_model(c.stream);
        for (const bool hang_up_seen : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (hang_up_seen ? ", hang-up seen" : ""));
            reset_loop(&loop_);
            FakeSocket socket;
            socket.incoming = {c.stream};
            socket.fail_read = true;
            Connection* conn = make_fake_connection(&loop_, &socket);
            conn->hooks.on_frame = cut_frame;
            cut_frames.clear();
            int passes = 0;
            while (!conn_is_closing(conn) && passes < 10) {
                if (hang_up_seen) conn->flags |= kFlagHangUpSeen;
                conn_read(conn);
                conn->flags &= ~kFlagHangUpSeen;
                ++passes;
            }
            EXPECT_TRUE(conn_is_closing(conn));
            EXPECT_EQ(cut_frames, expected.frames);
            // The share still bounds each pass: a peer that sent more than one closes only
            // after it has been worked through, one share a pass.
            const int shares = static_cast<int>(c.stream.size() / kReadShare) + 1;
            EXPECT_EQ(passes, hang_up_seen ? shares : shares + 1);
        }
    }
}

// Frames cut from one larger read are exactly those the 2048-byte input buffer gives:
// the same frames in the same order, a frame larger than the buffer stalls the connection,
// and an incomplete tail waits in the input buffer. Each stream arrives in two reads, split
// at every byte, and then as one.
TEST_F(TransferTest, FramesCutFromALargerReadAreThoseTheInputBufferGives) {
    struct ReadCase {
        const char* what;
        std::string stream;
    };
    const ReadCase cases[] = {
        {"frames of every size up to the buffer", frames_of({4, 5, 100, 2048, 1500, 2047, 9})},
        {"an incomplete tail", frames_of({300, 2048, 700}) + frames_of({1200}).substr(0, 900)},
        {"a header cut short", frames_of({64, 64}) + std::string("\x00", 1)},
        {"a frame one byte larger than the buffer stalls",
         frames_of({200, 1000}) + frames_of({2049, 100})},
        {"a frame announcing the most a header can",
         frames_of({40}) + "\xFF\xFF\x01\x2C" + std::string(3000, 'x')},
    };
    for (const ReadCase& c : cases) {
        const BufferModel expected = buffer_model(c.stream);
        for (std::size_t split = 0; split < c.stream.size(); ++split) {
            SCOPED_TRACE(std::string(c.what) + ", split at " + std::to_string(split));
            reset_loop(&loop_);
            FakeSocket socket;
            Connection* conn = make_fake_connection(&loop_, &socket);
            conn->hooks.on_frame = cut_frame;
            cut_frames.clear();
            largest_view = 0;
            if (split == 0) {
                socket.incoming = {c.stream};
                conn_read(conn);
            } else {
                socket.incoming = {c.stream.substr(0, split)};
                conn_read(conn);
                socket.incoming = {c.stream.substr(split)};
                conn_read(conn);
            }
            ASSERT_EQ(cut_frames, expected.frames);
            ASSERT_LE(largest_view, kBufferCapacity);
            IoBuffer* in = conn->in_buf;
            ASSERT_EQ(std::string(in->data + in->start, static_cast<size_t>(in->end - in->start)),
                      expected.held);
            ASSERT_EQ(in->end == kBufferCapacity, expected.stalled);
            ASSERT_FALSE(conn_is_closing(conn));
        }
    }
}

// One read per pass takes at most the share; frames straddling two shares are cut whole.
TEST_F(TransferTest, AStreamReadsOneShareAtATime) {
    std::vector<int> sizes;
    for (int i = 0; i < 150; ++i) sizes.push_back(1000 + i);
    const std::string stream = frames_of(sizes);
    ASSERT_GT(stream.size(), 2u * kReadShare);
    conn_->hooks.on_frame = cut_frame;
    cut_frames.clear();
    socket_.incoming = {stream};
    conn_read(conn_);
    EXPECT_EQ(socket_.read_calls, 1);
    std::size_t first = 0;
    for (const std::string& f : cut_frames) first += f.size();
    EXPECT_LE(first, static_cast<std::size_t>(kReadShare));
    EXPECT_GT(first, static_cast<std::size_t>(kReadShare) - 1149);
    conn_read(conn_);
    conn_read(conn_);
    EXPECT_EQ(socket_.read_calls, 3);
    EXPECT_EQ(cut_frames, buffer_model(stream).frames);
    EXPECT_EQ(conn_->in_buf->end, 0);
}

TEST_F(TransferTest, StalledStreamKeepsItsBytesDiscardsLaterInputAndNoticesTheClose) {
    HookLog log;
    hook_log = &log;
    conn_->hooks.on_frame = scripted_hook;
    std::string full = bytes(2048);
    socket_.incoming = {full, "more"};

    conn_read(conn_);
    EXPECT_EQ(conn_->in_buf->end, 2048);
    EXPECT_FALSE(conn_is_closing(conn_));
    std::size_t offers = log.offered.size();

    // Later input can never be delivered: it is read (so the socket does not stay
    // readable and wake every wait) and thrown away, one share per call like any stream's
    // input, however much more is waiting; the 2048 bytes stay as they were.
    socket_.incoming = {bytes(kReadShare), bytes(kReadShare), "still later"};
    conn_read(conn_);
    EXPECT_EQ(socket_.incoming.size(), 2u);
    conn_read(conn_);
    EXPECT_EQ(socket_.incoming, std::deque<std::string>{"still later"});
    conn_read(conn_);
    EXPECT_TRUE(socket_.incoming.empty());
    EXPECT_EQ(log.offered.size(), offers);
    EXPECT_EQ(std::string(conn_->in_buf->data, 2048), full);
    EXPECT_TRUE(interest_contains(&loop_.read_set, conn_->handle));

    // It stays writable, and the peer's close ends it.
    conn_send(conn_, "out", 3);
    EXPECT_EQ(socket_.sent, "out");
    socket_.fail_read = true;
    conn_read(conn_);
    EXPECT_TRUE(conn_is_closing(conn_));
}

TEST_F(TransferTest, DatagramEndpointOffersEachDatagramAloneAndKeepsNothingUnfinished) {
    FakeSocket udp;
    Connection* endpoint = make_fake_connection(&loop_, &udp, kKindDatagram, 12390);
    HookLog log;
    log.consume = {10, 0, 15};
    hook_log = &log;
    endpoint->hooks.on_frame = scripted_hook;
    // Each datagram is offered on its own, from the buffer's start; what the hook leaves
    // of one is dropped, never put in front of the next.
    udp.incoming = {bytes(12), bytes(15, 'k')};
    conn_read(endpoint);
    EXPECT_EQ(log.offered,
              (std::vector<std::string>{bytes(12), bytes(12).substr(10), bytes(15, 'k')}));
    EXPECT_EQ(endpoint->in_buf->end, 0);

    // Full-sized datagrams each get the whole buffer; a pass reads a buffer's worth.
    log = HookLog{};
    udp.incoming = {bytes(2048, 'a'), bytes(2048, 'b')};
    conn_read(endpoint);
    EXPECT_EQ(log.offered, std::vector<std::string>{bytes(2048, 'a')});
    conn_read(endpoint);
    EXPECT_EQ(log.offered.back(), bytes(2048, 'b'));
    EXPECT_EQ(endpoint->in_buf->end, 0);
    EXPECT_EQ(udp.incoming.size(), 0u);
}

}  // namespace
