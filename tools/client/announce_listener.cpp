/*
 * Wraps the library's announcement listeners for the client subcommands. listener_open makes the
 * wildcard listener, and listener_add_address adds at most one listener per address of this host.
 * listener_interest and listener_of map those listeners to socket handles before a wait and back
 * again after it. listener_take turns one waiting datagram into a Heard. listener_close releases
 * every listener and resets the struct, while rejection_say rations complaint lines through a
 * quota the caller keeps across calls.
 */
#include "tools/client/announce_listener.h"

#include <cstdio>

#include "wire/limits.h"

namespace zvc {

bool listener_open(AnnounceListener* listener, std::string* error) {
    // The library writes its reason into words. It is copied to *error only on failure.
    char words[512];
    if (zv_listen_announcements(kAnnouncePort, &listener->wildcard, words, sizeof words) != ZV_OK) {
        *error = words;
        return false;
    }
    return true;
}

bool listener_add_address(AnnounceListener* listener, const std::string& address,
                          std::string* error) {
    // A repeated address succeeds without a second listener, so own_addresses and own stay aligned
    // one to one.
    for (const std::string& own : listener->own_addresses) {
        if (own == address) return true;
    }
    zv_listener* one = nullptr;
    char words[512];
    if (zv_listen_announcements_at(address.c_str(), kAnnouncePort, &one, words, sizeof words) !=
        ZV_OK) {
        *error = words;
        return false;
    }
    // Both vectors grow only after success, so their indices keep matching.
    listener->own_addresses.push_back(address);
    listener->own.push_back(one);
    return true;
}

void listener_close(AnnounceListener* listener) {
    zv_listener_close(listener->wildcard);
    for (zv_listener* one : listener->own) zv_listener_close(one);
    *listener = AnnounceListener{};
}

void listener_interest(const AnnounceListener& listener, InterestSet* set, sock_t* max_handle) {
    auto add = [&](zv_listener* one) {
        // Null listeners are skipped. Once the set holds kInterestSetSize handles, further
        // listeners are left out of the wait without an error.
        if (one == nullptr || set->count >= kInterestSetSize) return;
        const auto handle = static_cast<sock_t>(zv_listener_fileno(one));
        set->handles[set->count++] = handle;
        if (handle > *max_handle) *max_handle = handle;
    };
    add(listener.wildcard);
    for (zv_listener* one : listener.own) add(one);
}

zv_listener* listener_of(const AnnounceListener& listener, sock_t handle) {
    auto is = [&](zv_listener* one) {
        return one != nullptr && static_cast<sock_t>(zv_listener_fileno(one)) == handle;
    };
    if (is(listener.wildcard)) return listener.wildcard;
    for (zv_listener* one : listener.own) {
        if (is(one)) return one;
    }
    return nullptr;
}

int listener_take(zv_listener* one, Heard* out, std::string* why) {
    zv_heard heard{};
    // Here 0 or less means nothing waiting, 2 means a rejected datagram with its reason, and any
    // other positive value means an announcement.
    const int taken = zv_listener_take(one, 0, &heard);
    if (taken <= 0) return 0;
    *out = Heard{};
    out->sender = heard.sender;
    out->destination = heard.destination;
    out->kind = heard.kind;
    if (taken == 2) {
        *why = heard.why;
        return -1;
    }
    out->address = heard.address;
    return 1;
}

void rejection_say(RejectionQuota* quota, const char* subcommand, const Heard& heard,
                   const std::string& why) {
    const std::uint64_t now = platform::tick_ms();
    // A window restarts when nothing has been printed yet or 10 s have passed since it began. With
    // a start at 5000 ms and 10 lines printed by 8000, datagrams until 14999 are only counted, and
    // the line at 15000 adds "(n more like it were not shown)".
    if (quota->printed == 0 || now - quota->window_start >= 10000) {
        quota->window_start = now;
        quota->printed = 0;
    }
    if (quota->printed >= 10) {
        ++quota->held_back;
        return;
    }
    ++quota->printed;
    std::string more;
    if (quota->held_back > 0) {
        more = " (" + std::to_string(quota->held_back) + " more like it were not shown)";
        quota->held_back = 0;
    }
    std::fprintf(stderr, "quorvel-client: %s: ignored a datagram from %s: %s%s\n", subcommand,
                 heard.sender.c_str(), why.c_str(), more.c_str());
    std::fflush(stderr);
}

}  // namespace zvc
