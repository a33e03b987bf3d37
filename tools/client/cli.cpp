/*
 * Turns the client's command line into an Invocation, a subcommand with its options and operands,
 * and builds the help text from the same tables. parse_command_line walks argv once. It looks the
 * first plain word up in kCommands and each option in kOptions, runs that option's action on the
 * Options at once and remembers its name. Only after the walk, with the subcommand known, does it
 * check each remembered option against the subcommand's bit and pass the operands to
 * check_operands, which may also fill in get's default LOCAL. usage_text assembles the overview or
 * one subcommand's help from kCommands and the common-option texts.
 */
#include "tools/client/cli.h"

#include <cctype>
#include <cstdint>
#include <string_view>

#include "tools/client/device.h"
#include "tools/client/text.h"
#include "wire/codes.h"
#include "wire/frame_header.h"
#include "wire/text.h"

namespace zvc {
namespace {

// One subcommand's row for lookup and help: name is matched whole against the first non-option
// word, synopsis appears both in the overview and in the subcommand's usage line, and text is
// printed as written, so its line breaks are the help's.
struct CommandInfo {
    Command command;
    const char* name;
    const char* synopsis;
    const char* text;
    const char* options;  // the options of this subcommand besides the common ones
};

// common_options_of drops lines of this text by their leading characters ("  --host ", "  --port
// ", "  --timeout " and the "(default 5" continuation), so rewording those lines must keep their
// prefixes or the filter stops removing them.
constexpr const char* kCommonOptions =
    "Common options:\n"
    "  --host HOST       gateway address or host name (default 127.0.0.1)\n"
    "  --port PORT       gateway TCP port (default 52554)\n"
    "  --timeout SECS    how long to wait for the connection and for each answer\n"
    "                    (default 5; fractions allowed)\n"
    "  -h, --help        show this help and exit\n"
    "  --version         show the version and exit\n";

// The subcommands that read the local status channel take no --host or --port.
constexpr const char* kLocalCommonOptions =
    "Common options:\n"
    "  --timeout SECS    how long to wait for the status (default 5; fractions allowed)\n"
    "  -h, --help        show this help and exit\n"
    "  --version         show the version and exit\n";

// Appended at the end of every usage text, the overview as well as each subcommand's help.
constexpr const char* kExitText =
    "Exit status: 0 success, 1 failure (error answer, time-out, lost connection), "
    "2 usage error,\n130 after Ctrl-C (SIGINT), 143 after SIGTERM.\n";

// Drives subcommand lookup, command_name and the help; the overview lists the synopses in this
// order. find_info and find_command_named return the first match, so each Command and each name
// should appear only once.
const CommandInfo kCommands[] = {
    {Command::Register, "register", "register ROLE [HWADDR ADDRTEXT]",
     "Registers with the gateway (command 25) and prints the name the gateway gave this\n"
     "connection. Then prints every notice it receives, one per line, until interrupted:\n"
     "  26 NAME MATCH   a role-2 peer is present (MATCH 1: it answered a device search)\n"
     "  174 NAME        a role-2 peer left\n"
     "ROLE is 0 to 15. HWADDR is six hexadecimal bytes joined by ':'; a registration\n"
     "with it ends every connection that recorded the same hardware address, the\n"
     "registering one included when it repeats its own address. ADDRTEXT is the\n"
     "address text compared with a pending device search (at most 39 characters).\n",
     "  --once            exit after the gateway's answer\n"},
    {Command::Send, "send", "send CODE TARGET [TEXT...]",
     "Sends one frame with code CODE to the peer named TARGET (its address:port); the\n"
     "gateway relays it with this connection's name in place of TARGET. The words of\n"
     "TEXT follow, joined by single blanks. Codes the gateway answers itself (22, 25,\n"
     "191, 193, 194, 197, 202, 205) are not relayed and are refused here. Exits once\n"
     "the gateway has taken the frame. A frame to a name no peer has is dropped by the\n"
     "gateway without a word: nothing tells the sender.\n",
     "  --reply           wait for one frame and print it as listen does\n"},
    {Command::Listen, "listen", "listen",
     "Registers (role 0 unless --role says otherwise) and writes one line on standard\n"
     "error, \"listening as NAME\", NAME being the connection's name that senders use\n"
     "as TARGET. Then prints every frame it receives on standard output, one per line:\n"
     "the code, a blank and the payload (the sender's name first, as the gateway put\n"
     "it there), with a backslash doubled, tab, CR and LF as \\t \\r \\n, other\n"
     "controls and bytes that are not UTF-8 as \\xhh, C1 controls and bidirectional\n"
     "overrides as \\uhhhh. --json gives the exact bytes.\n",
     "  --role ROLE       register with this role (0 to 15)\n"
     "  --json            one JSON object per frame: code, sender (the peer name the\n"
     "                    payload begins with, or null), payload (a string, exact for\n"
     "                    UTF-8) and payload_base64 (the exact bytes)\n"
     "  --count N         exit after N frames\n"
     "  --name-file FILE  also write the connection's name (and a line end) into FILE\n"},
    {Command::Devices, "devices", "devices",
     "Registers as an observer (role 3) and shows the devices, the peers registered with\n"
     "role 2: each one's name, the time this client learned of it (SINCE) and whether it\n"
     "registered with the address text of a pending device search (SEARCH). On a\n"
     "terminal the table stays current until interrupted; otherwise each change is one\n"
     "line:\n"
     "  listed NAME SINCE SEARCH   present when this client registered\n"
     "  added NAME SINCE SEARCH    registered since\n"
     "  updated NAME SINCE yes     registered again, now found by a search\n"
     "  removed NAME               left\n"
     "SINCE is the local time as HH:MM:SS, SEARCH is yes or no. The listed lines end\n"
     "with \"watching as NAME\" (this connection's name) on standard error.\n"
     "When the gateway goes away (a restart), the watch says so on standard error,\n"
     "connects again after 0.5 s, then after twice as long each time up to 10 s, and\n"
     "shows the devices anew: the table is drawn again; through a pipe every device\n"
     "gets a removed line, and the new list its listed lines and a watching line.\n",
     "  --once            print the current list (NAME and SEARCH) and exit\n"
     "  --json            print JSON: one object per change with event and name, and\n"
     "                    for all but removed since (UTC) and search (true or false);\n"
     "                    with --once one array of the devices (name, search)\n"},
    {Command::Search, "search", "search TARGET",
     "Asks the gateway for a device search (command 22): from each of its addresses it\n"
     "sends an announcement to TARGET (a dotted IPv4 address), UDP port 12390. The\n"
     "gateway sends no answer; without --wait this exits once it has taken the request.\n"
     "With --wait it then prints the name of each device that registers with TARGET as\n"
     "its address text within SECS seconds, and exits with 0 when one did and 1 when\n"
     "none did. The gateway forgets a search at the second announcement tick after it,\n"
     "counting the 10-second ticks of all its addresses together (one address: 10 to 20\n"
     "seconds; several addresses: sooner, at worst within 10), and whenever it starts\n"
     "announcing on a new address; so the search is repeated every 5 seconds. A device that an\n"
     "earlier search found already is not reported again: the gateway keeps that mark\n"
     "for the life of its connection.\n",
     "  --wait SECS       watch registrations for SECS seconds (fractions allowed)\n"},
    {Command::Get, "get", "get REMOTE [LOCAL]",
     "Downloads the gateway file REMOTE, 1024 bytes per request, into LOCAL (default:\n"
     "the last part of REMOTE; '-' writes to standard output). The file is written\n"
     "under LOCAL.part and renamed when complete. Peers on other machines may name only\n"
     "plain files in the gateway's working directory. The gateway sends nothing for a\n"
     "missing or refused file; a frame the client sends to itself behind its first\n"
     "requests comes back first, and the client ends at once with status 1. Interrupted\n"
     "(Ctrl-C, SIGTERM), it removes LOCAL.part and exits with 130 or 143.\n",
     "  -q, --quiet       no progress bar (it is shown only on a terminal anyway)\n"
     "  --window N        chunk requests outstanding at once, 1 to 8 (default 8)\n"},
    {Command::Put, "put", "put LOCAL",
     "Uploads LOCAL ('-' reads standard input) into a new gateway file (command 191,\n"
     "then 194 per 1024 bytes) and prints the name the gateway gave it. A directory or\n"
     "a file that cannot be read fails before the gateway file is made. A put that is\n"
     "interrupted (Ctrl-C, SIGTERM) deletes the gateway file it made (command 197), says\n"
     "so on standard error and exits with 130 or 143; one that fails after making it\n"
     "deletes it likewise and exits with 1, except when the connection is gone.\n",
     "  -q, --quiet       no progress bar (it is shown only on a terminal anyway)\n"},
    {Command::Delete, "delete", "delete NAME", "Deletes the gateway file NAME (command 197).\n",
     ""},
    {Command::Device, "device", "device",
     "Behaves as a device. Without --gateway it listens on UDP 12390 for the gateway's\n"
     "announcement and connects to the address in the first one it hears. It registers\n"
     "with role 2, its hardware address and its address text (command 25:\n"
     "2 0 HWADDR ADDRTEXT; ADDRTEXT is this side's address of the connection unless\n"
     "--address says otherwise) and prints one line per event on standard output, each\n"
     "starting with the device's current name:\n"
     "  NAME registered HWADDR ADDRTEXT   registered (again)\n"
     "  NAME searched TARGET              a device search for TARGET reached it\n"
     "  NAME frame CODE SENDER TEXT       a frame relayed to it (TEXT as listen shows it)\n"
     "  NAME fetched FILE PATH BYTES      --files: a tool's file is in PATH\n"
     "A device search is answered by a fresh connection that registers with TARGET as\n"
     "its address text: the gateway tells the observers that the searched device\n"
     "answered, and ends the older connection (same hardware address). Each device\n"
     "answers at most one search every 5 s (the rest are dropped and counted on standard\n"
     "error), and one that comes during a fetch waits for the fetch to end. When the\n"
     "connection is lost it connects again after 0.5 s, then twice as long each time up\n"
     "to 10 s, or at once when an announcement is heard, and registers again. When an\n"
     "announcement names another address, it checks its connection with a frame relayed\n"
     "to itself and follows the announcement when that frame does not come back. The\n"
     "default hardware address is 02:XX:XX:XX:00:01, XX taken from the host's name (the\n"
     "same on every start); device I of --count gets that address plus I - 1. UDP 12390\n"
     "is shared with a gateway's device search on the same host. Runs until interrupted\n"
     "(Ctrl-C: status 130, SIGTERM: 143).\n",
     "  --gateway HOST    connect to HOST (address or name) instead of listening for one\n"
     "  --hwaddr HWADDR   the (first) device's hardware address, six hexadecimal bytes\n"
     "  --address TEXT    the address text to register with (at most 39 characters)\n"
     "  --echo            send every relayed frame back to its sender, code and text\n"
     "                    unchanged\n"
     "  --files DIR       on a tool's notice 202 (TOOL \"FILE\" \"NAME\" ...), fetch the\n"
     "                    gateway file FILE with chunk requests into DIR/NAME (with\n"
     "                    --count into DIR/device-I/NAME), mode 0600, never over an\n"
     "                    existing file (a taken NAME becomes NAME-1 ... before its\n"
     "                    extension); FILE and NAME must be plain names (no path, no\n"
     "                    leading dot, printable, at most 255 bytes), else the notice\n"
     "                    is refused. One file is fetched at a time, 4 more wait in\n"
     "                    line, further ones are refused. The gateway file is left to\n"
     "                    the tool that put it there\n"
     "  --max-size SIZE   stop a fetch that grows beyond SIZE bytes (K, M, G allowed;\n"
     "                    default 256M) or would leave less than the file system's\n"
     "                    reserve free (5 %, 16 MiB to 1 GiB); its part file is removed\n"
     "  --count N         N devices (1 to 60), each with its own connection and hardware\n"
     "                    address; the gateway admits at most 16 connections from one\n"
     "                    address other than loopback, so at most 15 devices connect\n"
     "                    from such an address (the 16th place answers searches), and\n"
     "                    the others say so and wait\n"},
    {Command::Announcements, "announcements", "announcements",
     "Listens on UDP 12390, as a device does, and prints every announcement of a gateway\n"
     "it hears, one line each: the local time, the sender's address and port, the\n"
     "announced address, and how it came: broadcast, unicast (the gateway's endpoint\n"
     "answers whoever wrote to it last) or search (a device search for this host).\n"
     "Datagrams that are no announcement are named on standard error. The port is shared\n"
     "with a gateway's device search on the same host. Exits with 1 when --timeout passes\n"
     "with nothing heard.\n",
     "  --once            exit after the first announcement\n"
     "  --timeout SECS    listen this long (default: until interrupted)\n"
     "  --json            one JSON object per announcement: time (UTC), sender, port,\n"
     "                    address, to (the destination, when known), kind\n"},
    {Command::Status, "status", "status",
     "Reads the gateway's status channel, a local socket that only the gateway's user and\n"
     "root may open, and prints what the gateway does: a summary line, the peers (role,\n"
     "frames and bytes each way, frames dropped at a full output, bytes queued), the UDP\n"
     "endpoints (announcements, datagrams, send failures) and the totals since its start.\n"
     "The channel is looked for at $XDG_RUNTIME_DIR/zelvanor/status (a gateway of this\n"
     "user), /tmp/zelvanor-UID/status (one without a runtime directory; only when that\n"
     "directory is this user's with mode 0700), then /run/zelvanor/status (the service);\n"
     "never relative to the current directory. A channel is believed only when the\n"
     "system names its server as this user or root (root also believes the service's).\n"
     "On Windows the gateway names its channel, a port on 127.0.0.1 that serves only its\n"
     "own user, with its process id in %LOCALAPPDATA%\\Zelvanor\\status, and the port is\n"
     "believed only while that process of this user listens on it. It does not use the\n"
     "gateway's TCP port: --host and --port do not apply.\n"
     "Exits with 1 when no gateway runs there, the channel refuses this user or its\n"
     "server is not believed.\n",
     "  --json            print the status document as the gateway sent it\n"
     "  --prometheus      print it in the Prometheus text format (zelvanor_ series), for a\n"
     "                    node exporter's textfile collector\n"
     "  --socket PATH     the status channel to read (Windows: the file naming its port)\n"},
    {Command::Top, "top", "top",
     "Shows what the gateway does, live, from its status channel (see status): the uptime,\n"
     "the peers, devices, observers and endpoints, the frames and bytes per second in and\n"
     "out and the drops per second; then the peers with their rates, the busiest first,\n"
     "and the endpoints. Keys: s changes the sort (traffic, drops, queued, name, age),\n"
     "q leaves, as does Ctrl-C (with status 130); either gives the terminal back as it\n"
     "was. Without a terminal it prints the view once per interval, plain, with a blank\n"
     "line after each. When the gateway goes away (a restart), the view says so and\n"
     "reads the channel again until it is back; only a gateway that cannot be read at\n"
     "the start ends it.\n",
     "  --interval SECS   time between refreshes (default 1; fractions allowed)\n"
     "  --count N         exit after N refreshes\n"
     "  --socket PATH     the status channel to read\n"},
};

// The common options, less those a subcommand does not take: device finds its gateway
// itself (or is given --gateway), and announcements talks to no gateway at all.
std::string common_options_of(Command command) {
    // Device keeps --port and --timeout but loses --host; announcements loses all three. Status
    // and top never come here, because usage_text gives them kLocalCommonOptions instead.
    const bool no_host = command == Command::Device || command == Command::Announcements;
    const bool no_gateway = command == Command::Announcements;
    const std::string_view all(kCommonOptions);
    std::string text;
    std::size_t start = 0;
    while (start < all.size()) {
        // If the text lacked a final line end, find would return npos, end would wrap to 0 and the
        // loop would start over from the beginning without end.
        const std::size_t end = all.find('\n', start) + 1;  // every line ends with one
        const std::string_view line = all.substr(start, end - start);
        start = end;
        // rfind(prefix, 0) == 0 is a starts-with test: it only looks for the prefix at position 0.
        const bool host = line.rfind("  --host ", 0) == 0;
        // The continuation line of --timeout is matched as well, so it is dropped together with
        // its option; announcements lists its own --timeout line in its kCommands entry instead.
        const bool gateway = line.rfind("  --port ", 0) == 0 ||
                             line.rfind("  --timeout ", 0) == 0 ||
                             line.rfind("                    (default 5", 0) == 0;
        // Example for device: "Common options:" is kept, the --host line dropped, the --port,
        // --timeout and continuation lines kept, then -h and --version.
        if ((host && no_host) || (gateway && no_gateway)) continue;
        text += line;
    }
    return text;
}

// Linear scan of kCommands; nullptr for Command::None or any value without a row, which
// command_name turns into an empty string and usage_text into the general overview.
const CommandInfo* find_info(Command command) {
    for (const CommandInfo& info : kCommands) {
        if (info.command == command) return &info;
    }
    return nullptr;
}

// Exact, case-sensitive match on the whole word, with no prefixes or aliases; Command::None tells
// parse_command_line the word is unknown.
Command find_command_named(std::string_view name) {
    for (const CommandInfo& info : kCommands) {
        if (name == info.name) return info.command;
    }
    return Command::None;
}

// Range check in two steps: parse_unsigned bounds the value by high, then low is checked here.
// Every caller passes a low of 0 or more and a high of at most INT64_MAX, so the cast back to
// signed keeps the value. Example: --port 0 passes the first step with bound 65535 and then fails
// the low of 1.
bool parse_int(const std::string& text, std::int64_t low, std::int64_t high, std::int64_t* out) {
    std::uint64_t value = 0;
    if (!parse_unsigned(text, static_cast<std::uint64_t>(high), &value)) return false;
    if (static_cast<std::int64_t>(value) < low) return false;
    *out = static_cast<std::int64_t>(value);
    return true;
}

// Seconds with an optional fraction, to milliseconds: "5", "0.25". Positive, at most a day.
bool parse_seconds(const std::string& text, int* out_ms) {
    // ms first holds whole seconds, then milliseconds. digits counts digits on both sides of the
    // point, so "5", "5." and ".5" are accepted while "." and "" are not.
    std::uint64_t ms = 0;
    std::size_t i = 0;
    int digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        ms = ms * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Stopping as soon as the whole part passes a day also keeps the accumulator from
        // overflowing on a long digit string.
        if (ms > 86400) return false;
    }
    ms *= 1000;
    if (i < text.size() && text[i] == '.') {
        // The first fraction digit is worth 100 ms, the second 10, the third 1; from the fourth on
        // scale is 0, so further digits are accepted and dropped. Example: "0.25" gives 0 + 2*100
        // + 5*10 = 250 ms, and "1.0004" gives 1000.
        std::uint64_t scale = 100;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            ms += static_cast<std::uint64_t>(text[i] - '0') * scale;
            scale /= 10;
        }
    }
    // Refuses trailing text (a sign, a unit, a second point), a total of zero such as "0" or
    // "0.0004", and anything over a day, e.g. "86400.5" = 86400500 ms. out_ms is written only on
    // success.
    if (i != text.size() || digits == 0 || ms == 0 || ms > 86400000) return false;
    *out_ms = static_cast<int>(ms);
    return true;
}

