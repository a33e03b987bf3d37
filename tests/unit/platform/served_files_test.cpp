// The rules that decide which files the file service may use, first on facts alone (any
// file system, any link count), then on real files, links and sockets made for the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file_rules.h"
#include "platform/platform.h"
#include "tests/unit/support/scratch_dir.h"

namespace {

using platform::CreateResult;
using platform::FileReach;
using platform::OpenedFileFacts;
using platform::SpaceFacts;
using platform::WriteResult;

constexpr std::uint32_t kExt4 = 0xef53;
constexpr std::uint32_t kTmpfs = 0x01021994;
constexpr std::uint32_t kProc = 0x9fa0;
constexpr std::uint32_t kSysfs = 0x62656572;
constexpr std::uint64_t kMiB = 1024u * 1024u;
constexpr std::uint64_t kGiB = 1024u * kMiB;

TEST(FileRulesTest, OnlyRegularFilesOnOrdinaryFileSystemsWithOneNameWhenConfined) {
    struct Case {
        const char* what;
        OpenedFileFacts facts;
        bool confined_ok;
        bool anywhere_ok;
    };
    const Case cases[] = {
        {"plain file", {true, false, 1, kExt4}, true, true},
        {"file system not known", {true, false, 1, 0}, true, true},
        {"plain file on tmpfs", {true, false, 1, kTmpfs}, true, true},
        {"second hard link", {true, false, 2, kExt4}, false, true},
        {"many hard links", {true, false, 1000, kTmpfs}, false, true},
        {"link already removed elsewhere", {true, false, 0, kExt4}, true, true},
        {"reparse point", {true, true, 1, 0}, false, false},
        {"not regular", {false, false, 1, kExt4}, false, false},
        {"proc", {true, false, 1, kProc}, false, false},
        {"sysfs", {true, false, 1, kSysfs}, false, false},
        {"debugfs", {true, false, 1, 0x64626720}, false, false},
        {"cgroup2", {true, false, 1, 0x63677270}, false, false},
        {"bpf", {true, false, 1, 0xcafe4a11}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(opened_file_usable(c.facts, FileReach::WorkingDirectory), c.confined_ok)
            << c.what;
        EXPECT_EQ(opened_file_usable(c.facts, FileReach::Anywhere), c.anywhere_ok) << c.what;
    }
}

TEST(FileRulesTest, TheReserveIsFivePercentBetween16MiBAnd1GiBAndFivePercentOfInodes) {
    EXPECT_EQ(platform::reserve_bytes(0), 16 * kMiB);
    EXPECT_EQ(platform::reserve_bytes(100 * kMiB), 16 * kMiB);
    EXPECT_EQ(platform::reserve_bytes(1000 * kMiB), 50 * kMiB);
    EXPECT_EQ(platform::reserve_bytes(20 * kGiB), kGiB);
    EXPECT_EQ(platform::reserve_bytes(4000 * kGiB), kGiB);
    EXPECT_EQ(platform::reserve_bytes(UINT64_MAX), kGiB);
    EXPECT_EQ(platform::reserve_files(200), 10u);
    EXPECT_EQ(platform::reserve_files(201), 11u);
    EXPECT_EQ(platform::reserve_files(1), 1u);
    EXPECT_EQ(platform::reserve_files(0), 0u);
    EXPECT_EQ(platform::reserve_files(UINT64_MAX), UINT64_MAX / 20u + 1u);

    struct Case {
        const char* what;
        SpaceFacts space;
        std::uint64_t bytes;
        std::uint64_t files;
        bool allowed;
    };
    const std::uint64_t g = 1000 * kMiB;  // reserve 50 MiB
    const Case cases[] = {
        {"plenty", {g, 500 * kMiB, 1000, 500}, kMiB, 1, true},
        {"exactly to the reserve", {g, 51 * kMiB, 1000, 500}, kMiB, 0, true},
        {"one byte into it", {g, 51 * kMiB, 1000, 500}, kMiB + 1, 0, false},
        {"already inside it", {g, 49 * kMiB, 1000, 500}, 0, 0, false},
        {"nothing free", {g, 0, 1000, 500}, 0, 0, false},
        {"last inode above the reserve", {g, 500 * kMiB, 1000, 51}, 0, 1, true},
        {"inode reserve reached", {g, 500 * kMiB, 1000, 50}, 0, 1, false},
        {"no inode count kept", {g, 500 * kMiB, 0, 0}, 0, 1, true},
        {"huge write does not wrap", {g, 500 * kMiB, 0, 0}, UINT64_MAX, 0, false},
        {"small file system: minimum reserve", {20 * kMiB, 17 * kMiB, 0, 0}, kMiB, 0, true},
        {"small file system: into the minimum", {20 * kMiB, 17 * kMiB, 0, 0}, kMiB + 1, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::space_allows(c.space, c.bytes, c.files), c.allowed) << c.what;
    }
}

// A write is charged with what it may allocate: on a file system without sparse files a
// far offset allocates the whole gap, so the gap counts everywhere.
TEST(FileRulesTest, AWriteCountsTheGapItLeavesNotOnlyItsChunk) {
    struct Case {
        const char* what;
        std::uint64_t file_size;
        std::uint64_t offset;
        std::uint64_t size;
        std::uint64_t allowance;
        std::uint64_t counted;
    };
    constexpr std::uint64_t kTiB = 1024u * kGiB;
    const Case cases[] = {
        {"in place", 10000, 0, 1024, 4096, 1024 + 4096},
        {"appending", 10000, 10000, 1024, 4096, 1024 + 4096},
        {"across the end: the chunk", 10000, 9500, 1024, 0, 1024},
        {"a gap of 1 MiB", 10000, 10000 + kMiB, 3, 0, kMiB + 3},
        {"far into an empty file", 0, kTiB, 1, 4096, kTiB + 1 + 4096},
        {"nothing written allocates nothing", 0, kTiB, 0, 4096, 0},
        {"an end past 2^64 sticks", 0, UINT64_MAX - 1, 5, 0, UINT64_MAX},
        {"the allowance sticks too", 0, UINT64_MAX - 10, 5, 100, UINT64_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::write_allocation(c.file_size, c.offset, c.size, c.allowance), c.counted)
            << c.what;
    }
    // 60 MiB free of 1000 MiB, 50 kept: a chunk 9 MiB past a file's end fits, 11 MiB do not.
    const SpaceFacts space{1000 * kMiB, 60 * kMiB, 0, 0};
    EXPECT_TRUE(
        platform::space_allows(space, platform::write_allocation(0, 9 * kMiB, 1024, 4096), 0));
    EXPECT_FALSE(
        platform::space_allows(space, platform::write_allocation(0, 11 * kMiB, 1024, 4096), 0));
}

// A working directory with files, links, a directory and a link to it, and files outside it.
class ServedFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.enter("zv-served-"));
        root_ = scratch_.root;
        work_ = scratch_.work;
        write_file(root_ / "secret", "secret");
        write_file("plain", "plain");
        std::filesystem::create_symlink(root_ / "secret", "link_out");
        std::filesystem::create_symlink("plain", "link_in");
        std::filesystem::create_symlink(root_ / "absent", "dangling");
        std::filesystem::create_hard_link(root_ / "secret", "hard");
        std::filesystem::create_directory("dir");
        write_file("dir/f", "in dir");
        std::filesystem::create_directory_symlink("dir", "dlink");
    }
    void TearDown() override { scratch_.leave(); }
    static int read_count(const char* name, FileReach reach) {
        char buffer[64];
        bool at_end = false;
        return platform::read_served_file(name, reach, 0, buffer, sizeof buffer, &at_end);
    }

    ScratchDir scratch_;
    std::filesystem::path root_;
    std::filesystem::path work_;
};

