// The host's IPv4 address list on Linux: read from the kernel's interfaces, addresses and
// routes over a netlink route socket; and the socket that reports their changes.
//
// Netlink, not /proc/net: a service sandboxed with ProcSubset=pid sees no /proc/net, and
// the hosts file is no source at all (it maps the host name to 127.0.1.1 on a stock
// Debian host).
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/address_order.h"
#include "platform/platform.h"

// The kernel's netlink walking macros are written in C casts through char pointers (the
// messages are aligned by the kernel, and g_buffer for the first one) and compare a signed
// length with unsigned fields.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace platform {
namespace {

inline constexpr int kMaxInterfaces = kMaxOrderedInterfaces;
inline constexpr int kMaxAddresses = 1024;
// Messages of one notification burst read before a re-read; more simply arrive again.
inline constexpr int kMaxDrainReads = 64;

// What one reading of the kernel's tables gathered. Routes are folded into one record
// per interface as they arrive, so a host with a large routing table costs no memory.
struct Snapshot {
    InterfaceRecord interfaces[kMaxInterfaces];
    int interface_count;
    AddressRecord addresses[kMaxAddresses];
    int address_count;
    RouteRecord routes[kMaxInterfaces];
    int route_count;
    std::uint32_t broadcasts[kMaxAddresses];  // of every subnet, any interface
    int broadcast_count;
};

// Working room of one reading, too large for the stack; nothing in it outlives the call.
Snapshot g_snapshot;
alignas(nlmsghdr) char g_buffer[32768];

// ---- reading the tables

void add_interface(Snapshot& s, const ifinfomsg& link) {
    if (s.interface_count == kMaxInterfaces) return;
    s.interfaces[s.interface_count++] =
        InterfaceRecord{link.ifi_index, (link.ifi_flags & IFF_UP) != 0,
                        (link.ifi_flags & IFF_RUNNING) != 0, (link.ifi_flags & IFF_LOOPBACK) != 0};
}

void add_address(Snapshot& s, const nlmsghdr* h) {
    const auto* msg = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (msg->ifa_family != AF_INET || s.address_count == kMaxAddresses) return;
    // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a
    // point-to-point link and the same as IFA_LOCAL elsewhere.
    const void* local = nullptr;
    const void* address = nullptr;
    int left = static_cast<int>(IFA_PAYLOAD(h));
    for (const rtattr* a = IFA_RTA(msg); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (RTA_PAYLOAD(a) < 4) continue;
        if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
        if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
    }
    const void* chosen = local != nullptr ? local : address;
    if (chosen == nullptr) return;
    AddressRecord& record = s.addresses[s.address_count++];
    record.index = static_cast<int>(msg->ifa_index);
    std::memcpy(&record.addr_net, chosen, 4);
    // The kernel treats the all-ones host part of every subnet wider than /31 as a
    // broadcast address, whether or not the address was given one explicitly.
    if (msg->ifa_prefixlen < 31) {
        std::uint32_t host_bits = 0xFFFFFFFFu >> msg->ifa_prefixlen;
        s.broadcasts[s.broadcast_count++] = record.addr_net | htonl(host_bits);
    }
}

void note_route(Snapshot& s, int index, bool is_default, std::uint32_t metric) {
    for (int i = 0; i < s.route_count; ++i) {
        RouteRecord& r = s.routes[i];
        if (r.index != index) continue;
        r.is_default = r.is_default || is_default;
        if (metric < r.metric) r.metric = metric;
        return;
    }
    if (s.route_count < kMaxInterfaces) s.routes[s.route_count++] = {index, is_default, metric};
}

void add_route(Snapshot& s, const nlmsghdr* h) {
    const auto* msg = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (msg->rtm_family != AF_INET || msg->rtm_type != RTN_UNICAST) return;
    std::uint32_t table = msg->rtm_table;
    std::uint32_t metric = 0;
    int oif = 0;
    const rtattr* multipath = nullptr;
    int left = static_cast<int>(RTM_PAYLOAD(h));
    for (const rtattr* a = RTM_RTA(msg); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (RTA_PAYLOAD(a) >= 4 && a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), 4);
        if (RTA_PAYLOAD(a) >= 4 && a->rta_type == RTA_PRIORITY)
            std::memcpy(&metric, RTA_DATA(a), 4);
        if (RTA_PAYLOAD(a) >= 4 && a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), 4);
        if (a->rta_type == RTA_MULTIPATH) multipath = a;
    }
    if (table != RT_TABLE_MAIN) return;
    bool is_default = msg->rtm_dst_len == 0;
    if (oif != 0) note_route(s, oif, is_default, metric);
    if (multipath != nullptr) {
        // A route over several next hops leaves by each of their interfaces.
        int hops = static_cast<int>(RTA_PAYLOAD(multipath));
        const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(multipath));
        while (RTNH_OK(hop, hops)) {
            note_route(s, hop->rtnh_ifindex, is_default, metric);
            hops -= RTNH_ALIGN(hop->rtnh_len);
            hop = RTNH_NEXT(hop);
        }
    }
}

