// The output half of the buffered transfer: queued units, the drop for a peer that does
// not read, and the output a read pass gathers and writes once per connection.
#include <cstring>

#include "core/transfer.h"

namespace {

void compact(IoBuffer* buffer) {
    int pending = buffer->end - buffer->start;
    if (buffer->start > 0 && pending > 0) {
        std::memmove(buffer->data, buffer->data + buffer->start, static_cast<size_t>(pending));
    }
    buffer->end = pending;
    buffer->start = 0;
}

bool is_datagram(const Connection* connection) {
    return conn_kind(connection) == kKindDatagram;
}

// Queues one unit behind the output already queued and watches the socket for
// writability. started: the unit's head is on the wire already (only ever the case when
// nothing else is queued). False, with nothing stored, when the bytes or the unit do not
// fit.
bool store_unit(Connection* connection, const char* bytes, int count, bool started) {
    OutputUnits& units = connection->out_units;
    if (count <= 0 || count > kBufferCapacity || units.count >= kMaxQueuedUnits) return false;
    if (iobuf_append(connection->out_buf, bytes, count) < 0) return false;
    units.remaining[(units.first + units.count) % kMaxQueuedUnits] =
        static_cast<std::uint16_t>(count);
    if (units.count == 0) units.head_started = started;
    ++units.count;
    interest_add(&connection->loop->write_set, connection);
    return true;
}

// Accounts for n bytes written from the front of the queued output.
void consume(Connection* connection, int n) {
    IoBuffer* out = connection->out_buf;
    OutputUnits& units = connection->out_units;
    out->start += n;
    while (n > 0 && units.count > 0) {
        std::uint16_t& head = units.remaining[units.first];
        int taken = n < head ? n : head;
        head = static_cast<std::uint16_t>(head - taken);
        n -= taken;
        units.head_started = head != 0;
        if (head == 0) {
            units.first = static_cast<std::uint16_t>((units.first + 1) % kMaxQueuedUnits);
            --units.count;
        }
    }
    if (units.count == 0) {
        out->start = 0;
        out->end = 0;
        units.first = 0;
    }
}

// Writes queued output until the socket takes no more. 1 when all of it has left, 0 when
// some waits for the next writable pass, -1 when the connection failed (it is marked for
// closing and the output stays queued).
int write_queued(Connection* connection) {
    IoBuffer* out = connection->out_buf;
    OutputUnits& units = connection->out_units;
    const bool datagrams = is_datagram(connection);
    while (units.count > 0) {
        // A stream takes whatever is pending; a datagram endpoint sends one unit per call,
        // since everything handed to one send is one datagram.
        int length = datagrams ? units.remaining[units.first] : out->end - out->start;
        int written =
            connection->write_fn(connection->handle, out->data + out->start, length, connection);
        if (written < 0) {
            conn_mark_closing(connection, CloseCause::WriteFailed);
            return -1;
        }
        if (written == 0) return 0;
        // A datagram leaves whole or not at all: any positive result means it left.
        consume(connection, datagrams || written > length ? length : written);
    }
    out->start = 0;
    out->end = 0;
    return 1;
}

// The drop for a peer that does not read, at unit boundaries: every queued unit that has
// not started goes. The unsent tail of a unit already partly written stays, so that what
// the peer reads next is the rest of that unit and then whole units again.
void drop_unstarted(Connection* connection) {
    IoBuffer* out = connection->out_buf;
    OutputUnits& units = connection->out_units;
    if (units.count > 0 && units.head_started) {
        connection->counters.units_dropped += units.count - 1u;
        out->end = out->start + units.remaining[units.first];
        units.count = 1;
        return;
    }
    connection->counters.units_dropped += units.count;
    out->start = 0;
    out->end = 0;
    units.first = 0;
    units.count = 0;
    units.head_started = false;
}

// Writes a unit with nothing queued ahead of it and queues what the socket did not take.
void send_now(Connection* connection, const char* bytes, int count) {
    int written = connection->write_fn(connection->handle, bytes, count, connection);
    if (written < 0) {
        conn_mark_closing(connection, CloseCause::WriteFailed);
        return;
    }
    if (written >= count || (written > 0 && is_datagram(connection))) return;
    if (store_unit(connection, bytes + written, count - written, written > 0)) return;
    if (written == 0) {
        ++connection->counters.units_dropped;  // dropped whole, like output a peer does not read
        return;
    }
    // Its head is on the wire and not even an empty buffer holds its tail (a unit larger
    // than the buffer, such as a full chunk frame). Writing anything more would have the
    // peer read it as the rest of this unit; the connection ends instead.
    connection->flags |= kFlagOutputCut;
    conn_mark_closing(connection, CloseCause::OutputCut);
}

// Queues, after a write that left the socket full, a unit of which `written` leading bytes
// are on the wire: as conn_send would have queued it, had it written the unit itself.
void settle_unit(Connection* connection, const char* bytes, int count, int written) {
    if (written > 0) {
        // The queue ahead of it has left, so its tail goes first in the buffer.
        if (store_unit(connection, bytes + written, count - written, true)) return;
        connection->flags |= kFlagOutputCut;
        conn_mark_closing(connection, CloseCause::OutputCut);
        return;
    }
    if (store_unit(connection, bytes, count, false)) return;
    // Dropped: alone when nothing is queued, else with every queued unit not yet started.
    ++connection->counters.units_dropped;
    if (connection->out_units.count > 0) drop_unstarted(connection);
}

void unstage(Connection* connection) {
    connection->staged.count = 0;
    connection->staged.bytes = 0;
    connection->staged.scattered = false;
}

// The one write of a connection's queued and staged output; what the socket leaves is
// settled unit by unit.
void write_staged(Connection* connection) {
    PassAreas& areas = connection->loop->areas;
    StagedOutput& staged = connection->staged;
    IoBuffer* out = connection->out_buf;
    const int queued = out->end - out->start;
    const int length = queued + staged.bytes;
    const char* bytes = areas.stage + areas.units[staged.first].offset;
    if (queued > 0 || staged.scattered) {
        std::memcpy(areas.joined, out->data + out->start, static_cast<size_t>(queued));
        int at = queued;
        for (std::int32_t u = staged.first, i = 0; i < staged.count; u = areas.units[u].next, ++i) {
            std::memcpy(areas.joined + at, areas.stage + areas.units[u].offset,
                        static_cast<size_t>(areas.units[u].length));
            at += areas.units[u].length;
        }
        bytes = areas.joined;
    }
    int written = connection->write_fn(connection->handle, bytes, length, connection);
    if (written < 0) {
        conn_mark_closing(connection, CloseCause::WriteFailed);
        unstage(connection);
        return;
    }
    if (written > length) written = length;
    int from_queue = written < queued ? written : queued;
    if (from_queue > 0) consume(connection, from_queue);
    written -= from_queue;
    for (std::int32_t u = staged.first, i = 0; i < staged.count; u = areas.units[u].next, ++i) {
        const StagedUnit& unit = areas.units[u];
        if (written >= unit.length) {
            written -= unit.length;
            continue;
        }
        if ((connection->flags & kFlagOutputCut) != 0) break;
        settle_unit(connection, areas.stage + unit.offset, unit.length, written);
        written = 0;
    }
    unstage(connection);
    // Drained: no longer watched, as after a flush.
    if (connection->out_units.count == 0) interest_remove(&connection->loop->write_set, connection);
}

// Writes what every connection has staged, in table order, and empties the staging area.
void write_all_staged(LoopState& state) {
    for (std::uint32_t i = 0; i < state.table.count; ++i) {
        Connection* connection = state.table.connections[i];
        if (connection->staged.count > 0) write_staged(connection);
    }
    state.stage_used = 0;
    state.stage_units = 0;
}

// Queues one unit; when it does not fit, what is queued is written first, and when the
// socket still takes nothing, the peer does not read: the unit is dropped with the queued
// units that have not started.
void queue_unit(Connection* connection, const char* bytes, int count) {
    if (store_unit(connection, bytes, count, false)) return;
    int drained = write_queued(connection);
    if (drained < 0) return;
    if (drained > 0) {
        send_now(connection, bytes, count);
        return;
    }
    if (store_unit(connection, bytes, count, false)) return;
    ++connection->counters.units_dropped;
    drop_unstarted(connection);
}

// The path of output that is not gathered: written at once unless output is queued.
void send_unstaged(Connection* connection, const char* bytes, int count) {
    if (connection->out_units.count > 0) {
        queue_unit(connection, bytes, count);
        return;
    }
    send_now(connection, bytes, count);
}

void stage(Connection* connection, const char* bytes, int count) {
    LoopState& state = *connection->loop;
    PassAreas& areas = state.areas;
    if (count > kStageCapacity) {
        // Larger than the whole area: what is staged leaves first, to keep the order.
        write_all_staged(state);
        send_unstaged(connection, bytes, count);
        return;
    }
    if (state.stage_used + count > kStageCapacity || state.stage_units == kMaxStagedUnits) {
        write_all_staged(state);
    }
    // A connection that just wrote may have been cut on the wire.
    if ((connection->flags & kFlagOutputCut) != 0) return;
    const std::int32_t index = state.stage_units++;
    areas.units[index] = StagedUnit{state.stage_used, count, -1};
    std::memcpy(areas.stage + state.stage_used, bytes, static_cast<size_t>(count));
    state.stage_used += count;
    StagedOutput& staged = connection->staged;
    if (staged.count == 0) {
        staged.first = index;
    } else {
        const StagedUnit& previous = areas.units[staged.last];
        if (previous.offset + previous.length != areas.units[index].offset) staged.scattered = true;
        areas.units[staged.last].next = index;
    }
    staged.last = index;
    staged.count++;
    staged.bytes += count;
}

}  // namespace

