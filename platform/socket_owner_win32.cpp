// Who owns the other end of a loopback connection on Windows: the connection table names
// the process that owns the client's socket (its local end is the peer's address and port,
// its remote end ours), and that process's token names its user.
//
// Only a live socket names a user: a row that is not an established connection (a client
// that closed before it was accepted), a row without an owning process (PID 0), and a row
// whose process has ended are nobody's.
#include "platform/platform.h"
#include "platform/socket_native.h"

// iphlpapi.h wants the socket headers (socket_native.h) first.
#include <iphlpapi.h>

#include <cstdlib>

namespace platform {

namespace {

constexpr DWORD kTokenUserSize = 256;  // a TOKEN_USER with the longest SID fits

// The user of a process's token into buffer, or false.
bool token_user(HANDLE process, unsigned char (&buffer)[kTokenUserSize]) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    DWORD length = 0;
    const bool ok = GetTokenInformation(token, TokenUser, buffer, kTokenUserSize, &length) != 0;
    CloseHandle(token);
    return ok;
}

// The process that owns the established TCP connection with this local and remote end, or
// 0.
DWORD owning_process(const sockaddr_in& local, const sockaddr_in& remote) {
    ULONG size = 0;
    if (GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) !=
        ERROR_INSUFFICIENT_BUFFER) {
        return 0;
    }
    // The table may grow between the two calls.
    size += 16 * sizeof(MIB_TCPROW_OWNER_PID);
    auto* table = static_cast<MIB_TCPTABLE_OWNER_PID*>(std::malloc(size));
    if (table == nullptr) return 0;
    DWORD pid = 0;
    if (GetExtendedTcpTable(table, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) == NO_ERROR) {
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            // Ports sit in the low 16 bits, in network order like the addresses.
            if (row.dwLocalAddr == local.sin_addr.s_addr &&
                static_cast<u_short>(row.dwLocalPort) == local.sin_port &&
                row.dwRemoteAddr == remote.sin_addr.s_addr &&
                static_cast<u_short>(row.dwRemotePort) == remote.sin_port) {
                pid = row.dwOwningPid;
                break;
            }
        }
    }
    std::free(table);
    return pid;
}

}  // namespace

SocketOwner loopback_socket_owner(sock_t accepted) {
    sockaddr_in ours{};
    sockaddr_in theirs{};
    if (!native::connection_ends(accepted, &ours, &theirs)) return SocketOwner::Unknown;
    const DWORD pid = owning_process(theirs, ours);
    if (pid == 0) return SocketOwner::Unknown;

    unsigned char own[kTokenUserSize];
    unsigned char other[kTokenUserSize];
    if (!token_user(GetCurrentProcess(), own)) return SocketOwner::Unknown;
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
    const bool known = running && token_user(process, other);
    CloseHandle(process);
    if (!known) return SocketOwner::Unknown;
    const auto* own_user = reinterpret_cast<const TOKEN_USER*>(own);
    const auto* other_user = reinterpret_cast<const TOKEN_USER*>(other);
    return EqualSid(own_user->User.Sid, other_user->User.Sid) != 0 ? SocketOwner::SameUser
                                                                   : SocketOwner::OtherUser;
}

}  // namespace platform
