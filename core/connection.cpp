// Connection records, their place in the loop's table, interest sets and the close list.
#include "core/connection.h"

#include <cstddef>
#include <cstring>

#include "core/alloc.h"
#include "core/loop.h"

namespace {

// The zeroed allocation leaves end and start at 0, so a new buffer is empty; a failed allocation
// returns null unchanged.
IoBuffer* iobuf_new() {
    auto* buffer = static_cast<IoBuffer*>(zv_calloc(sizeof(IoBuffer)));
    if (buffer != nullptr) buffer->capacity = kBufferCapacity;
    return buffer;
}

// Both public creators come here. Once the table holds kMaxConnections entries, the record is
// never allocated. The kind goes into the flag bits above kKindShift, so kKindDatagram (4) becomes
// 4 << 18.
Connection* create(LoopState& state, sock_t handle, ConnKind kind, std::uint16_t port,
                   std::uint32_t local_addr) {
    if (state.table.count >= kMaxConnections) return nullptr;

    auto* connection = static_cast<Connection*>(zv_calloc(sizeof(Connection)));
    if (connection == nullptr) return nullptr;
    connection->loop = &state;
    connection->handle = handle;
    connection->port = port;
    connection->flags = static_cast<std::uint32_t>(kind) << kKindShift;
    connection->local_addr = local_addr;
    connection->counters.opened_at = timer_tick(&state.timers);

    connection->in_buf = iobuf_new();
    // The second buffer is only tried when the first exists, so the single null check below covers
    // both failures and frees whatever was made.
    connection->out_buf = connection->in_buf != nullptr ? iobuf_new() : nullptr;
    if (connection->out_buf == nullptr) {
        zv_free(connection->in_buf);
        zv_free(connection);
        return nullptr;
    }

    // This flag tells conn_destroy to take the handle out of both interest sets. interest_add also
    // raises the loop's max_handle.
    connection->flags |= kFlagRegistered;
    interest_add(&state.read_set, connection);

    // The slot is the index the entry is about to fill, kept so that conn_destroy can close the
    // hole without searching.
    connection->slot = static_cast<std::uint16_t>(state.table.count);
    state.table.connections[state.table.count++] = connection;
    return connection;
}

}  // namespace

// Stream and listening connections carry no local address, so it is 0.
Connection* conn_create(LoopState* state, sock_t handle, ConnKind kind, std::uint16_t port) {
    return create(*state, handle, kind, port, 0);
}

Connection* conn_create_udp(LoopState* state, sock_t handle, std::uint16_t port,
                            std::uint32_t local_addr) {
    return create(*state, handle, kKindDatagram, port, local_addr);
}

void conn_open(Connection* connection, const void* endpoint_info) {
    // Without on_open a connection gets neither a context nor a timer.
    if (connection->hooks.on_open == nullptr) return;
    connection->context =
        connection->hooks.on_open(connection, endpoint_info, &connection->timer_ms);
    // If starting the timer fails, conn_timer_start marks the connection for closing, and this
    // function does not report it.
    if (connection->hooks.on_timer != nullptr && connection->timer_ms != 0) {
        conn_timer_start(connection, connection->hooks.on_timer);
    }
}

// The steps run in order: cancel the timer, leave both sets, close the socket, compact the table,
// free the buffers, and finally let on_destroy release the context. The record is not removed from
// the close list here; the loop clears that list itself.
void conn_destroy(Connection* connection) {
    LoopState& state = *connection->loop;
    if (connection->timer_id != 0) timer_cancel(&state.timers, connection->timer_id);

    if (connection->flags & kFlagRegistered) {
        interest_remove(&state.read_set, connection);
        interest_remove(&state.write_set, connection);
        connection->flags &= ~kFlagRegistered;
    }
    if (connection->close_fn != nullptr) connection->close_fn(connection->handle);

    // Keep the table without holes: the last entry moves into the freed slot.
    state.table.count--;
    // With count 5 and slot 1 freed, count drops to 4, entry 4 moves into slot 1 and its slot is
    // updated. Freeing slot 4 moves nothing.
    if (connection->slot < state.table.count) {
        Connection* moved = state.table.connections[state.table.count];
        state.table.connections[connection->slot] = moved;
        moved->slot = connection->slot;
    }
    state.table.connections[state.table.count] = nullptr;

    zv_free(connection->in_buf);
    zv_free(connection->out_buf);
    // The socket is closed already: the hook can release its context but not send.
    if (connection->hooks.on_destroy != nullptr) connection->hooks.on_destroy(connection->context);
    zv_free(connection);
}

