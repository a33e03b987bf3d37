// The command table: the codes the gateway answers itself, kept sorted for a binary
// search. Rows are added in batches of eight and live until program exit.
#pragma once

#include <cstdint>

struct Connection;
struct Peer;

// Who sent a frame: always its connection; its Peer for a client, null for a UDP
// endpoint, which has none. held_back marks a frame a datagram carried behind the one
// request it may make: the handler only counts it, if it counts such frames at all.
struct FrameSender {
    Connection* connection;
    Peer* peer;
    bool held_back;
};

// Called with the sender, the code, the payload length and the payload, which is
// NUL-terminated at payload[length] while the handler runs and may be split in place. The
// handler must not keep pointers into it. Rows without kCommandFromDatagram are run for
// clients only: their sender's peer is never null.
using CommandHandler = void (*)(const FrameSender* sender, std::uint32_t code, std::uint32_t length,
                                char* payload);

// Row flags.
inline constexpr std::uint32_t kCommandFromDatagram = 1u;  // may run for UDP datagrams

struct CommandEntry {
    std::uint32_t code;
    CommandHandler handler;
    std::uint32_t flags;
};

inline constexpr int kCommandBatchSize = 8;

struct CommandTable {
    CommandEntry* rows;  // sorted by code
    std::int32_t count;
};

// Adds the rows of an 8-row batch whose codes are not yet present; returns how many, or
// -1 (the table as it was) when the rows could not be allocated. A batch whose codes are
// all present needs no allocation.
int register_commands(CommandTable* table, const CommandEntry* rows);
// The row index of code, or -1.
int find_command(const CommandTable* table, std::uint32_t code);
// Releases the rows; the table is then empty.
void free_commands(CommandTable* table);
