// The program's run: start the socket layer, let the application create its endpoints,
// run loop passes until no connection is left or the wait keeps failing, tear down.
#pragma once

#include <cstdint>

#include "core/loop.h"

// What the loop requires of the application.
struct Application {
    // Creates the application's connections; 0 for success. On failure no pass runs.
    int (*init)(LoopState* state, int argc, char** argv);
    // Called at the start of every pass, before the wait; may create connections.
    void (*refresh)(LoopState* state);
};

// Failed waits in a row that end the loop.
inline constexpr int kMaxWaitFailures = 5;
// Wait when no timer is queued.
inline constexpr long kIdleWaitSeconds = 2;

// The wait before the first timer: 2 s with none queued, 0 when it is due, otherwise
// m ms as floor(m/1024) s + (m mod 1024) * 1024 us.
WaitTimeout loop_timeout(const TimerQueue& timers, std::uint64_t now);

// One pass; returns false when the loop is to end.
bool event_loop_pass(LoopState* state, const Application& app);

// How a run ended.
enum class LoopEnd {
    NoConnections,  // the normal end: no connection is left
    InitFailed,     // the application could not start; no pass ran
    WaitFailed,     // the readiness wait failed kMaxWaitFailures times in a row
};

// Runs passes on a state made by loop_state_init, and leaves it closed.
LoopEnd event_loop_run(LoopState* state, const Application& app, int argc, char** argv);
