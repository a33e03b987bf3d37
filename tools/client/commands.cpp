#include "tools/client/commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "libzelvanor/include/zelvanor.h"
#include "platform/platform.h"
#include "platform/terminal.h"
#include "tools/client/announcements.h"
#include "tools/client/cli.h"
#include "tools/client/device.h"
#include "tools/client/device_list.h"
#include "tools/client/progress.h"
#include "tools/client/status_command.h"
#include "tools/client/text.h"
#include "wire/codes.h"

namespace zvc {
namespace {

// Waits of the commands that watch until they are stopped: the library's waits are bounded,
// so such a command asks again and again, a day at a time.
constexpr int kForeverMs = 86400000;

// One connection to the gateway, through the library.
struct Gateway {
    zv_client* client = nullptr;
    std::string peer;  // "host:port", for messages
};

struct Context {
    const Invocation& inv;
    const char* name;  // the subcommand, for messages
};

int report(const Context& ctx, const std::string& message) {
    std::fprintf(stderr, "quorvel-client: %s: %s\n", ctx.name, message.c_str());
    return kExitFailure;
}

// A failed call in the client's words: the waits' own sentences (the library's time-out is
// given here in the client's terms), the library's words for everything else.
std::string describe(const Gateway& gateway, int code, int timeout_ms) {
    switch (code) {
        case ZV_ETIMEDOUT:
            return "no answer from the gateway at " + gateway.peer + " within " +
                   seconds_text(timeout_ms);
        case ZV_ECLOSED:
            return "the gateway at " + gateway.peer + " closed the connection";
        case ZV_ECANCELED:
            return "interrupted";
        default:
            break;
    }
    std::string words = zv_last_error(gateway.client);
    // Said on the call after the one that broke the connection; this client stops at the
    // first.
    const std::size_t advice = words.find("; connect again");
    if (advice != std::string::npos) words.resize(advice);
    return words;
}

int report(const Context& ctx, const Gateway& gateway, int code) {
    if (code >= 0) return kExitOk;
    return report(ctx, describe(gateway, code, ctx.inv.options.timeout_ms));
}

// The status of a process ended by a signal, as shells report it: 130 for SIGINT, 143 for
// SIGTERM.
int interrupted_status() {
    return 128 + platform::interrupt_received();
}

int interrupt_requested(void*) {
    return platform::interrupt_received() != 0 ? 1 : 0;
}

// Ctrl-C and SIGTERM end every wait of the connection at once (the calls that tidy up after
// one turn this off).
void interruptible(const Gateway& gateway, bool on) {
    const sock_t handle = platform::interrupt_handle();
    zv_set_cancel(gateway.client, on ? interrupt_requested : nullptr, nullptr,
                  on && handle != kInvalidSocket ? static_cast<int>(handle) : -1);
}

bool open_gateway(const Options& options, Gateway* gateway, std::string* error) {
    gateway->peer = options.host + ":" + std::to_string(options.port);
    char words[512];
    const int code = zv_connect_error(options.host.c_str(), options.port, options.timeout_ms,
                                      &gateway->client, words, sizeof words);
    if (code != ZV_OK) {
        *error = code == ZV_ETIMEDOUT ? "cannot connect to " + gateway->peer +
                                            ": no answer within " + seconds_text(options.timeout_ms)
                                      : std::string(words);
        return false;
    }
    // The names this client is given are a person's, who may name paths the gateway serves
    // its own user; and the name the gateway gives this connection is taken as it comes,
    // also through address translation.
    zv_set_flags(gateway->client, ZV_FLAG_TYPED_NAMES | ZV_FLAG_ANY_OWN_NAME);
    interruptible(*gateway, true);
    return true;
}

void disconnect(Gateway* gateway) {
    zv_close(gateway->client);
    gateway->client = nullptr;
}

// A frame as zv_receive_raw hands it out: its whole text.
std::string_view text_of(const zv_frame& frame) {
    return {static_cast<const char*>(frame.payload), frame.size};
}

void print_frame_line(const zv_frame& frame, bool json) {
    const std::string_view text = text_of(frame);
    if (json) {
        std::printf("%s\n", frame_json(static_cast<std::uint16_t>(frame.code), text).c_str());
    } else if (text.empty()) {
        std::printf("%u\n", frame.code);
    } else {
        std::printf("%u %s\n", frame.code, escape_payload(text).c_str());
    }
    // Lines go to other programs as they come, not when a buffer fills.
    std::fflush(stdout);
}

// The next frame, however long it takes; < 0 when the connection ends or the wait is
// interrupted.
int receive_forever(const Gateway& gateway, zv_frame* frame) {
    int got = 0;
    while (got == 0) got = zv_receive_raw(gateway.client, kForeverMs, frame);
    return got;
}

// Waits without a limit; the connection ending is a failure, as nothing else ends it.
int print_frames_forever(const Context& ctx, const Gateway& gateway, bool notices_only,
                         std::int64_t count) {
    // Frames that came in the same read as the registration answer were kept by the
    // library; they are handed out before it waits.
    zv_frame frame;
    std::int64_t printed = 0;
    while (count < 0 || printed < count) {
        const int got = receive_forever(gateway, &frame);
        if (got < 0) return report(ctx, describe(gateway, got, -1));
        if (notices_only && frame.code != kCodeNotice && frame.code != kCodeDeparture) continue;
        print_frame_line(frame, ctx.inv.options.json);
        ++printed;
    }
    return kExitOk;
}

int register_as(const Gateway& gateway, int role, const char* hwaddr, const char* address,
                std::string* name) {
    char own[ZV_NAME_SIZE];
    const int code = zv_register(gateway.client, role, hwaddr, address, own, sizeof own);
    if (code == ZV_OK) *name = own;
    return code;
}

int run_register(const Context& ctx, Gateway* gateway) {
    const auto& ops = ctx.inv.operands;
    int role = 0;
    valid_role(ops[0], &role);
    std::string name;
    const int code = register_as(*gateway, role, ops.size() == 3 ? ops[1].c_str() : nullptr,
                                 ops.size() == 3 ? ops[2].c_str() : nullptr, &name);
    if (code != ZV_OK) return report(ctx, *gateway, code);
    std::printf("%s\n", escape_payload(name).c_str());
    std::fflush(stdout);
    if (ctx.inv.options.once) return kExitOk;
    return print_frames_forever(ctx, *gateway, true, -1);
}

int run_listen(const Context& ctx, Gateway* gateway) {
    std::string name;
    const int code = register_as(*gateway, ctx.inv.options.role, nullptr, nullptr, &name);
    if (code != ZV_OK) return report(ctx, *gateway, code);
    std::fprintf(stderr, "listening as %s\n", escape_payload(name).c_str());
    if (!ctx.inv.options.name_file.empty()) {
        std::FILE* file = std::fopen(ctx.inv.options.name_file.c_str(), "w");
        bool written = file != nullptr && std::fprintf(file, "%s\n", name.c_str()) > 0;
        if (file != nullptr) written = std::fclose(file) == 0 && written;
        if (!written) {
            return report(
                ctx, "cannot write '" + ctx.inv.options.name_file + "': " + std::strerror(errno));
        }
    }
    return print_frames_forever(ctx, *gateway, false, ctx.inv.options.count);
}

int run_send(const Context& ctx, Gateway* gateway) {
    const auto& ops = ctx.inv.operands;
    std::string payload = ops[1];
    for (std::size_t i = 2; i < ops.size(); ++i) payload += " " + ops[i];
    std::uint64_t code = 0;
    parse_unsigned(ops[0], 65535, &code);
    const int timeout = ctx.inv.options.timeout_ms;
    // The text names its target itself: it goes as the frame's whole text. Once the gateway
    // has handled it (zv_sync), what does not come is the target's reply. A reply may come
    // before that point too: the library keeps it.
    int status = zv_send(gateway->client, static_cast<unsigned>(code), nullptr, payload.data(),
                         payload.size());
    if (status == ZV_OK) status = zv_sync(gateway->client);
    if (status < 0) return report(ctx, *gateway, status);
    if (!ctx.inv.options.reply) return kExitOk;
    const std::uint64_t deadline = platform::tick_ms() + static_cast<std::uint64_t>(timeout);
    const std::string& target = ops[1];
    zv_frame frame;
    while (true) {
        const std::uint64_t now = platform::tick_ms();
        const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        const int got = zv_receive_raw(gateway->client, left, &frame);
        if (got < 0) return report(ctx, describe(*gateway, got, timeout));
        if (got == 0) {
            return report(ctx, "no reply from " + target + " within " + seconds_text(timeout) +
                                   " (the gateway took the frame; it passes it on only to a "
                                   "peer of that name)");
        }
        // Only the target's frame is its reply: the gateway puts its name first.
        const std::string_view text = text_of(frame);
        if (is_peer_name(target) && (text == target || (text.size() > target.size() &&
                                                        text.substr(0, target.size()) == target &&
                                                        text[target.size()] == ' '))) {
            print_frame_line(frame, false);
            return kExitOk;
        }
    }
}

using DeviceFn = void (*)(void* context, const DeviceChange& change);

// Registers with role 3 and fills list with the devices the gateway lists with its answer:
// complete, since the gateway has handled the registration when zv_sync returns, and the
// notices it sent by then are the ones zv_sync counts. Each device goes to fn as it comes.
int watch_devices(const Gateway& gateway, DeviceList* list, DeviceFn fn, void* fn_context,
                  std::string* own_name) {
    const int registered = register_as(gateway, ZV_ROLE_OBSERVER, nullptr, nullptr, own_name);
    if (registered != ZV_OK) return registered;
    const int listed = zv_sync(gateway.client);
    if (listed < 0) return listed;
    zv_frame frame;
    for (int i = 0; i < listed; ++i) {
        const int got = zv_receive_raw(gateway.client, 0, &frame);
        if (got < 0) return got;
        if (got == 0) break;
        const DeviceChange change =
            apply_device_frame(list, frame.code, text_of(frame), std::time(nullptr), true);
        if (change.event != DeviceEvent::None && fn != nullptr) fn(fn_context, change);
    }
    return ZV_OK;
}

// How the devices are shown: a table kept current on a terminal, else one line (text or
// JSON) per change.
struct DeviceView {
    const Context* ctx;
    std::string title;
    bool table = false;
    int drawn_lines = 0;
};

void print_device_change(void* context, const DeviceChange& change) {
    const auto* view = static_cast<DeviceView*>(context);
    if (view->table) return;
    const std::string line =
        view->ctx->inv.options.json ? device_event_json(change) : device_event_line(change);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void draw_devices(DeviceView* view, const DeviceList& list) {
    const std::string title = std::to_string(list.size()) +
                              (list.size() == 1 ? " device at " : " devices at ") + view->title;
    const std::vector<std::string> lines = device_table(
        list, title, platform::terminal_width(stdout), platform::terminal_height(stdout), true);
    // One write per redraw: the terminal never shows a half-drawn table.
    const std::string text = redraw_text(view->drawn_lines, lines);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    view->drawn_lines = static_cast<int>(lines.size());
}

// The gateway has gone, and every device with it (their connections ended too). A table is
// taken off the screen, so that the messages of the reconnection stand where it was; a
// pipe is told that each device was removed.
void forget_devices(DeviceView* view, DeviceList* list) {
    if (view->table) {
        const std::string text = redraw_text(view->drawn_lines, {});
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        view->drawn_lines = 0;
    } else {
        for (const Device& device : *list) {
            print_device_change(view, DeviceChange{DeviceEvent::Removed, device});
        }
    }
    list->clear();
}

// Says on standard error why the watch is waiting. On a terminal the line is rewritten in
// place for each attempt and ended by the next message; elsewhere only the loss and the
// reconnection are written, one line each.
void reconnect_status(bool terminal, bool final_line, const std::string& text) {
    if (terminal) {
        // A line that wrapped could not be taken back by the next one: it is cut to fit.
        std::string line = "quorvel-client: devices: " + text;
        const int width = platform::terminal_width(stderr);
        if (width > 1 && line.size() >= static_cast<std::size_t>(width)) {
            line.resize(static_cast<std::size_t>(width - 1));
        }
        std::fprintf(stderr, "\r\x1b[K%s%s", line.c_str(), final_line ? "\n" : "");
    } else {
        std::fprintf(stderr, "quorvel-client: devices: %s\n", text.c_str());
    }
    std::fflush(stderr);
}

// Waits ms milliseconds, or less when Ctrl-C or SIGTERM comes: false then.
bool pause_for(int ms) {
    const sock_t interrupt = platform::interrupt_handle();
    if (interrupt == kInvalidSocket) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return platform::interrupt_received() == 0;
    }
    const std::uint64_t deadline = platform::tick_ms() + static_cast<std::uint64_t>(ms);
    while (platform::interrupt_received() == 0) {
        const std::uint64_t now = platform::tick_ms();
        if (now >= deadline) return true;
        const int left = static_cast<int>(deadline - now);
        InterestSet read_set{};
        InterestSet write_set{};
        read_set.handles[0] = interrupt;
        read_set.count = 1;
        const WaitTimeout timeout{left / 1000, (left % 1000) * 1000L};
        // Only a signal fails this wait; it is checked above.
        platform::wait_ready(&read_set, &write_set, interrupt, timeout);
    }
    return false;
}

// Connects again and again, waiting longer each time, until the gateway answers. False
// when Ctrl-C or SIGTERM came first.
bool reconnect(const Context& ctx, Gateway* gateway, const std::string& lost) {
    const Options& options = ctx.inv.options;
    const bool terminal = platform::terminal_escapes(stderr);
    disconnect(gateway);
    std::string reason = lost;
    for (int attempt = 1;; ++attempt) {
        const int delay = reconnect_delay_ms(attempt);
        if (terminal) {
            // The wait first: on a narrow terminal the end of the reason is what is cut.
            reconnect_status(true, false,
                             "reconnecting in " + seconds_text(delay) + " (" + reason + ")");
        } else if (attempt == 1) {
            reconnect_status(false, false, reason + "; reconnecting");
        }
        std::string error;
        if (!pause_for(delay) ||
            (!open_gateway(options, gateway, &error) && platform::interrupt_received() != 0)) {
            reconnect_status(terminal, true, "interrupted");
            return false;
        }
        if (error.empty()) break;
        reason = error;
    }
    reconnect_status(terminal, true,
                     "reconnected to " + gateway->peer + " at " + clock_text(std::time(nullptr)));
    return true;
}

// Watches until interrupted. When the gateway goes away (it restarts, say), the watch
// connects again and shows the devices anew; only a gateway that cannot be reached at the
// start ends it.
int run_devices(const Context& ctx, Gateway* gateway) {
    const Options& options = ctx.inv.options;
    DeviceView view{&ctx, gateway->peer};
    view.table = !options.json && !options.once && platform::terminal_escapes(stdout);
    DeviceList list;
    std::string own_name;
    const int listed = watch_devices(*gateway, &list, options.once ? nullptr : print_device_change,
                                     &view, &own_name);
    if (listed != ZV_OK) return report(ctx, *gateway, listed);
    if (options.once) {
        // One look cannot tell since when a device has been there: no SINCE.
        if (options.json) {
            std::printf("%s\n", device_list_json(list, false).c_str());
        } else {
            for (const std::string& line : device_table(list, "", 1000, 1 << 30, false)) {
                std::printf("%s\n", line.c_str());
            }
        }
        return kExitOk;
    }
    zv_frame frame;
    while (true) {
        if (view.table) {
            draw_devices(&view, list);
        } else {
            std::fprintf(stderr, "watching as %s\n", escape_payload(own_name).c_str());
        }
        int got = 1;
        while (got > 0) {
            got = receive_forever(*gateway, &frame);
            if (got < 0) break;
            const DeviceChange change =
                apply_device_frame(&list, frame.code, text_of(frame), std::time(nullptr), false);
            if (change.event == DeviceEvent::None) continue;
            if (view.table) {
                draw_devices(&view, list);
            } else {
                print_device_change(&view, change);
            }
        }
        if (got == ZV_ECANCELED) return report(ctx, "interrupted");
        std::string lost = describe(*gateway, got, -1);
        while (true) {
            forget_devices(&view, &list);
            if (!reconnect(ctx, gateway, lost)) return interrupted_status();
            const int again = watch_devices(*gateway, &list, print_device_change, &view, &own_name);
            if (again == ZV_OK) break;
            if (again == ZV_ECANCELED) return report(ctx, "interrupted");
            lost = describe(*gateway, again, options.timeout_ms);
        }
    }
}

// The gateway drops a pending search at the second announcement tick after it, counting
// the ticks of all its addresses (10 to 20 s with one address, within 10 s with several
// that tick together); repeating it every 5 s keeps it pending nearly all the time.
constexpr int kSearchRepeatMs = 5000;

int watch_search(const Context& ctx, Gateway* gateway) {
    const Options& options = ctx.inv.options;
    const std::string& target = ctx.inv.operands[0];
    // Devices flagged before this search keep their flag, so a notice about them tells
    // nothing: they are left out until they leave.
    DeviceList list;
    std::string own_name;
    const int listed = watch_devices(*gateway, &list, nullptr, nullptr, &own_name);
    if (listed != ZV_OK) return report(ctx, *gateway, listed);
    std::vector<std::string> flagged_before;
    for (const Device& device : list) {
        if (device.searched) flagged_before.push_back(device.name);
    }
    std::vector<std::string> found;
    const std::uint64_t deadline =
        platform::tick_ms() + static_cast<std::uint64_t>(options.wait_ms);
    std::uint64_t next_search = 0;
    zv_frame frame;
    while (true) {
        const std::uint64_t now = platform::tick_ms();
        if (now >= deadline) break;
        if (now >= next_search) {
            const int sent = zv_search(gateway->client, target.c_str());
            if (sent != ZV_OK) return report(ctx, *gateway, sent);
            next_search = now + kSearchRepeatMs;
        }
        const std::uint64_t until = next_search < deadline ? next_search : deadline;
        const std::uint64_t later = platform::tick_ms();
        const int left = until > later ? static_cast<int>(until - later) : 0;
        const int got = zv_receive_raw(gateway->client, left, &frame);
        if (got == 0) continue;
        if (got < 0) return report(ctx, describe(*gateway, got, -1));
        const std::string_view text = text_of(frame);
        std::string name;
        bool searched = false;
        if (frame.code == kCodeDeparture) {
            std::erase(flagged_before, std::string(text));
            continue;
        }
        if (frame.code != kCodeNotice || !parse_device_notice(text, &name, &searched) ||
            !searched) {
            continue;
        }
        if (std::find(flagged_before.begin(), flagged_before.end(), name) != flagged_before.end() ||
            std::find(found.begin(), found.end(), name) != found.end()) {
            continue;
        }
        found.push_back(name);
        std::printf("%s\n", name.c_str());
        std::fflush(stdout);
    }
    if (found.empty()) {
        return report(ctx, "no device registered with the address text " + target + " within " +
                               seconds_text(options.wait_ms));
    }
    return kExitOk;
}

int run_search(const Context& ctx, Gateway* gateway) {
    if (ctx.inv.options.wait_ms >= 0) return watch_search(ctx, gateway);
    int status = zv_search(gateway->client, ctx.inv.operands[0].c_str());
    // The gateway answers no search: that it has handled this one is all there is to wait for.
    if (status == ZV_OK) status = zv_sync(gateway->client);
    return report(ctx, *gateway, status);
}

int run_delete(const Context& ctx, Gateway* gateway) {
    return report(ctx, *gateway, zv_delete_name(gateway->client, ctx.inv.operands[0].c_str()));
}

// What a transfer has moved, for its progress line and its last words.
struct Progress {
    ProgressBar bar;
    std::uint64_t done = 0;
    std::int64_t total = -1;  // unknown
};

void draw_progress(void* context, unsigned long long done, unsigned long long total) {
    auto* progress = static_cast<Progress*>(context);
    progress->done = done;
    progress_update(&progress->bar, done,
                    total == 0 ? progress->total : static_cast<std::int64_t>(total));
}

int write_to(void* sink, const void* data, std::size_t size) {
    return std::fwrite(data, 1, size, static_cast<std::FILE*>(sink)) == size ? 0 : -1;
}

int run_get(const Context& ctx, Gateway* gateway) {
    const std::string& remote = ctx.inv.operands[0];
    const std::string& local = ctx.inv.operands[1];
    const bool to_stdout = local == "-";
    // A failed download leaves an existing LOCAL as it was.
    const std::string partial = local + ".part";
    std::FILE* sink = to_stdout ? stdout : std::fopen(partial.c_str(), "wb");
    if (sink == nullptr) {
        return report(ctx, "cannot create '" + partial + "': " + std::strerror(errno));
    }

    // An interruption ends the download like a failure: the partial file goes.
    Progress progress{progress_start(stderr, ctx.inv.options.quiet)};
    int status = zv_get_stream(gateway->client, remote.c_str(), ctx.inv.options.window, write_to,
                               sink, draw_progress, &progress);
    std::string message;
    if (status == ZV_EFILE || (status == ZV_OK && std::fflush(sink) != 0)) {
        status = ZV_EFILE;
        message = "cannot write the local file";
    }
    if (!to_stdout && std::fclose(sink) != 0 && status == ZV_OK) {
        status = ZV_EFILE;
        message = "cannot write '" + partial + "'";
    }
    if (status != ZV_OK) {
        progress_clear(&progress.bar);
        if (!to_stdout) std::remove(partial.c_str());
        // A write to a pipe that the signal broke off fails too; the signal is the cause.
        if (platform::interrupt_received() != 0) {
            std::fprintf(stderr, "quorvel-client: get: interrupted\n");
            return interrupted_status();
        }
        if (status == ZV_ENOTSERVED) {
            const std::string what = progress.done == 0
                                         ? "the gateway sends nothing of this file"
                                         : "the gateway stopped sending this file at " +
                                               std::to_string(progress.done) + " bytes";
            return report(ctx, what + ": '" + remote +
                                   "' is missing or refused (peers on other machines may name "
                                   "only plain files in the gateway's working directory)");
        }
        return message.empty() ? report(ctx, *gateway, status) : report(ctx, message);
    }
    progress_finish(&progress.bar, progress.done, static_cast<std::int64_t>(progress.done));
    if (!to_stdout) {
        // rename does not replace an existing file everywhere.
        std::remove(local.c_str());
        if (std::rename(partial.c_str(), local.c_str()) != 0) {
            return report(ctx, "cannot rename '" + partial + "' to '" + local + "'");
        }
    }
    return kExitOk;
}

// Takes away the incomplete gateway file of a put that did not finish, and says what became
// of it. Nothing can be deleted over a connection that is gone.
void remove_incomplete(const Context& ctx, const Gateway& gateway, const std::string& name,
                       int failure) {
    const bool interrupted = failure == ZV_ECANCELED;
    const char* why = interrupted ? "interrupted; " : "";
    if (failure == ZV_ECLOSED || failure == ZV_EIO) {
        std::fprintf(stderr,
                     "quorvel-client: put: the incomplete gateway file %s stays: the connection "
                     "is gone, so it cannot be deleted\n",
                     name.c_str());
        return;
    }
    interruptible(gateway, false);
    const int removed = zv_delete(gateway.client, name.c_str());
    if (removed == ZV_OK) {
        std::fprintf(stderr, "quorvel-client: put: %sremoved %s%s from the gateway\n", why,
                     interrupted ? "" : "the incomplete file ", name.c_str());
        return;
    }
    std::fprintf(stderr, "quorvel-client: put: %sthe incomplete gateway file %s stays: %s\n", why,
                 name.c_str(), describe(gateway, removed, ctx.inv.options.timeout_ms).c_str());
}

struct Source {
    std::FILE* file;
    int error;  // errno of a failed read
};

long long read_from(void* source, void* buffer, std::size_t size) {
    auto* from = static_cast<Source*>(source);
    const std::size_t got = std::fread(buffer, 1, size, from->file);
    // A read that failed part of the way (a signal broke it off) fails whole: the error
    // stays set, and the next read would wait for input again.
    if (std::ferror(from->file) != 0) {
        from->error = errno;
        return -1;
    }
    return static_cast<long long>(got);
}

int run_put(const Context& ctx, Gateway* gateway) {
    const std::string& local = ctx.inv.operands[0];
    const bool from_stdin = local == "-";
    Progress progress;
    Source source{stdin, 0};
    if (!from_stdin) {
        // A directory opens for reading on some systems and only fails at the first read;
        // it is refused here, before the gateway is asked for anything.
        std::error_code failed;
        const std::filesystem::path path(local);
        if (std::filesystem::is_directory(path, failed)) {
            return report(ctx, "'" + local + "' is a directory");
        }
        source.file = std::fopen(local.c_str(), "rb");
        if (source.file == nullptr) {
            return report(ctx, "cannot open '" + local + "': " + std::strerror(errno));
        }
        if (std::filesystem::is_regular_file(path, failed)) {
            const auto size = std::filesystem::file_size(path, failed);
            if (!failed) progress.total = static_cast<std::int64_t>(size);
        }
    }
    // From here on an interruption is the user's, and the file made for it is taken away.
    progress.bar = progress_start(stderr, ctx.inv.options.quiet);
    const std::string label = from_stdin ? "stdin" : base_name(local);
    char name[256];
    const int status =
        zv_put_stream(gateway->client, label.c_str(), read_from, &source,
                      progress.total < 0 ? 0 : static_cast<unsigned long long>(progress.total),
                      name, sizeof name, draw_progress, &progress);
    if (!from_stdin) std::fclose(source.file);
    if (status == ZV_OK) {
        progress_finish(&progress.bar, progress.done, progress.total);
        std::printf("%s\n", name);
        return kExitOk;
    }
    progress_clear(&progress.bar);
    if (status == ZV_ECANCELED) {
        if (*name == '\0') {
            std::fprintf(stderr, "quorvel-client: put: interrupted\n");
        } else {
            remove_incomplete(ctx, *gateway, name, status);
        }
        return interrupted_status();
    }
    if (status == ZV_EFILE) {
        // The local side failed: say which file.
        report(ctx, "cannot read " +
                        (from_stdin ? std::string("standard input") : "'" + local + "'") + ": " +
                        std::strerror(source.error));
    } else {
        report(ctx, *gateway, status);
    }
    if (*name != '\0') remove_incomplete(ctx, *gateway, name, status);
    return kExitFailure;
}

// What each command runs once it is connected.
struct Runner {
    Command command;
    int (*run)(const Context& ctx, Gateway* gateway);
};
constexpr Runner kRunners[] = {
    {Command::Register, run_register}, {Command::Send, run_send},     {Command::Listen, run_listen},
    {Command::Devices, run_devices},   {Command::Search, run_search}, {Command::Get, run_get},
    {Command::Put, run_put},           {Command::Delete, run_delete},
};

}  // namespace

int run_client(int argc, const char* const* argv) {
    Invocation inv;
    std::string error;
    if (!parse_command_line(argc, argv, &inv, &error)) {
        const char* name = command_name(inv.command);
        std::fprintf(stderr, "quorvel-client: %s%s%s\n", name, *name != '\0' ? ": " : "",
                     error.c_str());
        std::fprintf(stderr, "Try 'quorvel-client %s%s--help'.\n", name, *name != '\0' ? " " : "");
        return kExitUsage;
    }
    if (inv.options.help) {
        std::fputs(usage_text(inv.command).c_str(), stdout);
        return kExitOk;
    }
    if (inv.options.version) {
        std::printf("%s\n", version_text().c_str());
        return kExitOk;
    }
    platform::binary_stdio();
    // Every subcommand ends on Ctrl-C and SIGTERM in one way: the signal is recorded, every
    // wait of the connection ends with ZV_ECANCELED (see interruptible), the
    // subcommand tidies up and says so, and the status is 130 or 143. Caught here, before
    // anything waits, and also when the client was started with SIGINT ignored.
    platform::interrupt_catch();
    // These two find the gateway themselves, or listen without any.
    if (inv.command == Command::Device) return run_device(inv);
    if (inv.command == Command::Announcements) return run_announcements(inv);
    if (inv.command == Command::Status) return run_status(inv);
    if (inv.command == Command::Top) return run_top(inv);
    const Context ctx{inv, command_name(inv.command)};
    Gateway gateway;
    int status = kExitFailure;
    if (!open_gateway(inv.options, &gateway, &error)) {
        report(ctx, error);
    } else {
        for (const Runner& runner : kRunners) {
            if (runner.command == inv.command) status = runner.run(ctx, &gateway);
        }
        disconnect(&gateway);
    }
    // A subcommand that failed because of the signal ends as one that the signal ended; one
    // that completed all the same keeps its success.
    if (status != kExitOk && platform::interrupt_received() != 0) return interrupted_status();
    return status;
}

}  // namespace zvc
