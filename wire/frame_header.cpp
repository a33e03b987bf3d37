/*
 * Packs and unpacks the 4-byte frame header as two big-endian 16-bit fields, length then code,
 * silently dropping bits above 16.
 */
#include "wire/frame_header.h"

void frame_write_header(char* out, std::uint32_t length, std::uint32_t code) {
    out[0] = static_cast<char>((length >> 8) & 0xFFu);
    out[1] = static_cast<char>(length & 0xFFu);
    out[2] = static_cast<char>((code >> 8) & 0xFFu);
    out[3] = static_cast<char>(code & 0xFFu);
}

std::uint32_t frame_read_be16(const char* bytes) {
    // Reads through unsigned char so that bytes of 0x80 or more are not sign-extended into the
    // upper bits.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return (static_cast<std::uint32_t>(b[0]) << 8) | b[1];
}
