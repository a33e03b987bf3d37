#include "libzelvanor/src/protocol.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "wire/frame_header.h"
#include "wire/text.h"

namespace zvl {
namespace {

// Name A and name B travel between double quotes, which they therefore cannot contain;
// they are only copied back, so such a quote is replaced rather than refused.
std::string quotable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '"') c = '\'';
    }
    return out;
}

// The common start of every transfer frame: partner, name A, name B.
std::string transfer_head(const TransferNames& names) {
    std::string out(kNoPartner);
    out.append(" \"").append(quotable(names.name_a)).append("\" \"");
    out.append(quotable(names.name_b)).append("\"");
    return out;
}

// Takes one unsigned decimal number ending in a blank off the front of text.
bool take_number(std::string_view* text, std::uint64_t max, std::uint64_t* out) {
    const std::size_t blank = text->find(' ');
    if (blank == std::string_view::npos) return false;
    if (!parse_unsigned(text->substr(0, blank), max, out)) return false;
    text->remove_prefix(blank + 1);
    return true;
}

// Decimal digits without a leading zero (a lone "0" allowed), at most max.
bool decimal_field(std::string_view text, std::uint64_t max) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    std::uint64_t value = 0;
    return parse_unsigned(text, max, &value);
}

}  // namespace

void append_frame_header(std::string* out, std::uint16_t code, std::size_t payload_size) {
    char header[kFrameHeaderSize];
    frame_write_header(header, static_cast<std::uint32_t>(payload_size), code);
    out->append(header, kFrameHeaderSize);
}

void append_frame(std::string* out, std::uint16_t code, std::string_view payload) {
    append_frame_header(out, code, payload.size());
    out->append(payload);
}

char* FrameReader::room(std::size_t count) {
    // What was taken is dropped before the buffer grows, so that a long stream does not
    // keep every byte it ever carried.
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (start_ > 65536) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (buffer_.size() < end_ + count) buffer_.resize(end_ + count);
    return buffer_.data() + end_;
}

void FrameReader::commit(std::size_t count) {
    end_ += count;
}

void FrameReader::feed(const char* bytes, std::size_t count) {
    std::memcpy(room(count), bytes, count);
    commit(count);
}

bool FrameReader::has_frame() const {
    const std::size_t available = end_ - start_;
    if (available < static_cast<std::size_t>(kFrameHeaderSize)) return false;
    return available >= kFrameHeaderSize + frame_read_be16(buffer_.data() + start_);
}

bool FrameReader::next_view(std::uint16_t* code, std::string_view* payload) {
    const std::size_t available = end_ - start_;
    if (available < static_cast<std::size_t>(kFrameHeaderSize)) return false;
    const char* p = buffer_.data() + start_;
    const std::size_t length = frame_read_be16(p);
    if (available < kFrameHeaderSize + length) return false;
    *code = static_cast<std::uint16_t>(frame_read_be16(p + 2));
    *payload = std::string_view(p + kFrameHeaderSize, length);
    start_ += kFrameHeaderSize + length;
    return true;
}

bool FrameReader::next(Frame* out) {
    std::string_view payload;
    if (!next_view(&out->code, &payload)) return false;
    out->payload.assign(payload);
    return true;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && is_text_space(text[i])) ++i;
        if (i >= text.size()) break;
        if (text[i] == '"') {
            const std::size_t close = text.find('"', i + 1);
            if (close == std::string_view::npos) {
                words.emplace_back(text.substr(i + 1));
                break;
            }
            words.emplace_back(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            std::size_t end = i;
            while (end < text.size() && !is_text_space(text[end])) ++end;
            words.emplace_back(text.substr(i, end - i));
            i = end;
        }
    }
    return words;
}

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

bool is_peer_name(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view address = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (!decimal_field(port, 65535) || port == "0") return false;
    for (int octet = 0; octet < 4; ++octet) {
        const std::size_t dot = address.find('.');
        const bool last = octet == 3;
        if (last != (dot == std::string_view::npos)) return false;
        if (!decimal_field(address.substr(0, dot), 255)) return false;
        if (!last) address.remove_prefix(dot + 1);
    }
    return true;
}

