// The status snapshot's texts and the service manager's status line, from records a test
// fills by hand.
#include "gateway/status_snapshot.h"

#include <cstring>
#include <string>
#include <vector>

#include "gateway/service_status.h"
#include "tests/unit/gateway/gateway_fixture.h"

namespace {

class StatusSnapshotTest : public GatewayFixture {
protected:
    // Renders into a buffer of kStatusSnapshotCapacity bytes; a failed write fails the expectation
    // and gives an empty string, so every later find in the test fails loudly instead of reading
    // garbage.
    std::string snapshot() {
        std::vector<char> out(kStatusSnapshotCapacity);
        int n = status_snapshot_write(&loop_, out.data(), static_cast<int>(out.size()));
        EXPECT_GT(n, 0);
        return n > 0 ? std::string(out.data(), static_cast<std::size_t>(n)) : std::string();
    }
    // Sockets that the fixture's add_peer attaches peers to, kept as members so they last as long
    // as the test's peers.
    FakeSocket a_;
    FakeSocket b_;
};

TEST_F(StatusSnapshotTest, PeerTextsAreEscapedAndAnUnregisteredPeerHasNulls) {
    Peer* device = add_peer(&a_, "10.0.0.5:4000", kRoleDevice);
    device->registered = true;
    // Chosen to show the hex form: 0x00 must come out as "00" with its leading zero, and 0x1A as
    // lower-case "1a".
    const std::uint8_t hw[6] = {0x00, 0x1A, 0xFF, 0x01, 0x02, 0x03};
    std::memcpy(device->hw_addr, hw, 6);
    // A quote, a backslash, a control byte and two bytes that are not ASCII.
    std::strcpy(device->address_text, "a\"b\\c\x01\xc3\xa9");
    // Added without a role and never registered, so its role, role number, hwaddr and address text
    // are all expected as null.
    add_peer(&b_, "10.0.0.6:4001");

    const std::string doc = snapshot();
    EXPECT_EQ(doc.rfind("{\"version\": 1, \"gateway\": {\"version\": ", 0), 0u) << doc;
    EXPECT_EQ(doc.back(), '\n');
    EXPECT_NE(doc.find("{\"name\": \"10.0.0.5:4000\", \"role\": \"device\", \"role_number\": 2, "
                       "\"hwaddr\": \"00:1a:ff:01:02:03\", "
                       "\"address_text\": \"a\\\"b\\\\c\\u0001\\u00c3\\u00a9\", "),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("{\"name\": \"10.0.0.6:4001\", \"role\": null, \"role_number\": null, "
                       "\"hwaddr\": null, \"address_text\": null, "),
              std::string::npos)
        << doc;
    // No byte of the document reaches 0x80, whatever bytes the peers' texts held.
    for (unsigned char c : doc) EXPECT_LT(c, 0x80);
}

TEST_F(StatusSnapshotTest, ADocumentThatDoesNotFitIsNoDocument) {
    add_peer(&a_, "10.0.0.5:4000");
    const std::string whole = snapshot();
    // Exactly the document's size is enough, with no room for a terminator; one byte less must
    // give -1, never a cut document.
    std::vector<char> out(whole.size());
    EXPECT_EQ(status_snapshot_write(&loop_, out.data(), static_cast<int>(whole.size())),
              static_cast<int>(whole.size()));
    EXPECT_EQ(status_snapshot_write(&loop_, out.data(), static_cast<int>(whole.size()) - 1), -1);
}

TEST_F(StatusSnapshotTest, StatusLineCountsEachKindOfPeer) {
    struct Case {
        // A role of -1 adds the peer with role 0 and leaves it unregistered.
        std::vector<int> roles;  // -1: not registered
        int endpoints;
        double rate;
        const char* line;
    };
    // In the third case roles 2, 2 count as two devices and 3 as one observer, while the
    // unregistered one and role 0 make "2 other peers"; rates are rounded (12.4 to 12, 999.4 to
    // 999) and 1234 becomes "1.2 k".
    const Case cases[] = {
        {{}, 0, 0, "0 devices, 0 observers, 0 endpoints, 0 frames/s"},
        {{2}, 1, 12.4, "1 device, 0 observers, 1 endpoint, 12 frames/s"},
        {{2, 2, 3, -1, 0},
         2,
         1234,
         "2 devices, 1 observer, 2 other peers, 2 endpoints, "
         "1.2 k frames/s"},
        {{-1}, 2, 999.4, "0 devices, 0 observers, 1 other peer, 2 endpoints, 999 frames/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        reset_gateway();
        // Sized once for all peers and endpoints and never grown, so the address of each element
        // handed out stays valid for the whole case.
        std::vector<FakeSocket> sockets(c.roles.size() + static_cast<std::size_t>(c.endpoints));
        std::size_t used = 0;
        for (int role : c.roles) {
            const std::string name = "p" + std::to_string(used);
            Peer* peer = add_peer(&sockets[used++], name.c_str(),
                                  role < 0 ? 0 : static_cast<std::uint32_t>(role));
            peer->registered = role >= 0;
        }
        for (int i = 0; i < c.endpoints; ++i) {
            // Endpoints are datagram connections, counted on their own and not among the peers.
            make_fake_connection(&loop_, &sockets[used++], kKindDatagram);
        }
        char line[kServiceStatusSize];
        service_status_line(&loop_, c.rate, line, sizeof line);
        EXPECT_STREQ(line, c.line);
    }
}

// Each total is written from its own counter: every counter holds a value no other one
// holds, so a total read from the wrong one shows.
TEST_F(StatusSnapshotTest, EachTotalComesFromItsOwnCounter) {
    // Slot 0 of the last array holds 0 and appears in none of the expected closed_ entries; slots
    // 1 to 9 map to the nine closed_ totals in order.
    loop_.counters = LoopCounters{11, 12, 13, 14, 15, {0, 41, 42, 43, 44, 45, 46, 47, 48, 49}};
    gateway_.relay = RelayTotals{21, 22, 23};
    services_.files.totals = FileTotals{24, 25, 26, 27, 28, 29};
    services_.search.totals = SearchTotals{30, 31, 32};
    services_.search.console.held_total = 33;
    const std::string doc = snapshot();
    EXPECT_NE(doc.find("\"totals\": {\"accepted\": 11, \"refused_share\": 12, "
                       "\"refused_reserve\": 13, \"refused_full\": 14, \"frames\": 15, "
                       "\"relayed\": 21, \"relay_unknown\": 22, \"notices\": 23, "
                       "\"files_created\": 24, \"files_deleted\": 25, \"files_refused\": 26, "
                       "\"file_bytes_read\": 27, \"file_bytes_written\": 28, "
                       "\"reserve_refusals\": 29, \"searches\": 30, \"searches_held_back\": 31, "
                       "\"search_send_failures\": 32, \"console_held_back\": 33, "
                       "\"closed_peer_closed\": 41, \"closed_read_failed\": 42, "
                       "\"closed_write_failed\": 43, \"closed_output_cut\": 44, "
                       "\"closed_refused\": 45, \"closed_replaced\": 46, "
                       "\"closed_no_memory\": 47, \"closed_timer_failed\": 48, "
                       "\"closed_malformed\": 49}"),
              std::string::npos)
        << doc;
}

// A peer's connection closed for a cause is remembered with it, the newest first, and no
// more than the last eight; a peer that goes with the gateway's own end is not.
TEST_F(StatusSnapshotTest, TheLastPeersThatLeftAreListedWithWhy) {
    // Ten peers: the first leaves with no cause, the other nine with one, one more than the eight
    // the list keeps.
    std::vector<FakeSocket> sockets(kRecentCloses + 2);
    std::vector<Connection*> made;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        const std::string name = "10.0.0." + std::to_string(i + 1) + ":4000";
        Peer* peer = add_peer(&sockets[i], name.c_str(), 3);
        // Without this hook conn_destroy would not run the peer's teardown, which is where a close
        // is recorded.
        peer->connection->hooks.on_destroy = peer_destroy;  // as the listener gives it
        made.push_back(peer->connection);
        if (i == 0) continue;  // left without a cause
        conn_mark_closing(peer->connection,
                          i % 2 == 0 ? CloseCause::ReadFailed : CloseCause::PeerClosed);
        peer->connection->close_error = i % 2 == 0 ? 104 : 0;
    }
    for (Connection* connection : made) conn_destroy(connection);  // in the order they came
    const std::string doc = snapshot();
    const std::size_t list = doc.find("\"recent_closes\": [");
    ASSERT_NE(list, std::string::npos) << doc;
    const std::string newest =
        "\"recent_closes\": [{\"name\": \"10.0.0.10:4000\", \"cause\": \"peer_closed\", "
        "\"error\": 0, \"age_s\": 0}, {\"name\": \"10.0.0.9:4000\"";
    EXPECT_EQ(doc.compare(list, newest.size(), newest), 0) << doc.substr(list, 200);
    EXPECT_NE(doc.find("{\"name\": \"10.0.0.3:4000\", \"cause\": \"read_failed\", \"error\": 104"),
              std::string::npos);
    // Nine left for a cause: the oldest of them has fallen out of the eight.
    EXPECT_EQ(doc.find("\"10.0.0.2:4000\""), std::string::npos);
    // The first peer was never marked closing, so it is absent even though its connection was
    // destroyed.
    EXPECT_EQ(doc.find("\"10.0.0.1:4000\""), std::string::npos);
}

}  // namespace
