/*
 * Unit tests for the gateway's command table and frame dispatcher. register_commands merges
 * fixed-size batches into a table kept sorted by unsigned code, and find_command looks codes up in
 * it. dispatch_frame reads a four-byte header (a two-byte big-endian length, then a two-byte code)
 * and then either runs the matching handler, relays the frame to another peer, or drops it. The
 * handlers are record<Id> instances that append what they saw to the shared calls vector,
 * including the byte just past the payload, so tests can check in-place termination and its
 * undoing. DispatchTest registers kBatch first and feeds bytes either through offer or through the
 * fixture's read loop, in the order a connection would see them.
 */
#include <cstring>
#include <vector>

#include "core/transfer.h"
#include "tests/unit/gateway/gateway_fixture.h"

namespace {

// What a handler saw while it ran.
struct Call {
    // Which record instantiation ran: 1 for kFirst, 2 for kSecond.
    int handler;
    // A copy of the FrameSender the dispatcher passed, so its peer, connection and held_back can
    // be checked after the call has returned.
    FrameSender sender;
    std::uint32_t code;
    std::uint32_t length;
    std::string payload;  // length bytes
    char terminator;      // payload[length] during the call
};

// Shared by every test in this file; CommandTableTest::SetUp empties it, and the datagram loop
// also clears it per case, so each check sees only its own calls.
std::vector<Call> calls;

template <int Id>
void record(const FrameSender* sender, std::uint32_t code, std::uint32_t length, char* payload) {
    // payload[length] is read while the dispatcher's terminator is still in place, which is how
    // tests see that byte; the string copy takes exactly length bytes, so embedded NULs survive.
    calls.push_back({Id, *sender, code, length, std::string(payload, length), payload[length]});
}
// Two distinct handler addresses let tests tell which registration's row survived.
constexpr CommandHandler kFirst = record<1>;
constexpr CommandHandler kSecond = record<2>;

class CommandTableTest : public GatewayFixture {
protected:
    // Runs the fixture's SetUp before clearing calls, so every test starts with no recorded calls.
    void SetUp() override {
        GatewayFixture::SetUp();
        calls.clear();
    }
    // Copies the table's codes in row order, exposing the sorted order directly rather than
    // through find_command.
    std::vector<std::uint32_t> codes() {
        std::vector<std::uint32_t> out;
        for (int i = 0; i < gateway_.commands.count; ++i)
            out.push_back(gateway_.commands.rows[i].code);
        return out;
    }
};

// The gateway's batch, in the order start-up registers it.
const CommandEntry kBatch[kCommandBatchSize] = {
    {25, kFirst, 0},  {191, kFirst, 0}, {197, kFirst, 0}, {202, kFirst, 0},
    {205, kFirst, 0}, {193, kFirst, 0}, {194, kFirst, 0}, {22, kFirst, kCommandFromDatagram},
};

// A fresh fixture's table has no rows, so a lookup of any code, 0 included, returns -1.
TEST_F(CommandTableTest, EmptyTableFindsNothing) {
    EXPECT_EQ(gateway_.commands.count, 0);
    EXPECT_EQ(find_command(&gateway_.commands, 0), -1);
    EXPECT_EQ(find_command(&gateway_.commands, 25), -1);
}

TEST_F(CommandTableTest, GatewayBatchIsHeldSortedAndFound) {
    // All eight codes are new, so the return is the number of rows added.
    EXPECT_EQ(register_commands(&gateway_.commands, kBatch), 8);
    EXPECT_EQ(codes(), (std::vector<std::uint32_t>{22, 25, 191, 193, 194, 197, 202, 205}));

    // Pairs of code and expected row index: each registered code maps to its sorted position,
    // while 21, 24, 192 and 206 fall into gaps or past either end.
    const std::pair<std::uint32_t, int> lookups[] = {
        {22, 0},  {25, 1},  {191, 2}, {193, 3}, {194, 4},  {197, 5},  {202, 6},
        {205, 7}, {24, -1}, {0, -1},  {21, -1}, {192, -1}, {206, -1}, {65535, -1},
    };
    for (auto [code, index] : lookups)
        EXPECT_EQ(find_command(&gateway_.commands, code), index) << code;
    // Code 22 came last in the batch but sorts first, and its flag moved with it, so sorting moves
    // whole rows.
    EXPECT_EQ(gateway_.commands.rows[0].flags, kCommandFromDatagram);
}

TEST_F(CommandTableTest, RepeatedBatchAddsNothingAndKeepsHandlers) {
    ASSERT_EQ(register_commands(&gateway_.commands, kBatch), 8);
    CommandEntry again[kCommandBatchSize];
    // Same codes with the other handler, so any overwrite would show up as kSecond.
    for (int i = 0; i < kCommandBatchSize; ++i) again[i] = {kBatch[i].code, kSecond, 0};
    // Nothing new is added, so the result is 0 rather than an error.
    EXPECT_EQ(register_commands(&gateway_.commands, again), 0);
    EXPECT_EQ(gateway_.commands.count, 8);
    for (int i = 0; i < gateway_.commands.count; ++i)
        EXPECT_EQ(gateway_.commands.rows[i].handler, kFirst);
}

TEST_F(CommandTableTest, DuplicatesKeepTheFirstRow) {
    const CommandEntry first[kCommandBatchSize] = {
        {30, kFirst, 0},  {10, kFirst, 0}, {30, kSecond, 0}, {20, kFirst, 0},
        {10, kSecond, 0}, {40, kFirst, 0}, {50, kFirst, 0},  {5, kFirst, 0},
    };
    // Eight entries with 30 and 10 each repeated: the return counts only the six distinct codes
    // added.
    EXPECT_EQ(register_commands(&gateway_.commands, first), 6);
    EXPECT_EQ(codes(), (std::vector<std::uint32_t>{5, 10, 20, 30, 40, 50}));
    // Both repeats came later in the batch with kSecond; the earlier kFirst row is the one kept.
    EXPECT_EQ(gateway_.commands.rows[find_command(&gateway_.commands, 30)].handler, kFirst);
    EXPECT_EQ(gateway_.commands.rows[find_command(&gateway_.commands, 10)].handler, kFirst);

    // One code already registered: that row is skipped, the count is one less.
    const CommandEntry second[kCommandBatchSize] = {
        {1, kSecond, 0},  {2, kSecond, 0},  {40, kSecond, 0}, {60, kSecond, 0},
        {70, kSecond, 0}, {80, kSecond, 0}, {90, kSecond, 0}, {99, kSecond, 0},
    };
    // Code 40 is already present, so seven of the eight rows are new and the count goes from 6 to
    // 13.
    EXPECT_EQ(register_commands(&gateway_.commands, second), 7);
    EXPECT_EQ(gateway_.commands.count, 13);
    // The existing row for 40 keeps kFirst; the batch's kSecond entry is skipped.
    EXPECT_EQ(gateway_.commands.rows[find_command(&gateway_.commands, 40)].handler, kFirst);
    EXPECT_EQ(gateway_.commands.rows[find_command(&gateway_.commands, 99)].handler, kSecond);
}

TEST_F(CommandTableTest, CodesCompareUnsigned) {
    // Codes on both sides of 0x80000000 would sort below 0 if compared as signed, so this order
    // checks that comparison is unsigned.
    const CommandEntry rows[kCommandBatchSize] = {
        {0xFFFFFFFFu, kFirst, 0}, {1, kFirst, 0},           {0x80000000u, kFirst, 0},
        {0x7FFFFFFFu, kFirst, 0}, {0, kFirst, 0},           {0x80000001u, kFirst, 0},
        {65535, kFirst, 0},       {0xFFFFFFFEu, kFirst, 0},
    };
    ASSERT_EQ(register_commands(&gateway_.commands, rows), 8);
    EXPECT_EQ(codes(), (std::vector<std::uint32_t>{0, 1, 65535, 0x7FFFFFFFu, 0x80000000u,
                                                   0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu}));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(find_command(&gateway_.commands, codes()[i]), i);
    // Lies between 0x80000001 and 0xFFFFFFFE, so it must miss.
    EXPECT_EQ(find_command(&gateway_.commands, 0x90000000u), -1);
}

// The search has boundary exits at every step; check every table size that a sequence of
// batches can build, with every present code and the gaps around them.
TEST_F(CommandTableTest, SearchFindsEveryRowForEverySize) {
    // Sizes 1 to 16 take one or two batches.
    for (int size = 1; size <= 16; ++size) {
        SCOPED_TRACE(size);
        // Empties the table so each size starts from zero rows; on the first pass the table is
        // already empty.
        free_commands(&gateway_.commands);
        // Codes 10, 20, ... registered in descending order; repeats pad the batches.
        std::vector<CommandEntry> all;
        // Codes arrive highest first, the reverse of the table's order. For size 3 the batch is
        // 30, 20, 10 followed by five more 10s, which count as duplicates.
        for (int i = size; i >= 1; --i) {
            all.push_back({static_cast<std::uint32_t>(i * 10), kFirst, 0});
        }
        while (all.size() % kCommandBatchSize != 0) all.push_back(all.back());
        for (std::size_t b = 0; b < all.size(); b += kCommandBatchSize) {
            // The return value is ignored here; the count check after the loop covers it.
            register_commands(&gateway_.commands, &all[b]);
        }
        ASSERT_EQ(gateway_.commands.count, size);
        for (int i = 0; i < size; ++i) {
            // Row i holds (i+1)*10 because the table sorts ascending; code-1 and code+1 are never
            // registered.
            std::uint32_t code = static_cast<std::uint32_t>((i + 1) * 10);
            EXPECT_EQ(find_command(&gateway_.commands, code), i) << code;
            EXPECT_EQ(find_command(&gateway_.commands, code - 1), -1) << code - 1;
            EXPECT_EQ(find_command(&gateway_.commands, code + 1), -1) << code + 1;
        }
        EXPECT_EQ(find_command(&gateway_.commands, 0), -1);
    }
}

// A failed allocation is told apart from a batch with nothing new, which needs none.
TEST_F(CommandTableTest, FailedResizeLeavesTableAsItWas) {
    // The next allocation fails, so eight new rows cannot be stored: the result is -1 and the
    // count stays 0.
    zv_alloc_fail_after(0);
    EXPECT_EQ(register_commands(&gateway_.commands, kBatch), -1);
    EXPECT_EQ(gateway_.commands.count, 0);

    ASSERT_EQ(register_commands(&gateway_.commands, kBatch), 8);
    zv_alloc_fail_after(0);
    // Allocations fail again, but every code already exists, so no allocation is needed and the
    // result is 0, not -1.
    EXPECT_EQ(register_commands(&gateway_.commands, kBatch), 0);
    zv_alloc_fail_after(-1);
    const CommandEntry more[kCommandBatchSize] = {
        {1, kSecond, 0}, {2, kSecond, 0}, {3, kSecond, 0}, {4, kSecond, 0},
        {5, kSecond, 0}, {6, kSecond, 0}, {7, kSecond, 0}, {8, kSecond, 0},
    };
    zv_alloc_fail_after(0);
    // A failed grow of a table that already has rows leaves those rows usable, as the lookup of 22
    // at index 0 shows.
    EXPECT_EQ(register_commands(&gateway_.commands, more), -1);
    EXPECT_EQ(gateway_.commands.count, 8);
    EXPECT_EQ(find_command(&gateway_.commands, 22), 0);
}

// ---------------------------------------------------------------------------------------

class DispatchTest : public CommandTableTest {
protected:
    void SetUp() override {
        CommandTableTest::SetUp();
        // Every DispatchTest starts with kBatch registered to kFirst, so codes 22, 25, 191, 193,
        // 194, 197, 202 and 205 run handlers and all other codes are unregistered.
        ASSERT_EQ(register_commands(&gateway_.commands, kBatch), 8);
        client = make_fake_connection(&loop_, &client_socket);
        ASSERT_NE(client, nullptr);
    }

