// Command 25: registration with a role, a hardware address and an address text.
#include "commands/registration.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "commands/discovery.h"
#include "core/loop.h"
#include "gateway/args.h"
#include "gateway/gateway.h"
#include "gateway/name_table.h"
#include "gateway/peer.h"
#include "gateway/relay.h"
#include "gateway/reply.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The role as the standard decimal conversion reads it: leading white space, an optional
// sign, digits; values beyond the int range are clamped as the C library does.
int leading_int(const char* text) {
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// What the registration text holds beyond the role.
struct RegistrationText {
    bool hw_complete;  // all six address bytes were read
    std::uint8_t hw[6];
    char address[kAddressTextMax + 1];  // empty when absent or too long
};

// Reads "%d %d %02X:%02X:%02X:%02X:%02X:%02X %s" the way scanf would, stopping at the
// first field that does not match, without scanf's undefined behaviour on overflow and
// without storing a word longer than the address text's room.
RegistrationText scan_registration(const char* p) {
    RegistrationText out{};
    for (int number = 0; number < 2; ++number) {
        while (is_text_space(*p)) ++p;
        if (*p == '+' || *p == '-') ++p;
        if (*p < '0' || *p > '9') return out;
        while (*p >= '0' && *p <= '9') ++p;
    }
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && *p++ != ':') return out;
        while (is_text_space(*p)) ++p;  // %X skips white space before its digits
        int high = hex_digit(*p);
        if (high < 0) return out;
        ++p;
        int low = hex_digit(*p);
        int value = high;
        if (low >= 0) {
            value = high * 16 + low;
            ++p;
        }
        out.hw[i] = static_cast<std::uint8_t>(value);
    }
    out.hw_complete = true;
    while (is_text_space(*p)) ++p;
    std::size_t length = 0;
    while (p[length] != '\0' && !is_text_space(p[length])) ++length;
    if (length <= static_cast<std::size_t>(kAddressTextMax)) {
        std::memcpy(out.address, p, length);
        out.address[length] = '\0';
    }
    return out;
}

bool all_zero(const std::uint8_t* hw) {
    for (int i = 0; i < 6; ++i) {
        if (hw[i] != 0) return false;
    }
    return true;
}

// Closes every peer's connection that recorded this hardware address before, the
// registering one included, then records it on the registering peer. The walk goes over
// the connection table, whose order is the order the connections are then destroyed in.
void evict_and_record(Peer* peer, const std::uint8_t* hw) {
    // A peer that never registered an address holds six zero bytes, and connections
    // without a peer (the listener, the UDP endpoints) hold none: the all-zero address
    // evicts nobody.
    if (!all_zero(hw)) {
        LoopState& state = *peer->connection->loop;
        for (std::uint32_t i = 0; i < state.table.count; ++i) {
            Connection* c = state.table.connections[i];
            if (conn_kind(c) != kKindStream || c->context == nullptr) continue;
            const auto* holder = static_cast<const Peer*>(c->context);
            if (std::memcmp(holder->hw_addr, hw, 6) == 0)
                conn_mark_closing(c, CloseCause::Replaced);
        }
    }
    std::memcpy(peer->hw_addr, hw, 6);
}

struct NoticeWalk {
    Peer* registering;
};

// A role-3 peer learns of each role-2 peer.
void notice_to_registering(Peer* p, void* arg) {
    auto* walk = static_cast<NoticeWalk*>(arg);
    if (peer_role(p) != kRoleDevice) return;
    send_notice(walk->registering, kCodeNotice, "%s %d", peer_name(p), p->name_entry->search_match);
}

// Each role-3 peer learns of the registering role-2 peer.
void notice_about_registering(Peer* p, void* arg) {
    auto* walk = static_cast<NoticeWalk*>(arg);
    if (peer_role(p) != kRoleWatcher) return;
    send_notice(p, kCodeNotice, "%s %d", peer_name(walk->registering),
                walk->registering->name_entry->search_match);
}

}  // namespace

void register_peer(const FrameSender* sender, std::uint32_t, std::uint32_t, char* text) {
    Peer* peer = sender->peer;
    auto role = static_cast<std::uint32_t>(leading_int(text)) & kRoleMask;
    peer->flags = (peer->flags & ~kRoleMask) | role;
    // A device acts on what the network sends it (a tool names the file it fetches), so
    // whoever runs it, its requests reach only what a remote peer's do. Once a device,
    // the connection stays confined: registering again with another role does not undo
    // what it may already have been told to do.
    if (role == kRoleDevice) peer->trusted_local = false;
    peer->registered = true;
    peer->address_text[0] = '\0';

    if (std::strlen(text) > 1) {
        RegistrationText scanned = scan_registration(text);
        static_assert(sizeof scanned.address <= sizeof peer->address_text);
        std::memcpy(peer->address_text, scanned.address, sizeof scanned.address);
        // An address the scan did not complete compares with nothing and records nothing.
        if (scanned.hw_complete) evict_and_record(peer, scanned.hw);
        const char* target = device_search_target(gateway_of(peer->connection));
        if (target[0] != '\0' && std::strcmp(target, scanned.address) == 0) {
            peer->name_entry->search_match = 1;
        }
    }

    send_reply(peer, kCodeRegisterAnswer, "%s", peer_name(peer));

    NoticeWalk walk{peer};
    Gateway* gateway = gateway_of(peer->connection);
    if (role == kRoleWatcher) peers_for_each(gateway, notice_to_registering, &walk);
    if (role == kRoleDevice) peers_for_each(gateway, notice_about_registering, &walk);
}
