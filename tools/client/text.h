// The client's own text rules that the commands share: what is printed of bytes from the
// network, numbers on the command line, and how long a wait was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zvc {

// Bytes from the network made safe for a terminal: printable ASCII as it is (a backslash
// doubled), tab, CR and LF as \t \r \n, well-formed UTF-8 as it is, every byte that is not
// well-formed UTF-8 (raw C1 bytes among them) as \xhh, and the code points that steer a
// terminal or reorder its text (C1 controls, bidirectional overrides, line and paragraph
// separators) as \uhhhh. Never contains a control character or a line break.
std::string escape_payload(std::string_view payload);

// Parses an unsigned decimal number that is the whole of text; false for anything else.
bool parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t* out);

// "5 s", "0.5 s".
std::string seconds_text(int timeout_ms);

}  // namespace zvc
