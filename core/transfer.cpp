// Buffered transfer over a connection's two fixed buffers.
#include "core/transfer.h"

#include <cstring>

namespace {

bool g_gathering = false;

void compact(IoBuffer* buffer) {
    int pending = buffer->end - buffer->start;
    if (buffer->start > 0 && pending > 0) {
        std::memmove(buffer->data, buffer->data + buffer->start, static_cast<size_t>(pending));
    }
    buffer->end = pending;
    buffer->start = 0;
}

// A stalled connection (full input buffer, nothing consumable) keeps its 2048 bytes and is
// never offered anything again. Whatever else its peer sends could never be delivered, so
// it is read and thrown away: that keeps the socket from staying readable (which would wake
// every wait at once) and lets a peer's close or reset end the connection, which would
// otherwise hold its place in the table for good.
void drain_stalled(Connection* connection) {
    char scratch[512];
    for (;;) {
        int n = connection->read_fn(connection->handle, scratch, sizeof scratch, connection);
        if (n < 0) {
            conn_mark_closing(connection);
            return;
        }
        if (n == 0) return;
    }
}

bool is_datagram(const Connection* connection) {
    return conn_kind(connection) == kKindUdpEndpoint;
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
    interest_add(&loop_state().write_set, connection);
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
            conn_mark_closing(connection);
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
        out->end = out->start + units.remaining[units.first];
        units.count = 1;
        return;
    }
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
        conn_mark_closing(connection);
        return;
    }
    if (written >= count || (written > 0 && is_datagram(connection))) return;
    if (store_unit(connection, bytes + written, count - written, written > 0)) return;
    if (written == 0) return;  // dropped whole, like output a peer does not read
    // Its head is on the wire and not even an empty buffer holds its tail (a unit larger
    // than the buffer, such as a full chunk frame). Writing anything more would have the
    // peer read it as the rest of this unit; the connection ends instead.
    connection->flags |= kFlagOutputCut;
    conn_mark_closing(connection);
}

enum class Fill { Failed, Drained, Full };

// Reads into the free room of the input buffer until it is full or the socket has nothing
// more. With short_read_drains, a read that returns less than the room offered is taken
// as the socket's last: a stream hands over everything it holds up to the size asked for,
// so asking again would only hear "nothing now". Bytes read before a failure stay
// unoffered.
Fill fill_input(Connection* connection, bool short_read_drains) {
    IoBuffer* in = connection->in_buf;
    while (in->end < in->capacity) {
        int room = in->capacity - in->end;
        int n = connection->read_fn(connection->handle, in->data + in->end, room, connection);
        if (n < 0) return Fill::Failed;
        if (n == 0) break;
        in->end += n;
        if (short_read_drains && n < room) break;
    }
    return in->end == in->capacity ? Fill::Full : Fill::Drained;
}

// Offers the pending input to the hook until it waits for more. False when the hook asked
// for the connection to be closed.
bool offer_input(Connection* connection) {
    IoBuffer* in = connection->in_buf;
    while (in->end > in->start) {
        InputView view{in->data + in->start, in->end - in->start, 0, connection->context};
        int used = connection->on_frame != nullptr ? connection->on_frame(connection, &view) : 0;
        if (used < 0) {
            conn_mark_closing(connection);
            return false;
        }
        if (used == 0) break;
        in->start += used;
    }
    return true;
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
    if (g_gathering && !is_datagram(connection)) {
        connection->flags |= kFlagGathered;
        conn_queue(connection, bytes, count);
        return;
    }
    // Nothing is written ahead of output already queued.
    if (connection->out_units.count > 0) {
        conn_queue(connection, bytes, count);
        return;
    }
    send_now(connection, bytes, count);
}

void conn_queue(Connection* connection, const char* bytes, int count) {
    if (count <= 0 || (connection->flags & kFlagOutputCut) != 0) return;
    if (store_unit(connection, bytes, count, false)) return;
    // No room behind the queued output: what is queued goes first.
    int drained = write_queued(connection);
    if (drained < 0) return;
    if (drained > 0) {
        // Output gathered for the pass's one write waits in the emptied buffer, unless it
        // is larger than the buffer; anything else is written now, as conn_send would.
        if ((connection->flags & kFlagGathered) != 0 &&
            store_unit(connection, bytes, count, false)) {
            return;
        }
        send_now(connection, bytes, count);
        return;
    }
    if (store_unit(connection, bytes, count, false)) return;
    // The socket will not take more: the peer does not read.
    drop_unstarted(connection);
}

void conn_gather_begin() {
    g_gathering = true;
}

void conn_gather_end() {
    g_gathering = false;
    LoopState& state = loop_state();
    for (std::uint32_t i = 0; i < state.table.count; ++i) {
        Connection* connection = state.table.connections[i];
        if ((connection->flags & kFlagGathered) == 0) continue;
        connection->flags &= ~kFlagGathered;
        conn_flush(connection);
    }
}

void conn_flush(Connection* connection) {
    // A drained connection is no longer watched for writability: a socket with room in
    // its send buffer is always writable, and watching it would wake every wait at once.
    // Queuing output watches it again.
    if (write_queued(connection) > 0) interest_remove(&loop_state().write_set, connection);
}

void conn_read(Connection* connection) {
    IoBuffer* in = connection->in_buf;
    connection->flags &= ~kFlagReadAgain;
    if (in->end == in->capacity) {
        drain_stalled(connection);
        return;
    }
    const ConnKind kind = conn_kind(connection);
    const bool stream = kind == kKindClient;
    const bool short_read_drains = stream && (connection->flags & kFlagHangUpSeen) == 0;

    Fill fill = fill_input(connection, short_read_drains);
    if (fill == Fill::Failed) {
        conn_mark_closing(connection);
        return;
    }
    if (!offer_input(connection)) return;
    // A datagram endpoint keeps nothing between reads: what its datagrams left unfinished
    // is dropped. Kept, a malformed datagram would leave later ones out of step, or fill
    // the buffer until every datagram is too large for the room left, and one sender could
    // end the endpoint's reception for good.
    if (kind == kKindUdpEndpoint) {
        in->start = 0;
        in->end = 0;
        return;
    }
    // On a stream a full buffer whose hook consumes nothing stalls the connection (see
    // drain_stalled).
    compact(in);
    if (stream && fill == Fill::Full && in->end < in->capacity && !conn_is_closing(connection)) {
        connection->flags |= kFlagReadAgain;
    }
}
