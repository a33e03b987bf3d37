// The gateway's device side: the device search (command 22), and the hooks of the UDP
// endpoints, which announce each local address and age the pending search.
#include "commands/discovery.h"

#include <cstdio>
#include <cstring>

#include "core/timer_queue.h"
#include "gateway/args.h"
#include "gateway/frame.h"
#include "gateway/peer.h"
#include "gateway/reply.h"
#include "net/address_book.h"
#include "net/udp_endpoint.h"

namespace {

void print_send_error(const LoopState& loop, ConsoleQuota* console, unsigned code) {
    // The clock now, not the pass's tick: that was taken before the wait, which may have
    // lasted seconds.
    ConsoleVerdict verdict = console_quota_take(console, timer_tick(&loop.timers));
    if (!verdict.print) return;
    if (verdict.held_count != 0) {
        std::printf("... %llu more lines like it were not printed\r\n",
                    static_cast<unsigned long long>(verdict.held_count));
    }
    std::printf("Specify By Search error = %x\r\n", code);
    std::fflush(stdout);
}

// Sends one announcement of addr to the destination from a short-lived socket bound to
// port 12390, with up to three attempts. The socket has no broadcast permission: a
// broadcast destination is refused by the platform, and each refusal is printed. It takes
// address reuse alone, so that a listener on the same host that asks for the same (a
// device, the client's announcement listener) shares port 12390 with it; a holder of the
// port that did not ask for reuse still keeps the search from binding.
void announce_to(Connection* via, std::uint32_t addr, const SockAddrIn& destination) {
    char text[16];
    platform::inet_to_text(addr, text);
    auto n = static_cast<std::uint32_t>(std::strlen(text));
    char datagram[kFrameHeaderSize + 16];
    frame_write_header(datagram, n, kCodeAnnounce);
    std::memcpy(datagram + kFrameHeaderSize, text, n);

    sock_t handle = platform::socket_udp();
    if (handle == kInvalidSocket) return;
    if (platform::socket_set_option(handle, SockOption::ReuseAddr) < 0 ||
        platform::bind_socket(handle, 0, kAnnouncePort) < 0) {
        platform::close_socket(handle);
        return;
    }
    for (int attempt = 0; attempt < kSearchSendAttempts; ++attempt) {
        if (platform::socket_sendto(handle, datagram, static_cast<int>(kFrameHeaderSize + n),
                                    &destination) >= 0) {
            break;
        }
        ++gateway_of(via)->totals.search_send_failures;
        print_send_error(*via->loop, &gateway_of(via)->search_console,
                         static_cast<unsigned>(platform::last_error()));
    }
    platform::close_socket(handle);
}

// The ration a search spends: its TCP peer's own, or for a datagram (whose stand-in peer
// holds only the endpoint's connection) the endpoint's, by the endpoint's address slot.
SearchRation* search_ration_of(Gateway* gateway, Peer* peer) {
    Connection* connection = peer->connection;
    if (conn_kind(connection) != kKindDatagram) return &peer->searches;
    const auto* descriptor = reinterpret_cast<const EndpointDescriptor*>(connection->endpoint_info);
    std::uint32_t slot = descriptor->address_slot;
    return &gateway->endpoint_searches[slot < std::uint32_t{kLocalAddressSlots} ? slot : 0];
}

}  // namespace

ConsoleVerdict console_quota_take(ConsoleQuota* quota, std::uint64_t now) {
    // Lines printed within the window that ends now. The ring holds the last ones, so a
    // slot is free again once its line is kConsoleWindowMs old.
    std::uint32_t recent = 0;
    for (std::uint32_t i = 0; i < quota->used; ++i) {
        if (now - quota->printed_at[i] < kConsoleWindowMs) ++recent;
    }
    const std::uint32_t needed = quota->held != 0 ? 2u : 1u;
    if (recent + needed > kConsoleLinesPerWindow) {
        ++quota->held;
        ++quota->held_total;
        return {false, 0};
    }
    // The oldest lines are the ones past the window: the slots taken now are theirs.
    for (std::uint32_t i = 0; i < needed; ++i) {
        quota->printed_at[quota->next] = now;
        quota->next = (quota->next + 1) % kConsoleLinesPerWindow;
        if (quota->used < kConsoleLinesPerWindow) ++quota->used;
    }
    ConsoleVerdict verdict{true, quota->held};
    quota->held = 0;
    return verdict;
}