    // Offers bytes the way the read loop does: from the front, one call per frame, with
    // one extra byte after them that belongs to the buffer but not to the input.
    std::vector<int> offer(std::string& input, void* context, Connection* connection) {
        // Holds each call's return, including the final 0 or negative value that ended the loop.
        std::vector<int> results;
        // A sentinel past end gives a frame that ends at the input's last byte a real byte after
        // it to terminate in; comparing input afterwards shows it was put back.
        input.push_back('Z');
        int start = 0;
        const int end = static_cast<int>(input.size()) - 1;
        // Each call sees only the unconsumed remainder, and start advances by what that call used.
        while (start < end) {
            InputView view{input.data() + start, end - start, -7, context};
            int used = dispatch_frame(connection, &view);
            EXPECT_EQ(view.consumed, used);
            results.push_back(used);
            // Zero means the rest is an incomplete frame, so the loop stops the way the read loop
            // waits for more bytes.
            if (used <= 0) break;
            start += used;
        }
        // Removes the sentinel so the caller's string holds only its original bytes.
        input.pop_back();
        return results;
    }

    FakeSocket client_socket;
    Connection* client = nullptr;
    // Value-initialised; tests pass its address as context and compare sender.peer against it.
    Peer sender{};  // stands in for the client's Peer where no relay is involved
};

TEST_F(DispatchTest, PartialHeaderConsumesNothing) {
    const std::string frame = bytes(
        "\x00\x02\x00\x19"
        "ab");
    // Zero to three bytes never make a whole header, so no length can be read and nothing is
    // consumed.
    for (std::size_t have = 0; have < 4; ++have) {
        SCOPED_TRACE(have);
        std::string input = frame.substr(0, have);
        InputView view{input.data(), static_cast<std::int32_t>(have), -7, &sender};
        EXPECT_EQ(dispatch_frame(client, &view), 0);
        EXPECT_EQ(view.consumed, 0);
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(DispatchTest, PartialPayloadWaitsForTheLastByte) {
    // The header promises 10 bytes but only 9 follow, so 13 of the 14 bytes are present and the
    // call returns 0; once "9" is appended, the whole 4+10 frame is taken.
    std::string input = bytes(
        "\x00\x0A\x00\x19"
        "012345678");
    EXPECT_EQ(offer(input, &sender, client), std::vector<int>{0});
    EXPECT_TRUE(calls.empty());

    input += "9";
    EXPECT_EQ(offer(input, &sender, client), std::vector<int>{14});
    ASSERT_EQ(calls.size(), 1u);
    // For a client connection the context is taken as the Peer, and the connection is the one
    // passed in.
    EXPECT_EQ(calls[0].sender.peer, &sender);
    EXPECT_EQ(calls[0].sender.connection, client);
    EXPECT_FALSE(calls[0].sender.held_back);
    EXPECT_EQ(calls[0].code, 25u);
    EXPECT_EQ(calls[0].length, 10u);
    EXPECT_EQ(calls[0].payload, "0123456789");
}

TEST_F(DispatchTest, FramesInOneBufferRunInOrderWithTheNextByteRestored) {
    // Frames: 193 with "one" (7 bytes), 22 with "two" (7 bytes), 197 with no payload (4 bytes),
    // then a header for 194 promising 5 bytes that never arrive.
    std::string input = bytes(
        "\x00\x03\x00\xC1"
        "one"
        "\x00\x03\x00\x16"
        "two"
        "\x00\x00\x00\xC5"
        "\x00\x05\x00\xC2");  // the last one is incomplete
    const std::string original = input;
    // The three whole frames are used, and the trailing header on its own returns 0.
    EXPECT_EQ(offer(input, &sender, client), (std::vector<int>{7, 7, 4, 0}));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].code, 193u);
    EXPECT_EQ(calls[0].payload, "one");
    EXPECT_EQ(calls[0].terminator, '\0');  // the next frame's first byte, while it ran
    EXPECT_EQ(calls[1].code, 22u);         // its header was intact afterwards
    EXPECT_EQ(calls[1].payload, "two");
    EXPECT_EQ(calls[2].code, 197u);
    EXPECT_EQ(calls[2].length, 0u);  // an empty text
    EXPECT_EQ(calls[2].terminator, '\0');
    // Every byte overwritten for termination was restored, including the headers of the frames
    // that followed.
    EXPECT_EQ(input, original);
}

TEST_F(DispatchTest, ByteAfterTheInputIsTerminatedThenRestored) {
    std::string input = bytes(
        "\x00\x02\x00\x19"
        "ab"
        "Q");
    // The view covers exactly the six frame bytes; 'Q' lies outside it in the same string.
    InputView view{input.data(), 6, 0, &sender};
    EXPECT_EQ(dispatch_frame(client, &view), 6);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].terminator, '\0');
    // The dispatcher wrote NUL at input[6] during the call and put 'Q' back afterwards.
    EXPECT_EQ(input[6], 'Q');
}