std::size_t sender_length(std::string_view payload) {
    std::size_t end = payload.find(' ');
    if (end == std::string_view::npos) end = payload.size();
    // The longest name is "255.255.255.255:65535".
    if (end > 21 || !is_peer_name(payload.substr(0, end))) return 0;
    return end;
}

namespace {

// Whether text is exactly what the gateway writes from a shape, one letter a field, fields
// joined by one blank: p a peer name, w a word without quotes, q a quoted text, n a
// decimal number, b 0 or 1, K the word OK.
bool has_shape(std::string_view text, std::string_view shape) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != ' ') return false;
            ++at;
        }
        std::size_t end = at;
        if (shape[i] == 'q') {
            if (at >= text.size() || text[at] != '"') return false;
            const std::size_t close = text.find('"', at + 1);
            if (close == std::string_view::npos) return false;
            end = close + 1;
        } else {
            while (end < text.size() && text[end] != ' ') ++end;
        }
        const std::string_view field = text.substr(at, end - at);
        bool fits = !field.empty();
        switch (shape[i]) {
            case 'p':
                fits = is_peer_name(field);
                break;
            case 'w':
                fits = fits && field.find('"') == std::string_view::npos;
                break;
            case 'n':
                fits = fits && field.find_first_not_of("0123456789") == std::string_view::npos;
                break;
            case 'b':
                fits = field == "0" || field == "1";
                break;
            case 'K':
                fits = field == "OK";
                break;
            default:
                break;
        }
        if (!fits) return false;
        at = end;
    }
    return at == text.size();
}

}  // namespace

namespace {

// The shape the gateway writes code in ("" for the codes it has no answer of; "-" for its
// own commands, which are never relayed).
std::string_view gateway_shape(std::uint16_t code) {
    // The shapes the gateway writes these codes in (docs/protocol.md); a peer may relay
    // the same codes, and its frame is the gateway's only when it takes the same shape.
    switch (code) {
        case 193:  // the gateway's own commands: never relayed
        case 194:
        case 202:
            return "-";
        case 24:   // the peer's own name
        case 174:  // a device left: its name
            return "p";
        case 26:  // a device: its name and whether it matched the search
            return "pn";
        case 192:
            return "wqqww";
        case 198:
        case 206:
            return "wK";
        case 199:
            return "wqqwwwnnb";
        case 203:
            return "wwqqw";
        case 999:
            return "wnq";
        default:
            return "";
    }
}

}  // namespace

bool gateway_writes(std::uint16_t code) {
    return !gateway_shape(code).empty();
}

std::size_t relayed_sender_length(std::uint16_t code, std::string_view payload) {
    const std::string_view shape = gateway_shape(code);
    if (shape == "-") return 0;
    if (!shape.empty() && has_shape(payload, shape)) return 0;
    return sender_length(payload);
}

bool name_is_plain(std::string_view name) {
    if (name.empty() || name.size() > 255 || name[0] == '.') return false;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '/' || c == '\\' || c == ':' || c == '"') {
            return false;
        }
    }
    return true;
}

