#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

std::FILE* create_private_file(const char* path, int* error_number) {
    // O_EXCL fails on any name that exists, a dangling link included; O_NOFOLLOW keeps a
    // link from being opened by any other way.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error_number = errno;
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        *error_number = errno;
        ::close(fd);
        ::unlink(path);
    }
    return file;
}

KeepResult keep_file_as(const char* from, const char* to, int* error_number) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return KeepResult::Kept;
    if (errno == EEXIST) return KeepResult::Taken;
    // A file system that cannot rename without replacing: a second name, then the first
    // goes; link() never replaces either.
    if (errno != EINVAL && errno != ENOSYS) {
        *error_number = errno;
        return KeepResult::Failed;
    }
    if (::link(from, to) != 0) {
        *error_number = errno;
        return errno == EEXIST ? KeepResult::Taken : KeepResult::Failed;
    }
    ::unlink(from);
    return KeepResult::Kept;
}

bool space_of_folder(const char* folder, SpaceFacts* space) {
    struct statvfs vfs {};
    if (::statvfs(folder, &vfs) != 0) return false;
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    *space = SpaceFacts{static_cast<std::uint64_t>(vfs.f_blocks) * unit,
                        static_cast<std::uint64_t>(vfs.f_bavail) * unit,
                        static_cast<std::uint64_t>(vfs.f_files),
                        static_cast<std::uint64_t>(vfs.f_favail)};
    return true;
}

}  // namespace platform
