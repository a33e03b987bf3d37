#include "gateway/dispatch.h"

#include "gateway/command_table.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"
#include "gateway/name_table.h"
#include "gateway/peer.h"
#include "gateway/relay.h"

namespace {

// Runs one cut-out frame. A client's context is its Peer; a UDP endpoint has none, so a
// datagram reaches only the rows meant for datagrams, with its connection alone as the
// sender. Everything else that cannot be given a real sender is dropped: the relay and
// the clients' rows always get a Peer.
void run_frame(Connection* connection, void* context, std::uint32_t code, std::uint32_t length,
               char* payload, bool held_back) {
    if (connection == nullptr) return;
    const CommandTable& commands = gateway_of(connection)->commands;
    int row = find_command(&commands, code);
    const CommandEntry* rows = commands.rows;
    ConnKind kind = conn_kind(connection);

    if (kind == kKindDatagram) {
        if (row < 0 || (rows[row].flags & kCommandFromDatagram) == 0) return;
        const FrameSender sender{connection, nullptr, held_back};
        rows[row].handler(&sender, code, length, payload);
        return;
    }
    if (kind != kKindStream || context == nullptr) return;

    auto* peer = static_cast<Peer*>(context);
    if (row < 0) {
        relay_frame(peer, code, length, payload);
    } else {
        const FrameSender sender{connection, peer, false};
        rows[row].handler(&sender, code, length, payload);
    }
}

// A UDP endpoint's input is one datagram (the read offers each on its own), and a datagram
// is one request: of its frames only the first that a datagram may run is run. The frames
// a datagram may run behind it go to their handlers held back, which drop them and count
// them (the device search does), so that one datagram of a few hundred searches makes the
// gateway send no more than one search does. The whole datagram is consumed; nothing of
// it is kept.
int dispatch_datagram(Connection* connection, InputView* view) {
    const CommandTable& commands = gateway_of(connection)->commands;
    bool ran = false;
    std::int32_t at = 0;
    while (view->length - at >= kFrameHeaderSize) {
        char* header = view->data + at;
        std::uint32_t length = frame_read_be16(header);
        std::int32_t size = static_cast<std::int32_t>(length) + kFrameHeaderSize;
        if (size > view->length - at) break;
        std::uint32_t code = frame_read_be16(header + 2);
        int row = find_command(&commands, code);
        if (row >= 0 && (commands.rows[row].flags & kCommandFromDatagram) != 0) {
            char* payload = header + kFrameHeaderSize;
            char saved = payload[length];
            payload[length] = '\0';
            run_frame(connection, view->context, code, length, payload, ran);
            payload[length] = saved;
            ran = true;
        }
        at += size;
    }
    view->consumed = view->length;
    return view->length;
}

}  // namespace

int dispatch_frame(Connection* connection, InputView* view) {
    view->consumed = 0;
    if (connection != nullptr && conn_kind(connection) == kKindDatagram) {
        return dispatch_datagram(connection, view);
    }
    if (view->length < kFrameHeaderSize) return 0;
    std::uint32_t length = frame_read_be16(view->data);
    std::int32_t size = static_cast<std::int32_t>(length) + kFrameHeaderSize;
    if (size > view->length) return 0;
    std::uint32_t code = frame_read_be16(view->data + 2);
    char* payload = view->data + kFrameHeaderSize;

    // Terminate the payload in place for the text functions of the handlers. The byte may
    // belong to the next frame, or be the buffer's spare byte when this frame fills it.
    char saved = payload[length];
    payload[length] = '\0';
    run_frame(connection, view->context, code, length, payload, false);
    payload[length] = saved;
    if (connection != nullptr) {
        ++connection->counters.frames_in;
        ++connection->loop->counters.frames_in;
    }

    view->consumed = size;
    return size;
}
