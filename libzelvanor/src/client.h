// The handle behind zv_client: one connection to a gateway, the frames read ahead of the
// caller, and what the last failure was, in words.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "libzelvanor/include/zelvanor.h"
#include "libzelvanor/src/protocol.h"
#include "platform/platform.h"

struct zv_client {
    sock_t handle = kInvalidSocket;
    zvl::FrameReader reader;
    // The last read of the socket took less than it asked for: the socket held no more
    // then, so the next read waits first instead of asking in vain.
    bool read_short = false;
    // Frames zv_send queued while the caller still had frames to take: they leave in one
    // write when the caller next waits, writes a request, or calls zv_flush.
    std::string out;
    std::string peer;       // "host:port", for messages
    int timeout_ms = 5000;  // for the calls that take none
    // Once the connection has ended or failed, every call says so again: the stream may
    // have lost bytes in the middle of a frame, so nothing on it can be trusted any more.
    int broken = ZV_OK;
    std::string broken_text;
    std::string error;     // zv_last_error
    std::string own_name;  // from the last registration; empty before
    bool in_callback = false;
    // zv_set_cancel: asked before and after every wait; fd readable ends a wait at once.
    zv_cancel_fn cancel = nullptr;
    void* cancel_user = nullptr;
    sock_t cancel_fd = kInvalidSocket;
    unsigned flags = 0;  // zv_set_flags
    std::uint64_t echo_serial = 0;
    // Frames that came while a call waited for its answer, for zv_receive, in order.
    std::deque<zvl::Frame> kept;
    std::uint64_t kept_dropped = 0;
    // The frame zv_receive handed out last: its pointers point here.
    zvl::Frame current;
    std::string current_sender;
};

namespace zvl {

inline constexpr std::size_t kMaxKept = 1024;

// Records a failure and returns its code.
int fail(zv_client* c, int code, std::string text);

// Waits are bounded by a deadline from platform::tick_ms(); 0 left means "only what is
// there already".
std::uint64_t deadline_after(int timeout_ms);
int left_until(std::uint64_t deadline);

// Sends every byte before the deadline. ZV_OK, ZV_ETIMEDOUT, or the connection's end
// (ZV_EIO, ZV_ECLOSED; the handle is broken from then on).
// What zv_send may queue before it writes: a burst of answers to a burst of frames goes out
// in a few writes, and a caller that never waits still cannot make the queue grow far.
inline constexpr std::size_t kOutQueued = 65536;

// Writes the queue and then bytes (whole frames), every byte before the deadline. ZV_OK;
// ZV_ETIMEDOUT when the gateway took none of the new bytes (they are withdrawn, the queue keeps
// what it had left); or the connection's end (ZV_EIO, ZV_ECLOSED, or ZV_ETIMEDOUT with
// the frame cut: the handle is broken from then on).
int send_bytes(zv_client* c, std::string_view bytes, std::uint64_t deadline);
// As send_bytes for the last length bytes of the queue, which the caller appended.
int write_queue(zv_client* c, std::size_t length, std::uint64_t deadline);
int send_frame(zv_client* c, std::uint16_t code, std::string_view payload, std::uint64_t deadline);
// Writes the queue before the deadline: ZV_OK, ZV_ETIMEDOUT (what was not taken stays
// queued, the handle usable), or the connection's end.
int flush(zv_client* c, std::uint64_t deadline);
// True when the caller has frames to take without waiting: then zv_send only queues.
bool frames_waiting(const zv_client* c);
// The next frame off the socket (never one of the kept ones): 1, 0 at the deadline, < 0.
// Before it reads it writes what is queued, as far as the socket takes it while waiting.
int read_frame(zv_client* c, std::uint64_t deadline, Frame* out);
// As read_frame, the payload left in the reader's buffer (valid until the next read).
int read_frame_view(zv_client* c, std::uint64_t deadline, std::uint16_t* code,
                    std::string_view* payload);
// Keeps a frame for zv_receive.
void keep(zv_client* c, Frame frame);

// Waits for a frame that match accepts; every other frame is kept for zv_receive.
using FrameMatch = bool (*)(const void* context, const Frame& frame);
int wait_for(zv_client* c, FrameMatch match, const void* context, std::uint64_t deadline,
             Frame* out);

// The words for a time-out of a wait for what.
std::string no_answer(const zv_client* c, const char* what, int timeout_ms);

// Whether the caller's cancel check says stop (zv_set_cancel); records ZV_ECANCELED.
bool cancelled(zv_client* c);

// The check every call makes first: a usable handle, not inside its own callback.
int usable(zv_client* c);

}  // namespace zvl
