// The device side: hearing gateways announce themselves on UDP 12390. The socket shares
// the port (address reuse) with a gateway's short-lived search socket on the same host.
#include <new>
#include <string>

#include "libzelvanor/include/zelvanor.h"
#include "libzelvanor/src/announcement.h"
#include "libzelvanor/src/text_out.h"
#include "platform/platform.h"
#include "wire/limits.h"

// The public header is C and spells the ports out; they must be the wire's.
static_assert(ZV_ANNOUNCEMENT_PORT == kAnnouncePort);
static_assert(ZV_DEFAULT_PORT == kGatewayTcpPort);

// One open announcement socket; it is made by open_listener, read by take_datagram and
// wait_readable, and freed by zv_listener_close, which also balances the net_acquire done at
// opening.
struct zv_listener {
    sock_t handle = kInvalidSocket;
    std::uint32_t bound = 0;        // the one address it listens on (network order); 0: all
    SubnetBroadcasts broadcasts{};  // the host's subnets' broadcasts, read at the opening
};

namespace {

// Turns a platform error code into text through a fixed 256-byte buffer, so a longer message is
// whatever platform::error_text leaves in it.
std::string system_text(int code) {
    char text[256];
    platform::error_text(code, text, sizeof text);
    return text;
}

bool is_broadcast(const zv_listener& listener, std::uint32_t addr_net) {
    const std::uint32_t host = platform::net_to_host32(addr_net);
    if (addr_net == kInaddrNone || (host >> 28) == 0xE) return true;
    for (int i = 0; i < listener.broadcasts.count; ++i) {
        if (listener.broadcasts.addrs[i] == addr_net) return true;
    }
    return false;
}

// A dotted IPv4 address: four octets of 1 to 3 digits up to 255 (not inet_addr's forms,
// which take "10.1.2" for 10.1.0.2).
bool is_dotted_ipv4(std::string_view text) {
    if (text.size() > 15) return false;
    std::string_view rest = text;
    for (int octet = 0; octet < 4; ++octet) {
        const std::size_t dot = rest.find('.');
        const bool last = octet == 3;
        // Each of the first three octets must be followed by a dot, and the fourth must not be, so
        // "1.2.3" and "1.2.3.4.5" both fail here.
        if (last != (dot == std::string_view::npos)) return false;
        const std::string_view digits = rest.substr(0, dot);
        std::uint64_t value = 0;
        if (digits.size() > 3 || !zvl::parse_unsigned(digits, 255, &value)) return false;
        if (!last) rest.remove_prefix(dot + 1);
    }
    return true;
}

}  // namespace