TEST_F(ServedFilesTest, ConfinedNamesReachNothingThroughALink) {
    struct Case {
        const char* name;
        int confined_read;  // bytes, or -1
        int anywhere_read;
    };
    const Case cases[] = {
        {"plain", 5, 5},        {"link_out", -1, 6}, {"link_in", -1, 5},  {"dangling", -1, -1},
        {"hard", -1, 6},        {"dir", -1, -1},     {"missing", -1, -1}, {"../secret", -1, 6},
        {"dir/../plain", 5, 5}, {"dir/f", 6, 6},     {"dlink/f", -1, 6},  {"dlink/../plain", -1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_count(c.name, FileReach::WorkingDirectory), c.confined_read);
        EXPECT_EQ(read_count(c.name, FileReach::Anywhere), c.anywhere_read);
        const WriteResult written =
            platform::write_served_file(c.name, FileReach::WorkingDirectory, 0, "XY", 2);
        EXPECT_EQ(written, c.confined_read < 0 ? WriteResult::CannotOpen : WriteResult::Written);
    }
    EXPECT_EQ(read_file(root_ / "secret"), "secret");
    EXPECT_FALSE(std::filesystem::exists(root_ / "absent"));
    EXPECT_EQ(read_file("plain"), "XYain");
    EXPECT_EQ(read_file("dir/f"), "XY dir");
}

