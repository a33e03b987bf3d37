/*
 * Implements the shared fuzz harness around one process-wide loop, gateway and table of sixteen
 * fake sockets. fuzz_sandbox rewrites libFuzzer's command line with absolute paths, then builds a
 * private mount namespace in which every mount point is read-only except the fuzzer's own output
 * directories and a tmpfs scratch that becomes the working directory. Connections made by
 * fake_client write through fake_write, which finds the slot from the handle and records what it
 * accepts under a per-pass byte budget. fuzz_reset_gateway tears the loop down before the gateway
 * and rebuilds both on the fake clock and the stored wait.
 */
#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_set.h"
#include "commands/discovery.h"
#include "commands/file_commands.h"
#include "core/alloc.h"
#include "core/event_loop.h"
#include "core/timer_queue.h"
#include "gateway/command_table.h"
#include "gateway/dispatch.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"
#include "gateway/gateway_setup.h"
#include "gateway/name_table.h"
#include "gateway/peer.h"
#include "net/address_book.h"
#include "net/listener.h"
#include "net/udp_endpoint.h"

namespace {

// Slot i serves handle kFakeHandleBase + i; socket_of does the reverse mapping.
FakeSocket g_sockets[kMaxFakeSockets];
LoopState g_loop{};
Gateway g_gateway{};
CommandServices g_services{};
// Kept apart from g_loop because loop_state_init replaces the loop's wait, and fuzz_reset_gateway
// puts this one back afterwards.
WaitFn g_wait = nullptr;
// The fake clock's only source: fake_tick returns it, and only fuzz_clock_advance moves it.
std::uint64_t g_now = 1000000;
std::uint64_t fake_tick() {
    return g_now;
}

// Empty until fuzz_sandbox has made the scratch, so unmount_scratch does nothing before that.
std::string g_scratch;

// Files the gateway writes during one input stay far below this; a seek to a huge offset
// followed by a write fails with "file too large" instead of growing a sparse giant.
constexpr rlim_t kFileSizeCap = 16u << 20;

// Null for any handle outside [kFakeHandleBase, kFakeHandleBase + kMaxFakeSockets).
FakeSocket* socket_of(sock_t handle) {
    if (handle < kFakeHandleBase || handle >= kFakeHandleBase + kMaxFakeSockets) return nullptr;
    return &g_sockets[handle - kFakeHandleBase];
}

// Big-endian 16-bit read: bytes 0x01 0x02 give 258. The caller guarantees that at + 1 is inside
// bytes.
std::uint32_t be16(const std::string& bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 8) |
           static_cast<unsigned char>(bytes[at + 1]);
}

}  // namespace

void fuzz_fail(const char* what, const char* detail) {
    std::fprintf(stderr, "\n*** fuzz check failed: %s %s\n", what, detail);
    std::abort();
}

void fuzz_enter_private_network() {
    if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) {
        std::perror("unshare(CLONE_NEWNET | CLONE_NEWUTS) (the target must run as root)");
        std::abort();
    }
    static const char kHostName[] = "localhost";
    if (sethostname(kHostName, sizeof kHostName - 1) != 0) {
        std::perror("sethostname");
        std::abort();
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Short-circuiting skips the flag write when the socket or the read failed. The current flags
    // are read first so that setting IFF_UP keeps the others.
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) close(fd);
    if (!up) {
        std::perror("bringing up loopback in the private namespace");
        std::abort();
    }
}

