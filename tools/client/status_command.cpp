#include "tools/client/status_command.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/terminal.h"
#include "tools/client/device_list.h"
#include "tools/client/prometheus.h"
#include "tools/client/status.h"
#include "tools/client/status_channel.h"
#include "tools/client/text.h"
#include "tools/client/top.h"

namespace zvc {
namespace {

int report(const char* command, const std::string& message) {
    std::fprintf(stderr, "quorvel-client: %s: %s\n", command, message.c_str());
    return kExitFailure;
}

bool write_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

// The status of a process ended by a signal, as shells report it.
int interrupted_status() {
    return 128 + platform::interrupt_received();
}

// One snapshot read from the channel and checked.
struct Reading {
    bool ok = false;
    bool interrupted = false;
    Snapshot snapshot;
    std::string document;
    std::string path;
    std::string message;
};

Reading read_status(const Options& options, bool interruptible) {
    Reading reading;
    FetchResult fetched =
        fetch_status_any(options.socket, options.timeout_ms, interruptible, &reading.path);
    if (fetched.outcome == FetchOutcome::Interrupted) {
        reading.interrupted = true;
        return reading;
    }
    if (fetched.outcome != FetchOutcome::Ok) {
        reading.message = fetched.message;
        return reading;
    }
    std::string error;
    if (!snapshot_parse(fetched.document, &reading.snapshot, &error)) {
        reading.message = error + " (from " + reading.path + ")";
        return reading;
    }
    reading.document = std::move(fetched.document);
    reading.ok = true;
    return reading;
}

// The full-screen view: the terminal's other screen, so that the shell's lines come back
// as they were when it ends, with the cursor hidden meanwhile.
struct Screen {
    bool on = false;
    bool keys = false;
    TopSort sort = TopSort::Traffic;
};

void screen_open(Screen* screen) {
    screen->on = true;
    screen->keys = platform::terminal_keys(true);
    write_out("\x1b[?1049h\x1b[?25l");
}

void screen_close(Screen* screen) {
    if (!screen->on) return;
    if (screen->keys) platform::terminal_keys(false);
    write_out("\x1b[?25h\x1b[?1049l");
    screen->on = false;
}

void screen_draw(const std::vector<std::string>& lines) {
    // From the top left, each line over the old one with the rest erased, the last one
    // without a line end (it would scroll a full screen), then everything below erased;
    // one write, so nothing flickers.
    std::string text = "\x1b[H";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += lines[i] + "\x1b[K";
        if (i + 1 < lines.size()) text += "\r\n";
    }
    text += "\x1b[J";
    write_out(text);
}

// Through a pipe, a view is a block of lines without blank ones, and one blank line
// ends it: a reader can take the views apart.
void plain_draw(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!line.empty()) text += line + "\n";
    }
    write_out(text + "\n");
}

// What top shows: the latest snapshot and the one before, when they are of one run.
struct TopState {
    Reading now;
    Reading before;
    std::uint64_t now_tick = 0;
    std::uint64_t before_tick = 0;
    bool have_before = false;
    bool lost = false;  // the last reading failed
    std::string note;
};

void draw_top(const Screen& screen, const TopState& state) {
    const int width = screen.on ? platform::terminal_width(stdout) : 1 << 20;
    const int height = screen.on ? platform::terminal_height(stdout) : 1 << 20;
    if (state.lost) {
        const std::vector<std::string> lines =
            top_waiting_screen(state.now.path, state.note, width);
        if (screen.on) screen_draw(lines);
        return;
    }
    const double seconds = static_cast<double>(state.now_tick - state.before_tick) / 1000.0;
    const std::vector<PeerRow> rows =
        top_rows(state.now.snapshot, state.have_before ? &state.before.snapshot : nullptr, seconds,
                 screen.sort);
    const std::vector<std::string> lines =
        top_screen(state.now.snapshot, rows, screen.sort, state.now.path, state.note, width, height,
                   screen.keys);
    if (screen.on) {
        screen_draw(lines);
    } else {
        plain_draw(lines);
    }
}

