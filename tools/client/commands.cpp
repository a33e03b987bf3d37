#include "tools/client/commands.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "tools/client/cli.h"
#include "tools/client/connection.h"
#include "tools/client/devices.h"
#include "tools/client/frame_codec.h"
#include "tools/client/progress.h"
#include "tools/client/requests.h"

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
            return report(ctx, "the gateway answered 999 to " + result.message);
        case Outcome::Protocol:
        case Outcome::Local:
            return report(ctx, result.message);
    }
    return kExitFailure;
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

void print_frame_line(const Frame& frame) {
    if (frame.payload.empty()) {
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
    Frame frame;
    std::int64_t printed = 0;
    while (count < 0 || printed < count) {
        const IoStatus status = client_recv_frame(connection, &frame, -1);
        if (status != IoStatus::Ok) return report(ctx, describe(*connection, status, -1));
        if (notices_only && frame.code != kCodeNotice && frame.code != kCodeDeparture) continue;
        print_frame_line(frame);
        ++printed;
    }
    return kExitOk;
}

int run_register(const Context& ctx, ClientConnection* connection) {
    const auto& ops = ctx.inv.operands;
    const std::string text = ops.size() == 1 ? ops[0] : ops[0] + " 0 " + ops[1] + " " + ops[2];
    const Result result = register_peer(connection, text, ctx.inv.options.timeout_ms);
    if (result.outcome != Outcome::Ok) return report(ctx, *connection, result);
    std::printf("%s\n", result.name.c_str());
    std::fflush(stdout);
    if (ctx.inv.options.once) return kExitOk;
    return print_frames_forever(ctx, connection, true, -1);
}

int run_listen(const Context& ctx, ClientConnection* connection) {
    const Result result =
        register_peer(connection, std::to_string(ctx.inv.options.role), ctx.inv.options.timeout_ms);
    if (result.outcome != Outcome::Ok) return report(ctx, *connection, result);
    std::fprintf(stderr, "listening as %s\n", result.name.c_str());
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
        if (frame.code == kCodeRegistered && !synced) {
            synced = true;
        } else if (!replied) {
            print_frame_line(frame);
            replied = true;
        }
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
        list, title, platform::terminal_width(stdout), platform::terminal_height(stdout));
    // One write per redraw: the terminal never shows a half-drawn table.
    const std::string text = redraw_text(view->drawn_lines, lines);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    view->drawn_lines = static_cast<int>(lines.size());
}

int run_devices(const Context& ctx, ClientConnection* connection) {
    const Options& options = ctx.inv.options;
    DeviceView view{&ctx, connection->peer};
    view.table = !options.json && !options.once && platform::terminal_escapes(stdout);
    DeviceList list;
    const Result listed = watch_devices(connection, options.timeout_ms, &list,
                                        options.once ? nullptr : print_device_change, &view);
    if (listed.outcome != Outcome::Ok) return report(ctx, *connection, listed);
    if (options.once) {
        if (options.json) {
            std::printf("%s\n", device_list_json(list).c_str());
        } else {
            for (const std::string& line : device_table(list, "", 1000, 1 << 30)) {
                std::printf("%s\n", line.c_str());
            }
        }
        return kExitOk;
    }
    if (view.table) {
        draw_devices(&view, list);
    } else {
        std::fprintf(stderr, "watching as %s\n", listed.name.c_str());
    }
    Frame frame;
    while (true) {
        const IoStatus status = client_recv_frame(connection, &frame, -1);
        if (status != IoStatus::Ok) return report(ctx, describe(*connection, status, -1));
        const DeviceChange change = apply_device_frame(&list, frame, std::time(nullptr), false);
        if (change.event == DeviceEvent::None) continue;
        if (view.table) {
            draw_devices(&view, list);
        } else {
            print_device_change(&view, change);
        }
    }
}

// The gateway drops a pending search after two of its announcement ticks (10 s apart on
// a host with one address); repeating it within that keeps it pending.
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
    if (sink == nullptr) return report(ctx, "cannot create '" + partial + "'");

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
        // The gateway answers nothing for a file it cannot read.
        if (result.outcome == Outcome::Io && result.io == IoStatus::TimedOut && result.bytes == 0) {
            return report(ctx, describe(*connection, result.io, ctx.inv.options.timeout_ms) +
                                   ": '" + remote +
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

int run_put(const Context& ctx, ClientConnection* connection) {
    const std::string& local = ctx.inv.operands[0];
    const bool from_stdin = local == "-";
    std::FILE* source = from_stdin ? stdin : std::fopen(local.c_str(), "rb");
    if (source == nullptr) return report(ctx, "cannot open '" + local + "'");
    std::int64_t total = -1;
    if (!from_stdin) {
        std::error_code failed;
        const std::filesystem::path path(local);
        if (std::filesystem::is_regular_file(path, failed)) {
            const auto size = std::filesystem::file_size(path, failed);
            if (!failed) total = static_cast<std::int64_t>(size);
        }
    }
    ProgressBar bar = progress_start(stderr, ctx.inv.options.quiet);
    const std::string label = from_stdin ? "stdin" : base_name(local);
    const Result result =
        upload(connection, label, source, total, ctx.inv.options.timeout_ms, draw_progress, &bar);
    if (!from_stdin) std::fclose(source);
    if (result.outcome != Outcome::Ok) {
        progress_clear(&bar);
        const int status = report(ctx, *connection, result);
        if (!result.name.empty()) {
            std::fprintf(stderr, "quorvel-client: put: gateway file %s is incomplete\n",
                         result.name.c_str());
        }
        return status;
    }
    progress_finish(&bar, result.bytes, total);
    std::printf("%s\n", result.name.c_str());
    return kExitOk;
}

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
    platform::binary_stdio();
    const Context ctx{inv, command_name(inv.command)};
    ClientConnection connection;
    if (!open_connection(ctx, &connection)) return kExitFailure;
    int status = kExitFailure;
    switch (inv.command) {
        case Command::Register:
            status = run_register(ctx, &connection);
            break;
        case Command::Send:
            status = run_send(ctx, &connection);
            break;
        case Command::Listen:
            status = run_listen(ctx, &connection);
            break;
        case Command::Devices:
            status = run_devices(ctx, &connection);
            break;
        case Command::Search:
            status = run_search(ctx, &connection);
            break;
        case Command::Get:
            status = run_get(ctx, &connection);
            break;
        case Command::Put:
            status = run_put(ctx, &connection);
            break;
        case Command::Delete:
            status = run_delete(ctx, &connection);
            break;
        case Command::None:
            break;
    }
    client_close(&connection);
    return status;
}

}  // namespace zvc