TEST_F(DispatchTest, NulInsideThePayloadKeepsTheFullLength) {
    std::string input = bytes(
        "\x00\x05\x00\x19"
        "ab\0cd");
    // The length comes from the header, not from a search for NUL, so the frame is 4+5 = 9 bytes.
    EXPECT_EQ(offer(input, &sender, client), std::vector<int>{9});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].length, 5u);
    EXPECT_EQ(calls[0].payload, bytes("ab\0cd"));
}

// A frame that fills the whole input buffer is terminated in the buffer's spare byte.
TEST_F(DispatchTest, FullBufferFrameUsesTheSpareByte) {
    IoBuffer* in = client->in_buf;
    // Length 0x07FC = 2044 and code 25, so header plus payload is 2048 bytes.
    std::memcpy(in->data, "\x07\xFC\x00\x19", 4);
    std::memset(in->data + 4, 'x', kMaxFramePayload);
    in->spare = 'S';
    // No data byte follows the frame, so the terminator goes into the IoBuffer's spare field,
    // which the later check shows was restored to 'S'.
    InputView view{in->data, kBufferCapacity, 0, &sender};
    EXPECT_EQ(dispatch_frame(client, &view), 2048);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].length, 2044u);
    EXPECT_EQ(calls[0].terminator, '\0');
    EXPECT_EQ(in->spare, 'S');
}