int iobuf_append(IoBuffer* buffer, const char* bytes, int count) {
    int room = buffer->capacity - buffer->end;
    // Bytes move to the front only when the append does not fit behind them.
    if ((count > room || room == 0) && buffer->end > buffer->start) compact(buffer);
    if (count < 0 || buffer->end + count > buffer->capacity) return -1;
    std::memcpy(buffer->data + buffer->end, bytes, static_cast<size_t>(count));
    buffer->end += count;
    return count;
}

void conn_send(Connection* connection, const char* bytes, int count) {
    if (count <= 0 || (connection->flags & kFlagOutputCut) != 0) return;
    ++connection->counters.units_out;
    if (connection->loop->gathering && !is_datagram(connection)) {
        stage(connection, bytes, count);
        return;
    }
    send_unstaged(connection, bytes, count);
}

void conn_queue(Connection* connection, const char* bytes, int count) {
    if (count <= 0 || (connection->flags & kFlagOutputCut) != 0) return;
    ++connection->counters.units_out;
    queue_unit(connection, bytes, count);
}

void conn_gather_begin(LoopState* state) {
    state->gathering = true;
    state->stage_used = 0;
    state->stage_units = 0;
}

void conn_gather_end(LoopState* state) {
    state->gathering = false;
    write_all_staged(*state);
}

void conn_flush(Connection* connection) {
    // A drained connection is no longer watched for writability: a socket with room in
    // its send buffer is always writable, and watching it would wake every wait at once.
    // Queuing output watches it again.
    if (write_queued(connection) > 0) interest_remove(&connection->loop->write_set, connection);
}
