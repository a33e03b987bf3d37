#include <cstdio>

#include "libzelvanor/src/client.h"

namespace zvl {
namespace {

std::string system_text(int code) {
    char text[256];
    platform::error_text(code, text, sizeof text);
    return text;
}

// 1 ready, 0 time-out, -1 failure. A signal that ends the wait early is a time-out of
// nothing: the caller's loop asks again with what is left.
int wait_socket(const zv_client* c, bool read, bool write, int timeout_ms) {
    InterestSet read_set{};
    InterestSet write_set{};
    if (read) read_set.handles[read_set.count++] = c->handle;
    if (write) write_set.handles[write_set.count++] = c->handle;
    sock_t highest = c->handle;
    // A read wait also watches the caller's cancel handle, so that its request ends the
    // wait at once rather than at the time-out.
    if (read && c->cancel_fd != kInvalidSocket) {
        read_set.handles[read_set.count++] = c->cancel_fd;
        if (c->cancel_fd > highest) highest = c->cancel_fd;
    }
    const WaitTimeout timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000L};
    const int ready = platform::wait_ready(&read_set, &write_set, highest, timeout);
    if (ready == platform::kWaitInterrupted) return 0;
    if (ready < 0) return -1;
    return ready > 0 ? 1 : 0;
}

int broke(zv_client* c, int code, std::string text) {
    c->broken = code;
    c->broken_text = text;
    return fail(c, code, std::move(text));
}

int connection_failed(zv_client* c, int system_code) {
    return broke(c, ZV_EIO,
                 "connection to the gateway at " + c->peer + " lost: " + system_text(system_code));
}

}  // namespace

int fail(zv_client* c, int code, std::string text) {
    c->error = std::move(text);
    return code;
}

std::uint64_t deadline_after(int timeout_ms) {
    return platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
}

