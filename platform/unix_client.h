// The client end of the gateway's local status channel, for the command-line tools that
// read it: a Unix domain stream socket on POSIX; on Windows a loopback TCP listener whose
// port is written in a file of the user's own. unix_client_posix.cpp and
// unix_client_win32.cpp implement it; local_channel_common.cpp classifies the errors.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace platform {

// The one place this build's gateway puts its channel for this user, into out: on Windows
// %LOCALAPPDATA%\Zelvanor\status. False on POSIX, where the runtime directories are tried,
// and when the place cannot be named in size bytes.
bool local_channel_user_file(char* out, std::size_t size);

#if defined(_WIN32)
// The port named in the channel's file at path, or -1 when it names none; *pid (when
// given) receives the process the file names, 0 for a file that names none.
long local_channel_file_port(const char* path, unsigned long* pid = nullptr);
#endif

// The per-user place of a gateway that has no runtime directory (/tmp/zelvanor-UID/status
// on POSIX), into out; false on Windows and when it does not fit. The directory must
// belong to this user and have mode 0700: *problem (when not null) says why it does not,
// in words, else is left empty; a directory that is not there is no problem.
bool local_channel_tmp_file(char* out, std::size_t size, char* problem, std::size_t problem_size);

// Whether the channel the handle is connected to is served by this user or by root: the
// system's word on the listening process (POSIX: the connected socket's peer credentials,
// asked before a byte is read; Windows: the user of the process that listens on the port
// the file at path names, which must be the process the file names). Root reading the
// service's channel (service_path) believes its server whoever it runs as. owner
// receives the server's owner in words, for a refusal.
enum class ChannelServer { Trusted, Untrusted, Unknown };
ChannelServer unix_stream_server(sock_t handle, const char* path, const char* service_path,
                                 char* owner, std::size_t size);

// Connects to the channel at path (on Windows: to the port its file names) without waiting: a
// listener whose queue is full fails at once (EAGAIN) instead of holding the caller. The handle
// comes back non-blocking, for wait_ready, socket_recv and close_socket; on failure kInvalidSocket,
// with the system's error code in *error (ENOENT, ECONNREFUSED, EACCES, ...).
sock_t unix_stream_connect(const char* path, int* error);

// The error codes a caller tells apart.
enum class UnixConnectError { Missing, NoListener, Denied, Busy, TooLong, Other };
UnixConnectError classify_unix_error(int code);

// Whether path is a directory (not a link to one) of this process's user that nobody else
// may enter or change (no group or other permission). Always false on Windows.
bool private_directory(const char* path);

// This process's user id (POSIX effective uid); 0 on Windows.
unsigned long current_user_id();

// Whether path names a place from the root (POSIX "/..."; Windows "C:\..." or "\\server"),
// so that it cannot depend on the current directory.
bool path_is_absolute(const char* path);

}  // namespace platform
