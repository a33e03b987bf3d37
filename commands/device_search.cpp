// The device search (command 22) and the hooks of the gateway's UDP endpoints.
#include "commands/device_search.h"

#include <cstdio>
#include <cstring>

#include "core/timer_queue.h"
#include "gateway/args.h"
#include "gateway/frame.h"
#include "gateway/peer.h"
#include "gateway/reply.h"
#include "net/gateway_start.h"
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

}  // namespace

ConsoleVerdict console_quota_take(ConsoleQuota* quota, std::uint64_t now) {
    if (quota->printed == 0 || now - quota->window_start >= kConsoleWindowMs) {
        quota->window_start = now;
        quota->printed = 0;
    }
    if (quota->printed >= kConsoleLinesPerWindow) {
        ++quota->held;
        ++quota->held_total;
        return {false, 0};
    }
    // Lines are held only once a window's ration is spent, so a held count is always said
    // at the start of a fresh window, where the line itself still fits.
    ConsoleVerdict verdict{true, quota->held};
    if (quota->held != 0) ++quota->printed;
    quota->held = 0;
    ++quota->printed;
    return verdict;
}

void search_clear(SearchState* search) {
    std::memset(search, 0, sizeof *search);
}

void search_devices(Peer* peer, std::uint32_t, std::uint32_t, char* text) {
    SearchState& search = gateway_of(peer->connection)->search;
    if (std::strlen(text) > 1) {
        const char* word = text;
        while (is_text_space(*word)) ++word;
        std::size_t length = 0;
        while (word[length] != '\0' && !is_text_space(word[length])) ++length;
        // A word that cannot be an address and does not fit is ignored entirely: the
        // pending search and its age stay as they are and nothing is sent.
        if (length >= kSearchTargetSize) return;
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
    ++gateway_of(peer->connection)->totals.searches;

    AddressBook& book = gateway_of(peer->connection)->addresses;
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
