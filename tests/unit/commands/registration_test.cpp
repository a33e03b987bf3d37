#include "commands/registration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/command_set.h"
#include "commands/discovery.h"
#include "tests/unit/gateway/gateway_fixture.h"

namespace {

class RegistrationTest : public GatewayFixture {
protected:
    void SetUp() override { GatewayFixture::SetUp(); }
    static void reg(Peer* peer, const char* text) {
        std::string copy(text);
        const FrameSender sender = sender_of(peer);
        register_peer(&sender, kCodeRegister, static_cast<std::uint32_t>(copy.size()), copy.data());
    }
};

TEST_F(RegistrationTest, RoleIsTheLowFourBitsOfTheLeadingNumber) {
    struct Case {
        const char* text;
        std::uint32_t role;
    } cases[] = {{"3", 3}, {"5", 5}, {"21", 5}, {"18", 2},           {"-1", 15},
                 {"x", 0}, {"", 0},  {" 3", 3}, {"99999999999", 15}, {"2 0 zz", 2}};
    for (const Case& c : cases) {
        FakeSocket socket;
        Peer* p = add_peer(&socket, "10.0.0.5:700");
        p->flags = 0xF0u | 7u;  // other bits must survive
        reg(p, c.text);
        EXPECT_EQ(peer_role(p), c.role) << '"' << c.text << '"';
        EXPECT_EQ(p->flags & ~kRoleMask, 0xF0u) << c.text;
        EXPECT_EQ(socket.sent, bytes("\x00\x0C\x00\x18"
                                     "10.0.0.5:700"))
            << c.text;
        reset_gateway();
    }
}

TEST_F(RegistrationTest, RoleThreeLearnsOfEveryRoleTwoPeerInListOrder) {
    FakeSocket s1, s2, s0, me;
    add_peer(&s1, "10.0.0.1:1", 2)->name_entry->search_match = 1;
    add_peer(&s0, "10.0.0.3:3", 0);
    add_peer(&s2, "10.0.0.2:2", 2);
    Peer* viewer = add_peer(&me, "10.0.0.9:9");
    reg(viewer, "3");
    EXPECT_EQ(me.sent, bytes("\x00\x0A\x00\x18"
                             "10.0.0.9:9"
                             "\x00\x0C\x00\x1A"
                             "10.0.0.1:1 1"
                             "\x00\x0C\x00\x1A"
                             "10.0.0.2:2 0"));
    EXPECT_EQ(s1.sent + s2.sent + s0.sent, "");
    EXPECT_EQ(gateway_.relay.notices, 2u) << "the answer is no notice";
}

TEST_F(RegistrationTest, RoleTwoIsAnnouncedToEveryRoleThreePeer) {
    FakeSocket v1, v2, other, me;
    add_peer(&v1, "10.0.0.1:1", 3);
    add_peer(&other, "10.0.0.3:3", 5);
    add_peer(&v2, "10.0.0.2:2", 3);
    Peer* device = add_peer(&me, "10.0.0.9:9");
    reg(device, "2");
    std::string notice = bytes(
        "\x00\x0C\x00\x1A"
        "10.0.0.9:9 0");
    EXPECT_EQ(v1.sent, notice);
    EXPECT_EQ(v2.sent, notice);
    EXPECT_EQ(other.sent, "");
    EXPECT_EQ(me.sent, bytes("\x00\x0A\x00\x18"
                             "10.0.0.9:9"));
    EXPECT_EQ(gateway_.relay.notices, 2u);
}

// A device does what the network tells it, so registering as one takes the trust of the
// gateway's own user away for good; the other roles keep what the accept decided.
TEST_F(RegistrationTest, RegisteringAsADeviceConfinesEvenTheGatewaysOwnUser) {
    struct Case {
        std::vector<const char*> texts;  // registrations, in order, on one connection
        bool trusted_after;
    } cases[] = {
        {{"2 0 02:00:00:00:00:01 127.0.0.1"}, false},
        {{"18"}, false},  // role 2 by its low four bits
        {{"3"}, true},
        {{"0"}, true},
        {{"2", "3"}, false},
    };
    for (const Case& c : cases) {
        FakeSocket socket;
        Peer* p = add_peer(&socket, "127.0.0.1:700");
        p->trusted_local = true;
        for (const char* text : c.texts) reg(p, text);
        EXPECT_EQ(p->trusted_local, c.trusted_after) << c.texts.back();
        reset_gateway();
    }
}

// A hardware address names one connection: registering it again from another connection
// ends the older one. Every case has a listener and two peers, a and b, that registered
// nothing before the steps.
TEST_F(RegistrationTest, SameHardwareAddressEvictsTheOlderConnection) {
    struct Step {
        char who;  // 'a' or 'b'
        const char* text;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string closing;        // of "l" (listener), "a", "b"
        std::uint8_t b_address[6];  // what b has recorded afterwards
    };
    const Case cases[] = {
        {"the same address, in single digits",
         {{'a', "2 0 02:00:00:12:34:56 10.0.0.5"}, {'b', "2 7 2:0:0:12:34:56"}},
         "a",
         {0x02, 0x00, 0x00, 0x12, 0x34, 0x56}},
        {"hex digits in either case are the same address",
         {{'a', "0 0 0a:0b:0c:0d:0e:0f"}, {'b', "0 0 0A:0B:0C:0D:0E:0F"}},
         "a",
         {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
        {"another address evicts nobody",
         {{'a', "2 0 02:00:00:12:34:56"}, {'b', "2 0 02:00:00:12:34:57"}},
         "",
         {0x02, 0x00, 0x00, 0x12, 0x34, 0x57}},
        {"an address the scan does not complete compares with nothing and records nothing",
         {{'a', "2 0 02:00:00:12:34:56"}, {'b', "2 0 02:00:00:12:34:57"}, {'b', "2 0 02:00:00:12"}},
         "",
         {0x02, 0x00, 0x00, 0x12, 0x34, 0x57}},
        {"the all-zero address, which everyone who registered none holds, evicts nobody",
         {{'b', "2 0 00:00:00:00:00:00"}},
         "",
         {0, 0, 0, 0, 0, 0}},
        {"one's own address again ends one's own connection",
         {{'b', "2 0 02:00:00:12:34:56"}, {'b', "2 0 02:00:00:12:34:56"}},
         "b",
         {0x02, 0x00, 0x00, 0x12, 0x34, 0x56}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_gateway();
        FakeSocket listener_socket, sa, sb;
        Connection* listener =
            make_fake_connection(&loop_, &listener_socket, kKindListening, 52554);
        Peer* a = add_peer(&sa, "10.0.0.1:1");
        Peer* b = add_peer(&sb, "10.0.0.2:2");
        for (const Step& step : c.steps) reg(step.who == 'a' ? a : b, step.text);

        std::string closing;
        if (conn_is_closing(listener)) closing += "l";
        if (conn_is_closing(a->connection)) closing += "a";
        if (conn_is_closing(b->connection)) closing += "b";
        EXPECT_EQ(closing, c.closing);
        EXPECT_EQ(std::memcmp(b->hw_addr, c.b_address, 6), 0);
        // The role is stored whatever the address does.
        const char* last_b = nullptr;
        for (const Step& step : c.steps) last_b = step.who == 'b' ? step.text : last_b;
        EXPECT_EQ(peer_role(b), static_cast<std::uint32_t>(std::atoi(last_b)) & kRoleMask);
        // Every registration is answered, also the one that ends its own connection.
        std::size_t b_steps = 0;
        for (const Step& step : c.steps) b_steps += step.who == 'b' ? 1 : 0;
        std::string answers;
        for (std::size_t i = 0; i < b_steps; ++i) {
            answers += bytes(
                "\x00\x0A\x00\x18"
                "10.0.0.2:2");
        }
        EXPECT_EQ(sb.sent, answers);
    }
}

TEST_F(RegistrationTest, AddressTextMatchingThePendingSearchMarksThePeer) {
    struct Case {
        const char* target;
        const char* text;
        int match;
    } cases[] = {
        {"10.0.0.5", "2 0 02:00:00:12:34:56 10.0.0.5", 1},
        {"10.0.0.5", "2 0 02:00:00:12:34:56 10.0.0.50", 0},
        {"", "2 0 02:00:00:12:34:56 10.0.0.5", 0},
        // No search pending and no address text: two empty texts are no match.
        {"", "2 0 02:00:00:12:34:56", 0},
        {"", "2 0", 0},
        {"10.0.0.5", "2 0 02:00:00:12:34 10.0.0.5", 0},  // scan stopped before the text
        {"10.0.0.5", "2 0 02:00:00:12:34:56 10.0.0.5xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 0},
    };
    for (const Case& c : cases) {
        FakeSocket viewer_socket, me;
        add_peer(&viewer_socket, "10.0.0.1:1", 3);
        Peer* device = add_peer(&me, "10.0.0.9:9");
        std::strcpy(services_.search.pending.search_target, c.target);
        reg(device, c.text);
        EXPECT_EQ(device->name_entry->search_match, c.match) << c.text;
        std::string notice = c.match ? bytes(
                                           "\x00\x0C\x00\x1A"
                                           "10.0.0.9:9 1")
                                     : bytes(
                                           "\x00\x0C\x00\x1A"
                                           "10.0.0.9:9 0");
        EXPECT_EQ(viewer_socket.sent, notice) << c.text;
        reset_gateway();
    }
}

}  // namespace
