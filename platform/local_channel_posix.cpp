// The status channel on Linux: a Unix stream socket, mode 0600, in a directory of mode 0700
// that belongs to the gateway's user, and the reader's user checked again on every
// connection.
#include "platform/local_channel_native.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr const char* kSocketName = "status";
// The place of a gateway that has no runtime directory: /tmp/zelvanor-UID.
constexpr const char* kTmpChannelPrefix = "/tmp/zelvanor-";
constexpr int kBacklog = 8;

// The directory the channel goes into (see local_channel_open), without making it: false
// when its path does not fit. shared_tmp: the per-user directory under /tmp, which anyone
// could have made first.
bool pick_directory(char* out, std::size_t size, bool* make, bool* shared_tmp) {
    *make = true;
    *shared_tmp = false;
    if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime != nullptr && *runtime) {
        // The service manager makes it; several directories come separated by colons.
        *make = false;
        std::size_t length = std::strcspn(runtime, ":");
        if (length + 1 > size) return false;
        std::memcpy(out, runtime, length);
        out[length] = '\0';
        return true;
    }
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/') {
        int n = std::snprintf(out, size, "%s/zelvanor", xdg);
        return n > 0 && static_cast<std::size_t>(n) < size;
    }
    // Never beside or in the working directory: peers name files there, and a client
    // started anywhere could not find it.
    *shared_tmp = true;
    int n = std::snprintf(out, size, "%s%u", kTmpChannelPrefix, static_cast<unsigned>(::geteuid()));
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// A real directory (not a link) of this process's user, closed to everyone else. One the
// user made elsewhere is closed if it is not; the shared one under /tmp must already be
// exactly 0700, as anything else there may have been prepared by someone else.
bool directory_is_ours(const char* dir, bool exact, char* why, std::size_t size) {
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        std::snprintf(why, size, "%s is no directory of its own (%s)", dir, std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (ours && st.st_uid != ::geteuid()) {
        std::snprintf(why, size, "%s belongs to uid %u, not to this user", dir,
                      static_cast<unsigned>(st.st_uid));
        ours = false;
    } else if (ours && (st.st_mode & 07777) != 0700 && (exact || ::fchmod(fd, 0700) != 0)) {
        std::snprintf(why, size, "%s has mode %04o, not 0700", dir,
                      static_cast<unsigned>(st.st_mode & 07777));
        ours = false;
    }
    ::close(fd);
    return ours;
}

bool fill_address(sockaddr_un* address, const char* path) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path, std::strlen(path) + 1);
    return true;
}

// Whether a gateway answers on the socket file at path. Only a refused connection proves
// that the file is left over; anything else (an answer, a full backlog) counts as alive.
bool someone_answers(const sockaddr_un& address) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return true;
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    bool answers = r == 0 || (errno != ECONNREFUSED && errno != ENOENT);
    ::close(fd);
    return answers;
}

}  // namespace

int native::local_channel_listen(LocalChannel* channel) {
    char* why = channel->problem;
    const std::size_t why_size = sizeof channel->problem;
    char dir[kLocalChannelPathSize];
    bool make = false;
    bool shared_tmp = false;
    if (!pick_directory(dir, sizeof dir, &make, &shared_tmp)) {
        std::snprintf(why, why_size, "its directory's path is too long");
        return -1;
    }
    // Named from here on, so that a failure can say where.
    if (std::snprintf(channel->path, sizeof channel->path, "%s/%s", dir, kSocketName) >=
        static_cast<int>(sizeof channel->path)) {
        channel->path[0] = '\0';
    }
    if (make && ::mkdir(dir, 0700) != 0 && errno != EEXIST) {
        std::snprintf(why, why_size, "cannot make %s: %s", dir, std::strerror(errno));
        return -1;
    }
    if (!directory_is_ours(dir, shared_tmp, why, why_size)) return -1;
    char path[kLocalChannelPathSize];
    int n = std::snprintf(path, sizeof path, "%s/%s", dir, kSocketName);
    sockaddr_un address{};
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path || !fill_address(&address, path)) {
        std::snprintf(why, why_size, "its path is too long for a socket");
        return -1;
    }

    struct stat st {};
    if (::lstat(path, &st) == 0) {
        // Only a socket nobody answers on is replaced; anything else there stays.
        if (!S_ISSOCK(st.st_mode)) {
            std::snprintf(why, why_size, "something that is no socket is there");
            return -1;
        }
        if (someone_answers(address)) {
            std::snprintf(why, why_size, "another gateway of this user serves it");
            return -1;
        }
        if (::unlink(path) != 0) {
            std::snprintf(why, why_size, "cannot remove the old socket: %s", std::strerror(errno));
            return -1;
        }
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::snprintf(why, why_size, "cannot make a socket: %s", std::strerror(errno));
        return -1;
    }
    // The file is made with the mode the umask leaves; no moment at which it is open wider.
    mode_t old_mask = ::umask(0177);
    int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0 || ::lstat(path, &st) != 0 || ::listen(fd, kBacklog) != 0) {
        std::snprintf(why, why_size, "cannot listen there: %s", std::strerror(errno));
        if (bound == 0) ::unlink(path);
        ::close(fd);
        return -1;
    }
    channel->handle = fd;
    channel->file_id = static_cast<unsigned long long>(st.st_ino);
    return 0;
}

void native::local_channel_remove_own_file(const LocalChannel* channel) {
    struct stat st {};
    if (::lstat(channel->path, &st) == 0 && S_ISSOCK(st.st_mode) &&
        static_cast<unsigned long long>(st.st_ino) == channel->file_id) {
        ::unlink(channel->path);
    }
}

// The system names a Unix socket's peer at once: never NotYet.
ReaderAccess local_reader_access(sock_t reader) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(reader, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
        length == sizeof cred && (cred.uid == ::geteuid() || cred.uid == 0)) {
        return ReaderAccess::Allowed;
    }
    return ReaderAccess::Refused;
}

sock_t native::local_channel_take(sock_t listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return fd < 0 ? kInvalidSocket : fd;
}

bool local_reader_sent_bytes(sock_t reader) {
    char byte = 0;
    return ::recv(reader, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

long process_id() {
    return static_cast<long>(::getpid());
}

bool working_directory(char* out, std::size_t size) {
    return ::getcwd(out, size) != nullptr;
}

}  // namespace platform