namespace zvl {

bool parse_announcement(std::string_view datagram, std::string* address, std::string* why) {
    if (datagram.size() < 4) {
        *why = std::to_string(datagram.size()) + " bytes, shorter than a frame's 4-byte header";
        return false;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(datagram.data());
    const std::size_t length = (static_cast<std::size_t>(b[0]) << 8) | b[1];
    const unsigned code = (static_cast<unsigned>(b[2]) << 8) | b[3];
    const std::string_view text = datagram.substr(4);
    if (length != text.size()) {
        *why = "the header says " + std::to_string(length) + " bytes of text, but " +
               std::to_string(text.size()) + " follow";
        return false;
    }
    if (code != 23) {
        *why = "a frame with code " + std::to_string(code) + ", not 23";
        return false;
    }
    const bool dotted = is_dotted_ipv4(text);
    if (!dotted) {
        // A word of the datagram for a message: printable, cut to a screenful.
        std::string shown_text = shown(text.substr(0, 40));
        if (text.size() > 40) shown_text += "...";
        *why = "an announcement whose text '" + shown_text + "' is no dotted IPv4 address";
        return false;
    }
    // *address is written only on success, so a caller's earlier value survives a refused
    // datagram.
    address->assign(text);
    return true;
}

// Builds a local reason string only to satisfy the three-argument form, then drops it.
bool parse_announcement(std::string_view datagram, std::string* address) {
    std::string why;
    return parse_announcement(datagram, address, &why);
}

}  // namespace zvl

namespace {

// One UDP socket on addr:port (network order; 0: every address), sharing the port.
int open_listener(std::uint32_t addr_net, unsigned port, zv_listener** out, char* error,
                  size_t error_size) {
    // The check comes before *out is cleared, so a null out is never written to.
    if (out == nullptr || port > 65535) {
        zvl::copy_text("bad argument", error, error_size);
        return ZV_EINVAL;
    }
    *out = nullptr;
    // Port 0 picks the default announcement port, so zv_listen_announcements(0, ...) listens on
    // ZV_ANNOUNCEMENT_PORT.
    if (port == 0) port = ZV_ANNOUNCEMENT_PORT;
    auto* listener = new (std::nothrow) zv_listener;
    if (listener == nullptr) {
        zvl::copy_text("out of memory", error, error_size);
        return ZV_ENOMEM;
    }
    // Each failure path below undoes net_acquire with net_release and deletes the listener, so a
    // failed open leaves nothing to close.
    platform::net_acquire();
    std::uint32_t addresses[64];
    // Only the subnet broadcasts are kept, for is_broadcast to use later; the address list is a
    // scratch buffer.
    platform::local_addresses(addresses, 64, &listener->broadcasts);
    const sock_t handle = platform::socket_udp();
    if (handle == kInvalidSocket) {
        const int code = platform::last_error();
        platform::net_release();
        delete listener;
        zvl::copy_text("cannot create a UDP socket: " + system_text(code), error, error_size);
        return ZV_EIO;
    }
    // Address reuse has to be set before bind to have effect. Without it, the bind would fail
    // while a gateway's search socket holds the port.
    if (platform::socket_set_option(handle, SockOption::ReuseAddr) != 0 ||
        platform::bind_socket(handle, addr_net, static_cast<std::uint16_t>(port)) != 0) {
        const int code = platform::last_error();
        platform::close_socket(handle);
        platform::net_release();
        delete listener;
        char where[16];
        platform::inet_to_text(addr_net, where);
        zvl::copy_text("cannot listen on UDP " + std::string(where) + ":" + std::to_string(port) +
                           ": " + system_text(code) +
                           " (another program holds the port without sharing it; a gateway's "
                           "device search shares it)",
                       error, error_size);
        return ZV_ENOTFOUND;
    }
    // The destination tells a broadcast from a datagram sent to this host alone; where the
    // system cannot tell, every datagram on the wildcard socket counts as a broadcast.
    platform::socket_want_destination(handle);
    platform::socket_set_nonblocking(handle);
    listener->handle = handle;
    listener->bound = addr_net;
    *out = listener;
    // On success the error buffer is emptied, so it never carries an earlier message.
    zvl::copy_text("", error, error_size);
    return ZV_OK;
}

// Takes one datagram: 1 an announcement, 2 a datagram that is none (out->why says what it
// was), 0 nothing waiting, < 0 a failure.
int take_datagram(zv_listener* l, zv_heard* out) {
    // An announcement is at most 19 bytes; a larger datagram is taken whole and refused.
    char buffer[2048];
    // The code reads destination 0 as "not known", so it stays 0 when the system reports no
    // destination.
    SockAddrIn from{};
    std::uint32_t destination = 0;
    bool truncated = false;
    const int n = platform::socket_recvfrom_to(l->handle, buffer, sizeof buffer, &from,
                                               &destination, &truncated);
    // A truncated datagram can come with a negative count, so it is not treated as a failure. It
    // falls through and is reported as refused, and n is never used for it.
    if (n < 0 && !truncated) {
        const int code = platform::last_error();
        // A datagram's send failure reported back (a refused port) is no failure here.
        if (platform::classify_error(code) == SockError::WouldBlock ||
            platform::classify_error(code) == SockError::BadDestination) {
            return 0;
        }
        return ZV_EIO;
    }
    *out = zv_heard{};
    char text[16];
    platform::inet_to_text(from.addr, text);
    const unsigned sender_port = platform::net_to_host16(from.port);
    zvl::copy_text(std::string(text) + ":" + std::to_string(sender_port), out->sender,
                   sizeof out->sender);
    // A socket bound to one address hears only what was sent to it alone.
    if (destination == 0) destination = l->bound;
    // A socket bound to one address always counts as unicast. On the wildcard socket, an unknown
    // destination counts as broadcast, as the comment at the opening says.
    bool unicast = l->bound != 0 || (destination != 0 && !is_broadcast(*l, destination));
    if (destination != 0) {
        platform::inet_to_text(destination, text);
        zvl::copy_text(text, out->destination, sizeof out->destination);
    }
    // A unicast datagram from the announcement port itself is classed as a search answer; any
    // other unicast is plain unicast.
    out->kind = !unicast                              ? ZV_HEARD_BROADCAST
                : sender_port == ZV_ANNOUNCEMENT_PORT ? ZV_HEARD_SEARCH
                                                      : ZV_HEARD_UNICAST;
    std::string why;
    if (truncated) {
        why = "a datagram of more than " + std::to_string(sizeof buffer) + " bytes";
    } else {
        std::string address;
        if (zvl::parse_announcement(std::string_view(buffer, static_cast<std::size_t>(n)), &address,
                                    &why)) {
            zvl::copy_text(address, out->address, sizeof out->address);
            return 1;
        }
    }
    // Only refused datagrams reach this point, so out->address stays empty and out->why holds the
    // reason.
    zvl::copy_text(why, out->why, sizeof out->why);
    return 2;
}

// Returns 0 once the deadline has passed, ZV_EIO on a wait failure, and 1 otherwise. A 1 covers a
// wait that timed out or was interrupted, because the caller's next take finds nothing and the
// next call here sees the deadline.
int wait_readable(zv_listener* l, std::uint64_t deadline) {
    const std::uint64_t now = platform::tick_ms();
    if (now >= deadline) return 0;
    const long left = static_cast<long>(deadline - now);
    InterestSet read_set{};
    InterestSet write_set{};
    read_set.handles[0] = l->handle;
    read_set.count = 1;
    const int ready = platform::wait_ready(&read_set, &write_set, l->handle,
                                           WaitTimeout{left / 1000, (left % 1000) * 1000});
    if (ready < 0 && ready != platform::kWaitInterrupted) return ZV_EIO;
    return 1;
}

}  // namespace

extern "C" {

// Listens on every local address by passing address 0 to open_listener.
int zv_listen_announcements(unsigned port, zv_listener** out, char* error, size_t error_size) {
    return open_listener(0, port, out, error, error_size);
}

int zv_listen_announcements_at(const char* address, unsigned port, zv_listener** out, char* error,
                               size_t error_size) {
    std::uint32_t addr_net = 0;
    if (address != nullptr) {
        // The address is checked with the same strict dotted form as announcements before it is
        // converted, and a null address means every address.
        if (!is_dotted_ipv4(address)) {
            zvl::copy_text("bad argument: '" + zvl::shown(address) + "' is no dotted IPv4 address",
                           error, error_size);
            if (out != nullptr) *out = nullptr;
            return ZV_EINVAL;
        }
        addr_net = platform::inet_from_text(address);
    }
    return open_listener(addr_net, port, out, error, error_size);
}

int zv_listener_receive(zv_listener* l, int timeout_ms, zv_announcement* out) {
    if (l == nullptr || out == nullptr) return ZV_EINVAL;
    const std::uint64_t deadline =
        platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
    while (true) {
        zv_heard heard;
        const int taken = take_datagram(l, &heard);
        if (taken == 1) {
            *out = zv_announcement{};
            zvl::copy_text(heard.address, out->address, sizeof out->address);
            zvl::copy_text(heard.sender, out->sender, sizeof out->sender);
            out->searched = heard.kind == ZV_HEARD_SEARCH ? 1 : 0;
            return 1;
        }
        if (taken < 0) return taken;
        // A refused datagram is skipped without waiting, because more may already be queued behind
        // it.
        if (taken == 2) continue;
        const int waited = wait_readable(l, deadline);
        if (waited <= 0) return waited;
    }
}

int zv_listener_take(zv_listener* l, int timeout_ms, zv_heard* out) {
    if (l == nullptr || out == nullptr) return ZV_EINVAL;
    const std::uint64_t deadline =
        platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
    while (true) {
        const int taken = take_datagram(l, out);
        // Unlike zv_listener_receive, this hands back refused datagrams too, as 2 with out->why
        // filled in.
        if (taken != 0) return taken;
        const int waited = wait_readable(l, deadline);
        if (waited <= 0) return waited;
    }
}

int zv_listener_fileno(zv_listener* l) {
    // The handle is cast to int for callers that poll it themselves; a null listener gives -1.
    return l == nullptr ? -1 : static_cast<int>(l->handle);
}

void zv_listener_close(zv_listener* l) {
    if (l == nullptr) return;
    // net_release runs even when the handle is invalid, which matches the single net_acquire made
    // when the listener was opened.
    if (l->handle != kInvalidSocket) platform::close_socket(l->handle);
    platform::net_release();
    delete l;
}

int zv_discover(int timeout_ms, char* address, size_t address_size, char* error,
                size_t error_size) {
    // Sixteen bytes holds the longest dotted address, fifteen characters, plus its terminator.
    if (address == nullptr || address_size < 16 || timeout_ms < 0) {
        zvl::copy_text("bad argument: an address buffer of 16 bytes is needed", error, error_size);
        return ZV_EINVAL;
    }
    address[0] = '\0';
    zv_listener* listener = nullptr;
    const int opened = zv_listen_announcements(0, &listener, error, error_size);
    if (opened != ZV_OK) return opened;
    zv_announcement heard{};
    const int got = zv_listener_receive(listener, timeout_ms, &heard);
    // The listener is closed before the result is examined, so every return path after opening
    // frees the socket.
    zv_listener_close(listener);
    if (got == 1) {
        zvl::copy_result(heard.address, address, address_size);
        return ZV_OK;
    }
    if (got == 0) {
        zvl::copy_text("no gateway announced itself within " + std::to_string(timeout_ms) + " ms",
                       error, error_size);
        return ZV_ETIMEDOUT;
    }
    zvl::copy_text("listening for announcements failed", error, error_size);
    // A negative result from zv_listener_receive is passed through unchanged, alongside a general
    // message.
    return got;
}

}  // extern "C"
