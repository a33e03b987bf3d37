// What each system's status-channel files give the shared one (local_channel_common.cpp).
// Included only by the files of this folder.
#pragma once

#include "platform/local_channel.h"
#include "platform/unix_client.h"

namespace platform::native {

// The system's part of local_channel_open, on a record already cleared: makes the
// directory and the listener and fills handle, path and file_id, or problem.
int local_channel_listen(LocalChannel* channel);
// Removes the channel's file, but only while it is still the one this channel made.
void local_channel_remove_own_file(const LocalChannel* channel);
// Takes one waiting reader from the listener, non-blocking and not inherited: its handle,
// or kInvalidSocket when none waits.
sock_t local_channel_take(sock_t listener);

// The system's error codes that a caller of unix_stream_connect tells apart; every code not
// listed is Other.
struct UnixErrorKind {
    int code;
    UnixConnectError kind;
};
const UnixErrorKind* unix_error_kinds(int* count);

}  // namespace platform::native
