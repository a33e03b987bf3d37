// What the library knows of the wire without a socket: frames and their reader, the words
// of a frame's text, peer names and the sender a relayed frame begins with, the shape of
// the gateway's answers to the file commands, and which file names may be used. Pure
// functions, so that every rule can be tried on bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/limits.h"

namespace zvl {

// The file service's chunk (wire/limits.h), as the size the library counts bytes in.
inline constexpr std::size_t kChunkSize = static_cast<std::size_t>(::kChunkSize);
// The library's own code for a frame it relays to itself: used by no command, relayed like
// any other, and back only after the gateway has handled everything sent before it.
inline constexpr std::uint16_t kCodeEcho = 65535;
// The partner the file commands name: no peer is called "-" (names are address:port), so
// every answer comes back to this connection and begins with it, which no relayed frame
// can do.
inline constexpr std::string_view kNoPartner = "-";

struct Frame {
    std::uint16_t code = 0;
    std::string payload;
};

void append_frame(std::string* out, std::uint16_t code, std::string_view payload);
// The header alone, for a payload the caller appends in pieces.
void append_frame_header(std::string* out, std::uint16_t code, std::size_t payload_size);

// Cuts whole frames out of a byte stream that arrives in arbitrary pieces.
class FrameReader {
public:
    void feed(const char* bytes, std::size_t count);
    // Room for up to count bytes at the end of the buffer, for a read straight into it;
    // commit tells how many came.
    char* room(std::size_t count);
    void commit(std::size_t count);
    bool next(Frame* out);  // false while no whole frame is buffered
    // As next, the payload left in the buffer: valid until the next room() or feed().
    bool next_view(std::uint16_t* code, std::string_view* payload);
    bool has_frame() const;
    std::size_t buffered() const { return end_ - start_; }

private:
    // The bytes are buffer_[start_, end_); the rest of buffer_ is room kept for reads, so
    // that a read needs neither a copy nor the buffer cleared first.
    std::string buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Words separated by white space, double quotes around a word that may hold blanks (the
// quotes dropped); an unclosed quote makes the rest one word. As the gateway splits.
std::vector<std::string> split_words(std::string_view text);
bool parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t* out);

// "a.b.c.d:port" exactly as the gateway writes a peer name: four decimal octets without
// leading zeros, a port of 1 to 65535.
bool is_peer_name(std::string_view text);
// The sender a frame's text begins with: the length of a peer name followed by a blank or
// the end, else 0. Such a frame was relayed (or is a notice naming a peer) and is never an
// answer of the gateway's.
std::size_t sender_length(std::string_view payload);
// The sender zv_receive splits off a frame of code: 0 for the gateway's own frames (its
// commands' codes, and the codes it answers or notifies with when the text has the shape
// the gateway writes them in), else sender_length. A peer that relays such a code in the
// gateway's shape is taken for the gateway here; nothing the library waits for is decided
// by this (its answers begin with "-", which no relayed frame can).
std::size_t relayed_sender_length(std::uint16_t code, std::string_view payload);
// Whether the gateway sends frames of code itself (its answers, notices, and its commands'
// codes): only then does relayed_sender_length look at more than the sender.
bool gateway_writes(std::uint16_t code);

// A gateway file name that may be used (see zv_name_is_plain).
bool name_is_plain(std::string_view name);
// One line for a message: printable ASCII as it is, every other byte as \xHH, cut at 120.
std::string shown(std::string_view payload);

// The names every transfer frame carries after the partner. name_a and name_b are only
// copied back by the gateway; the file is the gateway's.
struct TransferNames {
    std::string name_a;
    std::string name_b;
    std::string file;
};
std::string create_file_text(const TransferNames& names);
std::string chunk_request_text(const TransferNames& names, std::uint64_t offset);
std::string chunk_write_payload(const TransferNames& names, bool last, std::uint64_t offset,
                                std::string_view data);
std::string delete_text(std::string_view file);

// The gateway's answer to a file creation: "- "A" "B" NAME 0 0 0 1024". *file gets NAME.
bool parse_created(std::string_view payload, std::string* file);
// The request for the next chunk of an upload: "- "A" "B" FILE 0 0 OFFSET 1024".
bool parse_next_request(std::string_view payload, std::string_view file, std::uint64_t* offset);

// A chunk answering chunk_request_text(names, ...): the request's first six positions,
// the end flag, offset and count, a blank, the bytes.
struct Chunk {
    bool end = false;
    std::uint64_t offset = 0;
    std::string_view data;  // into the payload
};
bool parse_chunk(const TransferNames& names, std::string_view payload, Chunk* out);

// A 999 answer to one of this connection's commands: "- CODE "TEXT"". The words for the
// failure of `action`, as the command-line client says them.
bool is_file_error_for(std::string_view payload, std::uint16_t command);
std::string file_error_text(const std::string& action, std::string_view payload);

// An answer of the gateway's to the file commands: it begins with the partner "-".
bool is_own_answer(std::string_view payload);

// A file offer (202) as zv_receive hands it out, the sender split off: "FILE" "LABEL"
// EXTRA. False when the text has no file word.
bool parse_offer(std::string_view text, std::string* file, std::string* label);

}  // namespace zvl
