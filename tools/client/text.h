// The client's words and numbers: text that a peer or a gateway chose, shown safely on a
// terminal or exactly for scripts, peer names, and the numbers and times of the command
// line and its messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zvc {

// Parses an unsigned decimal number that is the whole of text; false for anything else.
bool parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t* out);

// Whether text is a peer's name as the gateway writes it: a dotted IPv4 address, a colon
// and a port ("10.1.2.9:40001").
bool is_peer_name(std::string_view text);

// The one form in which the client shows text that a peer or a gateway chose, on a terminal
// and through a pipe alike: one line, printable ASCII and printable UTF-8 as they are, a
// backslash doubled, tab, CR and LF as \t \r \n, the other C0 controls, DEL and every byte
// that is not well-formed UTF-8 (raw C1 bytes among them) as \xhh, and the code points that
// steer a terminal or reorder its text (C1 controls, bidirectional overrides, line and
// paragraph separators) as \uhhhh. Never contains a control character or a line break.
// Scripts that need the exact bytes read `listen --json`.
std::string escape_payload(std::string_view payload);

// A JSON string of text: well-formed UTF-8 as it is, quotes, backslashes, controls and
// the code points escape_payload escapes as \uhhhh, every byte that is not UTF-8 as
// \ufffd (so the string is exact only for UTF-8 text).
std::string json_text(std::string_view text);

// One frame as one line of JSON for scripts (`listen --json`): {"code":N,"sender":NAME or
// null,"payload":TEXT,"payload_base64":BYTES}. payload is the frame's whole text; sender is
// the peer name it begins with (null for the gateway's notices and for texts that begin
// with none); payload is exact when it is UTF-8; payload_base64 is always exact.
std::string frame_json(std::uint16_t code, std::string_view payload);

// "5 s", "0.5 s".
std::string seconds_text(int timeout_ms);

}  // namespace zvc