void search_clear(SearchState* search) {
    std::memset(search, 0, sizeof *search);
}

bool search_ration_take(SearchRation* ration, std::uint64_t now) {
    // Each search spends kSearchIntervalMs of the ration from whichever is later, now or
    // where the earlier ones left it; a search is taken while that stays within a burst's
    // worth of intervals ahead of now. Zero-filled, the ration is full.
    std::uint64_t from = ration->spent_until > now ? ration->spent_until : now;
    if (from - now > (kSearchBurst - 1) * kSearchIntervalMs) return false;
    ration->spent_until = from + kSearchIntervalMs;
    return true;
}

void search_devices(Peer* peer, std::uint32_t, std::uint32_t, char* text) {
    Gateway* gateway = gateway_of(peer->connection);
    SearchState& search = gateway->search;
    const char* word = nullptr;
    std::size_t length = 0;
    if (std::strlen(text) > 1) {
        word = text;
        while (is_text_space(*word)) ++word;
        while (word[length] != '\0' && !is_text_space(word[length])) ++length;
        // A word that cannot be an address and does not fit is ignored entirely: the
        // pending search and its age stay as they are and nothing is sent.
        if (length >= kSearchTargetSize) return;
    }
    // Held back, a search changes nothing either: not even the pending search's age.
    if (!search_ration_take(search_ration_of(gateway, peer),
                            timer_tick(&peer->connection->loop->timers))) {
        ++gateway->totals.searches_held_back;
        return;
    }
    ++gateway->totals.searches;
    if (word != nullptr) {
        std::memcpy(search.search_target, word, length);
        search.search_target[length] = '\0';
    }

    SockAddrIn destination{};
    destination.family = kAfInet;
    destination.port = platform::host_to_net16(kAnnouncePort);
    destination.addr = search.search_target[0] != '\0'
                           ? platform::inet_from_text(search.search_target)
                           : kInaddrNone;
    search.search_age = 0;

    AddressBook& book = gateway->addresses;
    const std::uint32_t* addresses = nullptr;
    int n = address_book_list(&book, &addresses);
    for (int i = 0; i < n; ++i) {
        if (i < kLocalAddressSlots) book.slots[i] = addresses[i];
        if (addresses[i] == 0) continue;
        announce_to(peer->connection, addresses[i], destination);
    }
}

void* endpoint_open(Connection* connection, const void* descriptor, std::int32_t* timer_ms) {
    *timer_ms = kAnnouncePeriodMs;
    Gateway* gateway = gateway_of(connection);
    search_clear(&gateway->search);
    (void)descriptor;  // the endpoint's slot is read from its own copy at every tick
    return gateway;
}

int endpoint_tick(Connection* connection, InputView*) {
    SearchState& search = gateway_of(connection)->search;
    if (++search.search_age >= kSearchMaxAge) search_clear(&search);
    char text[16];
    // The slot's current address, which the list may have moved since the endpoint opened.
    const auto* descriptor = reinterpret_cast<const EndpointDescriptor*>(connection->endpoint_info);
    platform::inet_to_text(gateway_of(connection)->addresses.slots[descriptor->address_slot], text);
    // The endpoint has no Peer; a transient one carries its connection to send_reply.
    Peer transient{};
    transient.connection = connection;
    send_reply(&transient, kCodeAnnounce, "%s", text);
    return 0;
}