// Through the real read loop: a frame arriving in pieces is dispatched once, whole.
TEST_F(DispatchTest, FrameSplitAcrossReadsIsDispatchedOnce) {
    // Installs the dispatcher as the connection's frame hook with the test Peer as context, so
    // conn_read hands it the buffered bytes.
    client->hooks.on_frame = dispatch_frame;
    client->context = &sender;
    // One piece per read pass: a short read ends each pass's fill.
    for (const std::string& piece : {bytes("\x00"), bytes("\x03\x00"),
                                     bytes("\x19"
                                           "ab")}) {
        // The reads deliver 1, 2 and 3 bytes: a header (length 3, code 25) and two payload bytes,
        // so no frame is complete yet.
        client_socket.incoming = {piece};
        conn_read(client);
    }
    EXPECT_TRUE(calls.empty());
    // "c" completes the first frame, a whole frame 193 carrying "z" follows, and one lone byte of
    // a next header is left in the buffer.
    client_socket.incoming = {
        bytes("c\x00\x01\x00\xC1"
              "z\x00")};
    conn_read(client);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].payload, "abc");
    EXPECT_EQ(calls[1].code, 193u);
    EXPECT_EQ(calls[1].payload, "z");
    EXPECT_EQ(client->in_buf->end - client->in_buf->start, 1);  // the lone next byte waits
}

