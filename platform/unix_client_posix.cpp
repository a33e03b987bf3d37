// The client end of a Unix stream socket (POSIX).
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

ChannelServer unix_stream_server(sock_t handle) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(handle, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        length != sizeof cred) {
        return ChannelServer::Unknown;
    }
    return cred.uid == ::geteuid() || cred.uid == 0 ? ChannelServer::Trusted
                                                    : ChannelServer::OtherUser;
}

bool private_directory(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

unsigned long current_user_id() {
    return ::geteuid();
}

bool path_is_absolute(const char* path) {
    return path[0] == '/';
}

}  // namespace platform
