// The timer queue: periodic timers ordered by the tick at which each fires next.
#pragma once

#include <cstdint>

#include "platform/platform.h"

using TimerCallback = void (*)(void* arg);

struct TimerEntry {
    std::int64_t interval;  // period in milliseconds
    std::int32_t repeat;    // -1: until cancelled; n > 0: fires n times, then is released
    TimerCallback callback;
    void* arg;
    std::int64_t due;  // tick at which it fires next
    std::int32_t id;
    TimerEntry* next;
};

// The queue is part of the loop's state (LoopState::timers). The tick it reads when it
// creates a timer is the platform's by default; tests install a fake one. The loop reads
// the same tick at the start of each pass.
using TickFn = std::uint64_t (*)();
struct TimerQueue {
    TimerEntry* first;  // earliest entry, or null
    std::int32_t next_id;
    TickFn tick;
};

// An empty queue on the platform's tick, ids from 1.
void timer_queue_init(TimerQueue* queue);
// Releases every queued entry (the loop's end).
void timer_queue_clear(TimerQueue* queue);

// Creates and queues a timer due one period from the current tick. Returns its id (never
// 0, never the id of another queued timer), or 0 when no entry could be allocated.
std::int32_t timer_create(TimerQueue* queue, std::int32_t period_ms, std::int32_t repeat,
                          TimerCallback callback, void* arg);
// Inserts behind every entry with the same due tick.
void timer_insert(TimerQueue* queue, TimerEntry* entry);
// Runs every timer due at or before now, re-arming each one period after now.
void timer_expire(TimerQueue* queue, std::uint64_t now);
// Removes and releases the queued timer with this id; an unknown id changes nothing.
void timer_cancel(TimerQueue* queue, std::int32_t id);

// The first (earliest) entry, or null. The loop takes its time-out from it.
const TimerEntry* timer_queue_first(const TimerQueue* queue);

// Installs a tick (null: the platform's) and reads it.
void timer_set_tick(TimerQueue* queue, TickFn tick);
std::uint64_t timer_tick(const TimerQueue* queue);
