#include "tools/client/announce_listener.h"

#include <cstdio>

#include "tools/client/cli.h"
#include "tools/client/connection.h"
#include "tools/client/frame_codec.h"
#include "wire/codes.h"

namespace zvc {
namespace {

// A UDP socket on addr:port that shares the port with the others that ask for reuse.
sock_t bind_shared(std::uint32_t addr_net, std::uint16_t port, std::string* error) {
    const sock_t handle = platform::socket_udp();
    if (handle == kInvalidSocket) {
        *error = "cannot create a UDP socket: " + error_text_of(platform::last_error());
        return kInvalidSocket;
    }
    if (platform::socket_set_option(handle, SockOption::ReuseAddr) != 0 ||
        platform::bind_socket(handle, addr_net, port) != 0) {
        const int code = platform::last_error();
        platform::close_socket(handle);
        *error = "cannot listen on UDP " + endpoint_text(addr_net, port) + ": " +
                 error_text_of(code) +
                 " (another program holds the port without sharing it; a gateway's device "
                 "search shares it)";
        return kInvalidSocket;
    }
    // The destination tells a broadcast from a datagram sent to this host alone; where the
    // system cannot tell, every datagram on the wildcard socket counts as a broadcast.
    platform::socket_want_destination(handle);
    platform::socket_set_nonblocking(handle);
    return handle;
}

bool is_broadcast(const AnnounceListener& listener, std::uint32_t addr_net) {
    const std::uint32_t host = platform::net_to_host32(addr_net);
    if (addr_net == kInaddrNone || (host >> 28) == 0xE) return true;
    for (int i = 0; i < listener.broadcasts.count; ++i) {
        if (listener.broadcasts.addrs[i] == addr_net) return true;
    }
    return false;
}

// A word of a datagram for a message: printable, cut to a screenful.
std::string shown(std::string_view bytes) {
    std::string text = escape_payload(bytes.substr(0, 40));
    if (bytes.size() > 40) text += "...";
    return text;
}

}  // namespace

bool parse_announcement(std::string_view datagram, std::string* address, std::string* why) {
    constexpr std::size_t header = kFrameHeaderSize;
    if (datagram.size() < header) {
        *why = std::to_string(datagram.size()) + " bytes, shorter than a frame's 4-byte header";
        return false;
    }
    const std::size_t length = frame_read_be16(datagram.data());
    const std::uint32_t code = frame_read_be16(datagram.data() + 2);
    const std::string_view text = datagram.substr(header);
    if (length != text.size()) {
        *why = "the header says " + std::to_string(length) + " bytes of text, but " +
               std::to_string(text.size()) + " follow";
        return false;
    }
    if (code != kCodeAnnounce) {
        *why = "a frame with code " + std::to_string(code) + ", not 23";
        return false;
    }
    if (!valid_ipv4(std::string(text))) {
        *why = "an announcement whose text '" + shown(text) + "' is no dotted IPv4 address";
        return false;
    }
    *address = std::string(text);
    return true;
}

std::string address_text(std::uint32_t addr_net) {
    char text[16];
    platform::inet_to_text(addr_net, text);
    return text;
}

std::string endpoint_text(std::uint32_t addr_net, std::uint16_t port) {
    return address_text(addr_net) + ":" + std::to_string(port);
}

bool listener_open(AnnounceListener* listener, std::uint16_t port, std::string* error) {
    platform::net_start();
    // Reads the host's subnets, so that their broadcast addresses are known as such.
    std::uint32_t addresses[64];
    platform::local_addresses(addresses, 64, &listener->broadcasts);
    listener->wildcard = bind_shared(0, port, error);
    return listener->wildcard != kInvalidSocket;
}

bool listener_add_address(AnnounceListener* listener, std::uint32_t addr_net, std::uint16_t port,
                          std::string* error) {
    for (std::uint32_t own : listener->own_addresses) {
        if (own == addr_net) return true;
    }
    const sock_t handle = bind_shared(addr_net, port, error);
    if (handle == kInvalidSocket) return false;
    listener->own_addresses.push_back(addr_net);
    listener->own_sockets.push_back(handle);
    return true;
}

void listener_close(AnnounceListener* listener) {
    if (listener->wildcard != kInvalidSocket) platform::close_socket(listener->wildcard);
    for (sock_t handle : listener->own_sockets) platform::close_socket(handle);
    *listener = AnnounceListener{};
}

void listener_interest(const AnnounceListener& listener, InterestSet* set, sock_t* max_handle) {
    auto add = [&](sock_t handle) {
        if (handle == kInvalidSocket || set->count >= kInterestSetSize) return;
        set->handles[set->count++] = handle;
        if (handle > *max_handle) *max_handle = handle;
    };
    add(listener.wildcard);
    for (sock_t handle : listener.own_sockets) add(handle);
}

int listener_take(AnnounceListener* listener, sock_t handle, Heard* out, std::string* why) {
    // An announcement is at most 19 bytes; a larger datagram is taken whole and refused.
    char buffer[2048];
    SockAddrIn from{};
    std::uint32_t destination = 0;
    bool truncated = false;
    const int n = platform::socket_recvfrom_to(handle, buffer, sizeof buffer, &from, &destination,
                                               &truncated);
    if (n < 0 && !truncated) return 0;
    *out = Heard{};
    out->sender = from.addr;
    out->sender_port = platform::net_to_host16(from.port);
    out->destination = destination;
    for (std::size_t i = 0; i < listener->own_sockets.size(); ++i) {
        if (listener->own_sockets[i] == handle) {
            out->unicast = true;
            if (destination == 0) out->destination = listener->own_addresses[i];
        }
    }
    if (!out->unicast) out->unicast = destination != 0 && !is_broadcast(*listener, destination);
    if (truncated) {
        *why = "a datagram of more than " + std::to_string(sizeof buffer) + " bytes";
        return -1;
    }
    if (!parse_announcement(std::string_view(buffer, static_cast<std::size_t>(n)), &out->address,
                            why)) {
        return -1;
    }
    return 1;
}

void rejection_say(RejectionQuota* quota, const char* subcommand, const Heard& heard,
                   const std::string& why) {
    const std::uint64_t now = platform::tick_ms();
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
                 endpoint_text(heard.sender, heard.sender_port).c_str(), why.c_str(), more.c_str());
    std::fflush(stderr);
}

}  // namespace zvc
