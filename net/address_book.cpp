// The address book, the gateway's start-up and the interface refresh that runs at the
// start of every pass.
#include "net/address_book.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net/listener.h"
#include "net/sockets.h"
#include "net/udp_endpoint.h"

namespace {

// An address whose endpoint could not be opened is tried again after this long, or as
// soon as the host's address list changes, instead of on every pass: a busy loop would
// otherwise pay a socket, a bind and a close on each pass while the failure lasts.
inline constexpr std::uint64_t kRetryAfterMs = 1000;

// Why something the start-up needs could not be made: the system's error code, read where
// the failing call returned, or (code 0) a cause of the gateway's own when the refusal made
// no system call.
struct Failure {
    int code;
    const char* cause;
};

// Records why the start-up failed: the words, then the failure's cause after ": ". Always
// -1.
[[gnu::format(printf, 3, 4)]] int start_failed(AddressBook* book, Failure failure,
                                               const char* format, ...) {
    char* text = book->start_error;
    const std::size_t size = sizeof book->start_error;
    std::va_list values;
    va_start(values, format);
    int n = std::vsnprintf(text, size, format, values);
    va_end(values);
    if (n < 0 || static_cast<std::size_t>(n) + 2 >= size) return -1;
    auto used = static_cast<std::size_t>(n);
    if (failure.code != 0) {
        std::snprintf(text + used, size - used, ": ");
        platform::error_text(failure.code, text + used + 2, size - used - 2);
    } else if (failure.cause != nullptr) {
        std::snprintf(text + used, size - used, ": %s", failure.cause);
    }
    return -1;
}

// Why the loop refused a connection it was handed: no system call was made.
const char* refusal_cause(const LoopState& state) {
    return state.table.count >= kMaxConnections ? "the connection table is full" : "out of memory";
}

// A served address whose endpoint has ended (a send failed, or it was closed otherwise)
// gets a new one wherever it stands in the list: only addresses new to the list wait for
// their turn at the head.
void note_served(ServedAddresses& served, std::uint32_t addr) {
    for (int i = 0; i < served.count; ++i) {
        if (served.addrs[i] == addr) return;
    }
    if (served.count < kLocalAddressSlots) served.addrs[served.count++] = addr;
}

bool was_served(const ServedAddresses& served, std::uint32_t addr) {
    for (int i = 0; i < served.count; ++i) {
        if (served.addrs[i] == addr) return true;
    }
    return false;
}

// Forgets the addresses that are no longer listed: one that comes back is new again.
void keep_listed_served(ServedAddresses& served, const std::uint32_t* list, int count) {
    int kept = 0;
    for (int i = 0; i < served.count; ++i) {
        for (int j = 0; j < count; ++j) {
            if (list[j] == served.addrs[i]) {
                served.addrs[kept++] = served.addrs[i];
                break;
            }
        }
    }
    served.count = kept;
}

// Opens the endpoint for the address in `slot`. 0, or -1 with *failure saying why. An
// endpoint whose endpoint_created step fails is closed again: without its commands the
// gateway would relay the codes it must answer.
int open_endpoint(LoopState* state, AddressBook* book, int slot, std::uint32_t addr,
                  Failure* failure) {
    EndpointDescriptor descriptor{};
    descriptor.address_slot = static_cast<std::uint32_t>(slot);
    descriptor.local_addr = addr;
    descriptor.port = kAnnouncePort;
    descriptor.broadcasts = &book->broadcasts;
    *failure = Failure{0, nullptr};
    sock_t handle =
        udp_socket_create(nullptr, &descriptor.remote_addr, addr, kAnnouncePort, &failure->code);
    if (handle == kInvalidSocket) return -1;
    Connection* endpoint =
        udp_endpoint_create(state, handle, &book->setup.endpoint_hooks, &descriptor);
    if (endpoint == nullptr) {
        failure->cause = refusal_cause(*state);
        socket_close(handle);
        return -1;
    }
    if (book->setup.endpoint_created != nullptr && book->setup.endpoint_created(state) != 0) {
        failure->cause = "cannot register the gateway's commands: out of memory";
        conn_destroy(endpoint);
        return -1;
    }
    note_served(book->served, addr);
    return 0;
}

bool has_endpoint(const LoopState& state, std::uint32_t addr) {
    for (std::uint32_t i = 0; i < state.table.count; ++i) {
        const Connection* c = state.table.connections[i];
        if (conn_kind(c) == kKindDatagram && c->local_addr == addr) return true;
    }
    return false;
}

// True while the address at list index i failed to open within the back-off and the list it was
// listed in has not changed since.
bool retry_deferred(const FailedOpen& f, std::uint64_t now, const std::uint32_t* list, int count,
                    int i) {
    if (!f.pending || f.addr != list[i] || now - f.at >= kRetryAfterMs) return false;
    return f.count == count && std::memcmp(f.list, list, sizeof *list * count) == 0;
}

void note_failure(FailedOpen& failed, std::uint64_t now, const std::uint32_t* list, int count,
                  int i) {
    failed.pending = true;
    failed.addr = list[i];
    failed.at = now;
    failed.count = count;
    std::memcpy(failed.list, list, sizeof *list * count);
}

void mark_stale(void* book) {
    static_cast<AddressBook*>(book)->stale = true;
}

}  // namespace

