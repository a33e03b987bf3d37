/*
 * Implements the NATS client declared in nats.h. parse reads one CR LF terminated control line
 * from a byte buffer and, for MSG, the payload and its CR LF that follow. connect and subscribe
 * send their text and then block in wait_pong, which feeds parse from the caller's pending string.
 * wait_pong erases each whole operation it handles and appends each recv to the same string, so
 * bytes read past the PONG stay there for the caller.
 */
#include "bench/nats.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "bench/bench_net.h"

namespace zvbench::nats {

namespace {

constexpr std::string_view kCrLf = "\r\n";

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The blank-separated fields of a control line, at most max of them; -1 when there are more.
int split_fields(std::string_view line, std::string_view* fields, int max) {
    int count = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at == line.size()) break;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        // The limit is checked only when a further field is found, so a line with exactly max
        // fields returns max. With max 4 and five fields, it returns -1 before writing a fifth.
        if (count == max) return -1;
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    return count;
}

// Reads until the PONG that answers our PING; -ERR or anything unexpected fails. A PING of
// the server is answered on the way.
bool wait_pong(int fd, std::string* pending) {
    char buffer[4096];
    while (true) {
        Operation op;
        const Parse result = parse(*pending, &op);
        // A MSG that arrives before the PONG fails the hand-shake rather than being kept.
        if (result == Parse::kMalformed || result == Parse::kMessage) return false;
        if (result == Parse::kOther) {
            // The line is copied because op.line points into *pending, and the erase below shifts
            // those bytes.
            const std::string line(op.line);
            pending->erase(0, op.total);
            if (line == "PONG") return true;
            if (starts_with(line, "-ERR")) return false;
            if (line == "PING" && !send_all(fd, "PONG\r\n", 6)) return false;
            continue;
        }
        // It blocks on recv only when no whole operation is queued.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending->append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

Parse parse(std::string_view data, Operation* op) {
    const std::size_t end = data.find(kCrLf);
    if (end == std::string_view::npos) {
        // With no CR LF in more than kMaxLine bytes, no acceptable line can form, so the data is
        // malformed rather than left waiting.
        return data.size() > kMaxLine ? Parse::kMalformed : Parse::kIncomplete;
    }
    if (end > kMaxLine) return Parse::kMalformed;
    op->line = data.substr(0, end);
    op->total = end + 2;
    if (!starts_with(op->line, "MSG ")) {
        for (std::string_view known : {"INFO ", "PING", "PONG", "+OK", "-ERR"}) {
            if (starts_with(op->line, known)) return Parse::kOther;
        }
        return Parse::kMalformed;
    }
    // MSG <subject> <sid> [reply-to] <size>
    std::string_view fields[5];
    // For "MSG foo 9 5", the fields are foo, 9 and 5, so count is 3 and the size text is "5". Five
    // or more fields give -1 and fail.
    const int count = split_fields(op->line.substr(4), fields, 4);
    if (count != 3 && count != 4) return Parse::kMalformed;
    // The size is always the last field, whether or not a reply-to field is present.
    const std::string_view size_text = fields[count - 1];
    std::size_t size = 0;
    const auto [ptr, ec] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    if (ec != std::errc() || ptr != size_text.data() + size_text.size()) return Parse::kMalformed;
    // For "MSG a 1 5", total is 11 and seven more bytes are needed: five of payload and the CR LF.
    if (data.size() - op->total < size + 2) return Parse::kIncomplete;
    if (data.substr(op->total + size, 2) != kCrLf) return Parse::kMalformed;
    op->subject = fields[0];
    op->payload = data.substr(op->total, size);
    // total now covers the line, the payload and its CR LF, so the caller can erase the whole
    // operation at once.
    op->total += size + 2;
    return Parse::kMessage;
}

void append_pub(std::string* out, std::string_view subject, std::string_view payload) {
    out->append("PUB ");
    out->append(subject);
    out->push_back(' ');
    out->append(std::to_string(payload.size()));
    out->append(kCrLf);
    out->append(payload);
    out->append(kCrLf);
}

bool connect(int fd, std::string* pending) {
    char buffer[4096];
    // It waits for the server's first line and fails once more than kMaxLine bytes have arrived
    // without a CR LF.
    while (pending->find(kCrLf) == std::string::npos) {
        if (pending->size() > kMaxLine) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending->append(buffer, static_cast<std::size_t>(n));
    }
    if (!starts_with(*pending, "INFO ")) return false;
    pending->erase(0, pending->find(kCrLf) + 2);
    const std::string hello =
        "CONNECT {\"verbose\":false,\"pedantic\":false,\"lang\":\"c++\",\"version\":\"1\","
        "\"protocol\":1,\"echo\":true}\r\nPING\r\n";
    // With verbose off, no +OK follows CONNECT, so the PONG to the trailing PING is the only sign
    // that the server took CONNECT.
    return send_all(fd, hello.data(), hello.size()) && wait_pong(fd, pending);
}

bool subscribe(int fd, std::string_view subject, int sid, std::string* pending) {
    std::string out = "SUB ";
    out.append(subject);
    out.append(" ");
    out.append(std::to_string(sid));
    // The server answers the PING only after the SUB before it, so the PONG confirms the
    // subscription.
    out.append("\r\nPING\r\n");
    return send_all(fd, out.data(), out.size()) && wait_pong(fd, pending);
}

}  // namespace zvbench::nats
