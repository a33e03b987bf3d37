// The command line of quorvel-client: subcommands, their operands and options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/limits.h"

namespace zvc {

enum class Command {
    None,
    Register,
    Send,
    Listen,
    Devices,
    Search,
    Get,
    Put,
    Delete,
    Device,
    Announcements,
    Status,
    Top,
};

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = kGatewayTcpPort;
    int timeout_ms = 5000;
    bool help = false;
    bool version = false;     // --version: print the version and exit
    bool once = false;        // register: exit after the answer; devices: after the list
    bool json = false;        // devices: JSON instead of text
    int wait_ms = -1;         // search: how long to watch registrations (< 0: not at all)
    bool quiet = false;       // get, put: no progress bar
    bool reply = false;       // send: wait for one frame and print it
    std::int64_t count = -1;  // listen: stop after this many frames; top: refreshes
    int role = 0;             // listen: the role it registers with
    int window = 8;           // get: chunk requests outstanding at once

    // --timeout was given (announcements: listen that long).
    bool timeout_set = false;
    // listen: write the connection's name into this file.
    std::string name_file;
    // device:
    std::string gateway;  // --gateway: connect here instead of discovering the gateway
    std::string hwaddr;   // --hwaddr: the first device's hardware address
    std::string address;  // --address: the address text to register with
    bool echo = false;    // --echo: send every relayed frame back to its sender
    std::string files;    // --files: fetch the files tools hand over (202) into this folder
    std::uint64_t max_size = std::uint64_t{256} << 20;  // --max-size: largest file fetched
    bool prometheus = false;                            // status: the Prometheus text format
    std::string socket;      // status, top: the status channel's path (empty: look for it)
    int interval_ms = 1000;  // top: time between refreshes
};

struct Invocation {
    Command command = Command::None;
    Options options;
    std::vector<std::string> operands;
};

// device --count: the gateway's 64 places hold its listener and endpoints too.
inline constexpr std::int64_t kMaxDevices = 60;
// get --window: the library takes up to 8 chunk requests in flight (zv_get_stream).
inline constexpr int kMaxGetWindow = 8;

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Parses argv (argv[0] is the program). On a usage error returns false and fills *error
// with one line; invocation->command then says which subcommand's help to point to.
bool parse_command_line(int argc, const char* const* argv, Invocation* invocation,
                        std::string* error);

// "quorvel-client 1.0.0": the program and the project's version.
std::string version_text();

// The help text of one subcommand, or of the program for Command::None.
std::string usage_text(Command command);
const char* command_name(Command command);

// Operand checks shared with the subcommands.
bool valid_role(const std::string& text, int* role);
bool valid_hardware_address(const std::string& text);
bool valid_ipv4(const std::string& text);
// The last component of a path, with either separator ("dir/a.txt", "C:\\b.txt").
std::string base_name(const std::string& path);

}  // namespace zvc