// Waits until the next refresh is due, taking keys meanwhile. False when the view is to
// end: q, the end of the keys' input does not count (the view goes on without them).
bool wait_for_refresh(Screen* screen, const TopState& state, std::uint64_t due, bool* quit) {
    while (true) {
        if (platform::interrupt_received() != 0) return false;
        const std::uint64_t now = platform::tick_ms();
        if (now >= due) return true;
        const int left = static_cast<int>(due - now);
        if (!screen->keys) {
            // Short steps: a signal ends the wait soon after it comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(left < 100 ? left : 100));
            continue;
        }
        const int key = platform::terminal_key(left);
        if (key == -2) {
            screen->keys = false;
        } else if (key == 'q' || key == 'Q') {
            *quit = true;
            return false;
        } else if (key == 's' || key == 'S') {
            screen->sort = top_sort_next(screen->sort);
            draw_top(*screen, state);
        }
    }
}

}  // namespace

int run_status(const Invocation& inv) {
    const Reading reading = read_status(inv.options, false);
    if (!reading.ok) return report("status", reading.message);
    std::string text;
    if (inv.options.json) {
        text = reading.document;
        if (text.empty() || text.back() != '\n') text += '\n';
    } else if (inv.options.prometheus) {
        text = prometheus_text(reading.snapshot);
    } else {
        for (const std::string& line : status_text(reading.snapshot)) text += line + "\n";
    }
    if (!write_out(text)) return report("status", "cannot write to standard output");
    return kExitOk;
}

int run_top(const Invocation& inv) {
    const Options& options = inv.options;
    platform::interrupt_catch();
    TopState state;
    state.now = read_status(options, true);
    state.now_tick = platform::tick_ms();
    if (state.now.interrupted) return interrupted_status();
    if (!state.now.ok) return report("top", state.now.message);

    Screen screen;
    if (platform::terminal_escapes(stdout)) screen_open(&screen);
    bool quit = false;
    std::int64_t shown = 0;
    while (true) {
        draw_top(screen, state);
        ++shown;
        if (options.count > 0 && shown >= options.count) break;
        const std::uint64_t due = state.now_tick + static_cast<std::uint64_t>(options.interval_ms);
        if (!wait_for_refresh(&screen, state, due, &quit)) break;

        Reading next = read_status(options, true);
        const std::uint64_t tick = platform::tick_ms();
        if (next.interrupted) break;
        if (!next.ok) {
            // The gateway went away (a restart, say): the figures go with it, and the
            // channel is read again at every refresh until it answers.
            if (!state.lost && !screen.on) {
                std::fprintf(stderr, "quorvel-client: top: %s; reading again every %s\n",
                             next.message.c_str(), seconds_text(options.interval_ms).c_str());
                std::fflush(stderr);
            }
            state.lost = true;
            state.have_before = false;
            state.note = "no status, reading again every " + seconds_text(options.interval_ms) +
                         ": " + next.message;
            state.now.path = next.path;
            state.now_tick = tick;
            continue;
        }
        const bool same_run = !state.lost && next.snapshot.pid == state.now.snapshot.pid;
        if (state.lost) {
            state.note = "reconnected at " + clock_text(std::time(nullptr));
            if (!screen.on) {
                std::fprintf(stderr, "quorvel-client: top: reconnected to %s\n", next.path.c_str());
                std::fflush(stderr);
            }
        } else if (!same_run) {
            state.note = "the gateway restarted (pid " + std::to_string(next.snapshot.pid) + ")";
        } else {
            state.note.clear();
        }
        state.lost = false;
        state.have_before = same_run;
        state.before = std::move(state.now);
        state.before_tick = state.now_tick;
        state.now = std::move(next);
        state.now_tick = tick;
    }
    screen_close(&screen);
    if (platform::interrupt_received() != 0) return interrupted_status();
    return kExitOk;
}

}  // namespace zvc
