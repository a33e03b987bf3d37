/*
 * Forwards frames between peers and counts what the gateway passes on. relay_frame finds the peer
 * named by the first argument in the gateway's name table, builds a new frame with the sender's
 * name in that argument's place and sends it on the named peer's connection. send_notice formats
 * through the reply writer, and relay_write_totals reports the three RelayTotals counters to the
 * status snapshot.
 */
#include "gateway/relay.h"

#include <cstdarg>
#include <cstring>

#include "core/transfer.h"
#include "gateway/args.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"
#include "gateway/name_table.h"
#include "gateway/peer.h"
#include "gateway/services.h"

const ServiceKey kRelayService{"relay"};

void relay_frame(Peer* sender, std::uint32_t code, std::uint32_t length, char* payload) {
    if (sender == nullptr || sender->name_entry == nullptr || payload == nullptr) return;
    char* cursor = payload;
    const char* target = next_arg(&cursor);
    if (target == nullptr) return;
    Gateway* gateway = gateway_of(sender->connection);
    NameEntry* entry = name_lookup(gateway->names, target);
    // A name with no entry, or whose entry has no peer, is counted as unknown and dropped without
    // any answer to the sender.
    if (entry == nullptr || entry->peer == nullptr) {
        ++gateway->relay.relay_unknown;
        return;
    }

    const char* name = sender->name_entry->name;
    std::size_t name_length = std::strlen(name);
    std::size_t rest_length = 0;
    std::size_t total = name_length;
    if (cursor != nullptr) {
        rest_length = length - static_cast<std::size_t>(cursor - payload);
        total = name_length + 1 + rest_length;
    }
    // A cut frame would hand the target corrupted data; an oversized one goes nowhere.
    if (total > static_cast<std::size_t>(kMaxFramePayload)) return;

    // The frame reuses the incoming code unchanged. Since total is at most kMaxFramePayload, the
    // header and payload fit this buffer.
    char frame[kBufferCapacity];
    frame_write_header(frame, static_cast<std::uint32_t>(total), code);
    char* out = frame + kFrameHeaderSize;
    std::memcpy(out, name, name_length);
    if (cursor != nullptr) {
        out[name_length] = ' ';
        std::memcpy(out + name_length + 1, cursor, rest_length);
    }
    conn_send(entry->peer->connection, frame, static_cast<int>(total) + kFrameHeaderSize);
    ++gateway->relay.relayed;
}

void send_notice(Peer* observer, std::uint32_t code, const char* format, ...) {
    if (observer == nullptr) return;
    std::va_list values;
    va_start(values, format);
    send_reply_values(observer, code, format, values);
    va_end(values);
    ++gateway_of(observer->connection)->relay.notices;
}

void relay_write_totals(const void* record, StatusOut* out) {
    const auto* totals = static_cast<const RelayTotals*>(record);
    status_out_count(out, "relayed", totals->relayed);
    status_out_count(out, "relay_unknown", totals->relay_unknown);
    status_out_count(out, "notices", totals->notices);
}