// Sends one dump request and files every answer into the snapshot. 0, or -1 when the
// kernel refused or the dump was interrupted by a change (then read again later).
int dump(int fd, std::uint16_t type, std::uint32_t seq, Snapshot& s) {
    struct {
        nlmsghdr header;
        rtmsg body;  // large enough for ifinfomsg and ifaddrmsg; only the family is read
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.body.rtm_family = type == RTM_GETLINK ? AF_UNSPEC : AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return -1;
    }
    for (;;) {
        ssize_t got = ::recv(fd, g_buffer, sizeof g_buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;
        int left = static_cast<int>(got);
        for (const auto* h = reinterpret_cast<const nlmsghdr*>(g_buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq) continue;
            if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) return -1;
            if (h->nlmsg_type == NLMSG_DONE) return 0;
            if (h->nlmsg_type == NLMSG_ERROR) return -1;
            if (h->nlmsg_type == RTM_NEWLINK) {
                add_interface(s, *static_cast<const ifinfomsg*>(NLMSG_DATA(h)));
            } else if (h->nlmsg_type == RTM_NEWADDR) {
                add_address(s, h);
            } else if (h->nlmsg_type == RTM_NEWROUTE) {
                add_route(s, h);
            }
        }
    }
}

// Reads the kernel's tables and orders the addresses into out, the subnets' broadcasts into
// *broadcasts when given. The count, or -1 (nothing written) when the kernel would not tell.
int read_list(std::uint32_t* out_net, int max, SubnetBroadcasts* broadcasts) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    Snapshot& s = g_snapshot;
    s.interface_count = s.address_count = s.route_count = s.broadcast_count = 0;
    int result = dump(fd, RTM_GETLINK, 1, s);
    if (result == 0) result = dump(fd, RTM_GETADDR, 2, s);
    if (result == 0) result = dump(fd, RTM_GETROUTE, 3, s);
    ::close(fd);
    if (result != 0) return -1;
    InterfaceListing listing{s.interfaces,    s.interface_count, s.addresses,
                             s.address_count, s.routes,          s.route_count};
    if (broadcasts != nullptr) {
        broadcasts->count =
            s.broadcast_count < kMaxSubnetBroadcasts ? s.broadcast_count : kMaxSubnetBroadcasts;
        std::memcpy(broadcasts->addrs, s.broadcasts,
                    static_cast<std::size_t>(broadcasts->count) * sizeof *broadcasts->addrs);
    }
    return order_host_addresses(listing, out_net, max);
}

}  // namespace

int local_addresses(std::uint32_t* out_net, int max, SubnetBroadcasts* broadcasts) {
    return read_list(out_net, max, broadcasts);
}

sock_t address_watch_open() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return kInvalidSocket;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return kInvalidSocket;
    }
    return fd;
}

void address_watch_drain(sock_t watch) {
    // Bounded: more reports than this simply arrive again and mark the list once more.
    for (int i = 0; i < kMaxDrainReads; ++i) {
        ssize_t got = ::recv(watch, g_buffer, sizeof g_buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    }
}

}  // namespace platform
