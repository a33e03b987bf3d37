// The timer queue: a list ordered by due tick, equal ticks in insertion order.
#include "core/timer_queue.h"

#include <climits>
#include <cstdint>

#include "core/alloc.h"

namespace {

bool id_in_use(const TimerQueue* queue, std::int32_t id) {
    for (TimerEntry* e = queue->first; e != nullptr; e = e->next) {
        if (e->id == id) return true;
    }
    return false;
}

// Ids are positive and name exactly one queued timer: after the counter wraps, ids that
// are still queued are passed over. At most a handful of timers are ever queued, so the
// walk is short.
std::int32_t take_id(TimerQueue* queue) {
    for (;;) {
        std::int32_t id = queue->next_id;
        queue->next_id = queue->next_id == INT32_MAX ? 1 : queue->next_id + 1;
        if (!id_in_use(queue, id)) return id;
    }
}

}  // namespace

void timer_queue_init(TimerQueue* queue) {
    *queue = TimerQueue{nullptr, 1, platform::tick_ms};
}

void timer_queue_clear(TimerQueue* queue) {
    while (queue->first != nullptr) {
        TimerEntry* next = queue->first->next;
        zv_free(queue->first);
        queue->first = next;
    }
}

void timer_set_tick(TimerQueue* queue, TickFn tick) {
    queue->tick = tick != nullptr ? tick : platform::tick_ms;
}

std::uint64_t timer_tick(const TimerQueue* queue) {
    return queue->tick();
}

std::int32_t timer_create(TimerQueue* queue, std::int32_t period_ms, std::int32_t repeat,
                          TimerCallback callback, void* arg) {
    auto* entry = static_cast<TimerEntry*>(zv_calloc(sizeof(TimerEntry)));
    if (entry == nullptr) return 0;
    entry->interval = period_ms;
    entry->due = static_cast<std::int64_t>(queue->tick()) + period_ms;
    entry->repeat = repeat;
    entry->callback = callback;
    entry->arg = arg;
    entry->id = take_id(queue);
    timer_insert(queue, entry);
    return entry->id;
}

void timer_insert(TimerQueue* queue, TimerEntry* entry) {
    TimerEntry** link = &queue->first;
    while (*link != nullptr && (*link)->due <= entry->due) link = &(*link)->next;
    entry->next = *link;
    *link = entry;
}

void timer_expire(TimerQueue* queue, std::uint64_t now) {
    const auto now64 = static_cast<std::int64_t>(now);
    // The first entry is looked up again before each firing: a callback may queue a timer
    // that is already due, and it runs in this call too.
    while (queue->first != nullptr && queue->first->due <= now64) {
        TimerEntry* entry = queue->first;
        queue->first = entry->next;
        entry->next = nullptr;
        if (entry->callback != nullptr) entry->callback(entry->arg);

        // A timer with a positive count is released after its last firing. Re-arming
        // counts from the pass's tick, so a late timer starts its next period late.
        if (entry->repeat > 0 && --entry->repeat == 0) {
            zv_free(entry);
            continue;
        }
        entry->due = now64 + entry->interval;
        timer_insert(queue, entry);
    }
}

void timer_cancel(TimerQueue* queue, std::int32_t id) {
    for (TimerEntry** link = &queue->first; *link != nullptr; link = &(*link)->next) {
        if ((*link)->id != id) continue;
        TimerEntry* entry = *link;
        *link = entry->next;
        zv_free(entry);
        return;
    }
}

const TimerEntry* timer_queue_first(const TimerQueue* queue) {
    return queue->first;
}
