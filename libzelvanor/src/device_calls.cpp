// Fetching a gateway file inside the caller's own loop: the request goes out without a
// wait, and the caller reads the answers it receives with the rule zv_get reads its own.
// The transfer's first word may name the peer that offered the file (the gateway reports
// the end of the fetch to it); the rule is written for the library's "-" and applied to
// the text with that word in its place.
#include <cstring>
#include <string>
#include <string_view>

#include "libzelvanor/include/zelvanor.h"
#include "libzelvanor/src/protocol.h"
#include "wire/codes.h"

static_assert(ZV_CHUNK_SIZE == zvl::kChunkSize);
static_assert(ZV_CODE_CHUNK == kCodeChunk);

namespace {

bool partner_ok(const char* partner) {
    return partner == nullptr || zvl::is_peer_name(partner);
}

zvl::TransferNames names_of(const char* file, const char* label) {
    return zvl::TransferNames{file, label != nullptr ? label : "", file};
}

}  // namespace

extern "C" {

int zv_request_chunk(zv_client* c, const char* partner, const char* file, const char* label,
                     unsigned long long offset) {
    if (c == nullptr) return ZV_EINVAL;
    if (file == nullptr || !zvl::name_is_plain(file)) return ZV_ENAME;
    if (!partner_ok(partner)) return ZV_EINVAL;
    std::string text = zvl::chunk_request_text(names_of(file, label), offset);
    if (partner != nullptr) text.replace(0, zvl::kNoPartner.size(), partner);
    return zv_send(c, kCodeChunkRequest, nullptr, text.data(), text.size());
}

int zv_parse_chunk(const zv_frame* frame, const char* partner, const char* file, const char* label,
                   zv_chunk* out) {
    if (frame == nullptr || out == nullptr || file == nullptr || !partner_ok(partner) ||
        (frame->payload == nullptr && frame->size > 0)) {
        return ZV_EINVAL;
    }
    // 194 is a command of the gateway's: no peer relays it, so no sender is split off.
    if (frame->code != kCodeChunk || frame->sender != nullptr) return 0;
    const std::string_view payload(static_cast<const char*>(frame->payload), frame->size);
    const std::string_view word = partner != nullptr ? std::string_view(partner) : zvl::kNoPartner;
    if (payload.size() <= word.size() || payload.substr(0, word.size()) != word ||
        payload[word.size()] != ' ') {
        return 0;
    }
    // Appended piece by piece: the cross compiler warns falsely on string + string.
    std::string text(zvl::kNoPartner);
    text.append(payload.substr(word.size()));
    zvl::Chunk chunk;
    if (!zvl::parse_chunk(names_of(file, label), text, &chunk)) return 0;
    // Only the end makes a chunk short; a short one without the end flag would leave a
    // hole the next request could not tell.
    if (chunk.data.size() < zvl::kChunkSize && !chunk.end) return ZV_EPROTOCOL;
    out->offset = chunk.offset;
    out->size = chunk.data.size();
    // The bytes are the payload's last.
    out->data = payload.data() + (payload.size() - chunk.data.size());
    out->end = chunk.end ? 1 : 0;
    return 1;
}

}  // extern "C"