TEST_F(DispatchTest, UnregisteredCodesAreRelayedAndConsumed) {
    FakeSocket sender_socket;
    FakeSocket target_socket;
    // The sender's Peer; its address becomes the source named in the relayed frame.
    Peer* from = add_peer(&sender_socket, "10.0.0.5:700");
    ASSERT_NE(add_peer(&target_socket, "10.0.0.9:80"), nullptr);
    ASSERT_NE(from, nullptr);

    // Each frame names the target's address and then some text; the relayed copy replaces that
    // address with the sender's, so the length grows from 13 to 14 while the code stays the same.
    // Codes 0, 23 and 0xFFFF are not in kBatch.
    const std::pair<std::string, std::string> cases[] = {
        {bytes("\x00\x0D\x00\x00"
               "10.0.0.9:80 a"),
         bytes("\x00\x0E\x00\x00"
               "10.0.0.5:700 a")},
        {bytes("\x00\x0D\x00\x17"
               "10.0.0.9:80 b"),
         bytes("\x00\x0E\x00\x17"
               "10.0.0.5:700 b")},
        {bytes("\x00\x0D\xFF\xFF"
               "10.0.0.9:80 c"),
         bytes("\x00\x0E\xFF\xFF"
               "10.0.0.5:700 c")},
    };
    for (const auto& [frame, relayed] : cases) {
        std::string input = frame;
        target_socket.sent.clear();
        // The sender's input gives up 4+13 = 17 bytes, and the target receives the rewritten
        // frame.
        EXPECT_EQ(offer(input, from, from->connection), std::vector<int>{17});
        EXPECT_EQ(target_socket.sent, relayed);
    }
    EXPECT_TRUE(calls.empty());
    // Nothing is echoed back to the sender.
    EXPECT_TRUE(sender_socket.sent.empty());
}