// Guards the gateway file names of get and delete: double quotes, C0 controls and DEL are refused;
// bytes from 0x80 up pass, since each char is compared as unsigned.
bool has_control_or_quote(const std::string& text) {
    for (char c : text) {
        if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// True when any character is whitespace as is_text_space judges it; keeps ADDRTEXT, TARGET and
// --address to a single word.
bool has_space(const std::string& text) {
    for (char c : text) {
        if (is_text_space(c)) return true;
    }
    return false;
}

// The options, each named once: its names, whether it takes a value, the subcommands it
// applies to (one bit per Command) and what it does with its value (empty for a flag).
constexpr unsigned bit(Command command) {
    // Each Command enumerator's value selects one bit, so the enumerators must stay below 32 for
    // an unsigned mask to hold them.
    return 1u << static_cast<unsigned>(command);
}
// All bits are set, Command::None's included; None never meets the applicability check, which
// parse_command_line runs only after a subcommand was found.
constexpr unsigned kEveryCommand = ~0u;
// The status channel is local: no host, no port. device finds its gateway itself (or is
// given --gateway), and announcements talks to no gateway at all.
constexpr unsigned kLocal = bit(Command::Status) | bit(Command::Top);
// The subcommands that take no --port: the two readers of the status channel, and announcements.
constexpr unsigned kNoPort = kLocal | bit(Command::Announcements);
// Adds device to those that take no --host, while device still takes --port. --host and --port
// apply to the complement of these sets, so a new subcommand accepts both unless it is added here.
constexpr unsigned kNoHost = kNoPort | bit(Command::Device);

// Stores the message and returns false, so an option action can fail in a single return statement.
bool fail_with(std::string* error, std::string text) {
    *error = std::move(text);
    return false;
}

using OptionAction = bool (*)(const std::string& value, Options* options, std::string* error);

// One accepted option. commands is a mask of bit() values. action runs the moment the option is
// read, possibly before the subcommand is known, and returns false after setting the error text.
struct OptionInfo {
    const char* name;
    const char* short_name;  // nullptr: none
    bool takes_value;
    unsigned commands;
    OptionAction action;
};

// Every action is a captureless lambda converted to OptionAction; the flag actions return the
// result of assigning true, which is true. Options are applied in command-line order, so a
// repeated option leaves its last value. Checks that depend on the subcommand (--hwaddr's form,
// device's --count limit, --json against --prometheus) wait for check_operands.
const OptionInfo kOptions[] = {
    {"--help", "-h", false, kEveryCommand,
     [](const std::string&, Options* o, std::string*) { return o->help = true; }},
    {"--version", nullptr, false, kEveryCommand,
     [](const std::string&, Options* o, std::string*) { return o->version = true; }},
    {"--once", nullptr, false,
     bit(Command::Register) | bit(Command::Devices) | bit(Command::Announcements),
     [](const std::string&, Options* o, std::string*) { return o->once = true; }},
    {"--json", nullptr, false,
     bit(Command::Devices) | bit(Command::Announcements) | bit(Command::Status) |
         bit(Command::Listen),
     [](const std::string&, Options* o, std::string*) { return o->json = true; }},
    {"--prometheus", nullptr, false, bit(Command::Status),
     [](const std::string&, Options* o, std::string*) { return o->prometheus = true; }},
    {"--socket", nullptr, true, kLocal,
     [](const std::string& v, Options* o, std::string* error) {
         if (v.empty()) return fail_with(error, "--socket needs a path");
         o->socket = v;
         return true;
     }},
    {"--interval", nullptr, true, bit(Command::Top),
     [](const std::string& v, Options* o, std::string* error) {
         // parse_seconds has already stored the value when the 100 ms floor is checked; a refusal
         // ends parsing anyway. Example: "0.05" parses to 50 ms and is refused here.
         if (!parse_seconds(v, &o->interval_ms) || o->interval_ms < 100) {
             return fail_with(error, "--interval must be from 0.1 to 86400 seconds");
         }
         return true;
     }},
    {"--reply", nullptr, false, bit(Command::Send),
     [](const std::string&, Options* o, std::string*) { return o->reply = true; }},
    {"--quiet", "-q", false, bit(Command::Get) | bit(Command::Put),
     [](const std::string&, Options* o, std::string*) { return o->quiet = true; }},
    {"--host", nullptr, true, ~kNoHost,
     [](const std::string& v, Options* o, std::string* error) {
         if (v.empty()) return fail_with(error, "--host needs an address or host name");
         o->host = v;
         return true;
     }},
    {"--port", nullptr, true, ~kNoPort,
     [](const std::string& v, Options* o, std::string* error) {
         std::int64_t port = 0;
         // parse_int bounds the value to 1..65535, so the narrowing cast to uint16_t keeps it.
         if (!parse_int(v, 1, 65535, &port))
             return fail_with(error, "--port must be from 1 to 65535");
         o->port = static_cast<std::uint16_t>(port);
         return true;
     }},
    {"--timeout", nullptr, true, kEveryCommand,
     [](const std::string& v, Options* o, std::string* error) {
         // timeout_set is raised only after a valid value was stored, and the lambda returns that
         // assignment's true.
         if (!parse_seconds(v, &o->timeout_ms)) {
             return fail_with(error,
                              "--timeout must be a positive number of seconds (at most 86400)");
         }
         return o->timeout_set = true;
     }},
    {"--echo", nullptr, false, bit(Command::Device),
     [](const std::string&, Options* o, std::string*) { return o->echo = true; }},
    {"--gateway", nullptr, true, bit(Command::Device),
     [](const std::string& v, Options* o, std::string* error) {
         if (v.empty()) return fail_with(error, "--gateway needs an address or host name");
         o->gateway = v;
         return true;
     }},
    {"--hwaddr", nullptr, true, bit(Command::Device),
     [](const std::string& v, Options* o, std::string*) {
         o->hwaddr = v;  // judged with the operands
         return true;
     }},
    {"--address", nullptr, true, bit(Command::Device),
     [](const std::string& v, Options* o, std::string* error) {
         // Only emptiness is refused here; the length and one-word checks come in check_operands,
         // which lets an --address never given stay empty.
         if (v.empty()) return fail_with(error, "--address must not be empty");
         o->address = v;
         return true;
     }},
    {"--files", nullptr, true, bit(Command::Device),
     [](const std::string& v, Options* o, std::string* error) {
         if (v.empty()) return fail_with(error, "--files needs a folder");
         o->files = v;
         return true;
     }},
    {"--max-size", nullptr, true, bit(Command::Device),
     [](const std::string& v, Options* o, std::string* error) {
         if (!parse_byte_size(v, &o->max_size)) {
             return fail_with(error,
                              "--max-size must be a positive number of bytes, with K, "
                              "M or G allowed");
         }
         return true;
     }},
    {"--name-file", nullptr, true, bit(Command::Listen),
     [](const std::string& v, Options* o, std::string* error) {
         if (v.empty()) return fail_with(error, "--name-file needs a file name");
         o->name_file = v;
         return true;
     }},
    {"--wait", nullptr, true, bit(Command::Search),
     [](const std::string& v, Options* o, std::string* error) {
         if (!parse_seconds(v, &o->wait_ms)) {
             return fail_with(error, "--wait must be a positive number of seconds (at most 86400)");
         }
         return true;
     }},
    {"--role", nullptr, true, bit(Command::Listen),
     [](const std::string& v, Options* o, std::string* error) {
         // Uses the same valid_role as the register operand, so both accept 0 to 15.
         if (!valid_role(v, &o->role))
             return fail_with(error, "--role must be a number from 0 to 15");
         return true;
     }},
    {"--window", nullptr, true, bit(Command::Get),
     [](const std::string& v, Options* o, std::string* error) {
         std::int64_t window = 0;
         // kMaxGetWindow serves both as the bound and as the figure in the message, so the two
         // cannot drift apart.
         if (!parse_int(v, 1, kMaxGetWindow, &window)) {
             return fail_with(error, "--window must be from 1 to " + std::to_string(kMaxGetWindow));
         }
         o->window = static_cast<int>(window);
         return true;
     }},
    {"--count", nullptr, true, bit(Command::Listen) | bit(Command::Device) | bit(Command::Top),
     [](const std::string& v, Options* o, std::string* error) {
         // Only the lower bound 1 is enforced here; device's upper bound kMaxDevices is checked in
         // check_operands once the subcommand is known.
         if (!parse_int(v, 1, INT64_MAX, &o->count)) {
             return fail_with(error, "--count must be a positive number");
         }
         return true;
     }},
};

// Matches either the long or the short name. A short option with '=', such as -h=x, is not split
// by parse_command_line and so is reported as unknown.
const OptionInfo* find_option(std::string_view name) {
    for (const OptionInfo& option : kOptions) {
        if (name == option.name || (option.short_name != nullptr && name == option.short_name)) {
            return &option;
        }
    }
    return nullptr;
}

// Runs after every option has been applied, so it can judge options against the subcommand as well
// as the operands. It may change inv: get with one operand has its LOCAL appended.
bool check_operands(Invocation* inv, std::string* error) {
    std::vector<std::string>& ops = inv->operands;
    const std::size_t n = ops.size();
    auto fail = [error](std::string text) {
        *error = std::move(text);
        return false;
    };
    switch (inv->command) {
        case Command::Register: {
            // ROLE alone or with both HWADDR and ADDRTEXT; two operands (HWADDR without ADDRTEXT)
            // are refused.
            if (n != 1 && n != 3) return fail("expected ROLE, or ROLE HWADDR ADDRTEXT");
            int role = 0;
            if (!valid_role(ops[0], &role)) return fail("ROLE must be a number from 0 to 15");
            if (n == 3) {
                if (!valid_hardware_address(ops[1])) {
                    return fail("HWADDR must be six hexadecimal bytes joined by ':'");
                }
                if (ops[2].empty() || ops[2].size() > 39 || has_space(ops[2])) {
                    return fail("ADDRTEXT must be one word of at most 39 characters");
                }
            }
            return true;
        }
        case Command::Send: {
            if (n < 2) return fail("expected CODE TARGET [TEXT...]");
            std::int64_t code = 0;
            // After the range check, gateway_answers refuses the codes the gateway handles itself,
            // the ones the send help lists.
            if (!parse_int(ops[0], 0, 65535, &code)) return fail("CODE must be from 0 to 65535");
            if (gateway_answers(static_cast<std::uint32_t>(code))) {
                return fail("code " + ops[0] +
                            " is answered by the gateway itself and never relayed");
            }
            // A double quote in TARGET is refused along with blanks and the empty word.
            if (ops[1].empty() || has_space(ops[1]) || ops[1].find('"') != std::string::npos) {
                return fail("TARGET must be one word, a peer name such as 10.0.0.5:40000");
            }
            std::size_t size = ops[1].size();
            for (std::size_t i = 2; i < n; ++i) size += 1 + ops[i].size();
            if (size > static_cast<std::size_t>(kMaxFramePayload)) {
                return fail("the frame text is " + std::to_string(size) +
                            " bytes; the gateway takes at most 2044");
            }
            return true;
        }
        case Command::Listen:
            if (n != 0) return fail("listen takes no operands");
            return true;
        case Command::Devices:
            if (n != 0) return fail("devices takes no operands");
            return true;
        case Command::Device:
            if (n != 0) return fail("device takes no operands");
            // An empty hwaddr, whether never given or given as --hwaddr=, skips this check.
            if (!inv->options.hwaddr.empty() && !valid_hardware_address(inv->options.hwaddr)) {
                return fail("--hwaddr must be six hexadecimal bytes joined by ':'");
            }
            // The --count option accepted any count of 1 or more; the device limit applies only
            // here.
            if (inv->options.count > kMaxDevices) {
                return fail("--count must be from 1 to " + std::to_string(kMaxDevices) +
                            " for device");
            }
            // An empty address passes, as when --address was not given; the option itself refused
            // an empty value.
            if (inv->options.address.size() > 39 || has_space(inv->options.address)) {
                return fail("--address must be one word of at most 39 characters");
            }
            return true;
        case Command::Announcements:
            if (n != 0) return fail("announcements takes no operands");
            return true;
        case Command::Search:
            if (n != 1) return fail("expected TARGET");
            if (!valid_ipv4(ops[0])) return fail("TARGET must be a dotted IPv4 address");
            return true;
        case Command::Get: {
            if (n != 1 && n != 2) return fail("expected REMOTE [LOCAL]");
            // REMOTE is checked before LOCAL is derived from it. base_name cuts at the last '/' or
            // '\\', e.g. get logs/a.txt gives LOCAL a.txt, while get logs/ names no file.
            if (ops[0].empty() || has_control_or_quote(ops[0])) {
                return fail("REMOTE must be a file name without double quotes");
            }
            if (n == 1) {
                const std::string local = base_name(ops[0]);
                if (local.empty() || local == "." || local == "..") {
                    return fail("give LOCAL: '" + ops[0] + "' names no file");
                }
                // From here on ops[1] exists in both cases, so the check below also catches an
                // empty LOCAL given explicitly.
                ops.push_back(local);
            }
            if (ops[1].empty()) return fail("LOCAL must not be empty");
            return true;
        }
        case Command::Status:
            if (n != 0) return fail("status takes no operands");
            // The two output formats cannot both be chosen.
            if (inv->options.json && inv->options.prometheus) {
                return fail("--json and --prometheus exclude each other");
            }
            return true;
        case Command::Top:
            if (n != 0) return fail("top takes no operands");
            return true;
        case Command::Put:
            if (n != 1) return fail("expected LOCAL");
            if (ops[0].empty()) return fail("LOCAL must not be empty");
            return true;
        case Command::Delete:
            if (n != 1) return fail("expected NAME");
            if (ops[0].empty() || has_control_or_quote(ops[0])) {
                return fail("NAME must be a file name without double quotes");
            }
            return true;
        // None falls through to the failure below.
        case Command::None:
            break;
    }
    return fail("no subcommand");
}

}  // namespace

// Returns an empty string for a Command without a row in kCommands, so callers can append the
// result to a message without a null check.
const char* command_name(Command command) {
    const CommandInfo* info = find_info(command);
    return info == nullptr ? "" : info->name;
}

bool valid_role(const std::string& text, int* role) {
    std::int64_t value = 0;
    if (!parse_int(text, 0, 15, &value)) return false;
    *role = static_cast<int>(value);
    return true;
}

// Accepts six groups of one or two hexadecimal digits separated by single colons, with nothing
// before or after. The inner loop reads up to three digits, so a three-digit group is seen and
// refused. Examples: 2:0:0:0:0:1 passes; 02:00:00:00:00 (five groups) and 02:00:00:00:00:01: (an
// empty seventh group) do not.
bool valid_hardware_address(const std::string& text) {
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        int digits = 0;
        while (i < text.size() && digits < 3 &&
               std::isxdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            ++digits;
        }
        if (digits < 1 || digits > 2) return false;
        ++groups;
        // A colon after the sixth group fails below, so a seventh group can never start.
        if (i == text.size()) return groups == 6;
        if (text[i] != ':' || groups == 6) return false;
        ++i;
    }
}

