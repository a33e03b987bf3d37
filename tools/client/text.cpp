/*
 * Turns text that peers and the gateway chose into forms to show on a terminal or to give exactly
 * to scripts, and checks numbers and peer names. escape_payload and json_text both walk their
 * input byte by byte, copying printable ASCII and well-formed UTF-8; utf8_length takes one
 * sequence apart and steers_display picks out code points that are escaped anyway. frame_json
 * builds one JSON line from is_peer_name, json_text and base64.
 */
#include "tools/client/text.h"

#include <charconv>
#include <cstdio>

#include "wire/codes.h"
#include "wire/text.h"

namespace zvc {
// from_chars takes no sign, blank or prefix for an unsigned type, and the end pointer must reach
// the end of text, so " 12" and "12x" fail. A value past the uint64 range fails as well, and *out
// is left as it was on any failure.
bool parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t* out) {
    if (text.empty()) return false;
    std::uint64_t value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc() || result.ptr != last || value > max) return false;
    *out = value;
    return true;
}

namespace {

// A decimal number of at most digits digits and at most max, with no sign or leading zero.
bool small_number(std::string_view text, std::size_t digits, std::uint64_t max) {
    // The length is checked before parsing, so "007" and over-long digit strings fail; a lone "0"
    // passes.
    if (text.empty() || text.size() > digits || (text.size() > 1 && text[0] == '0')) return false;
    std::uint64_t value = 0;
    return parse_unsigned(text, max, &value);
}

}  // namespace

bool is_peer_name(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !small_number(text.substr(colon + 1), 5, 65535)) {
        return false;
    }
    std::string_view address = text.substr(0, colon);
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = part < 3 ? address.find('.') : address.size();
        if (dot == std::string_view::npos || !small_number(address.substr(0, dot), 3, 255)) {
            return false;
        }
        address.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return address.empty();
}

namespace {

// The length of the well-formed UTF-8 sequence at the front of text, or 0: overlong forms,
// surrogates, code points past U+10FFFF and cut sequences are not well formed.
std::size_t utf8_length(std::string_view text, std::uint32_t* code_point) {
    // Text must not be empty. low and high bound only the second byte, narrowing it after E0
    // (overlong three-byte forms), ED (surrogates), F0 (overlong four-byte forms) and F4 (past
    // U+10FFFF); leads C0, C1 and F5 up fail at once.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
        // For E2 80 AE, value starts at 0x2, becomes 0x80 and then (0x80 << 6) | 0x2E = 0x202E.
        value = (value << 6) | (next & 0x3Fu);
    }
    *code_point = value;
    return length;
}

// Code points that steer a terminal or reorder what it shows rather than show themselves:
// the C1 controls, the line and paragraph separators and the bidirectional overrides.
bool steers_display(std::uint32_t code_point) {
    // C1 controls arrive here only as C2 80 to C2 9F; a lone byte 0x80 to 0x9F is not well formed
    // and is escaped as \xhh.
    return (code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x2028 ||
           code_point == 0x2029 || (code_point >= 0x202A && code_point <= 0x202E) ||
           (code_point >= 0x2066 && code_point <= 0x2069) || code_point == 0x061C ||
           code_point == 0x200E || code_point == 0x200F;
}

}  // namespace

std::string escape_payload(std::string_view payload) {
    std::string out;
    out.reserve(payload.size());
    char escaped[8];
    std::size_t i = 0;
    while (i < payload.size()) {
        const char c = payload[i];
        const auto byte = static_cast<unsigned char>(c);
        // A backslash is doubled so that an escape in the output can always be told apart from the
        // same characters in the input.
        if (byte >= 0x20 && byte < 0x7F) {
            if (c == '\\') out += '\\';
            out += c;
            ++i;
            continue;
        }
        if (c == '\t' || c == '\r' || c == '\n') {
            out += c == '\t' ? "\\t" : c == '\r' ? "\\r" : "\\n";
            ++i;
            continue;
        }
        std::uint32_t code_point = 0;
        // Bytes below 0x80 that reach this point are the remaining C0 controls and DEL; they skip
        // UTF-8 decoding and come out as \xhh.
        const std::size_t length = byte >= 0x80 ? utf8_length(payload.substr(i), &code_point) : 0;
        if (length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
            ++i;
        } else if (steers_display(code_point)) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code_point));
            out += escaped;
            i += length;
        } else {
            out.append(payload.substr(i, length));
            i += length;
        }
    }
    return out;
}

namespace {

// Three bytes make four characters, and a short last group is padded with '='. For "ab" the group
// is 0x616200, whose 6-bit parts 24, 22 and 8 give "YWI=".
std::string base64(std::string_view bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return out;
}

}  // namespace

std::string json_text(std::string_view text) {
    std::string out = "\"";
    char escaped[8];
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
            ++i;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += c;
            ++i;
        } else {
            std::uint32_t code_point = 0;
            const std::size_t length = byte >= 0x80 ? utf8_length(text.substr(i), &code_point) : 0;
            if (length == 0) {
                // A byte that is not UTF-8 read as a code point would change its meaning.
                if (byte < 0x80) {
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                    out += escaped;
                } else {
                    out += "\\ufffd";
                }
                ++i;
            } else if (steers_display(code_point)) {
                std::snprintf(escaped, sizeof escaped, "\\u%04x",
                              static_cast<unsigned>(code_point));
                out += escaped;
                i += length;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
        }
    }
    return out + "\"";
}

std::string frame_json(std::uint16_t code, std::string_view payload) {
    // The gateway's notices about devices name the device, not a sender.
    const bool notice = code == kCodeNotice || code == kCodeDeparture;
    // first is the text up to the first blank, or the whole payload when there is no blank. It
    // counts as the sender only when it is a full peer name.
    const std::string_view first = payload.substr(0, payload.find(' '));
    const bool relayed = !notice && is_peer_name(first);
    std::string out = "{\"code\":" + std::to_string(code) + ",\"sender\":";
    out += relayed ? json_text(first) : "null";
    out += ",\"payload\":" + json_text(payload);
    out += ",\"payload_base64\":\"" + base64(payload) + "\"}";
    return out;
}

std::string seconds_text(int timeout_ms) {
    char text[32];
    // Whole seconds print as an integer. Otherwise %.3g keeps three significant digits, so 500
    // gives "0.5 s" and 1250 gives "1.25 s".
    if (timeout_ms % 1000 == 0) {
        std::snprintf(text, sizeof text, "%d s", timeout_ms / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.3g s", timeout_ms / 1000.0);
    }
    return text;
}

}  // namespace zvc
