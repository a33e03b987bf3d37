// A small JSON reader for the documents the gateway's status channel sends. It takes the
// whole text at once, builds a tree of plain values and says where the first fault is; it
// never throws and never reads past the text. Input larger than kJsonMaxBytes or nested
// deeper than kJsonMaxDepth is refused, so a broken or hostile writer costs bounded work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zvc {

inline constexpr std::size_t kJsonMaxBytes = 4 * 1024 * 1024;
inline constexpr int kJsonMaxDepth = 32;

enum class JsonType { Null, Bool, Number, String, Array, Object };

struct JsonValue {
    JsonType type = JsonType::Null;
    bool boolean = false;
    double number = 0;
    // Whole numbers from 0 to 2^64 - 1 written without fraction or exponent, exactly: the
    // counters are 64-bit and a double would round the large ones.
    bool is_count = false;
    std::uint64_t count = 0;
    std::string text;  // String
    // Array: the elements. Object: the members' values, in the order written, with their
    // names in keys at the same index.
    std::vector<JsonValue> items;
    std::vector<std::string> keys;
};

// Parses one JSON text (RFC 8259) with nothing but white space around it. On a fault
// returns false and *error says what and at which byte ("at byte 17: expected ':'").
// Strings are kept as UTF-8 with their escapes resolved; a \u escape that names half a
// surrogate pair, or a control character inside a string, is a fault.
bool json_parse(std::string_view text, JsonValue* out, std::string* error);

// The member called key of an object, or null when there is none (or value is no object).
// Of repeated names the first counts.
const JsonValue* json_member(const JsonValue& value, std::string_view key);

}  // namespace zvc
