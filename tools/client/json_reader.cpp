/*
 * Parses a JSON text by recursive descent over one Reader, which holds the text, the current byte
 * offset and the first error. read_value looks at the first character and hands off to the
 * container loop, read_string, the literals or read_number. It calls itself for each element, one
 * depth higher. json_parse runs it once, demands that only white space follows, and clears the
 * partial tree on failure. Each step checks done() or the remaining length before reading a byte.
 */
#include "tools/client/json_reader.h"

#include <charconv>

namespace zvc {
namespace {

struct Reader {
    std::string_view text;
    std::size_t at = 0;
    std::string error;

    // Only the first fault is recorded, with the offset where it was found, so callers unwinding
    // after it keep that message. Every call returns false, so the result can be returned
    // directly.
    bool fail(const std::string& what) {
        if (error.empty()) error = "at byte " + std::to_string(at) + ": " + what;
        return false;
    }
    bool done() const { return at >= text.size(); }
    char peek() const { return done() ? '\0' : text[at]; }
    void skip_space() {
        while (!done() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
            ++at;
        }
    }
    // Near the end of the text, substr gives a shorter piece, which then differs from word: "tru"
    // at the end fails instead of reading on.
    bool literal(std::string_view word) {
        if (text.substr(at, word.size()) != word) return fail("unexpected character");
        at += word.size();
        return true;
    }
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool read_hex4(Reader* r, unsigned* out) {
    // The length check comes first, so the loop below never reads past the text.
    if (r->text.size() - r->at < 4) return r->fail("a \\u escape needs four hexadecimal digits");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_value(r->text[r->at + static_cast<std::size_t>(i)]);
        if (digit < 0) return r->fail("a \\u escape needs four hexadecimal digits");
        value = value * 16 + static_cast<unsigned>(digit);
    }
    r->at += 4;
    *out = value;
    return true;
}

// Encodes one code point in one to four bytes: for example, 0xE9 becomes C3 A9 and 0x20AC becomes
// E2 82 AC.
void append_utf8(std::string* out, unsigned code) {
    if (code < 0x80) {
        *out += static_cast<char>(code);
    } else if (code < 0x800) {
        *out += static_cast<char>(0xC0 | (code >> 6));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out += static_cast<char>(0xE0 | (code >> 12));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (code >> 18));
        *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The reader stands on the opening quote.
bool read_string(Reader* r, std::string* out) {
    // Skips the opening quote. The loop then copies plain bytes unchanged, so UTF-8 in the text
    // passes through as it is.
    ++r->at;
    while (true) {
        if (r->done()) return r->fail("unterminated string");
        const char c = r->text[r->at];
        if (c == '"') {
            ++r->at;
            return true;
        }
        // Raw bytes below 0x20 must be escaped in JSON. Bytes from 0x80 up are not checked here.
        if (static_cast<unsigned char>(c) < 0x20) {
            return r->fail("control character inside a string");
        }
        if (c != '\\') {
            *out += c;
            ++r->at;
            continue;
        }
        ++r->at;
        if (r->done()) return r->fail("unterminated string");
        const char escape = r->text[r->at++];
        switch (escape) {
            case '"':
            case '\\':
            case '/':
                *out += escape;
                break;
            case 'b':
                *out += '\b';
                break;
            case 'f':
                *out += '\f';
                break;
            case 'n':
                *out += '\n';
                break;
            case 'r':
                *out += '\r';
                break;
            case 't':
                *out += '\t';
                break;
            case 'u': {
                unsigned code = 0;
                if (!read_hex4(r, &code)) return false;
                // A low half may only follow a high half, which consumes it together with itself
                // below.
                if (code >= 0xDC00 && code <= 0xDFFF) return r->fail("lone low surrogate");
                if (code >= 0xD800 && code <= 0xDBFF) {
                    unsigned low = 0;
                    if (r->text.substr(r->at, 2) != "\\u") return r->fail("lone high surrogate");
                    r->at += 2;
                    if (!read_hex4(r, &low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return r->fail("lone high surrogate");
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, code);
                break;
            }
            default:
                // Steps back so the reported offset is that of the unknown escape letter.
                --r->at;
                return r->fail("unknown escape in a string");
        }
    }
}

// Follows JSON's number grammar: an optional minus, then a single 0 or digits that do not start
// with 0, then an optional fraction and an optional exponent, each needing at least one digit. The
// number ends at the first byte that does not fit, so "012" reads as 0 and the caller then meets
// the 1 as unexpected text.
bool read_number(Reader* r, JsonValue* out) {
    const std::size_t start = r->at;
    if (r->peek() == '-') ++r->at;
    if (r->peek() == '0') {
        ++r->at;
    } else if (is_digit(r->peek())) {
        while (is_digit(r->peek())) ++r->at;
    } else {
        return r->fail("malformed number");
    }
    bool whole = true;
    if (r->peek() == '.') {
        whole = false;
        ++r->at;
        if (!is_digit(r->peek())) return r->fail("malformed number");
        while (is_digit(r->peek())) ++r->at;
    }
    if (r->peek() == 'e' || r->peek() == 'E') {
        whole = false;
        ++r->at;
        if (r->peek() == '+' || r->peek() == '-') ++r->at;
        if (!is_digit(r->peek())) return r->fail("malformed number");
        while (is_digit(r->peek())) ++r->at;
    }
    const char* first = r->text.data() + start;
    const char* last = r->text.data() + r->at;
    out->type = JsonType::Number;
    // The slice already matches the grammar, so from_chars can only fail on range, as with 1e400.
    if (std::from_chars(first, last, out->number).ec != std::errc{}) {
        // Out of a double's range: still a number, but no figure to show.
        out->number = 0;
    }
    // Only text with no fraction, exponent or minus can be a count. A value above 2^64 - 1 fails
    // from_chars and leaves is_count false, while number still holds it approximately.
    if (whole && *first != '-') {
        std::uint64_t count = 0;
        if (std::from_chars(first, last, count).ec == std::errc{}) {
            out->is_count = true;
            out->count = count;
        }
    }
    return true;
}

bool read_value(Reader* r, JsonValue* out, int depth) {
    r->skip_space();
    if (r->done()) return r->fail("unexpected end of the document");
    const char c = r->peek();
    if (c == '{' || c == '[') {
        // The top-level container is at depth 0, so kJsonMaxDepth containers can nest before this
        // refuses the next one.
        if (depth >= kJsonMaxDepth) return r->fail("nested too deeply");
        const bool object = c == '{';
        const char close = object ? '}' : ']';
        out->type = object ? JsonType::Object : JsonType::Array;
        ++r->at;
        r->skip_space();
        if (r->peek() == close) {
            ++r->at;
            return true;
        }
        while (true) {
            r->skip_space();
            if (object) {
                if (r->peek() != '"') return r->fail("expected a member name");
                std::string key;
                if (!read_string(r, &key)) return false;
                r->skip_space();
                if (r->peek() != ':') return r->fail("expected ':'");
                ++r->at;
                // The key is pushed just before its value, so keys[i] names items[i].
                out->keys.push_back(std::move(key));
            }
            // The element is built in place at the back of items. A trailing comma fails on the
            // next pass: "[1,]" fails in read_number, and {"a":1,} fails at the member-name check.
            out->items.emplace_back();
            if (!read_value(r, &out->items.back(), depth + 1)) return false;
            r->skip_space();
            if (r->peek() == ',') {
                ++r->at;
                continue;
            }
            if (r->peek() == close) {
                ++r->at;
                return true;
            }
            return r->fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
        }
    }
    if (c == '"') {
        out->type = JsonType::String;
        return read_string(r, &out->text);
    }
    if (c == 't' || c == 'f') {
        out->type = JsonType::Bool;
        out->boolean = c == 't';
        return r->literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
        out->type = JsonType::Null;
        return r->literal("null");
    }
    // Anything else is tried as a number, so a stray character is reported as a malformed number.
    return read_number(r, out);
}

}  // namespace

bool json_parse(std::string_view text, JsonValue* out, std::string* error) {
    *out = JsonValue{};
    if (text.size() > kJsonMaxBytes) {
        *error = "the document is larger than " + std::to_string(kJsonMaxBytes) + " bytes";
        return false;
    }
    Reader reader;
    reader.text = text;
    bool ok = read_value(&reader, out, 0);
    if (ok) {
        reader.skip_space();
        // A second value or stray text after the first fails the whole parse, as with "1 2".
        if (!reader.done()) ok = reader.fail("text after the document");
    }
    // The tree may hold a partial result. It is cleared so a caller never sees half a document.
    if (!ok) {
        *out = JsonValue{};
        *error = reader.error;
    }
    return ok;
}

const JsonValue* json_member(const JsonValue& value, std::string_view key) {
    if (value.type != JsonType::Object) return nullptr;
    // A linear scan in written order, so the first of repeated names is the one found.
    for (std::size_t i = 0; i < value.keys.size(); ++i) {
        if (value.keys[i] == key) return &value.items[i];
    }
    return nullptr;
}

}  // namespace zvc
