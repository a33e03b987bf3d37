// Connections: the record of one socket the loop serves, its buffers, its hooks and
// transport functions, and the interest sets it is registered in. The loop that holds
// them is in loop.h.
//
// Every socket the gateway serves is one Connection. A connection is never destroyed
// where its failure is noticed: whoever notices marks it for closing, and the loop
// destroys every marked connection once, at the end of its pass.
#pragma once

#include <cstdint>

#include "core/timer_queue.h"
#include "platform/platform.h"

inline constexpr std::uint32_t kMaxConnections = 64;
inline constexpr std::int32_t kBufferCapacity = 2048;
// Room for the creator's description of the endpoint (endpoint_info): 32 bytes of
// addresses and ports, and a UDP endpoint's pointer to the subnet broadcasts it filters.
inline constexpr int kEndpointInfoSize = 40;
// Units (frames, datagrams) the output queue can hold: one per 4 bytes of buffer, so for
// frames, which have a 4-byte header at least, the bytes always run out first.
inline constexpr int kMaxQueuedUnits = kBufferCapacity / 4;

struct Connection;
struct LoopState;

// One fixed buffer per direction. The spare byte after the data area lets the frame hook
// terminate a frame that ends exactly at the end of a full buffer.
struct IoBuffer {
    char data[kBufferCapacity];
    char spare;
    std::int32_t end;       // bytes stored, counted from data[0]
    std::int32_t start;     // first byte not yet consumed / not yet written
    std::int32_t capacity;  // kBufferCapacity
};

// Where the units queued in an output buffer begin and end. Every conn_send hands over one
// unit; the queue keeps the unsent length of each, oldest first, so that output is dropped
// and datagrams are sent unit by unit, and so that the unsent tail of a unit whose head is
// already on the wire is never separated from it.
struct OutputUnits {
    std::uint16_t remaining[kMaxQueuedUnits];  // unsent bytes of each unit, a ring
    std::uint16_t first;                       // ring index of the oldest unit
    std::uint16_t count;                       // units queued; their lengths add up to end - start
    bool head_started;                         // the oldest unit is partly on the wire
};

// Units handed to a stream during the read pass, waiting in the pass's staging area for
// the connection's one write (see conn_gather_end). Valid while count is above 0.
struct StagedOutput {
    std::int32_t first;  // the oldest staged unit
    std::int32_t last;   // the newest, which the next one is chained to
    std::int32_t count;  // units staged
    std::int32_t bytes;  // their bytes
    bool scattered;      // other connections' units lie between them
};

// What on_frame and on_timer receive. data/length are null/0 for on_timer.
struct InputView {
    char* data;
    std::int32_t length;
    std::int32_t consumed;
    void* context;
};

using OpenHook = void* (*)(Connection* connection, const void* endpoint_info,
                           std::int32_t* timer_ms);
using FrameHook = int (*)(Connection* connection, InputView* view);
using TimerHook = int (*)(Connection* connection, InputView* view);
using DestroyHook = void (*)(void* context);

// Transport functions. read_fn/write_fn: a positive byte count, 0 for "nothing now", or
// a negative value for failure (the peer's close included). read_fn never waits.
using CloseFn = int (*)(sock_t handle);
using ReadFn = int (*)(sock_t handle, char* buffer, int size, Connection* connection);
using WriteFn = int (*)(sock_t handle, const char* bytes, int count, Connection* connection);

struct ConnectionHooks {
    OpenHook on_open;
    FrameHook on_frame;
    TimerHook on_timer;
    DestroyHook on_destroy;
};

// What a connection has carried, for the status snapshot: plain counts that the transfer,
// the transports and the dispatcher add to as they go, and that nothing else reads.
struct ConnectionCounters {
    std::uint64_t opened_at;      // tick at which the connection was made
    std::uint64_t frames_in;      // frames handed to the frame hook and handled
    std::uint64_t units_out;      // units handed to conn_send or conn_queue
    std::uint64_t bytes_in;       // read from the socket
    std::uint64_t bytes_out;      // written to the socket
    std::uint64_t units_dropped;  // output units dropped because the peer does not read
    // Datagram endpoints only.
    std::uint64_t datagrams_in;       // received and offered
    std::uint64_t datagrams_dropped;  // skipped: a sender that cannot be answered, or too large
    std::uint64_t send_failures;      // sends the system refused
    int last_send_error;              // the system's code for the last of them; 0: none
};

// How the loop reads a connection (conn_read): a listening socket, whose readiness means
// one connection waits to be accepted; a datagram socket, read a datagram at a time; a
// stream, whose bytes are cut into units across reads. The values are kept in flags.
enum ConnKind : std::uint32_t {
    kKindListening = 2,
    kKindDatagram = 4,
    kKindStream = 99,
};

