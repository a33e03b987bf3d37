// A small NATS client for the broker benchmarks, core protocol only: INFO, CONNECT,
// PING/PONG, SUB, PUB and MSG. The hand-shakes block (on a socket made by connect_tcp, whose
// time-outs bound them); PUB is built and MSG taken apart here, sent and read by the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zvbench::nats {

// The longest control line accepted (INFO is the long one, a few hundred bytes).
constexpr std::size_t kMaxLine = 16384;

enum class Parse { kMessage, kOther, kIncomplete, kMalformed };

// One server operation found at the start of a buffer.
struct Operation {
    std::string_view subject;  // MSG only
    std::string_view payload;  // MSG only
    std::string_view line;     // the control line without its CR LF
    std::size_t total = 0;     // bytes the operation takes, payload and its CR LF included
};

// The operation at the start of data: kMessage for MSG, kOther for INFO, PING, PONG, +OK and
// -ERR (op->line tells which), kIncomplete when more bytes are needed, kMalformed for anything
// else, a MSG whose size field is not a number or whose payload does not end in CR LF, and a
// line longer than kMaxLine.
Parse parse(std::string_view data, Operation* op);

// Appends "PUB subject size CR LF payload CR LF".
void append_pub(std::string* out, std::string_view subject, std::string_view payload);

// Reads the server's INFO, sends CONNECT (not verbose, so no +OK follows each operation)
// and a PING, and waits for the PONG. Bytes read past it are left in *pending.
bool connect(int fd, std::string* pending);

// SUB subject with subscription id sid, then a PING; the PONG shows that the server has the
// subscription. Bytes read past it are left in *pending.
bool subscribe(int fd, std::string_view subject, int sid, std::string* pending);

}  // namespace zvbench::nats
