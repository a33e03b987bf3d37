// What the gateway tells the service manager that started it: that it is ready (it listens
// and its endpoints are open), a status line when that changed, at most every
// kServiceStatusPeriodMs, and, while the manager keeps a watchdog, a keep-alive from the
// loop at half the watchdog's period, so that a loop that is stuck stops sending it. With
// no manager nothing happens.
#pragma once

#include <cstdint>

#include "core/connection.h"
#include "platform/service_notify.h"

inline constexpr std::int32_t kServiceStatusPeriodMs = 5000;
inline constexpr int kServiceStatusSize = 128;

struct ServiceStatus {
    platform::ServiceManager manager;
    LoopState* loop;
    char last_status[kServiceStatusSize];  // the line sent last
    std::uint64_t frames_at_last;          // LoopCounters::frames_in then
    std::uint64_t last_at;                 // and the tick
};

void service_status_init(ServiceStatus* status);
// Called once the gateway is ready: tells the manager so, with a first status line, and
// starts the loop's timers for the status line and the keep-alive. Nothing without one.
void service_status_start(ServiceStatus* status, LoopState* loop);
void service_status_close(ServiceStatus* status);
// Tells the manager of a fault the gateway runs on with (STATUS=text); the next status line
// replaces it only when the counts change.
void service_status_note(ServiceStatus* status, const char* text);

// Keep-alives more often than this would cost more than they tell: a watchdog period under
// twice this is refused, and the gateway runs without keep-alives.
inline constexpr std::uint64_t kMinKeepAliveMs = 100;

// The status line: "3 devices, 2 observers, 1 other peer, 2 endpoints, 1.2 k frames/s"
// (kinds of peer that are not there are left out). frames_per_s is the rate since the last
// line.
void service_status_line(const LoopState* loop, double frames_per_s, char* out, int size);