std::string shown(std::string_view payload) {
    std::string out;
    const std::size_t limit = 120;
    for (std::size_t i = 0; i < payload.size() && i < limit; ++i) {
        const auto byte = static_cast<unsigned char>(payload[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    if (payload.size() > limit) out += "...";
    return out;
}

namespace {

// A file name as one word of a request: a name with blanks (one a person typed) quoted.
// The gateway writes the name bare in its answers.
std::string request_word(std::string_view name) {
    if (name.find_first_of(" \t\r\n\v\f") == std::string_view::npos) return std::string(name);
    std::string out("\"");
    out.append(name).append("\"");
    return out;
}

}  // namespace

std::string create_file_text(const TransferNames& names) {
    return transfer_head(names) + " 0";
}

std::string chunk_request_text(const TransferNames& names, std::uint64_t offset) {
    std::string out = transfer_head(names);
    out.append(" ").append(request_word(names.file)).append(" 0 0 ").append(std::to_string(offset));
    out.append(" ").append(std::to_string(kChunkSize));
    return out;
}

std::string chunk_write_payload(const TransferNames& names, bool last, std::uint64_t offset,
                                std::string_view data) {
    // Fields are cut at single blanks, so exactly one separates them, and the blank after
    // the ninth field is the last byte before the data.
    std::string out = transfer_head(names);
    out.append(" ").append(names.file).append(" 0 0 ").append(last ? "1 " : "0 ");
    out.append(std::to_string(offset)).append(" ").append(std::to_string(data.size()));
    out.append(" ").append(data);
    return out;
}

std::string delete_text(std::string_view file) {
    std::string out(kNoPartner);
    out.append(" ").append(request_word(file));
    return out;
}

bool is_own_answer(std::string_view payload) {
    return payload.size() > kNoPartner.size() &&
           payload.substr(0, kNoPartner.size()) == kNoPartner && payload[kNoPartner.size()] == ' ';
}

bool parse_created(std::string_view payload, std::string* file) {
    if (!is_own_answer(payload)) return false;
    const std::vector<std::string> words = split_words(payload);
    if (words.size() != 8 || words[4] != "0" || words[5] != "0" || words[6] != "0" ||
        words[7] != std::to_string(kChunkSize)) {
        return false;
    }
    *file = words[3];
    return true;
}

bool parse_next_request(std::string_view payload, std::string_view file, std::uint64_t* offset) {
    if (!is_own_answer(payload)) return false;
    const std::vector<std::string> words = split_words(payload);
    return words.size() == 8 && words[3] == file && words[7] == std::to_string(kChunkSize) &&
           parse_unsigned(words[6], UINT64_MAX, offset);
}

bool parse_chunk(const TransferNames& names, std::string_view payload, Chunk* out) {
    const std::string prefix = transfer_head(names) + " " + names.file + " 0 0 ";
    if (payload.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = payload.substr(prefix.size());
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
    if (!take_number(&rest, 1, &end) || !take_number(&rest, UINT64_MAX, &offset) ||
        !take_number(&rest, kChunkSize, &count) || rest.size() != count) {
        return false;
    }
    out->end = end == 1;
    out->offset = offset;
    out->data = rest;
    return true;
}

bool is_file_error_for(std::string_view payload, std::uint16_t command) {
    if (!is_own_answer(payload)) return false;
    const std::vector<std::string> words = split_words(payload);
    return words.size() >= 2 && words[1] == std::to_string(command);
}

std::string file_error_text(const std::string& action, std::string_view payload) {
    // The gateway's four texts, as a person would say them; it says "File not exist." for a
    // name it refuses too, which is no file this client may touch.
    struct Words {
        const char* text;
        const char* words;
    };
    static constexpr Words kWords[] = {
        {"File not exist.", "no such file"},
        {"Cannnot open file.", "it cannot open the file"},
        {"Seek file error.", "it cannot seek in the file"},
        {"Write file error.", "it cannot write the file (a full disk?)"},
    };
    const std::vector<std::string> words = split_words(payload);
    std::string sentence = "the gateway could not " + action;
    if (words.size() >= 3) {
        for (const Words& known : kWords) {
            if (words[2] == known.text) {
                sentence += ": ";
                sentence += known.words;
                break;
            }
        }
        return sentence + " (answer 999 to command " + words[1] + ": \"" + shown(words[2]) + "\")";
    }
    return sentence + " (answer 999: " + shown(payload) + ")";
}

bool parse_offer(std::string_view text, std::string* file, std::string* label) {
    const std::vector<std::string> words = split_words(text);
    if (words.empty()) return false;
    *file = words[0];
    *label = words.size() > 1 ? words[1] : std::string();
    return true;
}

}  // namespace zvl
