// Whether the file service may use a file, decided the same way on every system from what
// the system reports about the opened file and its file system. files_linux.cpp and
// files_win32.cpp gather the facts; the rules live here so that they can be tried on any
// combination of facts without making such files.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

// What the system says about a file the service has just opened.
struct OpenedFileFacts {
    bool regular;               // not a directory, device, FIFO, socket or link
    bool reparse_point;         // Windows: the name is a link or junction of some kind
    std::uint64_t hard_links;   // names the file has in all
    std::uint32_t file_system;  // Linux: the file system's magic number (0: not known)
};

// Only regular files on ordinary file systems, for everyone. A name confined to the working
// directory must not be another name of a file elsewhere: a hard link, like a symbolic one,
// would let a peer read or overwrite what lies outside.
bool opened_file_usable(const OpenedFileFacts& facts, FileReach reach);

// File systems whose files are the kernel's views of processes and devices (proc, sys and
// the like): writing into them changes the running system, reading them tells its secrets.
bool kernel_file_system(std::uint32_t magic);

// Room on a file system, in bytes and in files (inodes). total_files 0: it keeps no count.
struct SpaceFacts {
    std::uint64_t total_bytes;
    std::uint64_t available_bytes;
    std::uint64_t total_files;
    std::uint64_t available_files;
};

// The reserve that peers' writes and creations leave to everything else on the file
// system: 5 % of it, at least 16 MiB and at most 1 GiB, and 5 % of its inodes.
std::uint64_t reserve_bytes(std::uint64_t total_bytes);
std::uint64_t reserve_files(std::uint64_t total_files);
// True when new_bytes more bytes and new_files more files still leave the reserve free.
bool space_allows(const SpaceFacts& space, std::uint64_t new_bytes, std::uint64_t new_files);

// The bytes a write of size bytes at offset into a file of file_size bytes may allocate:
// from the file's end to the write's end when it ends beyond it (the gap included: a file
// system without sparse files, or a file without the sparse flag, fills it), but never less
// than the bytes written (they may fill a hole), plus allowance for what the file system
// keeps about them. A write of nothing allocates nothing. Stuck at the largest number
// rather than wrapping.
std::uint64_t write_allocation(std::uint64_t file_size, std::uint64_t offset, std::uint64_t size,
                               std::uint64_t allowance);

}  // namespace platform