TEST_F(ServedFilesTest, CreationIsExclusiveAndNeverGoesThroughALink) {
    for (const char* taken : {"plain", "link_out", "dangling", "hard", "dir"}) {
        EXPECT_EQ(platform::create_served_file(taken), CreateResult::Exists) << taken;
    }
    EXPECT_EQ(platform::create_served_file("new"), CreateResult::Made);
    EXPECT_EQ(platform::create_served_file("new"), CreateResult::Exists);
    EXPECT_EQ(platform::create_served_file("dir/../../escaped"), CreateResult::Failed);
    EXPECT_NE(platform::create_served_file("dlink/through"), CreateResult::Made);
    EXPECT_EQ(read_file("plain"), "plain");
    EXPECT_EQ(read_file(root_ / "secret"), "secret");
    EXPECT_FALSE(std::filesystem::exists(root_ / "absent"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "escaped"));
    EXPECT_FALSE(std::filesystem::exists("dir/through"));
    EXPECT_TRUE(platform::working_directory_has_room());
}

TEST_F(ServedFilesTest, ConfinedRemovalTakesTheLinkNotItsTarget) {
    for (const char* name : {"link_out", "dangling", "hard", "plain"}) {
        EXPECT_EQ(platform::remove_served_file(name, FileReach::WorkingDirectory), 0) << name;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(name))) << name;
    }
    EXPECT_EQ(platform::remove_served_file("dir", FileReach::WorkingDirectory), -1);
    EXPECT_EQ(platform::remove_served_file("../secret", FileReach::WorkingDirectory), -1);
    EXPECT_EQ(platform::remove_served_file("dlink/f", FileReach::WorkingDirectory), -1);
    EXPECT_EQ(read_file(root_ / "secret"), "secret");
    EXPECT_TRUE(std::filesystem::is_directory("dir"));
    EXPECT_TRUE(std::filesystem::exists("dir/f"));
}

TEST_F(ServedFilesTest, KernelPseudoFilesAreRefusedEvenWhenAnyPathIsAllowed) {
    EXPECT_EQ(read_count("/proc/self/maps", FileReach::Anywhere), -1);
    EXPECT_EQ(read_count("/proc/self/status", FileReach::Anywhere), -1);
    EXPECT_EQ(read_count("/sys/kernel/uevent_seqnum", FileReach::Anywhere), -1);
    EXPECT_EQ(platform::write_served_file("/proc/self/mem", FileReach::Anywhere, 4096, "\xcc", 1),
              WriteResult::CannotOpen);
}

