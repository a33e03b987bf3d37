// The file service. Every command opens its file, reads or writes at the offset it names
// (one positioned call, repeated only for a short count), and closes it before answering:
// no transfer state is kept, the offsets travel in the frames.
#include "commands/file_commands.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/transfer.h"
#include "gateway/args.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"
#include "gateway/name_table.h"
#include "gateway/peer.h"
#include "gateway/reply.h"
#include "platform/platform.h"

namespace {

constexpr int kCreateArgs = 4;
constexpr int kDeleteArgs = 2;
constexpr int kChunkRequestArgs = 8;
constexpr int kCounterNameSize = 12;  // "-2147483648" and a NUL
// Enough to step over the files that earlier runs left, yet a bound on one command's work.
constexpr int kCreateTries = 4096;

// The first six positions of both chunk commands and of every frame they send.
struct TransferArgs {
    const char* partner;
    const char* name_a;
    const char* name_b;
    const char* file;
    const char* mode;
    const char* selector;
};

TransferArgs transfer_args(char* const* args) {
    return {args[0], args[1], args[2], args[3], args[4], args[5]};
}

// Decimal text as the C library's atoi reads it in the C locale (white space, an optional
// sign, digits; no digits give 0), but 64 bits wide and stuck at the limits instead of
// overflowing: offsets may pass 2 GiB, and a hostile digit string must not wrap into a
// plausible value. The white space skipped is every reader's is_text_space: the six C
// locale bytes, and never a byte above 0x7F whatever locale the process runs in.
std::int64_t decimal_value(const char* text) {
    while (is_text_space(*text)) ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1u
                                         : static_cast<std::uint64_t>(INT64_MAX);
    std::uint64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const auto digit = static_cast<std::uint64_t>(*text - '0');
        if (magnitude > (limit - digit) / 10u) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10u + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

bool is_mode_2(const char* mode) {
    return decimal_value(mode) == 2;
}

Peer* find_partner(const Peer* asking, const char* name) {
    NameEntry* entry = name_lookup(gateway_of(asking->connection)->names, name);
    return entry == nullptr ? nullptr : entry->peer;
}

// Every try takes the counter's value as the name, whether or not the file can then be
// made, so a name that failed once is not tried again during this run. A name that exists
// already (a file from an earlier run, a link, a FIFO, anything) is left alone and the next
// one is tried: the counter starts at 1 with every run, and the files of earlier runs must
// survive it. After kCreateTries names in use the command fails instead of searching on.
bool create_next_file(FileService& files, char (&name)[kCounterNameSize]) {
    FileTotals& totals = files.totals;
    std::int32_t& counter = files.counter;
    if (!platform::working_directory_has_room()) {
        ++totals.reserve_refusals;
        return false;
    }
    for (int tries = 0; tries < kCreateTries; ++tries) {
        std::snprintf(name, sizeof name, "%d", counter);
        counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + 1u);
        switch (platform::create_served_file(name)) {
            case platform::CreateResult::Made:
                ++totals.created;
                return true;
            case platform::CreateResult::Failed:
                return false;
            case platform::CreateResult::Exists:
                break;
        }
    }
    return false;
}

platform::FileReach reach_of(const Peer* peer) {
    return peer != nullptr && peer->trusted_local ? platform::FileReach::Anywhere
                                                  : platform::FileReach::WorkingDirectory;
}

// The 999 answers: the asking command's first argument, its code and why, in quotes.
// Clients match these texts as they are, the misspelling included.
constexpr const char* kCannotOpen = "Cannnot open file.";
constexpr const char* kNotExist = "File not exist.";
constexpr const char* kSeekError = "Seek file error.";
constexpr const char* kWriteError = "Write file error.";

void send_file_error(Peer* peer, const char* first, std::uint32_t code, const char* why) {
    send_reply(peer, kCodeFileError, "%s %d \"%s\"", first, static_cast<int>(code), why);
}

}  // namespace

