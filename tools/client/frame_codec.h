// The client's side of the wire: frames (2-byte big-endian payload length, 2-byte big-endian
// code, payload), an incremental reader for a byte stream, the argument texts of the file
// commands, and how a payload is shown on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/codes.h"
#include "wire/frame_header.h"
#include "wire/limits.h"

namespace zvc {

// The file service's chunk (wire/limits.h), as the size the client counts bytes in.
inline constexpr std::size_t kChunkSize = static_cast<std::size_t>(::kChunkSize);

// The protocol's codes (kCodeRegister ...), the header layout and the payload limits
// (kMaxLengthField, kMaxFramePayload) come from wire/, shared with the gateway.

// The client's own code, one no command uses. The gateway relays it like any other it does
// not answer, and a frame of it addressed to the client's own name comes back to the client:
// a marker that everything the gateway sent before has arrived.
inline constexpr std::uint16_t kCodeEcho = 65535;

// True for the codes the gateway answers itself; every other code is relayed.
bool gateway_handles(std::uint16_t code);

struct Frame {
    std::uint16_t code = 0;
    std::string payload;
};

// Appends one encoded frame to out. The payload must not exceed kMaxLengthField.
void append_frame(std::string* out, std::uint16_t code, std::string_view payload);
std::string encode_frame(std::uint16_t code, std::string_view payload);

// Cuts whole frames out of a byte stream that arrives in arbitrary pieces.
class FrameReader {
public:
    void feed(const char* bytes, std::size_t count);
    // Takes the next whole frame; false while none is buffered.
    bool next(Frame* out);
    // Whether next would give a frame now.
    bool has_frame() const;
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;
};

// Whether text is a peer's name as the gateway writes it: a dotted IPv4 address, a colon
// and a port ("10.1.2.9:40001").
bool is_peer_name(std::string_view text);

// A frame some peer sent through the gateway (or a notice about a peer): its payload begins
// with a peer's name, where the gateway's answers to this client's own requests begin with
// the client's partner word (kNoPartner) or are the client's name alone. Such a frame is a
// message, never an answer.
bool begins_with_peer_name(std::string_view payload);

// Splits answer text the way the gateway splits requests: words separated by white space,
// double quotes around a word that may hold blanks (the quotes are dropped). An unclosed
// quote makes the rest of the text one word.
std::vector<std::string> split_words(std::string_view text);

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
// null,"payload":TEXT,"payload_base64":BYTES}. sender is the peer name a relayed frame
// begins with (null for the gateway's notices and for frames that begin with none);
// payload is the whole payload, exact when it is UTF-8; payload_base64 is always exact.
std::string frame_json(const Frame& frame);

// Name A and name B travel between double quotes, which they therefore cannot contain;
// they are only copied back by the gateway, so such a quote is replaced, not refused.
std::string quotable(std::string_view text);

// The first six positions every chunk frame carries (partner, name A, name B, file, mode,
// selector). The client keeps mode 0 and selector 0, names a partner that can never be a
// peer name (names are address:port), and so receives every answer itself.
struct TransferNames {
    std::string name_a;  // only copied by the gateway
    std::string name_b;  // only copied by the gateway
    std::string file;    // the gateway file
};
inline constexpr std::string_view kNoPartner = "-";

// 191: create an empty file; the gateway answers 193 naming it, or 999.
std::string create_file_text(const TransferNames& names);
// 193: ask for size bytes at offset.
std::string chunk_request_text(const TransferNames& names, std::uint64_t offset, std::size_t size);
// 194: the fields of one chunk, followed by its bytes.
std::string chunk_write_payload(const TransferNames& names, bool last, std::uint64_t offset,
                                std::string_view data);

// A chunk frame (194) as the gateway sends it for a chunk request: its own text repeats the
// request's first six positions, then the end flag, the offset and the count, a blank, and
// the bytes.
struct Chunk {
    bool end = false;
    std::uint64_t offset = 0;
    std::string_view data;  // points into the payload handed to parse_chunk
};
// Parses a chunk frame answering chunk_request_text(names, ...). False when the payload is
// not such a frame (other names, bad numbers, a count that disagrees with the length).
bool parse_chunk(const TransferNames& names, std::string_view payload, Chunk* out);

// Parses an unsigned decimal number that is the whole of text; false for anything else.
bool parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t* out);

}  // namespace zvc
