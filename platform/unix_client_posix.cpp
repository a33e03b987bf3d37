// The client end of a Unix stream socket (POSIX).
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/unix_client.h"

namespace platform {

bool local_channel_user_file(char*, std::size_t) {
    return false;
}

sock_t unix_stream_connect(const char* path, int* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof addr.sun_path) {
        *error = ENAMETOOLONG;
        return kInvalidSocket;
    }
    std::memcpy(addr.sun_path, path, length);
    const int handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        *error = errno;
        return kInvalidSocket;
    }
    // A local connect is done or refused at once; with the listener's queue full, a
    // non-blocking one says EAGAIN rather than wait for a gateway that may be stuck.
    int result = 0;
    do {
        result = ::connect(handle, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        *error = errno;
        ::close(handle);
        return kInvalidSocket;
    }
    return handle;
}

UnixConnectError classify_unix_error(int code) {
    switch (code) {
        case ENOENT:
        case ENOTDIR:
            return UnixConnectError::Missing;
        case ECONNREFUSED:
        case ENOTSOCK:
            return UnixConnectError::NoListener;
        case EACCES:
        case EPERM:
            return UnixConnectError::Denied;
        case EAGAIN:
            return UnixConnectError::Busy;
        case ENAMETOOLONG:
            return UnixConnectError::TooLong;
        default:
            return UnixConnectError::Other;
    }
}

}  // namespace platform