const char* close_cause_name(CloseCause cause) {
    switch (cause) {
        case CloseCause::None:
            return "none";
        case CloseCause::PeerClosed:
            return "peer_closed";
        case CloseCause::ReadFailed:
            return "read_failed";
        case CloseCause::WriteFailed:
            return "write_failed";
        case CloseCause::OutputCut:
            return "output_cut";
        case CloseCause::Refused:
            return "refused";
        case CloseCause::Replaced:
            return "replaced";
        case CloseCause::NoMemory:
            return "no_memory";
        case CloseCause::TimerFailed:
            return "timer_failed";
        case CloseCause::Malformed:
            return "malformed";
    }
    // Reached only for a value outside the enumerators.
    return "none";
}

void conn_mark_closing(Connection* connection, CloseCause cause) {
    // The first mark wins: a later cause neither replaces close_cause nor counts twice, and the
    // connection joins the close list only once.
    if (connection->flags & kFlagClosing) return;
    connection->flags |= kFlagClosing;
    connection->close_cause = cause;
    // The cause value (0 to 9) indexes the counters, which is why there are kCloseCauseCount of
    // them.
    ++connection->loop->counters.closed[static_cast<int>(cause)];
    CloseList& list = connection->loop->close_list;
    list.connections[list.close_count++] = connection;
}

// A linear scan, so each lookup costs up to set->count comparisons.
bool interest_contains(const InterestSet* set, sock_t handle) {
    for (std::uint32_t i = 0; i < set->count; ++i) {
        if (set->handles[i] == handle) return true;
    }
    return false;
}

void interest_add(InterestSet* set, Connection* connection) {
    // A handle already present is not added again, and a full set quietly leaves it out.
    // max_handle is raised either way and is never lowered.
    if (!interest_contains(set, connection->handle) && set->count < kInterestSetSize) {
        set->handles[set->count++] = connection->handle;
    }
    LoopState& state = *connection->loop;
    if (connection->handle > state.max_handle) state.max_handle = connection->handle;
}

void interest_remove(InterestSet* set, Connection* connection) {
    for (std::uint32_t i = 0; i < set->count; ++i) {
        if (set->handles[i] != connection->handle) continue;
        // Shifting the later handles down keeps the set in order: removing 9 from {7, 9, 12}
        // leaves {7, 12}. An absent handle leaves the set untouched.
        std::memmove(&set->handles[i], &set->handles[i + 1],
                     (set->count - i - 1) * sizeof set->handles[0]);
        set->count--;
        return;
    }
}

int conn_timer_start(Connection* connection, TimerHook on_timer) {
    if (connection->timer_id != 0) return 1;
    if (connection->timer_ms == 0 || on_timer == nullptr) return 2;
    // The hook is stored before the timer is created, because conn_timer_fire calls it through the
    // connection.
    connection->hooks.on_timer = on_timer;
    connection->timer_id = timer_create(&connection->loop->timers, connection->timer_ms, -1,
                                        conn_timer_fire, connection);
    // A timer id of 0 means no timer was made, which matches the timer_id value for "none".
    if (connection->timer_id == 0) {
        conn_mark_closing(connection, CloseCause::TimerFailed);
        return -1;
    }
    return 0;
}

void conn_timer_fire(void* arg) {
    auto* connection = static_cast<Connection*>(arg);
    // on_timer sees no data, only the connection's context. Its return value is ignored.
    InputView view{nullptr, 0, 0, connection->context};
    connection->hooks.on_timer(connection, &view);
}
