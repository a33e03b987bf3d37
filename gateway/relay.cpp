#include "gateway/relay.h"

#include <cstring>

#include "core/transfer.h"
#include "gateway/args.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"
#include "gateway/name_table.h"
#include "gateway/peer.h"

void relay_frame(Peer* sender, std::uint32_t code, std::uint32_t length, char* payload) {
    if (sender == nullptr || sender->name_entry == nullptr || payload == nullptr) return;
    char* cursor = payload;
    const char* target = next_arg(&cursor);
    if (target == nullptr) return;
    Gateway* gateway = gateway_of(sender->connection);
    NameEntry* entry = name_lookup(gateway->names, target);
    if (entry == nullptr || entry->peer == nullptr) {
        ++gateway->totals.relay_unknown;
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

    char frame[kBufferCapacity];
    frame_write_header(frame, static_cast<std::uint32_t>(total), code);
    char* out = frame + kFrameHeaderSize;
    std::memcpy(out, name, name_length);
    if (cursor != nullptr) {
        out[name_length] = ' ';
        std::memcpy(out + name_length + 1, cursor, rest_length);
    }
    conn_send(entry->peer->connection, frame, static_cast<int>(total) + kFrameHeaderSize);
    ++gateway->totals.relayed;
}
