#include "platform/file_rules.h"

namespace platform {

namespace {

constexpr std::uint64_t kMiB = 1024u * 1024u;
constexpr std::uint64_t kReserveMin = 16u * kMiB;
constexpr std::uint64_t kReserveMax = 1024u * kMiB;
constexpr std::uint64_t kReserveShare = 20;  // 5 %: one part in twenty

// Magic numbers as the Linux kernel reports them (linux/magic.h); kept here as plain
// numbers so that the rule reads the same on every system.
constexpr std::uint32_t kKernelFileSystems[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0xf97cff8c,  // selinuxfs
    0x43415d53,  // smackfs
    0x0027e0eb,  // cgroup
    0x63677270,  // cgroup2
    0xcafe4a11,  // bpf
    0x62656570,  // configfs
    0xde5e81e4,  // efivarfs
    0x6165676c,  // pstore
    0x42494e4d,  // binfmt_misc
    0x65735543,  // fusectl
    0x6e736673,  // nsfs
    0x00001cd1,  // devpts
};

}  // namespace

bool kernel_file_system(std::uint32_t magic) {
    for (std::uint32_t known : kKernelFileSystems) {
        if (magic == known) return true;
    }
    return false;
}

bool opened_file_usable(const OpenedFileFacts& facts, FileReach reach) {
    if (!facts.regular || facts.reparse_point || kernel_file_system(facts.file_system)) {
        return false;
    }
    return reach == FileReach::Anywhere || facts.hard_links <= 1;
}

std::uint64_t reserve_bytes(std::uint64_t total_bytes) {
    const std::uint64_t share = total_bytes / kReserveShare;
    if (share < kReserveMin) return kReserveMin;
    return share > kReserveMax ? kReserveMax : share;
}

std::uint64_t reserve_files(std::uint64_t total_files) {
    // Rounded up, so that a small inode table still keeps one back.
    return total_files / kReserveShare + (total_files % kReserveShare != 0 ? 1u : 0u);
}

bool space_allows(const SpaceFacts& space, std::uint64_t new_bytes, std::uint64_t new_files) {
    const std::uint64_t bytes_kept = reserve_bytes(space.total_bytes);
    if (space.available_bytes < bytes_kept || space.available_bytes - bytes_kept < new_bytes) {
        return false;
    }
    if (space.total_files == 0) return true;
    const std::uint64_t files_kept = reserve_files(space.total_files);
    return space.available_files >= files_kept && space.available_files - files_kept >= new_files;
}

std::uint64_t write_allocation(std::uint64_t file_size, std::uint64_t offset, std::uint64_t size,
                               std::uint64_t allowance) {
    if (size == 0) return 0;
    const std::uint64_t end = offset > UINT64_MAX - size ? UINT64_MAX : offset + size;
    std::uint64_t grown = end > file_size ? end - file_size : 0;
    if (grown < size) grown = size;
    return grown > UINT64_MAX - allowance ? UINT64_MAX : grown + allowance;
}

}  // namespace platform
