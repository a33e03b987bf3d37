// Buffered transfer: output is written at once when nothing is queued and queued
// otherwise; input is read until the socket has nothing more and then offered to the
// connection's on_frame hook unit by unit.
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

// Called by the write pass for a connection whose socket is writable: writes the queued
// output, on a datagram endpoint one datagram per unit.
void conn_flush(Connection* connection);

// Called by the read pass for a connection whose socket is readable.
void conn_read(Connection* connection);