TEST_F(ServedFilesTest, WriteFailuresAreToldApart) {
    EXPECT_EQ(platform::write_served_file("plain", FileReach::WorkingDirectory, -1, "x", 1),
              WriteResult::SeekFailed);
    EXPECT_EQ(platform::write_served_file("plain", FileReach::WorkingDirectory, 0, "x", -1),
              WriteResult::WriteFailed);
    EXPECT_EQ(platform::write_served_file("plain", FileReach::WorkingDirectory, 7, "", 0),
              WriteResult::Written);
    EXPECT_EQ(read_file("plain"), "plain");

    // An offset beyond the largest file the file system allows cannot be sought to, with
    // data or without: a seek error, not a write error.
    constexpr std::int64_t kHuge = std::int64_t{1} << 50;
    const int probe = ::open("plain", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    const bool limited = ::lseek(probe, static_cast<off_t>(kHuge), SEEK_SET) < 0;
    ::close(probe);
    if (!limited) GTEST_SKIP() << "this file system takes offsets of 1 PiB";
    for (std::int64_t size : {0, 1, -1}) {
        EXPECT_EQ(
            platform::write_served_file("plain", FileReach::WorkingDirectory, kHuge, "x", size),
            WriteResult::SeekFailed)
            << size;
    }
    EXPECT_EQ(read_file("plain"), "plain");
}

// A write whose gap would reach into the reserve is refused and leaves the file as it was,
// even where the file system would have kept the gap sparse.
TEST_F(ServedFilesTest, AWriteFarPastTheEndIsRefusedForItsGap) {
    struct statvfs space {};
    ASSERT_EQ(::statvfs(".", &space), 0);
    const auto far = static_cast<std::int64_t>(space.f_bavail * space.f_frsize);
    const int probe = ::open("plain", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    const bool seekable = ::lseek(probe, static_cast<off_t>(far), SEEK_SET) >= 0;
    ::close(probe);
    if (!seekable) GTEST_SKIP() << "this file system takes no file as large as its free space";
    for (FileReach reach : {FileReach::WorkingDirectory, FileReach::Anywhere}) {
        EXPECT_EQ(platform::write_served_file("plain", reach, far, "x", 1),
                  WriteResult::WriteFailed);
    }
    EXPECT_EQ(std::filesystem::file_size("plain"), 5u);
    // Near the end the same write is taken.
    EXPECT_EQ(platform::write_served_file("plain", FileReach::WorkingDirectory, 4096, "x", 1),
              WriteResult::Written);
    EXPECT_EQ(std::filesystem::file_size("plain"), 4097u);
}

// The room a write needs is its gap and its bytes and one block more, for what the file
// system keeps about them: on a 20 MiB tmpfs (16 MiB kept back), a byte written so far past
// the end that gap, byte and block use up exactly the room left lands, and one byte
// further is refused. Without the block's allowance both would land; the gap alone decides
// nothing here, as tmpfs keeps it sparse. Needs root, in a private mount namespace.
TEST_F(ServedFilesTest, AWriteLandsWhereItsGapLeavesOneBlockAboveTheReserve) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    std::filesystem::create_directory("small");
    ASSERT_EQ(::mount("zvreserve", "small", "tmpfs", 0, "size=20m"), 0);
    write_file("small/f", "12345");
    struct statvfs space {};
    ASSERT_EQ(::statvfs("small", &space), 0);
    struct stat info {};
    ASSERT_EQ(::stat("small/f", &info), 0);
    const std::uint64_t available = space.f_bavail * space.f_frsize;
    const std::uint64_t kept = platform::reserve_bytes(space.f_blocks * space.f_frsize);
    ASSERT_EQ(kept, 16 * kMiB);
    ASSERT_GT(available, kept + kMiB);
    const std::uint64_t block = static_cast<std::uint64_t>(info.st_blksize);
    // From the end (5) to the byte's end, plus the block: exactly the room left.
    const auto last_fit = static_cast<std::int64_t>(5 + (available - kept) - block - 1);

    // Refused first: a refused write changes nothing, so the room is still the same after.
    EXPECT_EQ(platform::write_served_file("small/f", FileReach::Anywhere, last_fit + 1, "x", 1),
              WriteResult::WriteFailed);
    EXPECT_EQ(std::filesystem::file_size("small/f"), 5u);
    EXPECT_EQ(platform::write_served_file("small/f", FileReach::Anywhere, last_fit, "x", 1),
              WriteResult::Written);
    EXPECT_EQ(std::filesystem::file_size("small/f"), static_cast<std::uintmax_t>(last_fit + 1));
    ::umount2("small", MNT_DETACH);
}

// Anything but a regular file is judged from its place alone and never opened: opening a
// device can act on it (a tape rewinds, a modem hangs up), and a FIFO's other end sees it.
// inotify reports every real open, and none for O_PATH.
TEST_F(ServedFilesTest, OnlyARegularFileIsEverOpened) {
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    std::vector<std::string> watched = {"fifo"};
    if (::geteuid() == 0 && ::mknod("null", S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
        watched.emplace_back("null");
    }
    std::filesystem::create_symlink(work_ / "fifo", root_ / "to_fifo");
    const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    for (const std::string& name : watched) {
        ASSERT_GE(::inotify_add_watch(events, name.c_str(), IN_OPEN), 0) << name;
    }
    const auto opens = [events] {
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(events, buffer, sizeof buffer);
        return n > 0 ? static_cast<std::size_t>(n) / sizeof(inotify_event) : 0u;
    };
    std::vector<std::string> names = watched;
    names.push_back((root_ / "to_fifo").string());  // a link any path may follow
    for (const std::string& name : names) {
        for (FileReach reach : {FileReach::WorkingDirectory, FileReach::Anywhere}) {
            SCOPED_TRACE(name + (reach == FileReach::WorkingDirectory ? ", confined" : ""));
            EXPECT_EQ(read_count(name.c_str(), reach), -1);
            EXPECT_EQ(platform::write_served_file(name.c_str(), reach, 0, "x", 1),
                      WriteResult::CannotOpen);
            EXPECT_EQ(opens(), 0u);
        }
    }
    // The watch itself works: a plain file's open is seen.
    ASSERT_GE(::inotify_add_watch(events, "plain", IN_OPEN), 0);
    EXPECT_EQ(read_count("plain", FileReach::Anywhere), 5);
    EXPECT_EQ(opens(), 1u);
    ::close(events);
}

// Where /proc is not mounted, a judged file is opened by its name once more: files are
// still served, and still nothing but a regular file is opened. Needs root, in a private
// mount namespace with /proc hidden before the file service first looks for it (ctest runs
// every test in a process of its own).
TEST_F(ServedFilesTest, WithoutProcFilesAreStillServedAndOnlyRegularOnesOpened) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("zvnoproc", "/proc", "tmpfs", 0, "size=64k"), 0);
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(::inotify_add_watch(events, "fifo", IN_OPEN), 0);
    for (FileReach reach : {FileReach::WorkingDirectory, FileReach::Anywhere}) {
        EXPECT_EQ(read_count("plain", reach), 5);
        EXPECT_EQ(platform::write_served_file("plain", reach, 0, "P", 1), WriteResult::Written);
        EXPECT_EQ(read_count("fifo", reach), -1);
        EXPECT_EQ(read_count("hard", reach), reach == FileReach::Anywhere ? 6 : -1);
    }
    EXPECT_EQ(read_file("plain"), "Plain");
    char buffer[sizeof(inotify_event)];
    EXPECT_EQ(::read(events, buffer, sizeof buffer), -1) << "the FIFO was opened";
    ::close(events);
    ::umount2("/proc", MNT_DETACH);
}

