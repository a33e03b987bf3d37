// What the Windows files of this folder ask the system about processes: which user a
// process runs as, and which process holds a TCP socket. Included only by them.
#pragma once

#include "platform/socket_native.h"

// iphlpapi.h wants the socket headers (socket_native.h) first.
#include <iphlpapi.h>

namespace platform::native {

inline constexpr DWORD kTokenUserSize = 256;  // a TOKEN_USER with the longest SID fits

// The user of a process's token into buffer (a TOKEN_USER), or false.
bool token_user(HANDLE process, unsigned char (&buffer)[kTokenUserSize]);

// Whether a process runs as the user of this one; Unknown when either token cannot be read.
enum class UserMatch { Same, Other, Unknown };
UserMatch process_user_match(HANDLE process);

// The owning process of the first row of the system's TCP table of this class that matches
// accepts, or 0 (no such row, or the table cannot be read).
using TcpRowMatch = bool (*)(const MIB_TCPROW_OWNER_PID& row, const void* arg);
DWORD tcp_table_owner(TCP_TABLE_CLASS table_class, TcpRowMatch matches, const void* arg);

}  // namespace platform::native
