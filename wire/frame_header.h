// The wire frame: 2-byte big-endian payload length, 2-byte big-endian command code, then
// the payload (argument text, raw bytes where a command says so). The gateway and the
// command-line client both read and write headers through these functions.
#pragma once

#include <cstdint>

inline constexpr int kFrameHeaderSize = 4;
// The largest payload the length field can state.
inline constexpr int kMaxLengthField = 0xFFFF;
// The gateway dispatches a frame only when it lies whole in a connection's 2048-byte input
// buffer, so no request's payload is longer than this, and neither is any text answer or
// relayed frame. The one longer frame is the chunk answer: up to this much argument text
// followed by up to one chunk of file data.
inline constexpr int kGatewayInputSize = 2048;
inline constexpr int kMaxFramePayload = kGatewayInputSize - kFrameHeaderSize;  // 2044

// Writes a frame header: big-endian length and code, each cut to 16 bits.
void frame_write_header(char* out, std::uint32_t length, std::uint32_t code);
// Reads one big-endian 16-bit field of a header.
std::uint32_t frame_read_be16(const char* bytes);
