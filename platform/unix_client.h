// The client end of a local (Unix domain) stream socket, for the command-line tools that
// read the gateway's status channel. unix_client_posix.cpp and unix_client_win32.cpp
// implement it.
#pragma once

#include "platform/platform.h"

namespace platform {

// Whether this build can open a local stream socket at all (false on Windows).
bool unix_stream_supported();

// Connects to the stream socket at path without waiting: a listener whose queue is full
// fails at once (EAGAIN) instead of holding the caller. The handle comes back
// non-blocking, for wait_ready, socket_recv and close_socket; on failure kInvalidSocket,
// with the system's error code in *error (ENOENT, ECONNREFUSED, EACCES, ...).
sock_t unix_stream_connect(const char* path, int* error);

// The error codes a caller tells apart.
enum class UnixConnectError { Missing, NoListener, Denied, Busy, TooLong, Other };
UnixConnectError classify_unix_error(int code);

}  // namespace platform