void address_book_init(AddressBook* book) {
    std::memset(book, 0, sizeof *book);
    book->count = -1;
    book->stale = true;
    book->watch = kInvalidSocket;
}

void address_book_close(AddressBook* book) {
    if (book->watch != kInvalidSocket) platform::close_socket(book->watch);
    book->watch = kInvalidSocket;
}

std::uint32_t address_book_slot(const AddressBook* book, std::uint32_t slot) {
    return slot < std::uint32_t{kLocalAddressSlots} ? book->slots[slot] : 0;
}

void address_book_set_slot(AddressBook* book, std::uint32_t slot, std::uint32_t addr) {
    if (slot < std::uint32_t{kLocalAddressSlots}) book->slots[slot] = addr;
}

int address_book_list(AddressBook* book, const std::uint32_t** list) {
    *list = book->listed;
    const bool watched = book->watch != kInvalidSocket;
    if (watched && !book->stale) return book->count;
    if (watched) platform::address_watch_drain(book->watch);
    int n = platform::local_addresses(book->listed, kMaxListedAddresses, &book->broadcasts);
    if (!watched) {
        book->count = n;
        return n;
    }
    // A failed reading keeps the last list (the loopback entry before the first) and is
    // tried again on the next use.
    book->stale = n < 0;
    if (n >= 0) {
        book->count = n;
    } else if (book->count < 0) {
        return platform::loopback_addresses(book->listed, kMaxListedAddresses);
    }
    return book->count;
}

int gateway_start(LoopState* state, AddressBook* book, const GatewaySetup* setup) {
    book->setup = *setup;
    book->failed = FailedOpen{};
    book->served = ServedAddresses{};
    book->start_error[0] = '\0';
    ListenerConfig config{kGatewayTcpPort, 0, 0};
    Failure failure{0, nullptr};
    if (listener_create(state, &config, &book->setup.listener_hooks, &failure.code) == nullptr) {
        if (failure.code == 0) failure.cause = refusal_cause(*state);
        return start_failed(book, failure, "cannot listen on TCP port %u",
                            unsigned{kGatewayTcpPort});
    }

    // The watch is joined before the first reading, so no change can fall between. Without
    // one the list is read on every use.
    if (book->watch == kInvalidSocket) {
        book->watch = platform::address_watch_open();
        if (book->watch != kInvalidSocket &&
            loop_watch(state, book->watch, mark_stale, book) != 0) {
            address_book_close(book);
        }
    }
    book->stale = true;

    const std::uint32_t* addresses = nullptr;
    int n = address_book_list(book, &addresses);
    if (n < 0) {
        failure.code = platform::last_error();
        failure.cause = "the system does not name them";
        return start_failed(book, failure, "cannot find the local addresses");
    }
    for (int i = 0; i < n && i < kLocalAddressSlots; ++i) {
        book->slots[i] = addresses[i];
        if (open_endpoint(state, book, i, addresses[i], &failure) != 0) {
            char text[16];
            platform::inet_to_text(addresses[i], text);
            return start_failed(book, failure, "cannot open a UDP endpoint on %s", text);
        }
    }
    return 0;
}

namespace {

// Opens an endpoint for the address at list index i, unless a failed open of it is still
// within its back-off. 0 or -1.
int reopen_at(LoopState* state, AddressBook* book, const std::uint32_t* addresses, int n, int i) {
    const std::uint64_t now = state->now;
    if (retry_deferred(book->failed, now, addresses, n, i)) return -1;
    Failure failure{};  // a later failure is only retried, never reported
    if (open_endpoint(state, book, i, addresses[i], &failure) != 0) {
        note_failure(book->failed, now, addresses, n, i);
        return -1;
    }
    book->failed.pending = false;
    return 0;
}

}  // namespace

int refresh_local_endpoints(LoopState* state, AddressBook* book) {
    std::uint32_t fallback[kLocalAddressSlots];
    const std::uint32_t* addresses = nullptr;
    int n = address_book_list(book, &addresses);
    if (n < 0) {
        n = platform::loopback_addresses(fallback, kLocalAddressSlots);
        addresses = fallback;
    }
    if (n < 0) return -1;
    if (n > kLocalAddressSlots) n = kLocalAddressSlots;

    std::uint32_t* slots = book->slots;
    keep_listed_served(book->served, addresses, n);
    // The walk ends at the first listed address that already has an endpoint, so only
    // addresses that appeared at the head of the list get one. A failed open ends the
    // walk there, as a fresh failure would, without trying again within the back-off.
    int i = 0;
    for (; i < n; ++i) {
        slots[i] = addresses[i];
        if (has_endpoint(*state, addresses[i])) break;
        if (reopen_at(state, book, addresses, n, i) != 0) return -1;
    }
    // Behind it, an address that had an endpoint and lost it gets it back in its own slot.
    for (++i; i < n; ++i) {
        if (!was_served(book->served, addresses[i]) || has_endpoint(*state, addresses[i])) continue;
        slots[i] = addresses[i];
        if (reopen_at(state, book, addresses, n, i) != 0) return -1;
    }
    return 0;
}

const char* gateway_start_error(const AddressBook* book) {
    return book->start_error;
}