// Windows reserves these names in every directory, with any extension: they open devices
// (a serial port, the console), not files in the working directory.
namespace {
bool is_device_name(const char* name) {
    std::size_t stem = std::strcspn(name, ".");
    while (stem > 0 && name[stem - 1] == ' ') --stem;
    if (stem < 3 || stem > 4) return false;
    char upper[5] = {};
    for (std::size_t i = 0; i < stem; ++i) {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    }
    if (stem == 3) {
        for (const char* device : {"CON", "PRN", "AUX", "NUL"}) {
            if (std::strcmp(upper, device) == 0) return true;
        }
        return false;
    }
    bool numbered = std::strncmp(upper, "COM", 3) == 0 || std::strncmp(upper, "LPT", 3) == 0;
    return numbered && upper[3] >= '1' && upper[3] <= '9';
}
}  // namespace

bool file_name_allowed(const Peer* peer, const char* name) {
    if (name == nullptr) return false;
    // Configuration tools of the gateway's own user on its own machine may name files
    // anywhere.
    if (reach_of(peer) == platform::FileReach::Anywhere) return true;
    // Windows drops trailing dots and blanks, so "...", like "." and "..", names a directory.
    if (name[std::strspn(name, ". ")] == '\0') return false;
    // No separator of either system. A colon is refused anywhere: at the front it is a drive
    // prefix ("C:x" is relative to another directory), further on a Windows stream name.
    if (std::strpbrk(name, "/\\:") != nullptr) return false;
    return !is_device_name(name);
}

const ServiceKey kFileService{"file service"};

void file_service_init(FileService* files) {
    *files = FileService{};
    files->counter = 1;
}

FileService* file_service_of(const Gateway* gateway) {
    return static_cast<FileService*>(services_find(&gateway->services, &kFileService));
}

void file_service_write_totals(const void* record, StatusOut* out) {
    const FileTotals& totals = static_cast<const FileService*>(record)->totals;
    status_out_count(out, "files_created", totals.created);
    status_out_count(out, "files_deleted", totals.deleted);
    status_out_count(out, "files_refused", totals.refused);
    status_out_count(out, "file_bytes_read", totals.bytes_read);
    status_out_count(out, "file_bytes_written", totals.bytes_written);
    status_out_count(out, "reserve_refusals", totals.reserve_refusals);
}

namespace {

// The common start of both create commands: a request with too few arguments is dropped,
// and a file that cannot be made is answered with 999 naming the command.
bool split_and_create(Peer* peer, std::uint32_t code, char* text, char* (&args)[kCreateArgs],
                      char (&name)[kCounterNameSize]) {
    FileService* files = file_service_of(gateway_of(peer->connection));
    if (files == nullptr) return false;
    if (split_args(text, args, kCreateArgs) < kCreateArgs) return false;
    if (!create_next_file(*files, name)) {
        send_file_error(peer, args[0], code, kCannotOpen);
        return false;
    }
    return true;
}

}  // namespace

void create_temp_file(const FrameSender* sender, std::uint32_t /*code*/, std::uint32_t /*length*/,
                      char* text) {
    Peer* peer = sender->peer;
    char* args[kCreateArgs];
    char name[kCounterNameSize];
    if (!split_and_create(peer, kCodeCreateFile, text, args, name)) return;
    send_reply(peer, kCodeChunkRequest, "%s \"%s\" \"%s\" %s %s 0 0 %d", args[0], args[1], args[2],
               name, args[3], kChunkSize);
}

void create_temp_file_notify(const FrameSender* sender, std::uint32_t /*code*/,
                             std::uint32_t /*length*/, char* text) {
    Peer* peer = sender->peer;
    char* args[kCreateArgs];
    char name[kCounterNameSize];
    if (!split_and_create(peer, kCodeCreateFileNotify, text, args, name)) return;
    const char* own_name = peer_name(peer);
    if (Peer* partner = find_partner(peer, args[0])) {
        send_reply(partner, kCodeCreateFileNotify, "%s \"%s\" \"%s\" %s", own_name, args[1],
                   args[2], args[3]);
    }
    send_reply(peer, kCodeChunkRequest, "%s %s \"%s\" \"%s\" %s 2 0 0 %d", own_name, args[0],
               args[1], args[2], name, kChunkSize);
}

