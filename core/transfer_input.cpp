// The input half of the buffered transfer: a pass's reads, and the units cut from them and
// offered to the connection's frame hook.
#include <cstring>

#include "core/transfer.h"

namespace {

// A read that failed ended the stream: in order when the transport recorded no error.
CloseCause read_end_cause(const Connection* connection) {
    return connection->close_error == 0 ? CloseCause::PeerClosed : CloseCause::ReadFailed;
}

// Offers the units in bytes[0, end) to the frame hook, from the front, one call per unit,
// until the hook waits for more; no view is longer than window bytes, and a hook that
// claims more than it was shown has taken the view. Returns the bytes taken, or -1 when
// the hook asked for the connection to be closed.
int offer_units(Connection* connection, char* bytes, int end, int window) {
    int at = 0;
    while (end > at) {
        const int length = end - at < window ? end - at : window;
        InputView view{bytes + at, length, 0, connection->context};
        int used = connection->hooks.on_frame != nullptr
                       ? connection->hooks.on_frame(connection, &view)
                       : 0;
        if (used < 0) return -1;
        if (used == 0) break;
        at += used < length ? used : length;
    }
    return at;
}

// A stalled connection (full input buffer, nothing consumable) keeps its 2048 bytes and is
// never offered anything again. Whatever else its peer sends could never be delivered, so
// it is read and thrown away: that keeps the socket from staying readable (which would wake
// every wait at once) and lets a peer's close or reset end the connection, which would
// otherwise hold its place in the table for good. It is read like every other stream: one
// share per pass and no more, since a drain that read until the socket was empty would let
// a peer that sends as fast as the pass reads keep the pass from reaching the others.
void drain_stalled(Connection* connection) {
    char* area = connection->loop->areas.read;
    if (connection->read_fn(connection->handle, area, kReadShare, connection) < 0) {
        conn_mark_closing(connection, read_end_cause(connection));
    }
}

// A datagram endpoint: offers each datagram on its own, so that the hook always knows where one
// ends (a datagram is one request, and a frame never spans two), and keeps nothing unfinished. A
// pass reads at most a buffer's worth of bytes, as a stream does; the rest waits for the next pass.
void read_datagrams(Connection* connection) {
    IoBuffer* in = connection->in_buf;
    std::int32_t budget = in->capacity;
    while (budget > 0) {
        int n = connection->read_fn(connection->handle, in->data, in->capacity, connection);
        if (n < 0) {
            conn_mark_closing(connection, CloseCause::ReadFailed);
            return;
        }
        if (n == 0) break;
        budget -= n;
        // What a datagram leaves unfinished is dropped. Kept, a malformed datagram would put
        // later ones out of step, or fill the buffer until every datagram is too large for
        // the room left, and one sender could end the endpoint's reception for good.
        in->start = 0;
        in->end = 0;
        if (offer_units(connection, in->data, n, in->capacity) < 0) {
            conn_mark_closing(connection, CloseCause::Malformed);
            return;
        }
    }
}

// A listening socket: its read function accepts the connection that waits, one per pass
// (a burst of new connections cannot hold up the streams already served), and reads
// nothing. It is never offered to on_frame.
void accept_waiting(Connection* connection) {
    if (connection->read_fn(connection->handle, nullptr, 0, connection) < 0) {
        conn_mark_closing(connection, CloseCause::ReadFailed);
    }
}

void read_stream(Connection* connection) {
    IoBuffer* in = connection->in_buf;
    if (in->end == in->capacity) {
        drain_stalled(connection);
        return;
    }
    char* area = connection->loop->areas.read;
    // What an earlier read left unfinished goes first, so units are cut across reads.
    const int held = in->end - in->start;
    if (held > 0) std::memcpy(area, in->data + in->start, static_cast<size_t>(held));
    int end = held;
    const bool hang_up = (connection->flags & kFlagHangUpSeen) != 0;
    bool closed = false;
    while (end < held + kReadShare) {
        int n = connection->read_fn(connection->handle, area + end, held + kReadShare - end,
                                    connection);
        if (n < 0) {
            closed = true;
            break;
        }
        if (n == 0) break;
        end += n;
        // A stream hands over all it holds up to the size asked for: a short read drained
        // it, and a full one took the share. Only a peer that may have closed is asked
        // again, so that its close is seen in the pass that hands over its last requests
        // and its place in the table is freed without one more wait.
        if (!hang_up) break;
    }

    // Never more than the input buffer would hold in one view: a unit that cannot complete
    // there must not complete here. A close or reset behind the bytes changes nothing about
    // them: every whole unit the peer sent before it is handled, in order, whether the close
    // came in this read or a later one, so a peer that sends its last requests and hangs up
    // loses none of them, however the wait and the reads fell. Only an unfinished unit at
    // the end goes with the connection.
    const int at = offer_units(connection, area, end, kBufferCapacity);
    if (at < 0 || closed) {
        conn_mark_closing(connection, at < 0 ? CloseCause::Malformed : read_end_cause(connection));
        return;
    }
    // The rest waits in the input buffer. A buffer's worth that the hook did not take is
    // a stall (see drain_stalled); the bytes behind it could never be delivered.
    int left = end - at < kBufferCapacity ? end - at : kBufferCapacity;
    std::memmove(in->data, area + at, static_cast<size_t>(left));
    in->start = 0;
    in->end = left;
}

}  // namespace

void conn_read(Connection* connection) {
    switch (conn_kind(connection)) {
        case kKindStream:
            read_stream(connection);
            break;
        case kKindDatagram:
            read_datagrams(connection);
            break;
        case kKindListening:
            accept_waiting(connection);
            break;
    }
}
