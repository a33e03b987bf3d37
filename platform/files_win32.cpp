// The file service's files on Windows. Every name is opened for its attributes, judged by
// what that handle is (file_rules.h), and only then opened for its data through the
// handle. A name confined to the working directory is opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT), so a symbolic link or junction is seen and refused
// instead of followed.
#include "platform/file_rules.h"
#include "platform/platform.h"
#include "platform/socket_native.h"

#include <cstring>

namespace platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::size_t kPathMax = 4096;

DWORD open_flags(FileReach reach) {
    return FILE_ATTRIBUTE_NORMAL |
           (reach == FileReach::WorkingDirectory ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
}

// Only a name the file system lists as a file is opened at all. Directories and device
// names (CON, COM1, ...) are not files to serve, and neither is a name whose attributes
// cannot be read (what Wine cannot look at, a FIFO): none of them is even opened, since
// opening a device may wait or change it.
bool listed_as_file(const char* name) {
    const DWORD attributes = GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool usable(HANDLE place, FileReach reach) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(place) != FILE_TYPE_DISK || !GetFileInformationByHandle(place, &info)) {
        return false;
    }
    const DWORD attributes = info.dwFileAttributes;
    const OpenedFileFacts facts{
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0,
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0, info.nNumberOfLinks, 0};
    return opened_file_usable(facts, reach);
}

// Judged before it is opened for its data: first opened for its attributes alone, which
// reads and writes nothing, then, if usable, opened for access through that very handle
// (ReOpenFile), so the file used is the file judged whatever became of its name.
HANDLE open_served(const char* name, DWORD access, FileReach reach) {
    if (!listed_as_file(name)) return INVALID_HANDLE_VALUE;
    HANDLE place = CreateFileA(name, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               open_flags(reach), nullptr);
    if (place == INVALID_HANDLE_VALUE) return place;
    HANDLE file =
        usable(place, reach) ? ReOpenFile(place, access, kShareAll, 0) : INVALID_HANDLE_VALUE;
    CloseHandle(place);
    return file;
}

// The directory part of a name, with its separator ("" for a plain name: the working
// directory), as GetDiskFreeSpaceExA wants it.
void directory_of(const char* name, char (&out)[kPathMax]) {
    out[0] = '\0';
    const char* end = nullptr;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/' || (*p == ':' && p == name + 1)) end = p + 1;
    }
    if (end == nullptr) return;
    const auto length = static_cast<std::size_t>(end - name);
    if (length >= kPathMax) return;
    std::memcpy(out, name, length);
    out[length] = '\0';
}

// Windows keeps no inode count; a disk that cannot say how full it is is not held to the
// reserve.
bool room_for(const char* name, std::uint64_t bytes) {
    char directory[kPathMax];
    directory_of(name, directory);
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    if (!GetDiskFreeSpaceExA(directory[0] != '\0' ? directory : nullptr, &available, &total,
                             nullptr)) {
        return true;
    }
    const SpaceFacts space{total.QuadPart, available.QuadPart, 0, 0};
    return space_allows(space, bytes, 0);
}

bool seek(HANDLE file, std::int64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    return offset >= 0 && SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

// Windows keeps nothing open for the file service between requests.
void served_files_start() {}

int read_served_file(const char* name, FileReach reach, std::int64_t offset, char* buffer, int size,
                     bool* at_end) {
    *at_end = false;
    if (offset < 0) return -1;
    HANDLE file = open_served(name, GENERIC_READ, reach);
    if (file == INVALID_HANDLE_VALUE) return -1;
    if (!seek(file, offset)) {
        CloseHandle(file);
        return -1;
    }
    int count = 0;
    while (count < size) {
        DWORD got = 0;
        if (!ReadFile(file, buffer + count, static_cast<DWORD>(size - count), &got, nullptr)) {
            CloseHandle(file);
            return -1;
        }
        if (got == 0) {
            *at_end = true;
            break;
        }
        count += static_cast<int>(got);
    }
    CloseHandle(file);
    return count;
}

WriteResult write_served_file(const char* name, FileReach reach, std::int64_t offset,
                              const char* data, std::int64_t size) {
    HANDLE file = open_served(name, GENERIC_READ | GENERIC_WRITE, reach);
    if (file == INVALID_HANDLE_VALUE) return WriteResult::CannotOpen;
    if (!seek(file, offset)) {
        CloseHandle(file);
        return WriteResult::SeekFailed;
    }
    WriteResult result = size < 0 ? WriteResult::WriteFailed : WriteResult::Written;
    // A write beyond the end fills the gap with zeros on NTFS without the sparse flag and on
    // FAT: all of it counts, and one large cluster more.
    constexpr std::uint64_t kClusterAllowance = 64u * 1024u;
    if (size > 0 && result == WriteResult::Written) {
        LARGE_INTEGER file_size{};
        const std::uint64_t wanted =
            GetFileSizeEx(file, &file_size) != 0
                ? write_allocation(static_cast<std::uint64_t>(file_size.QuadPart),
                                   static_cast<std::uint64_t>(offset),
                                   static_cast<std::uint64_t>(size), kClusterAllowance)
                : UINT64_MAX;
        if (!room_for(name, wanted)) result = WriteResult::WriteFailed;
    }
    std::int64_t done = 0;
    while (result == WriteResult::Written && done < size) {
        DWORD wrote = 0;
        if (!WriteFile(file, data + done, static_cast<DWORD>(size - done), &wrote, nullptr) ||
            wrote == 0) {
            result = WriteResult::WriteFailed;
            break;
        }
        done += wrote;
    }
    CloseHandle(file);
    return result;
}

bool working_directory_has_room() {
    return room_for("", 0);
}

CreateResult create_served_file(const char* name) {
    // CREATE_NEW never opens what is there already, a link included.
    HANDLE file = CreateFileA(name, GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                              open_flags(FileReach::WorkingDirectory), nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A directory of that name answers "access denied" rather than "exists", and Wine
        // cannot even look at a FIFO: the creation failed only when the name is free.
        const DWORD created = GetLastError();
        if (created == ERROR_FILE_EXISTS || created == ERROR_ALREADY_EXISTS) {
            return CreateResult::Exists;
        }
        if (GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES) return CreateResult::Exists;
        const DWORD looked = GetLastError();
        return looked == ERROR_FILE_NOT_FOUND || looked == ERROR_PATH_NOT_FOUND
                   ? CreateResult::Failed
                   : CreateResult::Exists;
    }
    CloseHandle(file);
    return CreateResult::Made;
}

int remove_served_file(const char* name, FileReach reach) {
    // A link's own attributes: DeleteFileA removes a file link itself, never its target.
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return -1;
    }
    (void)reach;
    return DeleteFileA(name) != 0 ? 0 : -1;
}

}  // namespace platform
