// The file service's files on Linux. Every name is first opened as a place only (O_PATH:
// nothing of the file itself is opened, so a device or FIFO sees nothing), judged by what
// that descriptor is (file_rules.h), and only then opened for reading or writing through
// the descriptor itself, so that nothing can change between the check and the use.
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_rules.h"
#include "platform/platform.h"

namespace platform {

namespace {

// O_NONBLOCK makes the open itself return at once: a FIFO opened for reading or writing
// would otherwise wait for the other side (a regular file's reads and writes ignore it).
// O_NOCTTY: a terminal never becomes the gateway's.
constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool openat2_missing = false;  // learnt once: the kernel (or a system call filter) lacks it

// Opens a name beneath the working directory without following a symbolic link anywhere
// on the way, the last component included, and without crossing into another mount (a file
// or directory of elsewhere mounted beneath the working directory is not the directory's
// own). Without openat2, O_NOFOLLOW keeps the first promise only for a name of one
// component, so other names are refused there; mounts are not told apart then.
int open_beneath(const char* name, int flags, mode_t mode) {
    if (!openat2_missing) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW);
        how.mode = (flags & O_CREAT) != 0 ? mode : 0;
        how.resolve =
            RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
        long fd = ::syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // A filter that does not know the call answers EPERM instead of ENOSYS.
        if (errno != ENOSYS && errno != EPERM) return -1;
        openat2_missing = true;
    }
    if (std::strchr(name, '/') != nullptr) {
        errno = EXDEV;
        return -1;
    }
    return ::openat(AT_FDCWD, name, flags | O_NOFOLLOW, mode);
}

// The file system that holds the working directory, asked once. Most served files live
// there, and a file whose device number is that file system's is on it: the descriptor
// held here keeps the file system mounted (lazily unmounted at worst), so its number cannot
// pass to another one while the gateway runs, even if the gateway's working directory were
// to change. Any other device number is asked about afresh on every open.
struct HomeFileSystem {
    bool looked = false;
    bool known = false;
    dev_t device = 0;
    std::uint32_t type = 0;
    int fd = -1;  // the working directory, held open (O_PATH)
};
HomeFileSystem home;

// /proc/self/fd, held open from the start: a file judged through its O_PATH descriptor is
// opened through that descriptor's entry there, which leads to the very file judged,
// whatever has become of its name since. -1 where /proc is not mounted.
bool fd_entries_looked = false;
int fd_entries = -1;

void look_at_home() {
    home.looked = true;
    int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    struct statfs fs {};
    if (::fstat(fd, &info) != 0 || ::fstatfs(fd, &fs) != 0) {
        ::close(fd);
        return;
    }
    home = {true, true, info.st_dev, static_cast<std::uint32_t>(fs.f_type), fd};
    // fd stays open for the life of the process: while it is, no other file system can be
    // given this device number.
}

}  // namespace

namespace {

// What the file service keeps from its first use on: looked at once, never again.
void look_once() {
    if (!home.looked) look_at_home();
    if (!fd_entries_looked) {
        fd_entries_looked = true;
        fd_entries = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
}

}  // namespace

void served_files_start() {
    // A write past a file size limit (ulimit -f, a unit's LimitFSIZE=) must fail like a
    // full disk and be answered as such; the signal's default would end the gateway.
    signal(SIGXFSZ, SIG_IGN);
    look_once();
}

namespace {

bool file_system_of(int fd, const struct stat& info, std::uint32_t* type) {
    if (!home.looked) look_at_home();
    if (home.known && info.st_dev == home.device) {
        *type = home.type;
        return true;
    }
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    *type = static_cast<std::uint32_t>(fs.f_type);
    return true;
}

bool usable(int fd, FileReach reach, struct stat* info) {
    std::uint32_t type = 0;
    if (::fstat(fd, info) != 0 || !file_system_of(fd, *info, &type)) return false;
    const OpenedFileFacts facts{S_ISREG(info->st_mode), false,
                                static_cast<std::uint64_t>(info->st_nlink), type};
    return opened_file_usable(facts, reach);
}

int open_name(const char* name, int flags, FileReach reach) {
    return reach == FileReach::WorkingDirectory ? open_beneath(name, flags, 0)
                                                : ::open(name, flags);
}

// Opens the file that place (an O_PATH descriptor) stands for, for access.
int open_through(int place, const char* name, int access, FileReach reach,
                 const struct stat& judged) {
    if (fd_entries >= 0) {
        char entry[16];
        std::snprintf(entry, sizeof entry, "%d", place);
        return ::openat(fd_entries, entry, access | kOpenFlags);
    }
    // No /proc: the name once more, and only if it still is the file judged. Between the
    // two opens only someone who may change the directory (for a confined name, the
    // gateway's own user) could put something else in its place.
    int fd = open_name(name, access | kOpenFlags, reach);
    if (fd < 0) return -1;
    struct stat now {};
    if (::fstat(fd, &now) != 0 || now.st_dev != judged.st_dev || now.st_ino != judged.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The descriptor of a usable file, or -1. Judged before it is opened: a device or FIFO is
// never opened at all (opening some devices acts on them).
int open_served(const char* name, int access, FileReach reach, struct stat* info) {
    look_once();  // a no-op after start-up; the signal is set there, once
    int place = open_name(name, O_PATH | O_CLOEXEC, reach);
    if (place < 0) return -1;
    const int fd =
        usable(place, reach, info) ? open_through(place, name, access, reach, *info) : -1;
    ::close(place);
    return fd;
}

bool space_of(int fd, SpaceFacts* space) {
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) != 0) return false;
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    *space = {static_cast<std::uint64_t>(vfs.f_blocks) * unit,
              static_cast<std::uint64_t>(vfs.f_bavail) * unit,
              static_cast<std::uint64_t>(vfs.f_files), static_cast<std::uint64_t>(vfs.f_favail)};
    return true;
}

// A file system that cannot say how full it is is not held to the reserve: refusing every
// write there would break the service for no known danger.
bool room_for(int fd, std::uint64_t bytes, std::uint64_t files) {
    SpaceFacts space{};
    if (!space_of(fd, &space)) return true;
    return space_allows(space, bytes, files);
}

}  // namespace

int read_served_file(const char* name, FileReach reach, std::int64_t offset, char* buffer, int size,
                     bool* at_end) {
    *at_end = false;
    if (offset < 0) return -1;
    struct stat info {};
    int fd = open_served(name, O_RDONLY, reach, &info);
    if (fd < 0) return -1;
    int count = 0;
    while (count < size) {
        ssize_t n = ::pread(fd, buffer + count, static_cast<size_t>(size - count),
                            static_cast<off_t>(offset + count));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return -1;
        }
        if (n == 0) {
            *at_end = true;
            break;
        }
        count += static_cast<int>(n);
        // A regular file hands over all it holds up to the size asked for: a short read
        // that reaches the size fstat gave ends at the end, and no read is spent to hear
        // "nothing more".
        if (count < size && offset + count >= static_cast<std::int64_t>(info.st_size)) {
            *at_end = true;
            break;
        }
    }
    ::close(fd);
    return count;
}

