#include "gateway/status_channel.h"

#include <cstdio>

#include "core/alloc.h"

namespace {

// Readers taken in one wake-up; more wait in the backlog for the next.
constexpr int kAcceptsPerWake = kMaxStatusReaders + 4;

// Whatever the reader sent is read and dropped before the close, so that it sees the end
// of what the gateway wrote rather than a reset. Bounded: a reader that keeps sending is
// closed all the same.
void drain_and_close(sock_t handle) {
    char scratch[512];
    for (int i = 0; i < 16 && platform::socket_recv(handle, scratch, sizeof scratch) > 0; ++i) {
    }
    platform::close_socket(handle);
}

void refuse(sock_t handle, const char* line) {
    int length = 0;
    while (line[length] != '\0') ++length;
    platform::socket_send(handle, line, length);
    drain_and_close(handle);
}

void drop_reader(StatusChannel& channel, int index) {
    StatusReader& reader = channel.readers[index];
    drain_and_close(reader.handle);
    zv_free(reader.snapshot);
    channel.readers[index] = channel.readers[--channel.reader_count];
}

void serve_owed(StatusChannel& channel);
void on_retry(void* arg);

// Writes what the socket takes now: true when the reader is done with (all of it sent,
// or the socket failed).
bool write_owed(const StatusChannel& channel, StatusReader& reader) {
    while (reader.sent < reader.length) {
        int n =
            channel.send(reader.handle, reader.snapshot + reader.sent, reader.length - reader.sent);
        if (n > 0) {
            reader.sent += n;
            continue;
        }
        return n < 0 && platform::classify_error(platform::last_error()) != SockError::WouldBlock;
    }
    return true;
}

void arm_retry(StatusChannel& channel) {
    if (channel.reader_count > 0 && channel.timer_id == 0) {
        channel.timer_id =
            timer_create(&channel.loop->timers, kStatusRetryMs, 1, on_retry, &channel);
    }
}

// A reader whose user is named: served, or refused with one line.
void admit(StatusChannel& channel, sock_t handle, bool allowed) {
    if (!allowed) {
        refuse(handle, "error: only the gateway's user or root may read the status\n");
        return;
    }
    if (channel.reader_count >= kMaxStatusReaders) {
        refuse(handle, "error: too many status readers; try again\n");
        return;
    }
    if (platform::local_reader_sent_bytes(handle)) {
        refuse(handle, "error: this channel takes no requests; connect and read\n");
        return;
    }
    auto* snapshot = static_cast<char*>(zv_calloc(kStatusDocumentCapacity));
    int length = snapshot != nullptr
                     ? channel.write(channel.write_arg, snapshot, kStatusDocumentCapacity)
                     : -1;
    if (length < 0) {
        zv_free(snapshot);
        refuse(handle, "error: no status now; the gateway is short of memory\n");
        return;
    }
    StatusReader& reader = channel.readers[channel.reader_count++];
    reader = StatusReader{handle, timer_tick(&channel.loop->timers) + kStatusReaderTimeoutMs,
                          snapshot, length, 0};
    if (write_owed(channel, reader)) {
        drop_reader(channel, channel.reader_count - 1);
    } else {
        arm_retry(channel);
    }
}

void serve(StatusChannel& channel, sock_t handle, platform::ReaderAccess access) {
    if (access != platform::ReaderAccess::NotYet) {
        admit(channel, handle, access == platform::ReaderAccess::Allowed);
        return;
    }
    if (channel.reader_count >= kMaxStatusReaders) {
        refuse(handle, "error: too many status readers; try again\n");
        return;
    }
    channel.readers[channel.reader_count++] =
        StatusReader{handle, timer_tick(&channel.loop->timers) + kStatusOwnerWaitMs, nullptr, 0, 0};
    arm_retry(channel);
}

void on_retry(void* arg) {
    auto& channel = *static_cast<StatusChannel*>(arg);
    channel.timer_id = 0;
    serve_owed(channel);
}

// Asks again about the readers not named yet, writes to every reader still owed bytes and
// closes those done or past their time; while any is left, a timer brings the loop back
// (an idle loop may otherwise sleep for seconds).
void serve_owed(StatusChannel& channel) {
    const std::uint64_t now = timer_tick(&channel.loop->timers);
    for (int i = channel.reader_count - 1; i >= 0; --i) {
        StatusReader& reader = channel.readers[i];
        if (reader.snapshot != nullptr) continue;
        const platform::ReaderAccess access = platform::local_reader_access(reader.handle);
        if (access == platform::ReaderAccess::NotYet && now < reader.deadline) continue;
        // Its place is given up first: admitting may take one.
        const sock_t handle = reader.handle;
        channel.readers[i] = channel.readers[--channel.reader_count];
        admit(channel, handle, access == platform::ReaderAccess::Allowed);
    }
    for (int i = channel.reader_count - 1; i >= 0; --i) {
        StatusReader& reader = channel.readers[i];
        if (reader.snapshot == nullptr) continue;
        if (write_owed(channel, reader) || now >= reader.deadline) drop_reader(channel, i);
    }
    arm_retry(channel);
}

void accept_readers(void* arg) {
    auto& channel = *static_cast<StatusChannel*>(arg);
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        platform::ReaderAccess access = platform::ReaderAccess::Refused;
        sock_t handle = platform::local_channel_accept(&channel.socket, &access);
        if (handle == kInvalidSocket) return;
        serve(channel, handle, access);
    }
}

}  // namespace

void status_channel_accept(StatusChannel* channel) {
    accept_readers(channel);
}

void status_channel_serve(StatusChannel* channel) {
    serve_owed(*channel);
}

void status_channel_init(StatusChannel* channel) {
    *channel = StatusChannel{};
    channel->socket.handle = kInvalidSocket;
    channel->send = platform::socket_send;
}

int status_channel_open(StatusChannel* channel, LoopState* loop, StatusWriter write, void* arg) {
    channel->loop = loop;
    channel->write = write;
    channel->write_arg = arg;
    if (platform::local_channel_open(&channel->socket) != 0) return -1;
    // The loop keeps room for its own handles beside the 64 connections; without a watch
    // no reader would ever be served, so there is then no channel at all.
    if (loop_watch(loop, channel->socket.handle, accept_readers, channel) != 0) {
        platform::local_channel_close(&channel->socket);
        std::snprintf(channel->socket.problem, sizeof channel->socket.problem,
                      "the loop has no room to watch it");
        return -1;
    }
    return 0;
}

void status_channel_failure(const StatusChannel* channel, char* out, int size) {
    const platform::LocalChannel& socket = channel->socket;
    std::snprintf(out, static_cast<std::size_t>(size),
                  "no status channel%s%s (%s); running without one",
                  socket.path[0] != '\0' ? " at " : "", socket.path,
                  socket.problem[0] != '\0' ? socket.problem : "the system refused it");
}

void status_channel_close(StatusChannel* channel) {
    // The loop has ended: its timers, the retry timer among them, are gone already.
    channel->timer_id = 0;
    while (channel->reader_count > 0) drop_reader(*channel, channel->reader_count - 1);
    platform::local_channel_close(&channel->socket);
}