void delete_file(const FrameSender* sender, std::uint32_t code, std::uint32_t /*length*/,
                 char* text) {
    Peer* peer = sender->peer;
    FileService* files = file_service_of(gateway_of(sender->connection));
    if (files == nullptr) return;
    char* args[kDeleteArgs];
    if (split_args(text, args, kDeleteArgs) < kDeleteArgs) return;
    // A name a remote peer may not use, or one that is not a regular file (a directory, a
    // device, a FIFO), is answered like a file that is not there.
    FileTotals& totals = files->totals;
    const bool allowed = file_name_allowed(peer, args[1]);
    if (!allowed || platform::remove_served_file(args[1], reach_of(peer)) != 0) {
        if (!allowed) ++totals.refused;
        send_file_error(peer, args[0], code, kNotExist);
        return;
    }
    ++totals.deleted;
    send_reply(peer, code + 1, "%s OK", args[0]);
}

void read_chunk(const FrameSender* sender, std::uint32_t /*code*/, std::uint32_t /*length*/,
                char* text) {
    Peer* peer = sender->peer;
    FileService* files = file_service_of(gateway_of(sender->connection));
    if (files == nullptr) return;
    char* args[kChunkRequestArgs];
    if (split_args(text, args, kChunkRequestArgs) < kChunkRequestArgs) return;
    const TransferArgs transfer = transfer_args(args);
    const char* path = decimal_value(transfer.selector) != 0 ? transfer.name_a : transfer.file;
    // This command answers no errors: a refused name, or one that is not a regular file,
    // ends it like a missing file.
    FileTotals& totals = files->totals;
    if (!file_name_allowed(peer, path)) {
        ++totals.refused;
        return;
    }
    const std::int64_t offset = decimal_value(args[6]);
    // Taken as unsigned, so a negative size asks for a whole chunk too.
    auto wanted = static_cast<std::uint64_t>(decimal_value(args[7]));
    if (wanted > static_cast<std::uint64_t>(kChunkSize)) wanted = kChunkSize;
    char data[kChunkSize];
    // One read of the chunk itself: a stream would read 4 KiB to answer 1 KiB, and the
    // file is opened afresh for every chunk. The end flag is set only by a read that tried
    // to go past the end: a chunk ending exactly at the end of the file reports 0, and the
    // next request gets 0 bytes and the flag.
    bool at_end = false;
    const int read = platform::read_served_file(path, reach_of(peer), offset, data,
                                                static_cast<int>(wanted), &at_end);
    if (read < 0) return;
    totals.bytes_read += static_cast<std::uint64_t>(read);
    const auto count = static_cast<std::size_t>(read);
    const int end_flag = at_end ? 1 : 0;

    const int n = static_cast<int>(count);
    const auto at = static_cast<long long>(offset);
    // The text area is 2044 bytes and the data follows it in the same frame. Formatting
    // with room for 2045 lets a text of exactly 2044 bytes through: its terminator lands on
    // the first data byte, which the copy below overwrites.
    char frame[kFrameHeaderSize + kMaxFramePayload + kChunkSize];
    char* area = frame + kFrameHeaderSize;
    const int t = std::snprintf(area, kMaxFramePayload + 1, "%s \"%s\" \"%s\" %s %s %s %d %lld %d ",
                                transfer.partner, transfer.name_a, transfer.name_b, transfer.file,
                                transfer.mode, transfer.selector, end_flag, at, n);
    // A cut text would shift the data into the argument positions: send nothing instead.
    if (t < 0 || t > kMaxFramePayload) return;
    std::memcpy(area + t, data, count);
    frame_write_header(frame, static_cast<std::uint32_t>(t + n), kCodeChunk);
    conn_send(peer->connection, frame, kFrameHeaderSize + t + n);

    if (is_mode_2(transfer.mode)) {
        send_reply_whole(peer->connection, kCodeChunkReport, "%s \"%s\" \"%s\" %s %s %d %lld %d 0",
                         transfer.partner, transfer.name_a, transfer.name_b, transfer.mode,
                         transfer.selector, end_flag, at, n);
        return;
    }
    Peer* partner = find_partner(peer, transfer.partner);
    if (partner == nullptr) return;
    send_reply_whole(partner->connection, kCodeChunkReport, "%s \"%s\" \"%s\" %s %s %d %lld %d 1",
                     peer_name(peer), transfer.name_a, transfer.name_b, transfer.mode,
                     transfer.selector, end_flag, at, n);
}