// Whether the seek a stream would have made to offset fails: a negative offset, or one
// beyond the largest file the file system allows. Asked only where a write failed or there
// is nothing to write, so that a good write needs no seek of its own.
bool seek_fails(int fd, std::int64_t offset) {
    return offset < 0 || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0;
}

WriteResult write_served_file(const char* name, FileReach reach, std::int64_t offset,
                              const char* data, std::int64_t size) {
    struct stat info {};
    int fd = open_served(name, O_RDWR, reach, &info);
    if (fd < 0) return WriteResult::CannotOpen;
    WriteResult result = size < 0 ? WriteResult::WriteFailed : WriteResult::Written;
    // Everything the write may allocate, the gap before it included, and one block more
    // for what the file system keeps about it. A write in place needs none, but telling
    // (holes, shared extents) costs more than it saves.
    if (offset < 0) result = WriteResult::SeekFailed;
    const std::uint64_t wanted =
        write_allocation(static_cast<std::uint64_t>(info.st_size),
                         static_cast<std::uint64_t>(offset > 0 ? offset : 0),
                         static_cast<std::uint64_t>(size > 0 ? size : 0),
                         static_cast<std::uint64_t>(info.st_blksize));
    if (result == WriteResult::Written && size > 0 && !room_for(fd, wanted, 0)) {
        result = WriteResult::WriteFailed;
    }
    std::int64_t done = 0;
    while (result == WriteResult::Written && done < size) {
        ssize_t n = ::pwrite(fd, data + done, static_cast<size_t>(size - done),
                             static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // EFBIG past a size limit, ENOSPC, EDQUOT, or a write that took nothing.
        if (n <= 0) {
            result = WriteResult::WriteFailed;
            break;
        }
        done += n;
    }
    // The seek comes first in the command's order of failures: whatever else failed, an
    // offset that cannot be sought to is told as such.
    if ((result != WriteResult::Written || size == 0) && seek_fails(fd, offset)) {
        result = WriteResult::SeekFailed;
    }
    ::close(fd);
    return result;
}

bool working_directory_has_room() {
    // The descriptor held since start-up stands for the working directory.
    if (home.known) return room_for(home.fd, 0, 1);
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;  // the creation itself will tell
    const bool room = room_for(fd, 0, 1);
    ::close(fd);
    return room;
}

CreateResult create_served_file(const char* name) {
    // O_EXCL: a name that exists, as anything at all (a dangling link included), is never
    // opened, so nothing is emptied and nothing outside is made through a link.
    int fd = open_beneath(name, O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0666);
    if (fd < 0)
        return errno == EEXIST || errno == ELOOP ? CreateResult::Exists : CreateResult::Failed;
    ::close(fd);
    return CreateResult::Made;
}

int remove_served_file(const char* name, FileReach reach) {
    struct stat info {};
    if (reach == FileReach::Anywhere) {
        // The name goes (a link to a regular file loses only the link); unlink never
        // removes a directory, and devices and FIFOs are refused before it is called.
        if (::stat(name, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
        return ::unlink(name) == 0 ? 0 : -1;
    }
    // Nothing is followed: a link in the working directory is removed as itself, wherever
    // it points (or does not), and its target is never looked at.
    if (std::strchr(name, '/') != nullptr) return -1;
    if (::fstatat(AT_FDCWD, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return -1;
    return ::unlinkat(AT_FDCWD, name, 0) == 0 ? 0 : -1;
}

}  // namespace platform
