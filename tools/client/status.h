// The gateway's status snapshot as the client uses it: read from the JSON document the
// status channel sends (docs/status.md), and shown for a person as a summary line and
// tables of peers and endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/client/json_reader.h"

namespace zvc {

struct PeerStatus {
    std::string name;          // address:port
    int role = -1;             // the registered role, 0 to 15; -1: not registered
    std::string role_name;     // "device", "observer", "other"; empty when not registered
    std::string hwaddr;        // empty when none was registered
    std::string address_text;  // empty when none was registered
    std::uint64_t connected_s = 0;
    std::uint64_t frames_in = 0;   // received from the peer
    std::uint64_t frames_out = 0;  // sent to it
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t dropped_frames = 0;  // not sent because its output was full
    std::uint64_t queued_bytes = 0;    // waiting in its output now
    bool trusted = false;              // same user on loopback
};

struct EndpointStatus {
    std::string address;  // local IPv4 address, dotted
    std::uint64_t port = 0;
    std::string target;      // where announcements go, ADDRESS:PORT
    bool broadcast = false;  // the target is the broadcast address
    std::uint64_t announcements = 0;
    std::uint64_t datagrams_in = 0;
    std::uint64_t datagrams_dropped = 0;
    std::uint64_t send_failures = 0;
    std::string last_send_error;  // the system's text for the last failed send, or empty
};

// One of the gateway's counters since its start, by the name the document gives it.
struct Total {
    std::string name;
    std::uint64_t value = 0;
};

struct Snapshot {
    std::uint64_t version = 0;
    std::string gateway_version;
    std::uint64_t pid = 0;
    std::uint64_t uptime_s = 0;
    std::string directory;
    std::vector<PeerStatus> peers;
    std::vector<EndpointStatus> endpoints;
    std::vector<Total> totals;  // in the document's order
};

// The document's version this client reads.
inline constexpr std::uint64_t kSnapshotVersion = 1;

// Reads a snapshot from a parsed document. Members this client does not know are passed
// over, so that a later gateway may add some; a missing member, one of the wrong type or
// another version is a fault that *error names ("peers[2].bytes_in: expected a count").
bool snapshot_from_json(const JsonValue& document, Snapshot* out, std::string* error);
// Parses and reads in one step.
bool snapshot_parse(std::string_view text, Snapshot* out, std::string* error);

// "device" (role 2), "observer" (role 3), the number for another role, "-" for none.
std::string role_text(const PeerStatus& peer);

// Peers registered as devices (role 2) and as observers (role 3).
int count_role(const Snapshot& snapshot, int role);

// "1h02m03s", "3d04h", "42s": a duration for a column.
std::string duration_text(std::uint64_t seconds);
// "999", "1.2k", "12.3M", "4.0G": a count for a column, base 1000.
std::string count_text(std::uint64_t value);
// "812 B", "1.2 KiB", "3.4 MiB": a byte count, base 1024.
std::string bytes_text(double bytes);

// The snapshot for a person: a summary line, a table of peers, a table of endpoints and
// the totals, one string per line. Text from the network (names, address texts) is shown
// with its control characters made visible, so it cannot move the cursor or ring.
std::vector<std::string> status_text(const Snapshot& snapshot);

// Text from the network, safe to print: escape_payload's one form (text.h).
std::string printable(const std::string& text);

}  // namespace zvc
