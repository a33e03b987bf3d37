// The gateway's local status channel and what it tells about the process: a stream socket
// that only the gateway's own user and root can open, never a peer from the network
// (local_channel_posix.cpp; local_channel_win32.cpp has none yet).
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace platform {

inline constexpr int kLocalChannelPathSize = 108;  // a Unix socket name and its NUL

struct LocalChannel {
    sock_t handle;                     // the listening socket, or kInvalidSocket
    char path[kLocalChannelPathSize];  // the socket file, removed again on close
    unsigned long long file_id;        // which file it is, so that only our own is removed
};

// Makes the channel's directory and socket where docs/status.md says (the service's
// runtime directory, else $XDG_RUNTIME_DIR/zelvanor, else .zelvanor beside the working
// directory), listening and non-blocking. A socket file that no one answers on is left
// over from a run that crashed and is replaced; one that answers belongs to a gateway that
// runs, and is left alone. 0, or -1 with no channel.
int local_channel_open(LocalChannel* channel);
// Closes the socket and removes its file; a channel that never opened is left as it is.
void local_channel_close(LocalChannel* channel);

// Takes one waiting reader, non-blocking: its handle, or kInvalidSocket when none waits.
// *allowed tells whether the system names the reader's user as this process's or root.
sock_t local_channel_accept(const LocalChannel* channel, bool* allowed);
// Whether the reader has sent anything (the channel takes no requests).
bool local_reader_sent_bytes(sock_t reader);

// The process id, and the working directory's path (false when it cannot be named in size
// bytes).
long process_id();
bool working_directory(char* out, std::size_t size);

}  // namespace platform