// Connection.flags
inline constexpr std::uint32_t kFlagClosing = 1u << 16;
inline constexpr std::uint32_t kFlagRegistered = 1u << 17;
// A unit was cut on the wire and its tail could not be kept: nothing more is written, so
// the peer never reads anything after the cut. The connection is closing.
inline constexpr std::uint32_t kFlagOutputCut = 1u << 26;
// The wait reported that the peer may have closed or failed: conn_read reads until the
// socket says so instead of ending at a short read. Set by the loop for one pass.
inline constexpr std::uint32_t kFlagHangUpSeen = 1u << 28;
inline constexpr int kKindShift = 18;
inline constexpr std::uint32_t kKindMask = 0xFFu << kKindShift;

// Why a connection was marked for closing, kept where the call failed: the status
// snapshot counts each (docs/status.md lists them) and keeps the last few peers' causes.
enum class CloseCause : std::uint8_t {
    None = 0,
    PeerClosed,   // the peer ended its side in order
    ReadFailed,   // the system failed a read: a reset, mostly (close_error says which)
    WriteFailed,  // the system failed a write (close_error says which)
    OutputCut,    // a unit cut on the wire whose tail could not be kept
    Refused,      // turned away by a rule after it was accepted (the listener's address mask)
    Replaced,     // a device registered with the same hardware address took its place
    NoMemory,     // its record or its name could not be made
    TimerFailed,  // its timer could not be made
    Malformed,    // its input was refused by the frame hook
};
inline constexpr int kCloseCauseCount = 10;
// The cause's name in the snapshot: "peer_closed", "read_failed", ...
const char* close_cause_name(CloseCause cause);

struct Connection {
    LoopState* loop;  // the loop whose table holds it
    sock_t handle;
    std::uint16_t slot;  // index in the ConnectionTable, kept current when entries move
    std::uint16_t port;
    IoBuffer* out_buf;
    IoBuffer* in_buf;
    OutputUnits out_units;  // the units queued in out_buf
    StagedOutput staged;    // output of the current read pass not yet written
    std::int32_t timer_ms;  // period of the own timer, written by on_open; 0 = none
    std::uint32_t flags;    // kFlagClosing, kFlagRegistered, kFlagOutputCut, kFlagHangUpSeen, kind
    // Id of the connection's own queued timer, 0 when it has none. Kept whole (not cut to
    // 16 bits) so that it names exactly one timer however many have been created.
    std::int32_t timer_id;
    CloseFn close_fn;
    ReadFn read_fn;
    WriteFn write_fn;
    void* context;  // what hooks.on_open returned; owned by the application
    ConnectionHooks hooks;
    // Listener: its ListenerConfig. Client: its port and address. UDP endpoint: its
    // EndpointDescriptor with the remote address its datagrams go to.
    alignas(8) unsigned char endpoint_info[kEndpointInfoSize];
    std::uint32_t local_addr;  // UDP endpoint: local IPv4 address served, network order
    std::uint32_t peer_addr;   // accepted client: its IPv4 address, host order
    ConnectionCounters counters;
    CloseCause close_cause;  // why it was marked for closing; None while it is not
    // The system's code for a failed read or write, set by the transport where the call
    // failed; 0 for an orderly end.
    int close_error;
};

inline ConnKind conn_kind(const Connection* connection) {
    return static_cast<ConnKind>((connection->flags & kKindMask) >> kKindShift);
}
inline bool conn_is_closing(const Connection* connection) {
    return (connection->flags & kFlagClosing) != 0;
}

// Makes a connection and registers its handle for reading; null when the table is full or
// memory runs out (the caller then closes the socket itself).
Connection* conn_create(LoopState* state, sock_t handle, ConnKind kind, std::uint16_t port);
Connection* conn_create_udp(LoopState* state, sock_t handle, std::uint16_t port,
                            std::uint32_t local_addr);

// The creator's step after making a connection and filling it (its hooks included): open
// it (on_open gives the context and may ask for a period; the connection's timer starts
// when it has both a period and an on_timer hook).
void conn_open(Connection* connection, const void* endpoint_info);

// Called only by the loop: when it reaps the close list, and at shutdown.
void conn_destroy(Connection* connection);

// Marks a connection for destruction at the end of the pass, for the given cause; marking
// twice is harmless (the first cause stays).
void conn_mark_closing(Connection* connection, CloseCause cause);

void interest_add(InterestSet* set, Connection* connection);
void interest_remove(InterestSet* set, Connection* connection);
bool interest_contains(const InterestSet* set, sock_t handle);

// Per-connection timers. Returns 0 started, 1 already has one, 2 no period or no hook,
// -1 no timer could be created (the connection is then marked for closing).
int conn_timer_start(Connection* connection, TimerHook on_timer);
void conn_timer_fire(void* connection);