int left_until(std::uint64_t deadline) {
    const std::uint64_t now = platform::tick_ms();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

std::string no_answer(const zv_client* c, const char* what, int timeout_ms) {
    char seconds[32];
    if (timeout_ms % 1000 == 0) {
        std::snprintf(seconds, sizeof seconds, "%d s", timeout_ms / 1000);
    } else {
        std::snprintf(seconds, sizeof seconds, "%.3g s", timeout_ms / 1000.0);
    }
    return std::string("no ") + what + " from the gateway at " + c->peer + " within " + seconds;
}

bool cancelled(zv_client* c) {
    if (c->cancel == nullptr || c->cancel(c->cancel_user) == 0) return false;
    fail(c, ZV_ECANCELED, "interrupted");
    return true;
}

int usable(zv_client* c) {
    if (c == nullptr) return ZV_EINVAL;
    if (c->in_callback) {
        return fail(c, ZV_EBUSY, "the handle was used from inside its own progress callback");
    }
    if (c->broken != ZV_OK) {
        return fail(c, c->broken, c->broken_text + "; connect again (zv_close, zv_connect)");
    }
    return ZV_OK;
}

namespace {

// Writes as much of the queue as the socket takes now: ZV_OK (perhaps with bytes left) or
// the connection's end.
int write_some(zv_client* c) {
    std::size_t done = 0;
    int result = ZV_OK;
    while (done < c->out.size()) {
        const std::size_t rest = c->out.size() - done;
        const int piece = rest > 1u << 20 ? 1 << 20 : static_cast<int>(rest);
        const int sent = platform::socket_send(c->handle, c->out.data() + done, piece);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        const int code = platform::last_error();
        if (sent < 0 && platform::classify_error(code) != SockError::WouldBlock) {
            result = connection_failed(c, code);
        }
        break;
    }
    c->out.erase(0, done);
    return result;
}

}  // namespace

bool frames_waiting(const zv_client* c) {
    return !c->kept.empty() || c->reader.has_frame();
}

int flush(zv_client* c, std::uint64_t deadline) {
    while (true) {
        if (const int wrote = write_some(c); wrote != ZV_OK) return wrote;
        if (c->out.empty()) return ZV_OK;
        const int left = left_until(deadline);
        if (left == 0) {
            return fail(c, ZV_ETIMEDOUT,
                        "the gateway at " + c->peer + " took not every byte within the time-out (" +
                            std::to_string(c->out.size()) + " wait to be written)");
        }
        if (wait_socket(c, false, true, left) < 0) {
            return connection_failed(c, platform::last_error());
        }
    }
}

int send_bytes(zv_client* c, std::string_view bytes, std::uint64_t deadline) {
    c->out.append(bytes);
    return write_queue(c, bytes.size(), deadline);
}

int write_queue(zv_client* c, std::size_t length, std::uint64_t deadline) {
    const int sent = flush(c, deadline);
    if (sent != ZV_ETIMEDOUT) return sent;
    if (c->out.size() >= length) {
        // None of the frame left: it is withdrawn whole, and the stream stays sound.
        c->out.resize(c->out.size() - length);
        return sent;
    }
    // A frame cut in the middle would make the gateway read the rest of the stream wrong
    // if the caller gave up on it: after a partial send the connection is no longer usable.
    return broke(c, ZV_ETIMEDOUT,
                 "the gateway at " + c->peer +
                     " took only part of a frame within the time-out (a frame was cut short)");
}

int send_frame(zv_client* c, std::uint16_t code, std::string_view payload, std::uint64_t deadline) {
    std::string bytes;
    bytes.reserve(4 + payload.size());
    append_frame(&bytes, code, payload);
    return send_bytes(c, bytes, deadline);
}

int read_frame(zv_client* c, std::uint64_t deadline, Frame* out) {
    std::string_view payload;
    const int got = read_frame_view(c, deadline, &out->code, &payload);
    if (got > 0) out->payload.assign(payload);
    return got;
}

int read_frame_view(zv_client* c, std::uint64_t deadline, std::uint16_t* code,
                    std::string_view* payload) {
    constexpr std::size_t kReadSize = 65536;
    while (!c->reader.next_view(code, payload)) {
        // The answers the caller queued go first: the gateway may be waiting for them
        // before it has anything to say.
        if (!c->out.empty()) {
            if (const int wrote = write_some(c); wrote != ZV_OK) return wrote;
        }
        if (c->read_short) {
            // A read now would most likely find nothing: wait for the socket first (a call
            // with no time left still reads, to take what came meanwhile).
            c->read_short = false;
            if (const int left = left_until(deadline); left > 0) {
                if (cancelled(c)) return ZV_ECANCELED;
                if (wait_socket(c, true, !c->out.empty(), left) < 0) {
                    return connection_failed(c, platform::last_error());
                }
                if (cancelled(c)) return ZV_ECANCELED;
            }
        }
        const int got = platform::socket_recv(c->handle, c->reader.room(kReadSize), kReadSize);
        c->reader.commit(got > 0 ? static_cast<std::size_t>(got) : 0);
        if (got > 0) {
            c->read_short = static_cast<std::size_t>(got) < kReadSize;
            continue;
        }
        if (got == 0) {
            return broke(c, ZV_ECLOSED, "the gateway at " + c->peer + " closed the connection");
        }
        const int error = platform::last_error();
        if (platform::classify_error(error) != SockError::WouldBlock) {
            return connection_failed(c, error);
        }
        const int left = left_until(deadline);
        if (left == 0) return 0;
        // Asked on both sides of the wait: before, so that a request that came during other
        // work is not slept through; after, since the request may be what ended the wait.
        if (cancelled(c)) return ZV_ECANCELED;
        // Waiting to write as well as to read: the queue must not wait for the gateway's
        // next frame, nor a full queue keep the caller from reading.
        if (wait_socket(c, true, !c->out.empty(), left) < 0) {
            return connection_failed(c, platform::last_error());
        }
        if (cancelled(c)) return ZV_ECANCELED;
    }
    return 1;
}

void keep(zv_client* c, Frame frame) {
    if (c->kept.size() >= kMaxKept) {
        c->kept.pop_front();
        ++c->kept_dropped;
    }
    c->kept.push_back(std::move(frame));
}

int wait_for(zv_client* c, FrameMatch match, const void* context, std::uint64_t deadline,
             Frame* out) {
    while (true) {
        const int got = read_frame(c, deadline, out);
        if (got <= 0) return got;
        if (match(context, *out)) return 1;
        keep(c, std::move(*out));
    }
}

}  // namespace zvl