TEST_F(DispatchTest, BeforeAnyRegistrationEveryCodeIsRelayed) {
    // With an empty table even code 25 is unregistered, so the frame is relayed.
    free_commands(&gateway_.commands);
    FakeSocket sender_socket;
    FakeSocket target_socket;
    Peer* from = add_peer(&sender_socket, "10.0.0.5:700");
    ASSERT_NE(add_peer(&target_socket, "10.0.0.9:80"), nullptr);
    std::string input = bytes(
        "\x00\x0B\x00\x19"
        "10.0.0.9:80");
    EXPECT_EQ(offer(input, from, from->connection), std::vector<int>{15});
    EXPECT_EQ(target_socket.sent, bytes("\x00\x0C\x00\x19"
                                        "10.0.0.5:700"));
}

// A datagram's context is the endpoint's address slot, never a Peer: only datagram rows
// run, with the endpoint's connection and no peer; everything else is consumed and
// dropped, never relayed. The whole datagram is taken in one call.
TEST_F(DispatchTest, DatagramsRunOnlyDatagramRowsWithoutAPeer) {
    FakeSocket endpoint_socket;
    FakeSocket target_socket;
    Connection* endpoint =
        make_fake_connection(&loop_, &endpoint_socket, kKindDatagram, 5000, 0x0100000A);
    ASSERT_NE(endpoint, nullptr);
    ASSERT_NE(add_peer(&target_socket, "10.0.0.9:80"), nullptr);
    // Passed as the context; its value is checked unchanged afterwards, so it is never written
    // through.
    std::uint32_t address_slot = 0x0500000A;  // what an endpoint's context points at

    std::string input = bytes(
        "\x00\x01\x00\x19"
        "3"  // 25: not for datagrams
        "\x00\x08\x00\x16"
        "10.0.0.7"  // 22: runs
        "\x00\x0D\x01\x00"
        "10.0.0.9:80 x");  // unregistered
    // Frames of 5, 12 and 17 bytes: the whole 34-byte datagram is consumed in one call.
    EXPECT_EQ(offer(input, &address_slot, endpoint), (std::vector<int>{34}));

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, 22u);
    EXPECT_EQ(calls[0].payload, "10.0.0.7");
    EXPECT_EQ(calls[0].terminator, '\0');
    // A datagram has no peer; the sender's connection is the endpoint.
    EXPECT_EQ(calls[0].sender.peer, nullptr);
    EXPECT_EQ(calls[0].sender.connection, endpoint);
    EXPECT_FALSE(calls[0].sender.held_back);
    EXPECT_TRUE(target_socket.sent.empty());
    EXPECT_TRUE(endpoint_socket.sent.empty());
    EXPECT_EQ(address_slot, 0x0500000Au);
    EXPECT_EQ(input.substr(4, 1), "3") << "the payloads are restored";
}

