/*
 * Encodes frames as a header followed by the payload, and cuts whole frames back out of a byte
 * stream. FrameReader keeps one growing buffer plus an offset start_ to the first byte not yet
 * taken. feed appends bytes, and next consumes one frame by moving start_ past it. feed reclaims
 * the taken bytes before appending, so feed and next can be interleaved in any order.
 */
#include "tools/client/frame_codec.h"

namespace zvc {

bool gateway_handles(std::uint16_t code) {
    return gateway_answers(code);
}

void append_frame(std::string* out, std::uint16_t code, std::string_view payload) {
    char header[kFrameHeaderSize];
    frame_write_header(header, static_cast<std::uint32_t>(payload.size()), code);
    out->append(header, kFrameHeaderSize);
    out->append(payload);
}

std::string encode_frame(std::uint16_t code, std::string_view payload) {
    std::string out;
    out.reserve(kFrameHeaderSize + payload.size());
    append_frame(&out, code, payload);
    return out;
}

void FrameReader::feed(const char* bytes, std::size_t count) {
    // Drop what has been taken before the buffer grows, so a long stream of frames does
    // not keep every byte it ever carried.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 65536) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes, count);
}

bool FrameReader::next(Frame* out) {
    const std::size_t available = buffer_.size() - start_;
    constexpr std::size_t header = kFrameHeaderSize;
    if (available < header) return false;
    const char* p = buffer_.data() + start_;
    // The length comes from the header's first two bytes and the code from the next two. A frame
    // is taken only once its whole payload is buffered; otherwise start_ stays put and the same
    // header is read again after the next feed.
    const std::size_t length = frame_read_be16(p);
    if (available < header + length) return false;
    out->code = static_cast<std::uint16_t>(frame_read_be16(p + 2));
    out->payload.assign(buffer_, start_ + header, length);
    start_ += header + length;
    return true;
}

bool FrameReader::has_frame() const {
    const std::size_t available = buffer_.size() - start_;
    if (available < kFrameHeaderSize) return false;
    return available >= kFrameHeaderSize + frame_read_be16(buffer_.data() + start_);
}

std::string quotable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // So a name written as a"b goes out as a'b.
        if (c == '"') c = '\'';
    }
    return out;
}

}  // namespace zvc