// A file system mounted beneath the working directory, or a file of elsewhere mounted over
// a name in it, is not the directory's own: a confined name does not cross into it. The
// gateway's own user may name it (any path is theirs). Needs root, in a private mount
// namespace of the test's own.
TEST_F(ServedFilesTest, AConfinedNameDoesNotCrossAMount) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("zvtest", "dir", "tmpfs", 0, "size=1m"), 0);
    write_file("dir/inner", "inner");
    write_file("mounted", "");
    ASSERT_EQ(::mount((root_ / "secret").c_str(), "mounted", nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(read_count("mounted", FileReach::WorkingDirectory), -1);
    EXPECT_EQ(platform::write_served_file("mounted", FileReach::WorkingDirectory, 0, "XY", 2),
              WriteResult::CannotOpen);
    EXPECT_EQ(read_count("dir/inner", FileReach::WorkingDirectory), -1);
    EXPECT_EQ(read_count("mounted", FileReach::Anywhere), 6);
    EXPECT_EQ(read_count("dir/inner", FileReach::Anywhere), 5);
    EXPECT_EQ(read_count("plain", FileReach::WorkingDirectory), 5);
    EXPECT_EQ(read_file(root_ / "secret"), "secret");
    ::umount2("mounted", MNT_DETACH);
    ::umount2("dir", MNT_DETACH);
}

// Every chunk must read what a fresh open of the name reads at that moment, whatever
// happened to the file since the chunk before: nothing of an earlier chunk's file may
// carry over to the next.
TEST_F(ServedFilesTest, AChunkAfterTheFileChangedReadsWhatAFreshOpenReads) {
    struct Case {
        const char* what;
        void (*change)(const std::filesystem::path& root);
        const char* confined;  // the second chunk's bytes, or nullptr when refused
        const char* anywhere;
        bool confined_write;  // whether a write through the name is still taken
    };
    const Case cases[] = {
        {"deleted", [](const std::filesystem::path&) { std::filesystem::remove("f"); }, nullptr,
         nullptr, false},
        {"replaced by rename",
         [](const std::filesystem::path&) {
             write_file("g", "abcdefghij");
             std::filesystem::rename("g", "f");
         },
         "efgh", "efgh", true},
        {"truncated", [](const std::filesystem::path&) { std::filesystem::resize_file("f", 6); },
         "45", "45", true},
        {"written through another name",
         [](const std::filesystem::path& root) {
             // The test's own second name: made, used and gone again.
             std::filesystem::create_hard_link("f", root / "other");
             std::fstream(root / "other", std::ios::binary | std::ios::in | std::ios::out)
                 .seekp(4)
                 .write("WXYZ", 4);
             std::filesystem::remove(root / "other");
         },
         "WXYZ", "WXYZ", true},
        {"a link put in its place",
         [](const std::filesystem::path& root) {
             std::filesystem::remove("f");
             std::filesystem::create_symlink(root / "secret", "f");
         },
         nullptr, "et", false},
        {"a second hard link made",
         [](const std::filesystem::path& root) {
             std::filesystem::create_hard_link("f", root / "second");
         },
         nullptr, "4567", false},
    };
    for (const Case& c : cases) {
        for (FileReach reach : {FileReach::WorkingDirectory, FileReach::Anywhere}) {
            const bool confined = reach == FileReach::WorkingDirectory;
            SCOPED_TRACE(std::string(c.what) + (confined ? ", confined" : ", anywhere"));
            std::error_code ignored;
            std::filesystem::remove("f", ignored);
            std::filesystem::remove(root_ / "second", ignored);
            write_file("f", "0123456789");
            char buffer[8];
            bool at_end = false;
            ASSERT_EQ(platform::read_served_file("f", reach, 0, buffer, 4, &at_end), 4);
            ASSERT_EQ(std::string(buffer, 4), "0123");

            c.change(root_);
            const char* expected = confined ? c.confined : c.anywhere;
            const int n = platform::read_served_file("f", reach, 4, buffer, 4, &at_end);
            if (expected == nullptr) {
                EXPECT_EQ(n, -1);
            } else {
                ASSERT_GE(n, 0);
                EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), expected);
                EXPECT_EQ(at_end, std::strlen(expected) < 4);
            }
            if (confined) {
                EXPECT_EQ(platform::write_served_file("f", reach, 0, "!", 1),
                          c.confined_write ? WriteResult::Written : WriteResult::CannotOpen);
            }
        }
    }
    EXPECT_EQ(read_file(root_ / "secret"), "secret");
}

