// The file service: create and delete files in the working directory, and read and write
// them in chunks of at most 1024 bytes.
#pragma once

#include <cstdint>

#include "wire/codes.h"
#include "wire/limits.h"

struct Peer;

// Commands 191 and 202. The names are the commands' own; the files they make are not
// temporary: they stay in the working directory for the peers, and nothing removes them
// but a delete command.
void create_temp_file(Peer* peer, std::uint32_t code, std::uint32_t length, char* text);
void create_temp_file_notify(Peer* peer, std::uint32_t code, std::uint32_t length, char* text);
void delete_file(Peer* peer, std::uint32_t code, std::uint32_t length, char* text);
void read_chunk(Peer* peer, std::uint32_t code, std::uint32_t length, char* text);
void write_chunk(Peer* peer, std::uint32_t code, std::uint32_t length, char* text);

// Peers of the gateway's own user on its own machine (Peer::trusted_local) may name any
// file. Every other peer may name only a plain file inside the working directory: not
// absolute, no / or \, no drive prefix, not "." or "..", not empty, not a Windows device.
bool file_name_allowed(const Peer* peer, const char* name);
