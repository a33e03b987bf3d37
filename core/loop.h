// The loop's own record: the table of live connections, the interest sets, the close
// list, the timers, the loop's own watchers and the scratch areas of one pass. The
// connections it holds are in connection.h; the run and its passes in event_loop.h.
#pragma once

#include <cstdint>

#include "core/connection.h"
#include "core/timer_queue.h"
#include "platform/platform.h"

// Counts of the whole run that the layers below the gateway keep: the listener's verdicts.
struct LoopCounters {
    std::uint64_t accepted;                  // clients given a place
    std::uint64_t refused_share;             // their address held its share already
    std::uint64_t refused_reserve;           // only the places kept for loopback were left
    std::uint64_t refused_full;              // the table (or the listener's limit) was full
    std::uint64_t frames_in;                 // frames handled, from peers and endpoints alike
    std::uint64_t closed[kCloseCauseCount];  // connections marked for closing, by cause
};

struct ConnectionTable {
    Connection* connections[kMaxConnections];  // entries 0..count-1, no holes
    std::uint32_t count;
};

struct CloseList {
    Connection* connections[kMaxConnections];  // marked this pass, in marking order
    std::uint32_t close_count;
};

// The readiness wait the loop uses; the platform's by default, a fake in tests. hung_up
// receives the readable handles whose peer may have closed (see platform::wait_ready,
// whose results it gives, kWaitInterrupted included).
using WaitFn = int (*)(InterestSet* read, InterestSet* write, sock_t max_handle,
                       WaitTimeout timeout, InterestSet* hung_up);

// The scratch areas of one pass (see transfer.h). Nothing in them outlives the pass; they
// are the loop's own so that two loops never share them.
inline constexpr int kReadShare = 64 * 1024;      // a stream's read in one pass
inline constexpr int kStageCapacity = 64 * 1024;  // bytes staged in one pass at most
inline constexpr int kMaxStagedUnits = 2048;      // units staged in one pass at most
struct StagedUnit {
    std::int32_t offset;  // in stage
    std::int32_t length;
    std::int32_t next;  // the connection's next staged unit
};
struct PassAreas {
    // What a stream's input buffer held unfinished, then up to one share of new bytes,
    // then a spare byte for the hook's terminator.
    char read[kBufferCapacity + kReadShare + 1];
    // Units handed to streams while the pass reads, in the order they came, each
    // connection's chained through their records.
    char stage[kStageCapacity];
    StagedUnit units[kMaxStagedUnits];
    // A connection's queued bytes and staged units laid end to end, for the one write,
    // when they do not lie so already.
    char joined[kBufferCapacity + kStageCapacity];
};

// A handle of the loop's own, watched for reading beside the connections and taking no
// place among them: on_ready runs after a wait that found it readable, before the
// connections are read. It reads nothing itself; the handle's owner does.
struct LoopWatcher {
    sock_t handle;
    void (*on_ready)(void* arg);
    void* arg;
};
inline constexpr int kMaxLoopWatchers = static_cast<int>(kInterestSetSize - kMaxConnections);

// The one record that holds the loop's state. The program makes one and passes it down;
// a test makes its own. Everything that lives from one pass to the next is in here, and
// the scratch areas of the pass too (areas), which no pass hands to the next.
struct LoopState {
    std::uint64_t now;  // tick taken at the start of the current pass
    sock_t max_handle;  // highest handle ever added to either set; never lowered
    InterestSet read_set;
    InterestSet write_set;
    ConnectionTable table;
    CloseList close_list;
    LoopWatcher watchers[kMaxLoopWatchers > 0 ? kMaxLoopWatchers : 1];
    int watcher_count;
    TimerQueue timers;
    WaitFn wait;
    int wait_failures;  // failed waits in a row
    // Output gathered during the read pass (see conn_gather_begin).
    bool gathering;
    std::int32_t stage_used;   // bytes of the staging area in use
    std::int32_t stage_units;  // units staged
    void* app;                 // the application's own record, for its hooks
    LoopCounters counters;
    PassAreas areas;  // last: loop_state_init leaves it as it is
};

// An empty loop on the platform's wait and tick; app is the application's record.
void loop_state_init(LoopState* state, void* app);
// Destroys every connection (their hooks run) and releases every timer; the record can
// then be dropped or initialised again.
void loop_state_close(LoopState* state);

// Adds a watcher; 0, or -1 when the loop has no room for one (the interest sets hold the
// connections' 64 handles and kMaxLoopWatchers more).
int loop_watch(LoopState* state, sock_t handle, void (*on_ready)(void* arg), void* arg);
