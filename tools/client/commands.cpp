#include "tools/client/commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/terminal.h"
#include "tools/client/announcements.h"
#include "tools/client/cli.h"
#include "tools/client/connection.h"
#include "tools/client/device.h"
#include "tools/client/device_list.h"
#include "tools/client/frame_codec.h"
#include "tools/client/progress.h"
#include "tools/client/requests.h"
#include "tools/client/status_command.h"

namespace zvc {
namespace {

struct Context {
    const Invocation& inv;
    const char* name;  // the subcommand, for messages
};

int report(const Context& ctx, const std::string& message) {
    std::fprintf(stderr, "quorvel-client: %s: %s\n", ctx.name, message.c_str());
    return kExitFailure;
}

// Turns a failed exchange into its message and status 1.
int report(const Context& ctx, const ClientConnection& connection, const Result& result) {
    switch (result.outcome) {
        case Outcome::Ok:
            return kExitOk;
        case Outcome::Io:
            return report(ctx, describe(connection, result.io, ctx.inv.options.timeout_ms));
        case Outcome::GatewayError:
        case Outcome::Protocol:
        case Outcome::Local:
        case Outcome::NotServed:
            return report(ctx, result.message);
    }
    return kExitFailure;
}

// The status of a process ended by a signal, as shells report it: 130 for SIGINT, 143 for
// SIGTERM.
int interrupted_status() {
    return 128 + platform::interrupt_received();
}

bool open_connection(const Context& ctx, ClientConnection* connection) {
    std::string error;
    if (client_connect(connection, ctx.inv.options.host, ctx.inv.options.port,
                       ctx.inv.options.timeout_ms, &error)) {
        return true;
    }
    report(ctx, error);
    return false;
}

void print_frame_line(const Frame& frame, bool json) {
    if (json) {
        std::printf("%s\n", frame_json(frame).c_str());
    } else if (frame.payload.empty()) {
        std::printf("%u\n", frame.code);
    } else {
        std::printf("%u %s\n", frame.code, escape_payload(frame.payload).c_str());
    }
    // Lines go to other programs as they come, not when a buffer fills.
    std::fflush(stdout);
}

// Waits without a limit; the connection ending is a failure, as nothing else ends it.
int print_frames_forever(const Context& ctx, ClientConnection* connection, bool notices_only,
                         std::int64_t count) {
    // Frames that came in the same read as the registration answer are in the connection's
    // buffer already; client_recv_frame hands them out before it waits.
    Frame frame;
    std::int64_t printed = 0;
    while (count < 0 || printed < count) {
        const IoStatus status = client_recv_frame(connection, &frame, -1);
        if (status != IoStatus::Ok) return report(ctx, describe(*connection, status, -1));
        if (notices_only && frame.code != kCodeNotice && frame.code != kCodeDeparture) continue;
        print_frame_line(frame, ctx.inv.options.json);
        ++printed;
    }
    return kExitOk;
}

int run_register(const Context& ctx, ClientConnection* connection) {
    const auto& ops = ctx.inv.operands;
    const std::string text = ops.size() == 1 ? ops[0] : ops[0] + " 0 " + ops[1] + " " + ops[2];
    const Result result = register_peer(connection, text, ctx.inv.options.timeout_ms);
    if (result.outcome != Outcome::Ok) return report(ctx, *connection, result);
    std::printf("%s\n", escape_payload(result.name).c_str());
    std::fflush(stdout);
    if (ctx.inv.options.once) return kExitOk;
    return print_frames_forever(ctx, connection, true, -1);
}

int run_listen(const Context& ctx, ClientConnection* connection) {
    const Result result =
        register_peer(connection, std::to_string(ctx.inv.options.role), ctx.inv.options.timeout_ms);
    if (result.outcome != Outcome::Ok) return report(ctx, *connection, result);
    std::fprintf(stderr, "listening as %s\n", escape_payload(result.name).c_str());
    if (!ctx.inv.options.name_file.empty()) {
        std::FILE* file = std::fopen(ctx.inv.options.name_file.c_str(), "w");
        bool written = file != nullptr && std::fprintf(file, "%s\n", result.name.c_str()) > 0;
        if (file != nullptr) written = std::fclose(file) == 0 && written;
        if (!written) {
            return report(
                ctx, "cannot write '" + ctx.inv.options.name_file + "': " + std::strerror(errno));
        }
    }
    return print_frames_forever(ctx, connection, false, ctx.inv.options.count);
}

int run_send(const Context& ctx, ClientConnection* connection) {
    const auto& ops = ctx.inv.operands;
    std::string payload = ops[1];
    for (std::size_t i = 2; i < ops.size(); ++i) payload += " " + ops[i];
    std::uint64_t code = 0;
    parse_unsigned(ops[0], 65535, &code);
    const int timeout = ctx.inv.options.timeout_ms;
    // The frame and a role-0 registration go out together; the registration's answer shows
    // that the gateway has dispatched the frame. A reply of the target may come before or
    // after that answer.
    std::string bytes = encode_frame(static_cast<std::uint16_t>(code), payload);
    append_frame(&bytes, kCodeRegister, "0");
    IoStatus status = client_send(connection, bytes, timeout);
    bool synced = false;
    bool replied = !ctx.inv.options.reply;
    Frame frame;
    while (status == IoStatus::Ok && !(synced && replied)) {
        status = client_recv_frame(connection, &frame, timeout);
        if (status != IoStatus::Ok) break;
        if (!synced && is_register_answer(*connection, frame)) {
            synced = true;
            connection->own_name = frame.payload;
        } else if (!replied && begins_with_peer_name(frame.payload) &&
                   (frame.payload == ops[1] ||
                    frame.payload.compare(0, ops[1].size() + 1, ops[1] + " ") == 0)) {
            // Only the target's frame is its reply: the gateway puts its name first.
            print_frame_line(frame, false);
            replied = true;
        }
    }
    if (status == IoStatus::TimedOut && synced) {
        // The gateway has taken the frame; what did not come is the target's answer.
        return report(ctx, "no reply from " + ops[1] + " within " + seconds_text(timeout) +
                               " (the gateway took the frame; it passes it on only to a peer "
                               "of that name)");
    }
    if (status != IoStatus::Ok) return report(ctx, describe(*connection, status, timeout));
    return kExitOk;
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

// Connects again and again, waiting longer each time, until the gateway answers. False
// when Ctrl-C or SIGTERM came first.
bool reconnect(const Context& ctx, ClientConnection* connection, const std::string& lost) {
    const Options& options = ctx.inv.options;
    const bool terminal = platform::terminal_escapes(stderr);
    client_close(connection);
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
        if (!client_pause(delay) ||
            (!client_connect(connection, options.host, options.port, options.timeout_ms, &error) &&
             platform::interrupt_received() != 0)) {
            reconnect_status(terminal, true, "interrupted");
            return false;
        }
        if (error.empty()) break;
        reason = error;
    }
    reconnect_status(
        terminal, true,
        "reconnected to " + connection->peer + " at " + clock_text(std::time(nullptr)));
    return true;
}

// Watches until interrupted. When the gateway goes away (it restarts, say), the watch
// connects again and shows the devices anew; only a gateway that cannot be reached at the
// start ends it.
int run_devices(const Context& ctx, ClientConnection* connection) {
    const Options& options = ctx.inv.options;
    DeviceView view{&ctx, connection->peer};
    view.table = !options.json && !options.once && platform::terminal_escapes(stdout);
    DeviceList list;
    const Result listed = watch_devices(connection, options.timeout_ms, &list,
                                        options.once ? nullptr : print_device_change, &view);
    if (listed.outcome != Outcome::Ok) return report(ctx, *connection, listed);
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
    std::string own_name = listed.name;
    Frame frame;
    while (true) {
        if (view.table) {
            draw_devices(&view, list);
        } else {
            std::fprintf(stderr, "watching as %s\n", escape_payload(own_name).c_str());
        }
        IoStatus status = IoStatus::Ok;
        while (status == IoStatus::Ok) {
            status = client_recv_frame(connection, &frame, -1);
            if (status != IoStatus::Ok) break;
            const DeviceChange change =
                apply_device_frame(&list, frame.code, frame.payload, std::time(nullptr), false);
            if (change.event == DeviceEvent::None) continue;
            if (view.table) {
                draw_devices(&view, list);
            } else {
                print_device_change(&view, change);
            }
        }
        if (status == IoStatus::Interrupted) return report(ctx, "interrupted");
        std::string lost = describe(*connection, status, -1);
        while (true) {
            forget_devices(&view, &list);
            if (!reconnect(ctx, connection, lost)) return interrupted_status();
            const Result again =
                watch_devices(connection, options.timeout_ms, &list, print_device_change, &view);
            if (again.outcome == Outcome::Ok) {
                own_name = again.name;
                break;
            }
            if (again.outcome == Outcome::Io && again.io == IoStatus::Interrupted) {
                return report(ctx, "interrupted");
            }
            lost = again.outcome == Outcome::Io
                       ? describe(*connection, again.io, options.timeout_ms)
                       : again.message;
        }
    }
}

// The gateway drops a pending search at the second announcement tick after it, counting
// the ticks of all its addresses (10 to 20 s with one address, within 10 s with several
// that tick together); repeating it every 5 s keeps it pending nearly all the time.
constexpr int kSearchRepeatMs = 5000;

int watch_search(const Context& ctx, ClientConnection* connection) {
    const Options& options = ctx.inv.options;
    const std::string& target = ctx.inv.operands[0];
    // Devices flagged before this search keep their flag, so a notice about them tells
    // nothing: they are left out until they leave.
    DeviceList list;
    const Result listed = watch_devices(connection, options.timeout_ms, &list, nullptr, nullptr);
    if (listed.outcome != Outcome::Ok) return report(ctx, *connection, listed);
    std::vector<std::string> flagged_before;
    for (const Device& device : list) {
        if (device.searched) flagged_before.push_back(device.name);
    }
    std::vector<std::string> found;
    const std::uint64_t deadline =
        platform::tick_ms() + static_cast<std::uint64_t>(options.wait_ms);
    std::uint64_t next_search = 0;
    Frame frame;
    while (true) {
        const std::uint64_t now = platform::tick_ms();
        if (now >= deadline) break;
        if (now >= next_search) {
            const IoStatus sent =
                client_send_frame(connection, kCodeSearch, target, options.timeout_ms);
            if (sent != IoStatus::Ok) {
                return report(ctx, describe(*connection, sent, options.timeout_ms));
            }
            next_search = now + kSearchRepeatMs;
        }
        const std::uint64_t until = next_search < deadline ? next_search : deadline;
        const std::uint64_t later = platform::tick_ms();
        const int left = until > later ? static_cast<int>(until - later) : 0;
        const IoStatus status = client_recv_frame(connection, &frame, left);
        if (status == IoStatus::TimedOut) continue;
        if (status != IoStatus::Ok) return report(ctx, describe(*connection, status, -1));
        std::string name;
        bool searched = false;
        if (frame.code == kCodeDeparture) {
            std::erase(flagged_before, frame.payload);
            continue;
        }
        if (frame.code != kCodeNotice || !parse_device_notice(frame.payload, &name, &searched) ||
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

int run_search(const Context& ctx, ClientConnection* connection) {
    if (ctx.inv.options.wait_ms >= 0) return watch_search(ctx, connection);
    const int timeout = ctx.inv.options.timeout_ms;
    const IoStatus status =
        client_send_frame(connection, kCodeSearch, ctx.inv.operands[0], timeout);
    if (status != IoStatus::Ok) return report(ctx, describe(*connection, status, timeout));
    const Result synced = sync_with_gateway(connection, timeout);
    return report(ctx, *connection, synced);
}

int run_delete(const Context& ctx, ClientConnection* connection) {
    const Result result =
        delete_remote(connection, ctx.inv.operands[0], ctx.inv.options.timeout_ms);
    return report(ctx, *connection, result);
}

void draw_progress(void* bar, std::uint64_t bytes, std::int64_t total) {
    progress_update(static_cast<ProgressBar*>(bar), bytes, total);
}

int run_get(const Context& ctx, ClientConnection* connection) {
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
    ProgressBar bar = progress_start(stderr, ctx.inv.options.quiet);
    const TransferNames names{remote, base_name(local), remote};
    Result result = download(connection, names, sink, ctx.inv.options.window,
                             ctx.inv.options.timeout_ms, draw_progress, &bar);
    if (result.outcome == Outcome::Ok && std::fflush(sink) != 0) {
        result.outcome = Outcome::Local;
        result.message = "cannot write the local file";
    }
    if (!to_stdout && std::fclose(sink) != 0 && result.outcome == Outcome::Ok) {
        result.outcome = Outcome::Local;
        result.message = "cannot write '" + partial + "'";
    }
    if (result.outcome != Outcome::Ok) {
        progress_clear(&bar);
        if (!to_stdout) std::remove(partial.c_str());
        // A write to a pipe that the signal broke off fails too; the signal is the cause.
        if (platform::interrupt_received() != 0) {
            std::fprintf(stderr, "quorvel-client: get: interrupted\n");
            return interrupted_status();
        }
        if (result.outcome == Outcome::NotServed) {
            return report(ctx, result.message + ": '" + remote +
                                   "' is missing or refused (peers on other machines may name "
                                   "only plain files in the gateway's working directory)");
        }
        return report(ctx, *connection, result);
    }
    progress_finish(&bar, result.bytes, static_cast<std::int64_t>(result.bytes));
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
void remove_incomplete(const Context& ctx, ClientConnection* connection, const Result& failure,
                       bool interrupted) {
    const std::string& name = failure.name;
    const char* why = interrupted ? "interrupted; " : "";
    if (failure.outcome == Outcome::Io &&
        (failure.io == IoStatus::Closed || failure.io == IoStatus::Failed)) {
        std::fprintf(stderr,
                     "quorvel-client: put: the incomplete gateway file %s stays: the connection "
                     "is gone, so it cannot be deleted\n",
                     name.c_str());
        return;
    }
    connection->interruptible = false;
    const Result removed = delete_remote(connection, name, ctx.inv.options.timeout_ms);
    if (removed.outcome == Outcome::Ok) {
        std::fprintf(stderr, "quorvel-client: put: %sremoved %s%s from the gateway\n", why,
                     interrupted ? "" : "the incomplete file ", name.c_str());
        return;
    }
    const std::string reason = removed.outcome == Outcome::Io
                                   ? describe(*connection, removed.io, ctx.inv.options.timeout_ms)
                                   : removed.message;
    std::fprintf(stderr, "quorvel-client: put: %sthe incomplete gateway file %s stays: %s\n", why,
                 name.c_str(), reason.c_str());
}

int run_put(const Context& ctx, ClientConnection* connection) {
    const std::string& local = ctx.inv.operands[0];
    const bool from_stdin = local == "-";
    std::int64_t total = -1;
    std::FILE* source = stdin;
    if (!from_stdin) {
        // A directory opens for reading on some systems and only fails at the first read;
        // it is refused here, before the gateway is asked for anything.
        std::error_code failed;
        const std::filesystem::path path(local);
        if (std::filesystem::is_directory(path, failed)) {
            return report(ctx, "'" + local + "' is a directory");
        }
        source = std::fopen(local.c_str(), "rb");
        if (source == nullptr) {
            return report(ctx, "cannot open '" + local + "': " + std::strerror(errno));
        }
        if (std::filesystem::is_regular_file(path, failed)) {
            const auto size = std::filesystem::file_size(path, failed);
            if (!failed) total = static_cast<std::int64_t>(size);
        }
    }
    // From here on an interruption is the user's, and the file made for it is taken away.
    ProgressBar bar = progress_start(stderr, ctx.inv.options.quiet);
    const std::string label = from_stdin ? "stdin" : base_name(local);
    const Result result =
        upload(connection, label, source, total, ctx.inv.options.timeout_ms, draw_progress, &bar);
    if (!from_stdin) std::fclose(source);
    if (result.outcome == Outcome::Ok) {
        progress_finish(&bar, result.bytes, total);
        std::printf("%s\n", result.name.c_str());
        return kExitOk;
    }
    progress_clear(&bar);
    const bool interrupted = result.outcome == Outcome::Io && result.io == IoStatus::Interrupted;
    if (interrupted) {
        if (result.name.empty()) {
            std::fprintf(stderr, "quorvel-client: put: interrupted\n");
        } else {
            remove_incomplete(ctx, connection, result, true);
        }
        return interrupted_status();
    }
    if (result.outcome == Outcome::Local) {
        // The local side failed: say which file.
        const std::string_view generic = "the local file";
        std::string message = result.message;
        const std::size_t at = message.find(generic);
        if (at != std::string::npos) {
            message.replace(at, generic.size(), from_stdin ? "standard input" : "'" + local + "'");
        }
        report(ctx, message);
    } else {
        report(ctx, *connection, result);
    }
    if (!result.name.empty()) remove_incomplete(ctx, connection, result, false);
    return kExitFailure;
}

// What each command runs once it is connected.
struct Runner {
    Command command;
    int (*run)(const Context& ctx, ClientConnection* connection);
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
    // wait of a connection ends with IoStatus::Interrupted (see ClientConnection), the
    // subcommand tidies up and says so, and the status is 130 or 143. Caught here, before
    // anything waits, and also when the client was started with SIGINT ignored.
    platform::interrupt_catch();
    // These two find the gateway themselves, or listen without any.
    if (inv.command == Command::Device) return run_device(inv);
    if (inv.command == Command::Announcements) return run_announcements(inv);
    if (inv.command == Command::Status) return run_status(inv);
    if (inv.command == Command::Top) return run_top(inv);
    const Context ctx{inv, command_name(inv.command)};
    ClientConnection connection;
    int status = kExitFailure;
    if (open_connection(ctx, &connection)) {
        for (const Runner& runner : kRunners) {
            if (runner.command == inv.command) status = runner.run(ctx, &connection);
        }
        client_close(&connection);
    }
    // A subcommand that failed because of the signal ends as one that the signal ended; one
    // that completed all the same keeps its success.
    if (status != kExitOk && platform::interrupt_received() != 0) return interrupted_status();
    return status;
}

}  // namespace zvc
