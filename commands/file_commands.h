// The file service: create and delete files in the working directory, and read and write
// them in chunks of at most 1024 bytes.
#pragma once

#include <cstdint>

#include "gateway/command_table.h"
#include "gateway/services.h"
#include "wire/codes.h"
#include "wire/limits.h"

struct Gateway;
struct Peer;

// The file service's counts of the whole run, for the status snapshot.
struct FileTotals {
    std::uint64_t created;
    std::uint64_t deleted;
    std::uint64_t refused;  // requests naming a file the rules refuse
    std::uint64_t bytes_read;
    std::uint64_t bytes_written;
    std::uint64_t reserve_refusals;  // creations and writes the disk's reserve stopped
};

// The file service's record. The disk's reserve is the platform's to judge at every
// creation and write; only the refusals are kept here.
struct FileService {
    std::int32_t counter;  // the next created file's name; 1 at start
    FileTotals totals;
};

// The file service's key in the gateway's services.
extern const ServiceKey kFileService;

// The names counted from 1, nothing counted.
void file_service_init(FileService* files);
// The record the program registered with the gateway, or null.
FileService* file_service_of(const Gateway* gateway);
// The file service's status contributor: record is its FileService.
void file_service_write_totals(const void* record, StatusOut* out);

// Commands 191 and 202. The names are the commands' own; the files they make are not
// temporary: they stay in the working directory for the peers, and nothing removes them
// but a delete command. Clients' commands: the sender's peer is never null.
void create_temp_file(const FrameSender* sender, std::uint32_t code, std::uint32_t length,
                      char* text);
void create_temp_file_notify(const FrameSender* sender, std::uint32_t code, std::uint32_t length,
                             char* text);
void delete_file(const FrameSender* sender, std::uint32_t code, std::uint32_t length, char* text);
void read_chunk(const FrameSender* sender, std::uint32_t code, std::uint32_t length, char* text);
void write_chunk(const FrameSender* sender, std::uint32_t code, std::uint32_t length, char* text);

// Peers of the gateway's own user on its own machine (Peer::trusted_local) may name any
// file. Every other peer may name only a plain file inside the working directory: not
// absolute, no / or \, no drive prefix, not "." or "..", not empty, not a Windows device.
bool file_name_allowed(const Peer* peer, const char* name);
