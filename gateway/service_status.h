// What the gateway tells the service manager that started it: that it is ready (it listens
// and its endpoints are open), a status line when that changed, at most every
// kServiceStatusPeriodMs, and, while the manager keeps a watchdog, a keep-alive from the
// loop at half the watchdog's period, so that a loop that is stuck stops sending it. With
// no manager nothing happens.
#pragma once

#include <cstdint>

#include "core/loop.h"
#include "platform/service_notify.h"

inline constexpr std::int32_t kServiceStatusPeriodMs = 5000;
inline constexpr int kServiceStatusSize = 128;

// Writes the status line (at most size bytes, terminated): what the gateway serves and the
// frames per second since the last line. The gateway gives it, so this link knows nothing
// of peers.
using StatusLineFn = void (*)(const LoopState* loop, double frames_per_s, char* out, int size);

struct ServiceStatus {
    platform::ServiceManager manager;
    LoopState* loop;
    StatusLineFn describe;
    char last_status[kServiceStatusSize];  // the line sent last
    std::uint64_t frames_at_last;          // LoopCounters::frames_in then
    std::uint64_t last_at;                 // and the tick
};

void service_status_init(ServiceStatus* status);
// Called once the gateway is ready: tells the manager so, with a first status line, and
// starts the loop's timers for the status line and the keep-alive. Nothing without one.
void service_status_start(ServiceStatus* status, LoopState* loop, StatusLineFn describe);
void service_status_close(ServiceStatus* status);
// Tells the manager of a fault the gateway runs on with (STATUS=text); the next status line
// replaces it only when the counts change.
void service_status_note(ServiceStatus* status, const char* text);

// Keep-alives more often than this would cost more than they tell: a watchdog period under
// twice this is refused, and the gateway runs without keep-alives.
inline constexpr std::uint64_t kMinKeepAliveMs = 100;
