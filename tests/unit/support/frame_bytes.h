// A frame's bytes as a test expects them on the wire, written out by hand (not through the
// code under test): two bytes of length and two of code, big-endian, then the text.
#pragma once

#include <string>

namespace zvtest {

inline std::string frame_bytes(unsigned code, const std::string& payload) {
    std::string out;
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
    out += static_cast<char>(code >> 8);
    out += static_cast<char>(code & 0xFF);
    return out + payload;
}

}  // namespace zvtest
