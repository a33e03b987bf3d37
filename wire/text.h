// What every reader of frame text counts as white space.
#pragma once

// The C locale's white space, spelled out so that no locale can make a byte above 0x7F
// count as white space. Every reader of frame text (splitters, registration, search, the
// client) skips exactly these.
inline bool is_text_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
