// The local status channel as a handle of the loop: a reader connects, receives one
// snapshot and is closed. The listening socket is watched like the address watch, beside
// the connections and never in their table, so a reader gets in when the table is full.
// Readers are never waited for: a snapshot goes in one write where the socket takes it,
// the rest is written in later passes, and a reader that has not taken it all within
// kStatusReaderTimeoutMs is closed.
#pragma once

#include <cstdint>

#include "core/loop.h"
#include "platform/local_channel.h"

inline constexpr int kMaxStatusReaders = 4;
// The largest document a reader receives.
inline constexpr int kStatusDocumentCapacity = 128 * 1024;

// Writes the document a reader receives into out: its length, or -1 when it did not fit
// into size bytes. The channel's owner gives it, so the channel knows nothing of what the
// document says.
using StatusWriter = int (*)(void* arg, char* out, int size);
inline constexpr std::uint64_t kStatusReaderTimeoutMs = 5000;
// How often readers still owed bytes are written to.
inline constexpr std::int32_t kStatusRetryMs = 100;

// How long a reader the system cannot name yet is asked about before it is refused.
inline constexpr std::uint64_t kStatusOwnerWaitMs = 1000;

// A reader whose snapshot the socket has not taken whole yet, or whose user the system
// has not named yet (snapshot null).
struct StatusReader {
    sock_t handle;
    std::uint64_t deadline;  // tick at which it is closed (or refused), taken or not
    char* snapshot;          // the document, owned; null while the user is not named
    int length;
    int sent;
};

// Writes to a reader: platform::socket_send, or a test's socket that would block.
using StatusSendFn = int (*)(sock_t handle, const void* data, int length);

struct StatusChannel {
    platform::LocalChannel socket;
    StatusSendFn send;  // what a snapshot is written with
    LoopState* loop;
    StatusWriter write;
    void* write_arg;
    StatusReader readers[kMaxStatusReaders];
    int reader_count;
    std::int32_t timer_id;  // a one-shot timer while readers are owed bytes; 0: none
};

// A channel with no socket yet.
void status_channel_init(StatusChannel* channel);
// Opens the socket and has the loop watch it: only once the gateway listens on its port,
// so that a second gateway never touches the first one's socket. A reader is woken for by
// the watch, and readers still owed bytes by the channel's one retry timer: the loop
// brings it nothing else. 0, or -1 when there is no channel (the gateway runs on without
// one).
int status_channel_open(StatusChannel* channel, LoopState* loop, StatusWriter write, void* arg);
// The channel's two wake-ups, which the loop runs (and tests call as the loop would): the
// watch, when readers wait to be taken; the retry timer, when readers are owed bytes or
// their user is not named yet.
void status_channel_accept(StatusChannel* channel);
void status_channel_serve(StatusChannel* channel);
// Why the channel could not be opened, as one sentence for the console and the service
// manager: "no status channel at PATH (WHY); running without one".
void status_channel_failure(const StatusChannel* channel, char* out, int size);
// Closes every reader and the socket, and removes the socket's file.
void status_channel_close(StatusChannel* channel);
