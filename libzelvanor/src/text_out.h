// Handing text out through the caller's buffers.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace zvl {

// Copies text into out (size bytes, always NUL-terminated when size > 0). False when it did
// not fit whole (out then holds nothing but the NUL); out may be null with size 0.
inline bool copy_result(std::string_view text, char* out, std::size_t size) {
    if (size == 0) return true;
    if (out == nullptr) return false;
    if (text.size() >= size) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

// A message into the caller's buffer: cut to fit rather than refused.
inline void copy_text(std::string_view text, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    const std::size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace zvl
