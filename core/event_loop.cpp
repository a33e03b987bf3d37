// The run and its passes. Everything the gateway does happens inside a pass, on one
// thread; the wait for readiness is the only place where it sleeps.
#include "core/event_loop.h"

#include "core/timer_queue.h"
#include "core/transfer.h"

namespace {

void destroy_marked(LoopState& state) {
    // Re-read the count after every visit: destroying one connection can mark another
    // (a departure notice whose write to a watcher fails marks that watcher), which then
    // joins the list behind it and is destroyed in this same sweep.
    for (std::uint32_t i = 0; i < state.close_list.close_count; ++i) {
        conn_destroy(state.close_list.connections[i]);
    }
    state.close_list.close_count = 0;
}

void shutdown(LoopState& state) {
    loop_state_close(&state);
    platform::net_stop();
}

}  // namespace

WaitTimeout loop_timeout(const TimerQueue& timers, std::uint64_t now) {
    const TimerEntry* first = timer_queue_first(&timers);
    if (first == nullptr) return WaitTimeout{kIdleWaitSeconds, 0};
    if (first->due <= static_cast<std::int64_t>(now)) return WaitTimeout{0, 0};
    // Milliseconds are turned into seconds and microseconds with shifts by 10, as the
    // gateway always has: m below 1024 waits m * 1024 us (2.4 % longer than m ms, up to
    // 1.047552 s), and past that each whole 1024 ms counts as one second, so a 10 s timer
    // waits 9.80 s and its tick comes one short pass later. Timers only ever fire at or
    // after their due tick, so this costs a pass, never an early or a missed timer. The
    // microsecond part can exceed one million; the platform wait normalises it.
    auto m = static_cast<std::uint32_t>(static_cast<std::uint64_t>(first->due) - now);
    return WaitTimeout{static_cast<long>(m >> 10), static_cast<long>((m & 1023u) << 10)};
}

bool event_loop_pass(LoopState* loop, const Application& app) {
    LoopState& state = *loop;
    state.now = timer_tick(&state.timers);
    WaitTimeout timeout = loop_timeout(state.timers, state.now);

    if (app.refresh != nullptr) app.refresh(&state);
    if (state.table.count == 0) return false;

    InterestSet readable = state.read_set;
    InterestSet writable = state.write_set;
    InterestSet hung_up{};
    // The loop's own handles go behind the connections'; the table never fills the set.
    for (int w = 0; w < state.watcher_count && readable.count < kInterestSetSize; ++w) {
        readable.handles[readable.count++] = state.watchers[w].handle;
    }
    const int ready = state.wait(&readable, &writable, state.max_handle, timeout, &hung_up);
    if (ready == platform::kWaitInterrupted) {
        // A signal is no failure: the pass goes on with nothing ready (its timers still
        // fire) and the next pass waits again. It neither counts towards the failures in a
        // row nor ends their run.
        readable.count = 0;
        writable.count = 0;
        hung_up.count = 0;
    } else if (ready < 0) {
        // Four failures in a row are tolerated; each starts the next pass at once.
        return ++state.wait_failures < kMaxWaitFailures;
    } else {
        state.wait_failures = 0;
    }
    for (int w = 0; w < state.watcher_count; ++w) {
        const LoopWatcher& watcher = state.watchers[w];
        if (interest_contains(&readable, watcher.handle)) watcher.on_ready(watcher.arg);
    }

    // Connections accepted during this pass join the table and are visited, but their
    // handles are not in this pass's copies, so nothing is done to them yet. Every stream
    // is read once, up to its share, so a peer that keeps sending cannot hold up the
    // others. Output sent while the pass reads is staged and written once per connection
    // when it is done: a burst of frames for one peer leaves in one write.
    conn_gather_begin(&state);
    for (std::uint32_t i = 0; i < state.table.count; ++i) {
        Connection* connection = state.table.connections[i];
        if (!interest_contains(&readable, connection->handle)) continue;
        if (interest_contains(&hung_up, connection->handle)) connection->flags |= kFlagHangUpSeen;
        conn_read(connection);
        connection->flags &= ~kFlagHangUpSeen;
    }
    conn_gather_end(&state);
    for (std::uint32_t i = 0; i < state.table.count; ++i) {
        Connection* connection = state.table.connections[i];
        if (interest_contains(&writable, connection->handle)) conn_flush(connection);
    }
    // Timers compare with the tick taken before the wait: one that fell due while
    // waiting fires in the next pass, which then only polls.
    timer_expire(&state.timers, state.now);
    destroy_marked(state);
    return true;
}

LoopEnd event_loop_run(LoopState* loop, const Application& app, int argc, char** argv) {
    platform::net_start();
    LoopState& state = *loop;
    LoopEnd end = LoopEnd::InitFailed;
    if (app.init == nullptr || app.init(&state, argc, argv) == 0) {
        while (event_loop_pass(&state, app)) {
        }
        end =
            state.wait_failures >= kMaxWaitFailures ? LoopEnd::WaitFailed : LoopEnd::NoConnections;
    }
    shutdown(state);
    return end;
}