namespace {

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Empty or already absolute paths are returned as they are; "corpus" under cwd "/w" becomes
// "/w/corpus".
std::string absolute(const std::string& cwd, const std::string& path) {
    return path.empty() || path[0] == '/' ? path : cwd + "/" + path;
}

// The directory part of an artifact prefix ("dir/crash-" -> "dir").
std::string directory_of(const std::string& prefix) {
    std::size_t slash = prefix.rfind('/');
    return slash == std::string::npos ? std::string(".") : prefix.substr(0, slash);
}

bool is_directory(const std::string& path) {
    // The error_code overload makes a missing or unreadable path give false instead of throwing.
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

void unmount_scratch() {
    if (g_scratch.empty()) return;
    // Leaves the scratch before detaching it; if the chdir fails, nothing is unmounted or removed.
    if (chdir("/") != 0) return;
    umount2(g_scratch.c_str(), MNT_DETACH);
    rmdir(g_scratch.c_str());
}

}  // namespace

void fuzz_sandbox(int* argc, char*** argv, const char* tag) {
    char cwd_buffer[4096];
    if (getcwd(cwd_buffer, sizeof cwd_buffer) == nullptr) fuzz_fail("getcwd");
    const std::string cwd = cwd_buffer;

    // libFuzzer parses its command line after this hook: rewrite it with absolute paths and
    // note the directories it writes to.
    static std::vector<std::string> rewritten;
    static std::vector<char*> pointers;
    std::vector<std::string> writable;
    // Only the first non-flag argument counts as the corpus directory that new inputs are written
    // to.
    bool first_corpus = true;
    bool artifact_prefix_given = false;
    rewritten.emplace_back((*argv)[0]);
    rewritten.reserve(static_cast<std::size_t>(*argc) + 2);
    for (int i = 1; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        // 17, 21 and 6 are the lengths of the three flag prefixes.
        if (starts_with(arg.c_str(), "-artifact_prefix=")) {
            std::string value = absolute(cwd, arg.substr(17));
            arg = "-artifact_prefix=" + value;
            artifact_prefix_given = true;
            writable.push_back(directory_of(value));
        } else if (starts_with(arg.c_str(), "-exact_artifact_path=")) {
            std::string value = absolute(cwd, arg.substr(21));
            arg = "-exact_artifact_path=" + value;
            writable.push_back(directory_of(value));
        } else if (starts_with(arg.c_str(), "-dict=")) {
            arg = "-dict=" + absolute(cwd, arg.substr(6));
        } else if (arg[0] != '-') {
            arg = absolute(cwd, arg);
            // A plain file given as an input is made absolute but never made writable.
            if (first_corpus && is_directory(arg)) writable.push_back(arg);
            first_corpus = false;
        }
        rewritten.push_back(arg);
    }
    // A write beyond the size cap must fail like a full disk (the gateway answers it), not
    // end the run: libFuzzer would otherwise catch the signal.
    rewritten.emplace_back("-handle_xfsz=0");
    // libFuzzer's default artifact place is "./", which is about to become the scratch.
    if (!artifact_prefix_given) {
        rewritten.push_back("-artifact_prefix=" + cwd + "/");
        writable.push_back(cwd);
    }
    // Pointers are taken only after every string has been added, and the list ends with a null as
    // argv does.
    for (std::string& arg : rewritten) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    *argv = pointers.data();
    *argc = static_cast<int>(rewritten.size());

    // Named after the process, so that a run can tell leftovers of ended runs (a crash ends
    // the process without the exit handler) from directories still in use.
    g_scratch = std::string("/tmp/zv-fuzz-") + tag + "-" + std::to_string(getpid());
    if (mkdir(g_scratch.c_str(), 0700) != 0) fuzz_fail("mkdir", g_scratch.c_str());

    // From here on, mount changes stay inside this process's own mount namespace.
    if (unshare(CLONE_NEWNS) != 0) fuzz_fail("unshare(CLONE_NEWNS): the target must run as root");
    // Making every mount private recursively keeps the remounts below from propagating to the
    // host's mounts.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fuzz_fail("private /");
    // Binds first: a bind takes the read-only flag of the mount it comes from.
    for (const std::string& dir : writable) {
        // Binding each writable directory onto itself makes it a mount point of its own, so it
        // appears in the mount list below and is matched there.
        if (is_directory(dir) && mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            fuzz_fail("bind", dir.c_str());
        }
    }
    // Read after the binds so that the bind points are listed and can be kept.
    std::vector<std::string> mount_points;
    if (std::FILE* mounts = std::fopen("/proc/self/mounts", "r")) {
        char device[4096], point[4096];
        while (std::fscanf(mounts, "%4095s %4095s %*[^\n]", device, point) == 2) {
            mount_points.emplace_back(point);
        }
        std::fclose(mounts);
    }
    for (const std::string& point : mount_points) {
        bool keep = false;
        for (const std::string& dir : writable) keep = keep || dir == point;
        // The result is ignored: a mount point that cannot be remounted does not stop the setup,
        // and the write probe below catches a working directory left writable.
        if (!keep)
            mount(nullptr, point.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
    }
    // Mounted after the read-only pass, so the 64 MiB scratch is not in the list and stays
    // writable.
    if (mount("tmpfs", g_scratch.c_str(), "tmpfs", 0, "size=64m") != 0) fuzz_fail("scratch tmpfs");
    if (chdir(g_scratch.c_str()) != 0) fuzz_fail("chdir to the scratch directory");
    std::atexit(unmount_scratch);

    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE (16 MiB, soft and hard) fails with EFBIG
    // instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit cap{kFileSizeCap, kFileSizeCap};
    setrlimit(RLIMIT_FSIZE, &cap);

    // Proof that the confinement holds before any input runs.
    std::string probe = cwd + "/.zv-fuzz-write-probe";
    // A successful write in the old working directory is accepted only when that directory was
    // meant to be writable, as it is when it holds the default artifacts.
    if (std::FILE* f = std::fopen(probe.c_str(), "w")) {
        std::fclose(f);
        std::remove(probe.c_str());
        bool allowed = false;
        for (const std::string& dir : writable) allowed = allowed || dir == cwd;
        if (!allowed) fuzz_fail("the file system is still writable outside the scratch directory");
    }
}

bool fuzz_clean_scratch_dir(bool (*allowed)(const char* name)) {
    bool all_allowed = true;
    DIR* dir = opendir(".");
    if (dir == nullptr) fuzz_fail("cannot list the scratch directory");
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (!allowed(name)) {
            std::fprintf(stderr, "unexpected entry in the working directory: %s\n", name);
            all_allowed = false;
        }
        std::error_code ignored;
        // Every entry is removed, disallowed ones included; errors are ignored.
        std::filesystem::remove_all(name, ignored);
    }
    closedir(dir);
    return all_allowed;
}

void fuzz_silence_stdout() {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        // Flushing first sends output already buffered to the real stdout before the descriptor is
        // replaced; if /dev/null cannot be opened, stdout stays as it is.
        std::fflush(stdout);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

// index is not checked; it must be in [0, kMaxFakeSockets).
FakeSocket& fake_socket(int index) {
    return g_sockets[index];
}

sock_t fake_handle(int index) {
    return kFakeHandleBase + index;
}

int fake_write(sock_t handle, const char* bytes, int count, Connection*) {
    FakeSocket* s = socket_of(handle);
    if (s == nullptr) fuzz_fail("write to an unknown handle");
    if (count <= 0) fuzz_fail("write of no bytes");
    // A negative budget takes everything; otherwise at most budget bytes. Budget 5 with count 8
    // writes 5 and leaves 0, so the next write returns 0 until a refill; budget 10 with count 8
    // writes 8 and leaves 2.
    int n = s->budget < 0 || s->budget > count ? count : s->budget;
    if (s->budget > 0) s->budget -= n;
    if (n == 0) return 0;
    s->sent.append(bytes, static_cast<std::size_t>(n));
    s->writes.emplace_back(bytes, static_cast<std::size_t>(n));
    return n;
}

int fake_read_nothing(sock_t, char*, int, Connection*) {
    return 0;
}

int fake_close(sock_t) {
    return 0;
}

void fake_sockets_clear() {
    for (FakeSocket& s : g_sockets) s = FakeSocket{};
}

void fake_sockets_refill() {
    for (FakeSocket& s : g_sockets) s.budget = s.refill;
}

Connection* fake_client(int socket_index, std::uint32_t addr_host, std::uint16_t port) {
    // The endpoint info carries the address in network order, while peer_addr keeps it in host
    // order.
    Connection* c = conn_create(&g_loop, fake_handle(socket_index), kKindStream, port);
    if (c == nullptr) fuzz_fail("no room for a fake client");
    c->read_fn = fake_read_nothing;
    c->write_fn = fake_write;
    c->close_fn = fake_close;
    ClientEndpointInfo info{port, platform::SocketOwner::Unknown, 0,
                            platform::host_to_net32(addr_host)};
    std::memcpy(c->endpoint_info, &info, sizeof info);
    c->peer_addr = addr_host;
    c->hooks.on_open = peer_open;
    c->hooks.on_frame = dispatch_frame;
    c->hooks.on_destroy = peer_destroy;
    // The Peer from peer_open becomes the context that run_frame hands to handlers and the relay;
    // a null Peer aborts.
    c->context = peer_open(c, c->endpoint_info, &c->timer_ms);
    if (c->context == nullptr) fuzz_fail("no Peer for a fake client");
    return c;
}

LoopState* fuzz_loop() {
    return &g_loop;
}

Gateway* fuzz_gateway() {
    return &g_gateway;
}

CommandServices* fuzz_services() {
    return &g_services;
}

void fuzz_set_wait(WaitFn wait) {
    g_wait = wait;
    g_loop.wait = wait;
}

void fuzz_clock_install() {
    timer_set_tick(&g_loop.timers, fake_tick);
}

void fuzz_clock_advance(std::uint64_t ms) {
    g_now += ms;
}

void fuzz_reset_gateway() {
    zv_alloc_fail_after(-1);
    loop_state_close(&g_loop);  // first: destroying a connection releases its peer
    gateway_close(&g_gateway);
    gateway_init(&g_gateway);
    // Services are attached to the fresh gateway before the loop is initialised against it, and
    // the fake sockets are cleared only after every old connection has been destroyed.
    command_services_attach(&g_gateway, &g_services);
    loop_state_init(&g_loop, &g_gateway);
    timer_set_tick(&g_loop.timers, fake_tick);
    if (g_wait != nullptr) g_loop.wait = g_wait;
    fake_sockets_clear();
}

void fuzz_expect_whole_frames(const std::string& bytes, const char* who) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // An empty string passes. Any tail shorter than a header fails, even one byte.
        if (bytes.size() - at < static_cast<std::size_t>(kFrameHeaderSize)) {
            fuzz_fail("partial frame header written to", who);
        }
        std::uint32_t length = be16(bytes, at);
        std::uint32_t code = be16(bytes, at + 2);
        // Every frame fits one 2044-byte payload area; only the chunk frame carries its
        // data behind a text of that size.
        std::uint32_t limit = code == kCodeChunk ? kMaxFramePayload + kChunkSize : kMaxFramePayload;
        if (length > limit) fuzz_fail("oversized frame written to", who);
        // Written as a subtraction, which cannot underflow because the check above ensures a whole
        // header remains.
        if (bytes.size() - at - kFrameHeaderSize < length) {
            fuzz_fail("frame cut short written to", who);
        }
        at += kFrameHeaderSize + length;
    }
}
