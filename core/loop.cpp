// The loop's record: made empty, given watchers, and closed with every connection in it.
#include "core/loop.h"

#include <cstddef>
#include <cstring>

void loop_state_init(LoopState* state, void* app) {
    // Everything but the pass's areas, the record's last member: they are scratch space
    // that every use writes before it reads, and a page of them that is never written
    // never becomes resident.
    std::memset(state, 0, offsetof(LoopState, areas));
    timer_queue_init(&state->timers);
    state->wait = platform::wait_ready;
    state->app = app;
}

int loop_watch(LoopState* state, sock_t handle, void (*on_ready)(void* arg), void* arg) {
    if constexpr (kMaxLoopWatchers == 0) return -1;  // select takes the connections only
    if (state->watcher_count < 0 || state->watcher_count >= kMaxLoopWatchers) return -1;
    state->watchers[state->watcher_count++] = LoopWatcher{handle, on_ready, arg};
    if (handle > state->max_handle) state->max_handle = handle;
    return 0;
}

void loop_state_close(LoopState* state) {
    while (state->table.count > 0) conn_destroy(state->table.connections[0]);
    // Every connection still listed for closing was in the table and is gone already.
    state->close_list.close_count = 0;
    state->gathering = false;
    state->stage_used = 0;
    state->stage_units = 0;
    state->watcher_count = 0;  // their handles belong to their owners
    timer_queue_clear(&state->timers);
}
