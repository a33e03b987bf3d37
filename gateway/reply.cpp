#include "gateway/reply.h"

#include <cstdarg>
#include <cstdio>

#include "core/transfer.h"
#include "gateway/frame.h"
#include "gateway/peer_record.h"

namespace {

// Formats the text behind a header and sends the frame. With cut, a long text is cut to
// the payload's size; without, it is not sent.
void send_formatted(Connection* connection, std::uint32_t code, bool cut, const char* format,
                    std::va_list values) {
    if (connection == nullptr) return;
    // One byte beyond the 2048-byte frame for the terminator vsnprintf always writes, so
    // that a full 2044-byte payload fits; the terminator is never sent.
    char frame[kBufferCapacity + 1];
    int written = std::vsnprintf(frame + kFrameHeaderSize,
                                 static_cast<std::size_t>(kMaxFramePayload) + 1, format, values);
    if (written < 0) return;
    if (written > kMaxFramePayload) {
        if (!cut) return;
        written = kMaxFramePayload;
    }
    frame_write_header(frame, static_cast<std::uint32_t>(written), code & 0xFFFFu);
    conn_send(connection, frame, written + kFrameHeaderSize);
}

}  // namespace

void send_reply(Peer* peer, std::uint32_t code, const char* format, ...) {
    if (peer == nullptr) return;
    std::va_list values;
    va_start(values, format);
    send_formatted(peer->connection, code, true, format, values);
    va_end(values);
}

void send_reply_values(Peer* peer, std::uint32_t code, const char* format, std::va_list values) {
    if (peer == nullptr) return;
    send_formatted(peer->connection, code, true, format, values);
}

void send_reply_to(Connection* connection, std::uint32_t code, const char* format, ...) {
    std::va_list values;
    va_start(values, format);
    send_formatted(connection, code, true, format, values);
    va_end(values);
}

void send_reply_whole(Connection* connection, std::uint32_t code, const char* format, ...) {
    std::va_list values;
    va_start(values, format);
    send_formatted(connection, code, false, format, values);
    va_end(values);
}