// Files on the working directory's file system are the common case and are known by their
// device number; any other file system is still judged for itself, in either direction.
TEST_F(ServedFilesTest, EachFilesOwnFileSystemDecides) {
    ASSERT_EQ(read_count("plain", FileReach::WorkingDirectory), 5);
    EXPECT_EQ(read_count("/proc/self/status", FileReach::Anywhere), -1);
    EXPECT_EQ(read_count("plain", FileReach::Anywhere), 5);

    // An ordinary file system other than the working directory's.
    const std::filesystem::path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm)) {
        const std::filesystem::path elsewhere = shm / ("zv-served-" + root_.filename().string());
        write_file(elsewhere, "shared");
        EXPECT_EQ(read_count(elsewhere.c_str(), FileReach::Anywhere), 6);
        std::filesystem::remove(elsewhere);
    }

    // A working directory on a kernel file system: its own files are refused too.
    std::filesystem::current_path("/proc/self");
    EXPECT_EQ(read_count("status", FileReach::WorkingDirectory), -1);
    EXPECT_EQ(read_count("status", FileReach::Anywhere), -1);
    EXPECT_EQ(platform::write_served_file("comm", FileReach::Anywhere, 0, "x", 1),
              WriteResult::CannotOpen);
}

// A listener on loopback in this process, and a client connected to it from this process
// or from a child that has become another user.
class LoopbackOwnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener_, 2), 0);
        socklen_t length = sizeof address_;
        ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length), 0);
    }
    void TearDown() override { ::close(listener_); }

    int connect_client() const {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0 &&
            ::connect(s, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }

    int listener_ = -1;
    sockaddr_in address_{};
};

TEST_F(LoopbackOwnerTest, TheOwnerOfTheOtherEndIsTold) {
    int client = connect_client();
    ASSERT_GE(client, 0);
    int accepted = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(platform::loopback_socket_owner(accepted), platform::SocketOwner::SameUser);
    ::close(accepted);
    ::close(client);

    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's socket is made after it became user 1501, so it is that user's.
        if (::setgid(1501) != 0 || ::setuid(1501) != 0) _exit(2);
        int s = connect_client();
        char byte = s >= 0 ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        for (int i = 0; i < 100; ++i) ::usleep(100000);  // until the parent ends it (10 s)
        _exit(0);
    }
    char connected = 0;
    ASSERT_EQ(::read(ready[0], &connected, 1), 1);
    ASSERT_EQ(connected, 1);
    accepted = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(platform::loopback_socket_owner(accepted), platform::SocketOwner::OtherUser);
    ::close(accepted);
    ::close(ready[1]);
    ::close(ready[0]);
    int status = 0;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
}

TEST(LoopbackOwnerUnknownTest, ASocketThatIsNoTcpConnectionHasNoOwnerToTell) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(platform::loopback_socket_owner(pair[0]), platform::SocketOwner::Unknown);
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(platform::loopback_socket_owner(-1), platform::SocketOwner::Unknown);
}

}  // namespace
