/*
 * Windows versions of the private-file calls. A file is made with CreateFileA and CREATE_NEW, and
 * its handle is passed to the C runtime first as a descriptor and then as a FILE*. A failing step
 * releases what it holds and deletes the name it just made. Renames use MoveFileExA and disk room
 * uses GetDiskFreeSpaceExA. errno_of turns system codes into errno values, so callers test EEXIST
 * as on POSIX.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>

#include "platform/socket_native.h"

namespace platform {

namespace {

// Only the codes listed here are told apart. Every other code becomes EIO, so an unknown failure
// is never read as Taken.
int errno_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_FILE_NOT_FOUND:
            return ENOENT;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

}  // namespace

std::FILE* create_private_file(const char* path, int* error_number) {
    // CREATE_NEW never opens what is there already, a link included.
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error_number = errno_of(GetLastError());
        return nullptr;
    }
    // Once this succeeds the descriptor owns the handle, so later cleanup goes through _close, not
    // CloseHandle.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        *error_number = EIO;
        CloseHandle(handle);
        DeleteFileA(path);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        *error_number = EIO;
        _close(fd);
        DeleteFileA(path);
    }
    return file;
}

KeepResult keep_file_as(const char* from, const char* to, int* error_number) {
    // Without MOVEFILE_REPLACE_EXISTING a move never replaces what is there.
    if (MoveFileExA(from, to, 0)) return KeepResult::Kept;
    *error_number = errno_of(GetLastError());
    return *error_number == EEXIST ? KeepResult::Taken : KeepResult::Failed;
}

bool space_of_folder(const char* folder, SpaceFacts* space) {
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    if (!GetDiskFreeSpaceExA(folder, &available, &total, nullptr)) return false;
    *space = SpaceFacts{total.QuadPart, available.QuadPart, 0, 0};
    return true;
}

}  // namespace platform