void write_chunk(const FrameSender* sender, std::uint32_t code, std::uint32_t length, char* text) {
    Peer* peer = sender->peer;
    FileService* files = file_service_of(gateway_of(sender->connection));
    if (files == nullptr) return;
    char* args[kMaxFields];
    char* rest = nullptr;
    if (split_fields(text, args, &rest) < kMaxFields) return;
    const TransferArgs transfer = transfer_args(args);
    const char* last = args[6];
    const std::int64_t offset = decimal_value(args[7]);
    // Only bytes that came with the frame can be written: a size the data does not cover,
    // or a negative one, writes nothing. The rest is null when field 9 ended the text.
    const char* frame_end = text + length;
    const std::int64_t available =
        rest != nullptr && rest >= text && rest <= frame_end ? frame_end - rest : 0;
    const std::int64_t size = decimal_value(args[8]);
    const bool size_valid = size >= 0 && size <= available && offset <= INT64_MAX - size;
    // A refused name, or one that is not a regular file, is answered like a file that
    // cannot be opened; a write the disk's reserve or a size limit stops, as a short write.
    FileTotals& totals = files->totals;
    const bool allowed = file_name_allowed(peer, transfer.file);
    if (!allowed) ++totals.refused;
    const platform::WriteResult result =
        allowed ? platform::write_served_file(transfer.file, reach_of(peer), offset, rest,
                                              size_valid ? size : -1)
                : platform::WriteResult::CannotOpen;
    switch (result) {
        case platform::WriteResult::CannotOpen:
            send_file_error(peer, transfer.partner, code, kCannotOpen);
            return;
        case platform::WriteResult::SeekFailed:
            send_file_error(peer, transfer.partner, code, kSeekError);
            return;
        case platform::WriteResult::WriteFailed:
            // A size the frame does not carry fails here too; only a real write counts.
            if (size_valid) ++totals.reserve_refusals;
            send_file_error(peer, transfer.partner, code, kWriteError);
            return;
        case platform::WriteResult::Written:
            break;
    }
    if (size > 0) totals.bytes_written += static_cast<std::uint64_t>(size);

    const char* own_name = peer_name(peer);
    const auto at = static_cast<long long>(offset);
    const int n = static_cast<int>(size);
    const bool mode_2 = is_mode_2(transfer.mode);
    if (!mode_2) {
        send_reply(peer, kCodeChunkReport, "%s \"%s\" \"%s\" %s %s %s %lld %d 0", transfer.partner,
                   transfer.name_a, transfer.name_b, transfer.mode, transfer.selector, last, at, n);
    } else if (Peer* partner = find_partner(peer, transfer.partner)) {
        send_reply(partner, kCodeChunkReport, "%s \"%s\" \"%s\" %s %s %s %lld %d 1", own_name,
                   transfer.name_a, transfer.name_b, transfer.mode, transfer.selector, last, at, n);
    }

    if (decimal_value(last) != 0) {
        if (mode_2) {
            send_reply(peer, kCodeLastChunkWrittenMode2, "%s %s \"%s\" \"%s\" %s", own_name,
                       transfer.partner, transfer.name_a, transfer.name_b, transfer.file);
        } else {
            send_reply(peer, kCodeLastChunkWritten, "%s \"%s\" \"%s\" %s %s", transfer.partner,
                       transfer.name_a, transfer.name_b, transfer.file, transfer.mode);
        }
        return;
    }
    const long long next = at + n;
    if (mode_2) {
        send_reply(peer, kCodeChunkRequest, "%s %s \"%s\" \"%s\" %s %s %s %lld %d", own_name,
                   transfer.partner, transfer.name_a, transfer.name_b, transfer.file, transfer.mode,
                   transfer.selector, next, kChunkSize);
    } else {
        send_reply(peer, kCodeChunkRequest, "%s \"%s\" \"%s\" %s %s %s %lld %d", transfer.partner,
                   transfer.name_a, transfer.name_b, transfer.file, transfer.mode,
                   transfer.selector, next, kChunkSize);
    }
}
