// Who owns the other end of a loopback connection, asked of the kernel's socket table
// (sock_diag): the client's socket is the one whose source is the peer's address and port
// and whose destination is ours. Asked once, when the connection is accepted.
//
// Only a live socket names a user. A client that closed before it was accepted leaves a
// TIME_WAIT or FIN_WAIT2 mini-socket behind, and the kernel reports that with uid 0 and
// inode 0 whoever made it: taken at its word, it would make any local user root's peer.
// So an answer counts only when it is for a full socket (inode not 0) in an established
// connection; anything else is nobody's.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/platform.h"
#include "platform/socket_native.h"
#include "platform/socket_owner_linux.h"

namespace platform {

namespace native {

long long live_socket_uid(const inet_diag_msg& found, const sockaddr_in& source,
                          const sockaddr_in& destination) {
    const bool same_socket = found.id.idiag_sport == source.sin_port &&
                             found.id.idiag_dport == destination.sin_port &&
                             found.id.idiag_src[0] == source.sin_addr.s_addr &&
                             found.id.idiag_dst[0] == destination.sin_addr.s_addr;
    if (!same_socket || found.idiag_inode == 0 || found.idiag_state != TCP_ESTABLISHED) return -1;
    return found.idiag_uid;
}

}  // namespace native

namespace {

// The netlink header, padded to its alignment (NLMSG_HDRLEN without the macro's casts).
constexpr std::size_t kHeaderSize = (sizeof(nlmsghdr) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1);

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// The uid of the live socket whose 4-tuple is given, or -1 when the kernel does not tell
// or the socket is no longer held by a process.
long long socket_uid(const sockaddr_in& source, const sockaddr_in& destination) {
    int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return -1;
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    inet_diag_req_v2& request = message.request;
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = source.sin_port;
    request.id.idiag_dport = destination.sin_port;
    request.id.idiag_src[0] = source.sin_addr.s_addr;
    request.id.idiag_dst[0] = destination.sin_addr.s_addr;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    long long uid = -1;
    if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        // The kernel answers a netlink request before sendto returns, so the answer is
        // already queued: never wait for it (nothing may hold the loop).
        alignas(nlmsghdr) char answer[8192];
        const ssize_t n = ::recv(nl, answer, sizeof answer, MSG_DONTWAIT);
        // One answer is expected: the socket itself, or an error when there is none.
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        if (n >= static_cast<ssize_t>(kHeaderSize + sizeof(inet_diag_msg)) &&
            header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= kHeaderSize + sizeof(inet_diag_msg) &&
            header->nlmsg_len <= static_cast<std::size_t>(n)) {
            uid = native::live_socket_uid(
                *reinterpret_cast<const inet_diag_msg*>(answer + kHeaderSize), source, destination);
        }
    }
    ::close(nl);
    return uid;
}

}  // namespace

SocketOwner loopback_socket_owner(sock_t accepted) {
    sockaddr_in local{};
    sockaddr_in remote{};
    if (!native::connection_ends(accepted, &local, &remote)) return SocketOwner::Unknown;
    const long long uid = socket_uid(remote, local);
    if (uid < 0) return SocketOwner::Unknown;
    return static_cast<uid_t>(uid) == ::geteuid() ? SocketOwner::SameUser : SocketOwner::OtherUser;
}

}  // namespace platform