// A datagram is one request: however many searches it carries, one runs; the others reach
// the handler held back, to be counted. A frame left unfinished at its end is dropped
// with it.
TEST_F(DispatchTest, OneDatagramRunsAtMostOneSearch) {
    FakeSocket endpoint_socket;
    Connection* endpoint = make_fake_connection(&loop_, &endpoint_socket, kKindDatagram, 5000);
    std::uint32_t address_slot = 0;
    const std::string search = bytes(
        "\x00\x08\x00\x16"
        "10.0.0.7");
    // Each search is 4+8 = 12 bytes, so 157 of them make 1884.
    std::string many;  // 157 searches in 1,884 bytes
    for (int i = 0; i < 157; ++i) many += search;
    ASSERT_EQ(many.size(), 1884u);
    struct Case {
        std::string datagram;
        std::size_t runs;
        std::size_t held_back;
    };
    // One search, two searches, 157 searches, a search followed by three bytes of an unfinished
    // header, and a header promising 8 bytes with only 4 present. The last two cases show that an
    // incomplete trailing frame runs nothing, yet the whole datagram is still consumed.
    const Case cases[] = {
        {search, 1, 0},
        {search + search, 1, 1},
        {many, 1, 156},
        {search + bytes("\x00\x08\x00"), 1, 0},
        {bytes("\x00\x08\x00\x16"
               "10.0"),
         0, 0},
    };
    for (Case c : cases) {
        calls.clear();
        EXPECT_EQ(offer(c.datagram, &address_slot, endpoint),
                  (std::vector<int>{static_cast<int>(c.datagram.size())}));
        std::size_t runs = 0;
        std::size_t held_back = 0;
        for (const Call& call : calls) {
            EXPECT_EQ(call.sender.connection, endpoint);
            EXPECT_EQ(call.sender.peer, nullptr);
            EXPECT_EQ(call.payload, "10.0.0.7");
            // Each call is counted as run or held back according to its flag.
            ++(call.sender.held_back ? held_back : runs);
        }
        EXPECT_EQ(runs, c.runs) << c.datagram.size();
        EXPECT_EQ(held_back, c.held_back) << c.datagram.size();
        if (!calls.empty()) {
            EXPECT_FALSE(calls[0].sender.held_back) << "the first one runs";
        }
    }
}

// With the gateway's own batch: the held-back searches land in the device search's totals.
// The search that runs names a word too long for an address, so it sends nothing.
TEST_F(DispatchTest, HeldBackSearchesAreCountedByTheSearch) {
    free_commands(&gateway_.commands);
    // Replaces the kFirst rows with the gateway's real handlers.
    ASSERT_EQ(register_commands(&gateway_.commands, gateway_command_batch()), 8);
    FakeSocket endpoint_socket;
    Connection* endpoint = make_fake_connection(&loop_, &endpoint_socket, kKindDatagram, 5000);
    std::uint32_t address_slot = 0;
    // Length 0x14 = 20 and code 22 with a 20-digit payload: 24 bytes per search, 72 bytes for
    // three.
    const std::string search = bytes(
        "\x00\x14\x00\x16"
        "12345678901234567890");
    std::string datagram = search + search + search;
    EXPECT_EQ(offer(datagram, &address_slot, endpoint),
              (std::vector<int>{static_cast<int>(datagram.size())}));
    // The two later searches are counted as held back; the one that ran leaves the searches total
    // at 0.
    EXPECT_EQ(services_.search.totals.searches_held_back, 2u);
    EXPECT_EQ(services_.search.totals.searches, 0u);
    EXPECT_TRUE(endpoint_socket.sent.empty());
}

TEST_F(DispatchTest, FramesWithoutAPeerAreDropped) {
    FakeSocket target_socket;
    ASSERT_NE(add_peer(&target_socket, "10.0.0.9:80"), nullptr);
    std::string input = bytes(
        "\x00\x01\x00\x19"
        "3"
        "\x00\x0D\x01\x00"
        "10.0.0.9:80 x");
    // With no context the client has no Peer, so the registered frame is consumed without a call
    // and the unregistered one without a relay.
    EXPECT_EQ(offer(input, nullptr, client), (std::vector<int>{5, 17}));

    // Only a client's context is ever taken for a Peer.
    FakeSocket listener_socket;
    // The context here points at a real Peer, but the connection's kind decides that it is not
    // used as one.
    Connection* listener = make_fake_connection(&loop_, &listener_socket, kKindListening);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(offer(input, &sender, listener), (std::vector<int>{5, 17}));

    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(target_socket.sent.empty());
    EXPECT_TRUE(client_socket.sent.empty());
}

}  // namespace
