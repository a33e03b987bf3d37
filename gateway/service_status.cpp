/*
 * Tells the service manager that the gateway is ready and alive, and reports how it is doing.
 * service_status_start opens the manager's channel, sends READY and a first status line, then sets
 * a repeating status timer. When a long enough watchdog period is in force, it also sets a
 * keep-alive timer. send_status derives the frame rate from the loop's frame counter and sends a
 * line only when its text changed.
 */
#include "gateway/service_status.h"

#include <cstdio>
#include <cstring>

namespace {

void send_status(ServiceStatus& status, bool first) {
    const std::uint64_t now = timer_tick(&status.loop->timers);
    const std::uint64_t frames = status.loop->counters.frames_in;
    double rate = 0;
    // The first report has no earlier one to measure against, and now > last_at avoids dividing by
    // zero. For example, 500 frames over 2000 ms give 250 frames per second.
    if (!first && now > status.last_at) {
        rate = static_cast<double>(frames - status.frames_at_last) * 1000.0 /
               static_cast<double>(now - status.last_at);
    }
    // The baseline moves even when the line is then skipped, so each rate covers only the latest
    // period.
    status.frames_at_last = frames;
    status.last_at = now;
    char line[kServiceStatusSize];
    status.describe(status.loop, rate, line, sizeof line);
    if (!first && std::strcmp(line, status.last_status) == 0) return;
    std::memcpy(status.last_status, line, sizeof line);
    // Eight extra bytes hold the seven characters of "STATUS=" ahead of a line that filled its
    // buffer.
    char message[kServiceStatusSize + 8];
    std::snprintf(message, sizeof message, "STATUS=%s", line);
    platform::service_manager_send(&status.manager, message);
}

void on_status_timer(void* arg) {
    send_status(*static_cast<ServiceStatus*>(arg), false);
}

void on_watchdog_timer(void* arg) {
    platform::service_manager_send(&static_cast<ServiceStatus*>(arg)->manager, "WATCHDOG=1");
}

}  // namespace

void service_status_init(ServiceStatus* status) {
    *status = ServiceStatus{};
    status->manager.handle = kInvalidSocket;
}

void service_status_start(ServiceStatus* status, LoopState* loop, StatusLineFn describe) {
    status->loop = loop;
    status->describe = describe;
    // If the manager cannot be reached, nothing is sent and no timer is made.
    if (platform::service_manager_open(&status->manager) != 0) return;
    platform::service_manager_send(&status->manager, "READY=1");
    send_status(*status, true);
    timer_create(&loop->timers, kServiceStatusPeriodMs, -1, on_status_timer, status);
    const std::uint64_t watchdog = platform::service_watchdog_ms();
    if (watchdog > 0 && watchdog < 2 * kMinKeepAliveMs) {
        // A loop pass can take longer than that on a loaded machine: the manager would end
        // a gateway that works.
        std::fprintf(stderr,
                     "Quorvel: the watchdog's period (WATCHDOG_USEC) is %llu ms, under the "
                     "%llu ms the gateway can honour; it sends no keep-alives\n",
                     static_cast<unsigned long long>(watchdog),
                     static_cast<unsigned long long>(2 * kMinKeepAliveMs));
        return;
    }
    if (watchdog > 0) {
        // Keep-alives come at half the watchdog period, capped to fit the 32-bit timer period; a
        // 30000 ms watchdog gives 15000 ms. One is sent at once, before the first tick.
        const std::uint64_t half = watchdog / 2 < 0x7FFFFFFF ? watchdog / 2 : 0x7FFFFFFF;
        platform::service_manager_send(&status->manager, "WATCHDOG=1");
        timer_create(&loop->timers, static_cast<std::int32_t>(half), -1, on_watchdog_timer, status);
    }
}

void service_status_note(ServiceStatus* status, const char* text) {
    char message[512];
    std::snprintf(message, sizeof message, "STATUS=%s", text);
    platform::service_manager_send(&status->manager, message);
}

void service_status_close(ServiceStatus* status) {
    platform::service_manager_close(&status->manager);
}
