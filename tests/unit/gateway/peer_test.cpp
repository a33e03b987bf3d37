/*
 * Tests peer records as the gateway keeps them. peer_open and peer_create register a client's
 * connection under a name, both in gateway_.peers and in the name table, and peer_destroy takes it
 * out of both. The list stays dense: each peer's index is its slot, and a removal moves the last
 * peer into the hole. A refused or failed creation marks the newcomer's connection as closing and
 * leaves the list and the table untouched. The departure tests give each peer its own FakeSocket
 * to see which peers receive the notice sent when a role-2 peer leaves. The last test checks the
 * loopback-and-owner rule on its own.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/listener.h"
#include "tests/unit/gateway/gateway_fixture.h"

namespace {

using PeerTest = GatewayFixture;

ClientEndpointInfo client_info(std::uint16_t port, unsigned char a, unsigned char b,
                               unsigned char c, unsigned char d) {
    ClientEndpointInfo info{};
    info.port = port;
    const unsigned char octets[4] = {a, b, c, d};  // network order: first octet first
    std::memcpy(&info.addr_net, octets, 4);
    return info;
}

TEST_F(PeerTest, OpenNamesThePeerAfterAddressAndPort) {
    struct Case {
        ClientEndpointInfo info;
        const char* name;
    };
    const Case cases[] = {
        {client_info(700, 10, 0, 0, 5), "10.0.0.5:700"},
        {client_info(65535, 255, 255, 255, 255), "255.255.255.255:65535"},
        {client_info(0, 0, 0, 0, 0), "0.0.0.0:0"},
        {client_info(52554, 192, 168, 1, 200), "192.168.1.200:52554"},
    };
    FakeSocket socket;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection* connection = make_fake_connection(&loop_, &socket);
        // peer_open reads the client's address and port from the connection's endpoint_info, so
        // the case's record is copied there first.
        std::memcpy(connection->endpoint_info, &c.info, sizeof(c.info));
        std::int32_t timer_ms = 0;
        // peer_open returns the peer untyped, as a listener's open hook would. It leaves the timer
        // at 0 and the connection open.
        auto* peer =
            static_cast<Peer*>(peer_open(connection, connection->endpoint_info, &timer_ms));
        ASSERT_NE(peer, nullptr);
        EXPECT_STREQ(peer_name(peer), c.name);
        EXPECT_EQ(name_lookup(gateway_.names, c.name), peer->name_entry);
        EXPECT_EQ(peer->name_entry->peer, peer);
        EXPECT_EQ(peer->connection, connection);
        EXPECT_EQ(peer_role(peer), 0u);
        EXPECT_EQ(timer_ms, 0);
        EXPECT_FALSE(conn_is_closing(connection));
    }
    // The four cases share one socket, but each got its own connection and peer, so four peers are
    // listed.
    EXPECT_EQ(gateway_.peers.count, 4);
}

// peer_open takes the owner the listener found when it accepted the client; a record that
// says nothing (zero-filled) trusts nobody.
TEST_F(PeerTest, OpenTrustsOnlyWhatTheListenerFoundOut) {
    using platform::SocketOwner;
    struct Case {
        ClientEndpointInfo info;
        SocketOwner owner;
        bool trusted;
    };
    const Case cases[] = {
        {client_info(700, 127, 0, 0, 1), SocketOwner::SameUser, true},
        {client_info(701, 127, 0, 0, 1), SocketOwner::Unknown, false},
        {client_info(702, 127, 0, 0, 1), SocketOwner::OtherUser, false},
        {client_info(703, 10, 0, 0, 5), SocketOwner::SameUser, false},
    };
    FakeSocket socket;
    // Each case is taken by value so the owner can be set on the copy before it is written into
    // the connection.
    for (Case c : cases) {
        c.info.owner = c.owner;
        Connection* connection = make_fake_connection(&loop_, &socket);
        std::memcpy(connection->endpoint_info, &c.info, sizeof(c.info));
        std::int32_t timer_ms = 0;
        auto* peer =
            static_cast<Peer*>(peer_open(connection, connection->endpoint_info, &timer_ms));
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(peer->trusted_local, c.trusted) << peer_name(peer);
    }
    ClientEndpointInfo zeroed{};
    // A zero-filled record's owner is Unknown, so a listener that records nothing leaves the peer
    // untrusted.
    EXPECT_EQ(zeroed.owner, SocketOwner::Unknown);
}

TEST_F(PeerTest, EveryPeerIsListedFoundAndKeepsItsSlot) {
    FakeSocket socket;
    std::vector<Peer*> added;
    // All 61 peers share one socket. What is checked is the list order, each peer's index and each
    // name entry pointing back at its peer.
    for (int i = 0; i < 61; ++i) {
        std::string name = "10.0.0." + std::to_string(i) + ":1";
        added.push_back(add_peer(&socket, name.c_str()));
        ASSERT_NE(added.back(), nullptr) << i;
    }
    PeerList& list = gateway_.peers;
    ASSERT_EQ(list.count, 61);
    for (int i = 0; i < list.count; ++i) {
        EXPECT_EQ(list.items[i], added[static_cast<std::size_t>(i)]);
        EXPECT_EQ(list.items[i]->index, i);
        EXPECT_EQ(name_lookup(gateway_.names, peer_name(list.items[i]))->peer, list.items[i]);
    }
}

TEST_F(PeerTest, TakenNameClosesTheNewcomerOnly) {
    FakeSocket socket;
    Peer* first = add_peer(&socket, "10.0.0.5:700");
    ASSERT_NE(first, nullptr);
    Connection* second = make_fake_connection(&loop_, &socket);
    // The duplicate is refused and its connection is marked closing, while the first peer keeps
    // its connection, its slot and its name.
    EXPECT_EQ(peer_create(second, "10.0.0.5:700"), nullptr);
    EXPECT_TRUE(conn_is_closing(second));
    EXPECT_FALSE(conn_is_closing(first->connection));
    EXPECT_EQ(gateway_.peers.count, 1);
    EXPECT_EQ(gateway_.peers.items[0], first);
    EXPECT_EQ(name_lookup(gateway_.names, "10.0.0.5:700")->peer, first);
    EXPECT_EQ(gateway_.names->entry_count, 1);
}

TEST_F(PeerTest, AllocationFailureClosesTheConnection) {
    struct Case {
        const char* what;
        int failing;  // allocation that fails, counted from the list's growth
    };
    const Case cases[] = {
        {"list cannot grow", 0}, {"peer record", 1}, {"name entry", 2},
        {"name copy", 3},        {"chain node", 4},
    };
    FakeSocket socket;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty gateway so that allocations are counted the same way each
        // time, with the list's growth first.
        reset_gateway();
        Connection* connection = make_fake_connection(&loop_, &socket);
        zv_alloc_fail_after(c.failing);
        EXPECT_EQ(peer_create(connection, "10.0.0.5:700"), nullptr);
        zv_alloc_fail_after(-1);
        // Whichever allocation fails, the connection is closed and neither the list nor the name
        // table keeps any trace of the client.
        EXPECT_TRUE(conn_is_closing(connection));
        EXPECT_EQ(gateway_.peers.count, 0);
        EXPECT_EQ(name_lookup(gateway_.names, "10.0.0.5:700"), nullptr);
    }
}

TEST_F(PeerTest, DestroyMovesTheLastPeerIntoTheHole) {
    FakeSocket socket;
    Peer* p = add_peer(&socket, "p:1");
    Peer* q = add_peer(&socket, "q:1");
    Peer* r = add_peer(&socket, "r:1");
    ASSERT_TRUE(p && q && r);

    // Removing slot 0 of three moves r from slot 2 into slot 0 and updates its index, while q
    // stays in slot 1.
    peer_destroy(p);
    PeerList& list = gateway_.peers;
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.items[0], r);
    EXPECT_EQ(r->index, 0);
    EXPECT_EQ(list.items[1], q);
    EXPECT_EQ(q->index, 1);
    EXPECT_EQ(name_lookup(gateway_.names, "p:1"), nullptr);
    EXPECT_EQ(gateway_.names->entry_count, 2);

    peer_destroy(q);  // the last slot: nothing moves
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.items[0], r);
    EXPECT_EQ(r->index, 0);

    // peer_destroy accepts nullptr and leaves the list as it was.
    peer_destroy(nullptr);
    EXPECT_EQ(list.count, 1);
}

TEST_F(PeerTest, ConnectionDestructionRemovesItsPeer) {
    FakeSocket socket;
    Peer* peer = add_peer(&socket, "10.0.0.5:700");
    ASSERT_NE(peer, nullptr);
    peer->connection->context = peer;
    // Wires the connection as the listener would, so that conn_destroy calls peer_destroy with the
    // peer as its context.
    peer->connection->hooks.on_destroy = peer_destroy;
    conn_destroy(peer->connection);
    EXPECT_EQ(gateway_.peers.count, 0);
    EXPECT_EQ(name_lookup(gateway_.names, "10.0.0.5:700"), nullptr);
}

// Each peer has its own socket so that who received what can be told apart.
class PeerDepartureTest : public GatewayFixture {
protected:
    // Adds a peer on a new socket of its own and records the pair so that sent_to can find that
    // socket later.
    Peer* add(const char* name, std::uint32_t role) {
        sockets.push_back(std::make_unique<FakeSocket>());
        Peer* peer = add_peer(sockets.back().get(), name, role);
        socket_of.push_back({peer, sockets.back().get()});
        return peer;
    }
    // Returns what was written to the peer's socket, or a fixed marker string when the peer was
    // not added through add.
    const std::string& sent_to(const Peer* peer) const {
        for (const auto& [p, s] : socket_of) {
            if (p == peer) return s->sent;
        }
        static const std::string none = "<unknown peer>";
        return none;
    }
    std::vector<std::unique_ptr<FakeSocket>> sockets;
    std::vector<std::pair<const Peer*, FakeSocket*>> socket_of;
};

// Only the role bits count: 0x13 is role 3 and 0x22 role 2.
TEST_F(PeerDepartureTest, RoleTwoLeavingIsAnnouncedToRoleThreePeersOnly) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> roles;  // peer i is named 10.0.0.i:i
        std::vector<std::size_t> leaving;  // in this order
        std::vector<std::size_t> told;     // each hears of every role-2 peer that left
    };
    const Case cases[] = {
        {"role 2 leaves", {3, 2, 0, 3, 2}, {1}, {0, 3}},
        {"other roles leave silently", {3, 3, 0, 1}, {1, 2, 3}, {}},
        {"role bits alone decide", {0x13, 0x22, 0x12}, {1}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_gateway();
        sockets.clear();
        socket_of.clear();
        std::vector<Peer*> peers;
        for (std::size_t i = 0; i < c.roles.size(); ++i) {
            // A single-digit i gives a ten-character name, which is why each expected notice has
            // length 0x0A.
            std::string name = "10.0.0." + std::to_string(i) + ":" + std::to_string(i);
            peers.push_back(add(name.c_str(), c.roles[i]));
            ASSERT_NE(peers.back(), nullptr);
        }
        std::string notices;
        for (std::size_t i : c.leaving) {
            // The expected notices follow the leaving order. Each role-2 departure adds a header
            // with length 10 and code 174 (0xAE), followed by the leaver's name.
            if ((c.roles[i] & kRoleMask) == 2) {
                notices += bytes("\x00\x0A\x00\xAE") + peer_name(peers[i]);
            }
        }
        std::vector<std::string> names;
        // Names are copied before any destroy so that messages can still name peers that are gone.
        for (Peer* p : peers) names.emplace_back(peer_name(p));
        for (std::size_t i : c.leaving) peer_destroy(peers[i]);
        for (std::size_t i = 0; i < peers.size(); ++i) {
            bool told = std::find(c.told.begin(), c.told.end(), i) != c.told.end();
            // Each peer in the told list gets every notice, in order. All other peers get nothing,
            // including role-2 peers that stay.
            EXPECT_EQ(sockets[i]->sent, told ? notices : "") << names[i];
        }
        std::uint64_t sent = 0;
        for (std::size_t i = 0; i < c.leaving.size(); ++i) {
            // One notice is counted per told peer for each role-2 departure. In the first case,
            // one departure reaches peers 0 and 3, for a count of 2.
            if ((c.roles[c.leaving[i]] & kRoleMask) == 2) sent += c.told.size();
        }
        EXPECT_EQ(gateway_.relay.notices, sent) << "every departure notice is counted";
    }
}

// The exit sweep takes slot 0 each time; the last peer moves there, so the order of the
// notices follows the list as it stands after each removal.
TEST_F(PeerDepartureTest, ReleaseAllEmptiesTheListWithNotices) {
    Peer* first_device = add("d:1", 2);
    Peer* watcher = add("w:1", 3);
    Peer* second_device = add("e:1", 2);
    Peer* plain = add("z:1", 0);
    ASSERT_TRUE(first_device && watcher && second_device && plain);
    std::vector<Connection*> connections;
    for (Peer* p : {first_device, watcher, second_device, plain}) {
        connections.push_back(p->connection);
    }
    // The pointer is taken before the sweep. It refers to the FakeSocket, which outlives the
    // peers.
    const std::string* watcher_sent = &sent_to(watcher);

    peers_release_all(&gateway_);
    // The sweep removes d from slot 0 (notice d:1). Then z moves into slot 0 and leaves silently,
    // then e moves there (notice e:1), and finally the watcher itself leaves. Each notice has
    // length 3 and code 0xAE.
    EXPECT_EQ(*watcher_sent, bytes("\x00\x03\x00\xAE"
                                   "d:1"
                                   "\x00\x03\x00\xAE"
                                   "e:1"));
    EXPECT_EQ(gateway_.peers.count, 0);
    EXPECT_EQ(gateway_.names->entry_count, 0);
    // Releasing all peers does not close their connections.
    for (Connection* connection : connections) EXPECT_FALSE(conn_is_closing(connection));

    peers_release_all(&gateway_);  // nothing left: harmless
    EXPECT_EQ(gateway_.peers.count, 0);
}

}  // namespace

namespace {

// Loopback alone is no proof: only a loopback client whose socket the system names as the
// gateway's own user's is trusted with paths outside the working directory.
TEST(PeerTrustTest, OnlyLoopbackClientsOfTheGatewaysOwnUserAreTrusted) {
    using platform::SocketOwner;
    struct Case {
        std::uint32_t addr_host;
        SocketOwner owner;
        bool trusted;
    };
    // The addresses are in host order. Any 0x7F------ address owned by the same user is trusted,
    // but 0x7EFFFFFF just below that range and 0x80000001 above it are not, nor is 0.
    const Case cases[] = {
        {0x7F000001, SocketOwner::SameUser, true},   {0x7F123456, SocketOwner::SameUser, true},
        {0x7F000001, SocketOwner::OtherUser, false}, {0x7F000001, SocketOwner::Unknown, false},
        {0x0A000005, SocketOwner::SameUser, false},  {0x80000001, SocketOwner::SameUser, false},
        {0x7EFFFFFF, SocketOwner::SameUser, false},  {0x00000000, SocketOwner::SameUser, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(peer_trusted_local(c.addr_host, c.owner), c.trusted)
            << std::hex << c.addr_host << " " << static_cast<int>(c.owner);
    }
}

}  // namespace
