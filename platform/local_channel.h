// The gateway's local status channel and what it tells about the process: a stream socket
// that only the gateway's own user (and root) can open, never a peer from the network:
// a Unix socket (local_channel_posix.cpp), or on Windows a loopback listener whose port is
// written in a file of the user's own and whose readers are checked with
// loopback_socket_owner (local_channel_win32.cpp); local_channel_common.cpp holds what both
// share.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace platform {

inline constexpr int kLocalChannelPathSize = 108;  // a Unix socket name and its NUL

struct LocalChannel {
    sock_t handle;                     // the listening socket, or kInvalidSocket
    char path[kLocalChannelPathSize];  // the socket file, removed again on close
    unsigned long long file_id;        // which file it is, so that only our own is removed
    char problem[160];                 // why the channel could not be opened, in words
};

// Makes the channel's directory and socket where docs/status.md says (the service's
// runtime directory, else $XDG_RUNTIME_DIR/zelvanor, else /tmp/zelvanor-UID, which must be
// this user's own with mode 0700 when it exists), listening and non-blocking; never beside
// or in the working directory. A socket file that no one answers on is left over from a
// run that crashed and is replaced; one that answers belongs to a gateway that runs, and
// is left alone. On Windows: a listener on 127.0.0.1 with a port the system picks, written
// with this process's id to %LOCALAPPDATA%\Zelvanor\status (replaced at start; a file
// left from an earlier run names a process that has ended). 0, or -1 with no channel:
// path then says where it was to be (when known) and problem why not.
int local_channel_open(LocalChannel* channel);
// Closes the socket and removes its file; a channel that never opened is left as it is.
void local_channel_close(LocalChannel* channel);

// Whether a reader may read: the system names its user as this process's or root (on
// Windows: this process's only), or another, or cannot tell yet. Under Wine a socket's
// process is named only once that process has used the socket itself, which the client
// does right after it connects; the channel asks again for a moment before refusing.
enum class ReaderAccess { Allowed, Refused, NotYet };

// Takes one waiting reader, non-blocking: its handle, or kInvalidSocket when none waits.
sock_t local_channel_accept(const LocalChannel* channel, ReaderAccess* access);
// Asks again about a reader that was NotYet.
ReaderAccess local_reader_access(sock_t reader);
// Whether the reader has sent anything (the channel takes no requests).
bool local_reader_sent_bytes(sock_t reader);

// The process id, and the working directory's path (false when it cannot be named in size
// bytes).
long process_id();
bool working_directory(char* out, std::size_t size);

}  // namespace platform
