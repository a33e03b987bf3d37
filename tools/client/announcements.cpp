/*
 * Runs the announcements subcommand. It listens on the wildcard listener until an interruption,
 * the optional timeout, or, with once, the first announcement. Each round waits at most a second
 * on the listener sockets plus the interruption handle, then drains every ready listener.
 * Announcements are printed as text or JSON lines, and other datagrams go to standard error
 * through the quota. The result is 128 plus the interruption's number, failure when nothing was
 * heard, or success.
 */
#include "tools/client/announcements.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "tools/client/announce_listener.h"
#include "tools/client/device_list.h"
#include "tools/client/text.h"
#include "wire/limits.h"

namespace zvc {
namespace {

const char* kind_of(const Heard& heard) {
    // Checked first, so a search datagram is never reported as unicast or broadcast.
    if (heard.searched()) return "search";
    return heard.kind == ZV_HEARD_UNICAST ? "unicast" : "broadcast";
}

void print_heard(const Heard& heard, bool json) {
    const std::time_t now = std::time(nullptr);
    if (json) {
        // Appended piece by piece: the cross compiler warns falsely on "\"" + string.
        std::string to = "null";
        if (!heard.destination.empty()) {
            to = "\"";
            to += heard.destination;
            to += '"';
        }
        // The sender is "a.b.c.d:port", as the library writes it.
        const std::size_t colon = heard.sender.rfind(':');
        const std::string address = heard.sender.substr(0, colon);
        const std::string port = heard.sender.substr(colon + 1);
        std::printf(
            "{\"time\": \"%s\", \"sender\": \"%s\", \"port\": %s, \"address\": \"%s\", "
            "\"to\": %s, \"kind\": \"%s\"}\n",
            utc_text(now).c_str(), address.c_str(), port.c_str(), heard.address.c_str(), to.c_str(),
            kind_of(heard));
    } else {
        std::printf("%s %s %s %s\n", clock_text(now).c_str(), heard.sender.c_str(),
                    heard.address.c_str(), kind_of(heard));
    }
    std::fflush(stdout);
}

}  // namespace

int run_announcements(const Invocation& inv) {
    const Options& options = inv.options;
    platform::interrupt_catch();
    AnnounceListener listener;
    std::string error;
    if (!listener_open(&listener, &error)) {
        std::fprintf(stderr, "quorvel-client: announcements: %s\n", error.c_str());
        return kExitFailure;
    }
    // A deadline of 0 means none: without a timeout the loop ends only on interruption or, with
    // once, on the first announcement.
    const std::uint64_t deadline =
        options.timeout_set ? platform::tick_ms() + static_cast<std::uint64_t>(options.timeout_ms)
                            : 0;
    RejectionQuota quota;
    int heard_count = 0;
    int status = kExitOk;
    while (platform::interrupt_received() == 0) {
        const std::uint64_t now = platform::tick_ms();
        if (deadline != 0 && now >= deadline) break;
        // Wakes at least once a second, so that an interruption the wait did not see
        // (Windows) ends it soon.
        long wait_ms = 1000;
        // Shortens the last wait to what remains: with 250 ms left it waits 250 ms, not 1000.
        if (deadline != 0 && deadline - now < 1000) wait_ms = static_cast<long>(deadline - now);
        InterestSet read{};
        InterestSet write{};
        sock_t max_handle = 0;
        listener_interest(listener, &read, &max_handle);
        // The signal's own handle: one that came just before the wait ends it at once.
        const sock_t woken = platform::interrupt_handle();
        if (woken != kInvalidSocket) {
            read.handles[read.count++] = woken;
            if (woken > max_handle) max_handle = woken;
        }
        // The milliseconds are split into seconds and microseconds: 1000 gives {1, 0} and 250
        // gives {0, 250000}.
        const int ready = platform::wait_ready(
            &read, &write, max_handle, WaitTimeout{wait_ms / 1000, (wait_ms % 1000) * 1000});
        // On a timeout or a failed wait the loop goes back to check the interruption and the
        // deadline.
        if (ready <= 0) continue;
        for (std::uint32_t i = 0; i < read.count; ++i) {
            // The interruption handle is not drained here. The loop's own test ends the run.
            if (read.handles[i] == woken) continue;
            zv_listener* one = listener_of(listener, read.handles[i]);
            if (one == nullptr) continue;
            Heard heard;
            std::string why;
            int taken = 0;
            // Everything waiting, so that one busy sender cannot hold the others back.
            while ((taken = listener_take(one, &heard, &why)) != 0) {
                if (taken < 0) {
                    rejection_say(&quota, "announcements", heard, why);
                    // A rejected datagram neither counts as heard nor ends a run with once.
                    continue;
                }
                print_heard(heard, options.json);
                ++heard_count;
                if (options.once) break;
            }
            // The three breaks leave the take loop, the handle loop and the outer loop in turn
            // once an announcement was heard with once.
            if (options.once && heard_count > 0) break;
        }
        if (options.once && heard_count > 0) break;
    }
    listener_close(&listener);
    // An interruption decides the result even when nothing was heard.
    if (platform::interrupt_received() != 0) return 128 + platform::interrupt_received();
    if (heard_count == 0) {
        // Reached only when the deadline passed with no announcement, since an interruption has
        // already returned.
        std::fprintf(stderr,
                     "quorvel-client: announcements: no announcement heard on UDP %u "
                     "within %s\n",
                     kAnnouncePort, seconds_text(options.timeout_ms).c_str());
        status = kExitFailure;
    }
    return status;
}

}  // namespace zvc
