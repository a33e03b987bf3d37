// The client end of a Unix stream socket (POSIX).
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/local_channel_native.h"

namespace platform {

// Always false on POSIX. out is never written, so a caller gets no single per-user file here.
bool local_channel_user_file(char*, std::size_t) {
    return false;
}

// The path comes from the effective uid: uid 1000 gives /tmp/zelvanor-1000/status. The return
// value only says whether out was filled. The ownership verdict goes to problem, so a caller has
// to read problem[0] as well.
bool local_channel_tmp_file(char* out, std::size_t size, char* problem, std::size_t problem_size) {
    if (problem != nullptr && problem_size > 0) problem[0] = '\0';
    const unsigned uid = static_cast<unsigned>(::geteuid());
    char dir[64];
    std::snprintf(dir, sizeof dir, "/tmp/zelvanor-%u", uid);
    const int n = std::snprintf(out, size, "%s/status", dir);
    // snprintf returns the length it needed, so n >= size means the path was cut short, and the
    // call fails rather than hand back a partial path.
    if (n <= 0 || static_cast<std::size_t>(n) >= size) return false;
    struct stat st {};
    // A missing directory is no problem, and with no problem buffer the checks are skipped. lstat
    // does not follow a symlink, so a link in the directory's place fails the S_ISDIR test.
    if (::lstat(dir, &st) != 0 || problem == nullptr) return true;
    // Anyone may make a directory of that name first and serve a channel in it.
    if (!S_ISDIR(st.st_mode)) {
        std::snprintf(problem, problem_size, "%s is no directory", dir);
    } else if (st.st_uid != uid) {
        std::snprintf(problem, problem_size, "%s belongs to uid %u, not to this user", dir,
                      static_cast<unsigned>(st.st_uid));
    } else if ((st.st_mode & 07777) != 0700) {
        // Masking with 07777 keeps the setuid, setgid and sticky bits, so mode 1700 is refused
        // here too, not only group or other access.
        std::snprintf(problem, problem_size, "%s has mode %04o, not 0700", dir,
                      static_cast<unsigned>(st.st_mode & 07777));
    }
    return true;
}

ChannelServer unix_stream_server(sock_t handle, const char* path, const char* service_path,
                                 char* owner, std::size_t size) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(handle, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        length != sizeof cred) {
        // A failed query, or an answer shorter than ucred, leaves the server's owner unknown.
        std::snprintf(owner, size, "a process the system does not name");
        return ChannelServer::Unknown;
    }
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    // When the lookup fails or the name does not fit the 1024-byte buffer, owner shows the bare
    // uid.
    if (::getpwuid_r(cred.uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        std::snprintf(owner, size, "uid %u (%s)", static_cast<unsigned>(cred.uid), found->pw_name);
    } else {
        std::snprintf(owner, size, "uid %u", static_cast<unsigned>(cred.uid));
    }
    const uid_t own = ::geteuid();
    if (cred.uid == own || cred.uid == 0) return ChannelServer::Trusted;
    // The service runs as a user of its own; its runtime directory is made by root.
    if (own == 0 && service_path != nullptr && std::strcmp(path, service_path) == 0) {
        return ChannelServer::Trusted;
    }
    return ChannelServer::Untrusted;
}

sock_t unix_stream_connect(const char* path, int* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    // An empty path is also reported as ENAMETOOLONG. The length check keeps the zero from addr{}
    // after the copied bytes, since memcpy copies no terminator.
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
    // A connect cut short by a signal is simply tried again.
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

// ENOTDIR counts as missing because a path component is no directory. ENOTSOCK counts as no
// listener because something other than a socket sits at the path.
const native::UnixErrorKind* native::unix_error_kinds(int* count) {
    static constexpr UnixErrorKind kKinds[] = {
        {ENOENT, UnixConnectError::Missing},
        {ENOTDIR, UnixConnectError::Missing},
        {ECONNREFUSED, UnixConnectError::NoListener},
        {ENOTSOCK, UnixConnectError::NoListener},
        {EACCES, UnixConnectError::Denied},
        {EPERM, UnixConnectError::Denied},
        {EAGAIN, UnixConnectError::Busy},
        {ENAMETOOLONG, UnixConnectError::TooLong},
    };
    *count = static_cast<int>(sizeof kKinds / sizeof kKinds[0]);
    return kKinds;
}

// Any group or other bit fails the check. Unlike local_channel_tmp_file, setuid and sticky bits
// are not looked at.
bool private_directory(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

unsigned long current_user_id() {
    return ::geteuid();
}

// An empty string gives false, as path[0] is then the terminating zero.
bool path_is_absolute(const char* path) {
    return path[0] == '/';
}

}  // namespace platform
