// The command codes of the wire, each written here once. The gateway's handlers and replies,
// the command-line client and the benchmarks all take their numbers from this table, so a
// code cannot drift between the side that sends it and the side that reads it.
#pragma once

#include <cstdint>

// A frame's code field is 16 bits wide.
inline constexpr std::uint16_t kCodeSearch = 22;                  // device search (no answer)
inline constexpr std::uint16_t kCodeAnnounce = 23;                // an address, to UDP 12390
inline constexpr std::uint16_t kCodeRegisterAnswer = 24;          // the peer's own name
inline constexpr std::uint16_t kCodeRegister = 25;                // role [n hwaddr addrtext]
inline constexpr std::uint16_t kCodeNotice = 26;                  // a device, to watchers
inline constexpr std::uint16_t kCodeDeparture = 174;              // a device left, to watchers
inline constexpr std::uint16_t kCodeCreateFile = 191;             // answered with 193
inline constexpr std::uint16_t kCodeLastChunkWritten = 192;       // mode other than 2
inline constexpr std::uint16_t kCodeChunkRequest = 193;           // both ways
inline constexpr std::uint16_t kCodeChunk = 194;                  // both ways, raw bytes after
inline constexpr std::uint16_t kCodeDeleteFile = 197;             // answered with 198 or 999
inline constexpr std::uint16_t kCodeFileDeleted = 198;            // answer to 197
inline constexpr std::uint16_t kCodeChunkReport = 199;            // after every chunk written
inline constexpr std::uint16_t kCodeCreateFileNotify = 202;       // both ways
inline constexpr std::uint16_t kCodeLastChunkWrittenMode2 = 203;  // mode 2
inline constexpr std::uint16_t kCodeDeleteFile2 = 205;            // answered with 206 or 999
inline constexpr std::uint16_t kCodeFileDeleted2 = 206;           // answer to 205
inline constexpr std::uint16_t kCodeFileError = 999;              // a file command failed

// The codes the gateway answers itself, in the order it registers them; every other code is
// relayed to the peer that the frame's first word names.
inline constexpr int kGatewayCommandCount = 8;
inline constexpr std::uint16_t kGatewayCommandCodes[kGatewayCommandCount] = {
    kCodeRegister,    kCodeCreateFile,   kCodeDeleteFile, kCodeCreateFileNotify,
    kCodeDeleteFile2, kCodeChunkRequest, kCodeChunk,      kCodeSearch,
};

// True for the codes the gateway answers itself.
constexpr bool gateway_answers(std::uint32_t code) {
    for (std::uint16_t own : kGatewayCommandCodes) {
        if (own == code) return true;
    }
    return false;
}
