// Who owns the other end of a loopback connection on Windows: the connection table names
// the process that owns the client's socket (its local end is the peer's address and port,
// its remote end ours), and that process's token names its user.
//
// Only a live socket names a user: a row that is not an established connection (a client
// that closed before it was accepted), a row without an owning process (PID 0), and a row
// whose process has ended are nobody's.
#include "platform/platform.h"
#include "platform/process_user_win32.h"

namespace platform {

namespace {

struct Ends {
    const sockaddr_in* local;
    const sockaddr_in* remote;
};

// The established connection with these ends. Ports sit in the low 16 bits, in network
// order like the addresses.
bool has_ends(const MIB_TCPROW_OWNER_PID& row, const void* arg) {
    const auto* ends = static_cast<const Ends*>(arg);
    return row.dwLocalAddr == ends->local->sin_addr.s_addr &&
           static_cast<u_short>(row.dwLocalPort) == ends->local->sin_port &&
           row.dwRemoteAddr == ends->remote->sin_addr.s_addr &&
           static_cast<u_short>(row.dwRemotePort) == ends->remote->sin_port;
}

}  // namespace

SocketOwner loopback_socket_owner(sock_t accepted) {
    sockaddr_in ours{};
    sockaddr_in theirs{};
    if (!native::connection_ends(accepted, &ours, &theirs)) return SocketOwner::Unknown;
    const Ends ends{&theirs, &ours};
    const DWORD pid = native::tcp_table_owner(TCP_TABLE_OWNER_PID_ALL, has_ends, &ends);
    if (pid == 0) return SocketOwner::Unknown;

    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // A process this user may not even look at belongs to someone else; one that cannot
    // be opened otherwise has ended.
    if (process == nullptr) {
        return GetLastError() == ERROR_ACCESS_DENIED ? SocketOwner::OtherUser
                                                     : SocketOwner::Unknown;
    }
    // The process may have ended since the table was read: one that no longer runs holds
    // no socket.
    DWORD exit_code = 0;
    const bool running = GetExitCodeProcess(process, &exit_code) != 0 && exit_code == STILL_ACTIVE;
    const native::UserMatch user =
        running ? native::process_user_match(process) : native::UserMatch::Unknown;
    CloseHandle(process);
    switch (user) {
        case native::UserMatch::Same:
            return SocketOwner::SameUser;
        case native::UserMatch::Other:
            return SocketOwner::OtherUser;
        case native::UserMatch::Unknown:
            break;
    }
    return SocketOwner::Unknown;
}

}  // namespace platform
