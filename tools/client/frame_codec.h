// What device.cpp still reads and writes frames with until it stands on the library (its
// own port): frames, an incremental reader for a byte stream, and the client's echo code.
// Nothing else in the client uses this; it goes once device.cpp no longer includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/client/text.h"
#include "wire/codes.h"
#include "wire/frame_header.h"
#include "wire/limits.h"

namespace zvc {

// The file service's chunk (wire/limits.h), as the size the client counts bytes in.
inline constexpr std::size_t kChunkSize = static_cast<std::size_t>(::kChunkSize);

// The client's own code, one no command uses. The gateway relays it like any other it does
// not answer, and a frame of it addressed to the client's own name comes back to the client:
// a marker that everything the gateway sent before has arrived.
inline constexpr std::uint16_t kCodeEcho = 65535;

// True for the codes the gateway answers itself; every other code is relayed.
bool gateway_handles(std::uint16_t code);

struct Frame {
    std::uint16_t code = 0;
    std::string payload;
};

// Appends one encoded frame to out. The payload must not exceed kMaxLengthField.
void append_frame(std::string* out, std::uint16_t code, std::string_view payload);
std::string encode_frame(std::uint16_t code, std::string_view payload);

// Cuts whole frames out of a byte stream that arrives in arbitrary pieces.
class FrameReader {
public:
    void feed(const char* bytes, std::size_t count);
    // Takes the next whole frame; false while none is buffered.
    bool next(Frame* out);
    // Whether next would give a frame now.
    bool has_frame() const;
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;
};

// Name A and name B travel between double quotes, which they therefore cannot contain;
// they are only copied back by the gateway, so such a quote is replaced, not refused.
std::string quotable(std::string_view text);

}  // namespace zvc
