// The wire frame: 2-byte big-endian payload length, 2-byte big-endian command code, then
// the payload (argument text, raw bytes where a command says so). A frame is dispatched
// only when it lies whole in the connection's 2048-byte input buffer.
#pragma once

#include <cstdint>

#include "core/connection.h"

inline constexpr int kFrameHeaderSize = 4;
inline constexpr int kMaxFramePayload = kBufferCapacity - kFrameHeaderSize;  // 2044

// Writes a frame header: big-endian length and code.
void frame_write_header(char* out, std::uint32_t length, std::uint32_t code);
// Reads one big-endian 16-bit field of a header.
std::uint32_t frame_read_be16(const char* bytes);
