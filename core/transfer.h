// Buffered transfer: output is written at once when nothing is queued and queued
// otherwise (during the read pass it is gathered and written when the pass ends); input
// is read one share per pass and offered to the connection's on_frame hook unit by unit.
#pragma once

#include "core/loop.h"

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

// While the read pass runs, conn_send on a stream stages the unit in the staging area of
// the loop's PassAreas, and conn_gather_end writes each connection's queued and staged output with
// one call, however many units it is. What the socket does not take is settled unit by unit as
// conn_send would have settled it with the socket full: the tail of a unit cut on the wire and the
// whole units after it go into the connection's buffer while they fit, and the drop for a peer that
// does not read applies as before. So every unit meets the fate it would have met had it been
// written at once. Datagram endpoints are not gathered: their units leave one by one anyway.
void conn_gather_begin(LoopState* state);
void conn_gather_end(LoopState* state);

// The staging area holds kStageCapacity bytes and kMaxStagedUnits units (connection.h);
// when either runs out during a pass, what is staged is written and staging starts afresh.

// Called by the write pass for a connection whose socket is writable: writes the queued
// output, on a datagram endpoint one datagram per unit.
void conn_flush(Connection* connection);

// kReadShare (connection.h) is the most bytes one read of a stream takes, and a stream's
// share of every pass: one read per readable stream and pass. The bytes land in the read
// area of the loop's PassAreas, behind what
// the stream's input buffer held unfinished, and units are cut from there exactly as from
// the input buffer: the hook is never shown more than a buffer's worth (2048 bytes), so a
// unit larger than that stalls its connection as before, and what is left unfinished (a
// buffer's worth at most) goes back into the input buffer.

// Called by the read pass for a connection whose socket is readable: reads and offers the
// input to on_frame. A stream reads once, up to kReadShare bytes, unless the wait
// reported that the peer may have closed (kFlagHangUpSeen): then the reads go on until
// the socket reports nothing or the close (or the share is read). Every whole unit that
// arrived before a close or reset is offered, in order, before the connection is marked
// for closing; only an unfinished unit at the end is dropped. A peer that sent more than
// a share before it closed is worked through one share a pass like any other. A stalled
// stream (its input buffer full of a unit that cannot complete) reads one share and throws
// it away. A datagram endpoint reads datagrams into its input buffer until it is full or
// none is left. A listening socket accepts the one connection that waits.
void conn_read(Connection* connection);
