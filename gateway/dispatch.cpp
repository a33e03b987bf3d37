#include "gateway/dispatch.h"

#include "wire/codes.h"
#include "gateway/command_table.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"
#include "gateway/name_table.h"
#include "gateway/peer.h"
#include "gateway/relay.h"

namespace {

// Runs one cut-out frame. Only a client's context is a Peer; a UDP endpoint's context is
// the Gateway record, so datagrams reach only the rows meant for them, with a stand-in
// Peer that carries nothing but the endpoint's connection. Everything else that cannot be
// given a real sender is dropped: handlers and the relay always get a Peer.
void run_frame(Connection* connection, void* context, std::uint32_t code, std::uint32_t length,
               char* payload) {
    if (connection == nullptr) return;
    const CommandTable& commands = gateway_of(connection)->commands;
    int row = find_command(&commands, code);
    const CommandEntry* rows = commands.rows;
    ConnKind kind = conn_kind(connection);

    if (kind == kKindDatagram) {
        if (row < 0 || (rows[row].flags & kCommandFromDatagram) == 0) return;
        Peer transient{};
        transient.connection = connection;
        rows[row].handler(&transient, code, length, payload);
        return;
    }
    if (kind != kKindStream || context == nullptr) return;

    auto* sender = static_cast<Peer*>(context);
    if (row < 0) {
        relay_frame(sender, code, length, payload);
    } else {
        rows[row].handler(sender, code, length, payload);
    }
}

// A UDP endpoint's input is one datagram (the read offers each on its own), and a datagram
// is one request: of its frames only the first that a datagram may run is run. Searches
// behind it are dropped and counted as held back, so that one datagram of a few hundred
// searches makes the gateway send no more than one search does. The whole datagram is
// consumed; nothing of it is kept.
int dispatch_datagram(Connection* connection, InputView* view) {
    Gateway* gateway = gateway_of(connection);
    bool ran = false;
    std::int32_t at = 0;
    while (view->length - at >= kFrameHeaderSize) {
        char* header = view->data + at;
        std::uint32_t length = frame_read_be16(header);
        std::int32_t size = static_cast<std::int32_t>(length) + kFrameHeaderSize;
        if (size > view->length - at) break;
        std::uint32_t code = frame_read_be16(header + 2);
        int row = find_command(&gateway->commands, code);
        if (row >= 0 && (gateway->commands.rows[row].flags & kCommandFromDatagram) != 0) {
            if (!ran) {
                char* payload = header + kFrameHeaderSize;
                char saved = payload[length];
                payload[length] = '\0';
                run_frame(connection, view->context, code, length, payload);
                payload[length] = saved;
                ran = true;
            } else if (code == kCodeSearch) {
                ++gateway->totals.searches_held_back;
            }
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
    run_frame(connection, view->context, code, length, payload);
    payload[length] = saved;
    if (connection != nullptr) {
        ++connection->counters.frames_in;
        ++connection->loop->counters.frames_in;
    }

    view->consumed = size;
    return size;
}