// Four dot-separated parts, each a run of up to three decimal digits bounded by 255 through
// parse_unsigned. A longer run such as 1234 stops after three digits and then fails, because the
// next character is not a dot.
bool valid_ipv4(const std::string& text) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) ++i;
        std::uint64_t value = 0;
        if (!parse_unsigned(std::string_view(text).substr(start, i - start), 255, &value)) {
            return false;
        }
        ++parts;
        if (i == text.size()) return parts == 4;
        if (text[i] != '.' || parts == 4) return false;
        ++i;
    }
}

bool parse_command_line(int argc, const char* const* argv, Invocation* inv, std::string* error) {
    *inv = Invocation{};
    // inv was reset above, so defaults come from Invocation's initialisers and nothing is left
    // from an earlier call. options_done turns every later word into the subcommand or an operand.
    bool options_done = false;
    std::vector<std::string> seen;  // option names, checked once the subcommand is known
    auto fail = [error](std::string text) {
        *error = std::move(text);
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone '-' is not an option (its size is 1), so it can serve as an operand, such as a
        // LOCAL of '-'. After --, words starting with '-' are plain words too.
        const bool is_option = !options_done && arg.size() > 1 && arg[0] == '-';
        if (!is_option) {
            if (inv->command == Command::None) {
                inv->command = find_command_named(arg);
                if (inv->command == Command::None) return fail("unknown subcommand '" + arg + "'");
            } else {
                inv->operands.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string name = arg;
        std::string value;
        bool has_value = false;
        const std::size_t equals = arg.find('=');
        // Only long options split at '=': --port=8080 gives name --port and value 8080, while
        // --port= gives an empty value for the action to judge.
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            has_value = true;
        }
        // A value not given with '=' is the next argument whatever it begins with, so --address -x
        // takes -x; the index moves past it so the walk does not read it again as a word.
        auto take_value = [&]() {
            if (has_value) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        const OptionInfo* option = find_option(name);
        if (option == nullptr) return fail("unknown option '" + arg + "'");
        // A flag given with '=' is refused, e.g. --once=1.
        if (!option->takes_value && has_value) return fail("option " + name + " takes no value");
        if (option->takes_value && !take_value()) return fail("option " + name + " needs a value");
        // Kept under the name as written (a short name such as -q too) for the applicability check
        // and its message.
        seen.push_back(name);
        // An action's error ends parsing at once, even before the subcommand is known.
        if (!option->action(value, &inv->options, error)) return false;
    }
    // Help wins over everything else, so that "get --help" works without operands; the
    // version comes next.
    if (inv->options.help || inv->options.version) return true;
    if (inv->command == Command::None) return fail("no subcommand given");
    // find_option cannot return nullptr here, since every name in seen was found during the walk.
    for (const std::string& name : seen) {
        if ((find_option(name)->commands & bit(inv->command)) == 0) {
            return fail("option " + name + " does not apply to " + command_name(inv->command));
        }
    }
    return check_operands(inv, error);
}

// An unknown Command, None included, gives the general overview; otherwise one subcommand's help,
// its own options if it has any, and the common options it takes.
std::string usage_text(Command command) {
    const CommandInfo* info = find_info(command);
    if (info == nullptr) {
        std::string text =
            "Usage: quorvel-client SUBCOMMAND [OPTIONS] [OPERANDS]\n"
            "A command-line client for the Quorvel gateway.\n\n"
            "Subcommands:\n";
        for (const CommandInfo& each : kCommands) {
            text += "  ";
            text += each.synopsis;
            text += "\n";
        }
        text += "\n";
        text += kCommonOptions;
        text += "\n'quorvel-client SUBCOMMAND --help' describes one subcommand.\n";
        text += kExitText;
        return text;
    }
    std::string text = std::string("Usage: quorvel-client ") + info->synopsis + " [OPTIONS]\n";
    text += info->text;
    // Delete's options string is empty, so its help has no Options section.
    if (info->options[0] != '\0') {
        text += "\nOptions:\n";
        text += info->options;
    }
    text += "\n";
    // Status and top get the local list, which has no --host or --port; every other subcommand
    // gets kCommonOptions less the lines common_options_of drops for it.
    text += command == Command::Status || command == Command::Top ? std::string(kLocalCommonOptions)
                                                                  : common_options_of(command);
    text += kExitText;
    return text;
}

std::string version_text() {
    // ZV_VERSION is a macro defined outside this file, pasted after the program name.
    return std::string("quorvel-client ") + ZV_VERSION;
}

// Cuts at whichever of '/' and backslash comes last, so both separators count on any platform.
// Examples: a/b\c.txt gives c.txt, dir/ gives an empty string, and a name without a separator
// comes back whole.
std::string base_name(const std::string& path) {
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace zvc
