// Buffered transfer: output is written at once when nothing is queued and queued
// otherwise (during the read pass it is gathered and written when the pass ends); input
// is read until the socket has nothing more and then offered to the connection's
// on_frame hook unit by unit.
#pragma once

#include "core/connection.h"

// Appends count bytes behind the stored ones, moving pending bytes to the front first
// when needed. Returns count, or -1 when the bytes do not fit (nothing stored).
int iobuf_append(IoBuffer* buffer, const char* bytes, int count);

// Every call hands over one unit (a frame; on a datagram endpoint, one datagram), and a
// peer receives each unit whole or not at all.
//
// conn_send writes as much as the socket takes now and queues the rest; nothing is written
// ahead of output already queued. conn_queue only queues, for callers that gather several
// units and flush once. When a unit does not fit behind the queued output, what is queued
// is written first; if the socket still leaves no room, the queued units that have not
// started are dropped together with the new one and the connection stays open (a peer
// that does not read loses output, not its connection). The unsent tail of a unit already
// partly written is kept. A unit partly written whose tail cannot be kept (it is larger
// than the buffer) ends the connection: its peer would otherwise read every later byte at
// the wrong place.
void conn_send(Connection* connection, const char* bytes, int count);
void conn_queue(Connection* connection, const char* bytes, int count);

// While the read pass runs, conn_send on a stream only queues (as conn_queue does), and
// conn_gather_end writes each such connection's queued output once. What the peer
// receives, and what is dropped, stays as with conn_send: the queue is written first
// whenever a unit does not fit behind it, and the drop applies only when the socket then
// still leaves no room. Datagram endpoints are not gathered: their units leave one by one
// anyway.
void conn_gather_begin();
void conn_gather_end();

// Called by the write pass for a connection whose socket is writable: writes the queued
// output, on a datagram endpoint one datagram per unit.
void conn_flush(Connection* connection);

// Rounds of the read pass: a stream that filled its buffer is read again after its
// frames were handled, once per round, up to this many buffers per pass. Every
// connection that is still busy gets one buffer per round, in table order, so one peer
// that keeps sending cannot hold up the others, and the share of each stays as it was
// with one buffer per pass.
inline constexpr int kReadRoundsPerPass = 4;

// Called by the read pass for a connection whose socket is readable: fills the input
// buffer and offers it to on_frame. On a stream a read that returns less than the room
// offered ends the fill (the socket is drained), unless the wait reported that the peer
// may have closed (kFlagHangUpSeen): then the reads go on until the socket reports
// nothing or the close, so a request that arrives with the close is dropped with it, as
// it always was. A stream whose fill ended with a full buffer and that has room again
// after its frames is marked kFlagReadAgain.
void conn_read(Connection* connection);
