// How the kernel's answer about a loopback client's socket is judged, apart from asking
// (socket_owner_linux.cpp), so that every way an answer can mislead is tried without a
// kernel that has to be coaxed into giving it.
#pragma once

#include <linux/inet_diag.h>
#include <netinet/in.h>

namespace platform::native {

// The uid that a sock_diag answer names for the socket whose source and destination were
// asked about, or -1: an answer for another socket, or for one that no process holds any
// longer (not established, or no inode), names nobody.
long long live_socket_uid(const inet_diag_msg& found, const sockaddr_in& source,
                          const sockaddr_in& destination);

}  // namespace platform::native
