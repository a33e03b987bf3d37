/*
 * Windows process queries. token_user reads a process token's TOKEN_USER into a fixed buffer.
 * process_user_match compares the SIDs of this process and another. tcp_table_owner scans the IPv4
 * TCP table with owning PIDs for the first row that the caller's predicate accepts.
 */
#include "platform/process_user_win32.h"

#include <cstdlib>

namespace platform::native {

bool token_user(HANDLE process, unsigned char (&buffer)[kTokenUserSize]) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    DWORD length = 0;
    // A TOKEN_USER larger than kTokenUserSize makes the call fail, so ok is false rather than a
    // cut record.
    const bool ok = GetTokenInformation(token, TokenUser, buffer, kTokenUserSize, &length) != 0;
    CloseHandle(token);
    return ok;
}

UserMatch process_user_match(HANDLE process) {
    unsigned char own[kTokenUserSize];
    unsigned char other[kTokenUserSize];
    // Unknown is returned when either token cannot be read, so a failed read is never taken as
    // Same or Other.
    if (!token_user(GetCurrentProcess(), own) || !token_user(process, other)) {
        return UserMatch::Unknown;
    }
    const auto* own_user = reinterpret_cast<const TOKEN_USER*>(own);
    const auto* other_user = reinterpret_cast<const TOKEN_USER*>(other);
    return EqualSid(own_user->User.Sid, other_user->User.Sid) != 0 ? UserMatch::Same
                                                                   : UserMatch::Other;
}

DWORD tcp_table_owner(TCP_TABLE_CLASS table_class, TcpRowMatch matches, const void* arg) {
    ULONG size = 0;
    if (GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, table_class, 0) !=
        ERROR_INSUFFICIENT_BUFFER) {
        return 0;
    }
    // The table may grow between the two calls.
    size += 16 * sizeof(MIB_TCPROW_OWNER_PID);
    // The slack lets the second call succeed when up to 16 rows were added after the size was
    // asked. If more were added, the call fails and 0 is returned.
    auto* table = static_cast<MIB_TCPTABLE_OWNER_PID*>(std::malloc(size));
    if (table == nullptr) return 0;
    DWORD pid = 0;
    if (GetExtendedTcpTable(table, &size, FALSE, AF_INET, table_class, 0) == NO_ERROR) {
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            if (matches(table->table[i], arg)) {
                pid = table->table[i].dwOwningPid;
                break;
            }
        }
    }
    std::free(table);
    return pid;
}

}  // namespace platform::native
