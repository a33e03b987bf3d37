// The gateway's device side: the device search (command 22), and the hooks of the UDP
// endpoints, which announce each local address and age the pending search.
#include "commands/discovery.h"

#include <cstdio>
#include <cstring>

#include "core/timer_queue.h"
#include "gateway/args.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"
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
void announce_to(DeviceSearch* search, const LoopState& loop, std::uint32_t addr,
                 const SockAddrIn& destination) {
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
        ++search->totals.send_failures;
        print_send_error(loop, &search->console, static_cast<unsigned>(platform::last_error()));
    }
    platform::close_socket(handle);
}

// The ration a search spends: its TCP peer's own, or for a datagram the endpoint's, by the
// endpoint's address slot.
SearchRation* search_ration_of(DeviceSearch* search, const FrameSender& sender) {
    if (sender.peer != nullptr) return &sender.peer->searches;
    const auto* descriptor =
        reinterpret_cast<const EndpointDescriptor*>(sender.connection->endpoint_info);
    std::uint32_t slot = descriptor->address_slot;
    return &search->endpoint_rations[slot < std::uint32_t{kLocalAddressSlots} ? slot : 0];
}

}  // namespace

const ServiceKey kDeviceSearchService{"device search"};

void device_search_init(DeviceSearch* search) {
    std::memset(search, 0, sizeof *search);
}

DeviceSearch* device_search_of(const Gateway* gateway) {
    return static_cast<DeviceSearch*>(services_find(&gateway->services, &kDeviceSearchService));
}

const char* device_search_target(const Gateway* gateway) {
    const DeviceSearch* search = device_search_of(gateway);
    return search != nullptr ? search->pending.search_target : "";
}

void device_search_write_totals(const void* record, StatusOut* out) {
    const auto* search = static_cast<const DeviceSearch*>(record);
    status_out_count(out, "searches", search->totals.searches);
    status_out_count(out, "searches_held_back", search->totals.searches_held_back);
    status_out_count(out, "search_send_failures", search->totals.send_failures);
    status_out_count(out, "console_held_back", search->console.held_total);
}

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

void search_devices(const FrameSender* sender, std::uint32_t, std::uint32_t, char* text) {
    Gateway* gateway = gateway_of(sender->connection);
    DeviceSearch* search = device_search_of(gateway);
    if (search == nullptr) return;
    if (sender->held_back) {
        ++search->totals.searches_held_back;
        return;
    }
    SearchState& pending = search->pending;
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
    const LoopState& loop = *sender->connection->loop;
    // Held back, a search changes nothing either: not even the pending search's age.
    if (!search_ration_take(search_ration_of(search, *sender), timer_tick(&loop.timers))) {
        ++search->totals.searches_held_back;
        return;
    }
    ++search->totals.searches;
    if (word != nullptr) {
        std::memcpy(pending.search_target, word, length);
        pending.search_target[length] = '\0';
    }

    SockAddrIn destination{};
    destination.family = kAfInet;
    destination.port = platform::host_to_net16(kAnnouncePort);
    destination.addr = pending.search_target[0] != '\0'
                           ? platform::inet_from_text(pending.search_target)
                           : kInaddrNone;
    pending.search_age = 0;

    AddressBook& book = gateway->addresses;
    const std::uint32_t* addresses = nullptr;
    int n = address_book_list(&book, &addresses);
    for (int i = 0; i < n; ++i) {
        address_book_set_slot(&book, static_cast<std::uint32_t>(i), addresses[i]);
        if (addresses[i] == 0) continue;
        announce_to(search, loop, addresses[i], destination);
    }
}

void* endpoint_open(Connection* connection, const void* descriptor, std::int32_t* timer_ms) {
    *timer_ms = kAnnouncePeriodMs;
    Gateway* gateway = gateway_of(connection);
    if (DeviceSearch* search = device_search_of(gateway)) search_clear(&search->pending);
    (void)descriptor;  // the endpoint's slot is read from its own copy at every tick
    return gateway;
}

int endpoint_tick(Connection* connection, InputView*) {
    Gateway* gateway = gateway_of(connection);
    if (DeviceSearch* search = device_search_of(gateway)) {
        SearchState& pending = search->pending;
        if (++pending.search_age >= kSearchMaxAge) search_clear(&pending);
    }
    char text[16];
    // The slot's current address, which the list may have moved since the endpoint opened.
    const auto* descriptor = reinterpret_cast<const EndpointDescriptor*>(connection->endpoint_info);
    platform::inet_to_text(address_book_slot(&gateway->addresses, descriptor->address_slot), text);
    send_reply_to(connection, kCodeAnnounce, "%s", text);
    return 0;
}
