/*
 * Turns the gateway's JSON status document into a Snapshot and lays a Snapshot out as plain-text
 * lines. snapshot_parse runs json_parse, then snapshot_from_json walks the top object through
 * Fields readers. All readers for one document share a single error string, so only the first
 * fault is kept, with its path, and every later read does nothing. On any fault the snapshot is
 * reset to empty. status_text builds a summary and column tables from the result through Table and
 * the text helpers.
 */
#include "tools/client/status.h"

#include <cstdio>

#include "tools/client/text.h"

namespace zvc {
namespace {

// Reads the members of one record, remembering the first fault by its path.
struct Fields {
    const JsonValue& object;
    std::string path;  // "peers[2]"
    // Shared by every Fields of one document; a non-empty text means a fault is already recorded,
    // and every reader then returns without touching its output.
    std::string* error;

    // Returns the member only when no earlier fault exists, the key is present and its type
    // matches; otherwise it records "path.key: missing" or "path.key: expected ..." (a bare key at
    // the top, where path is empty) and returns nullptr.
    const JsonValue* get(const char* key, JsonType type, const char* expected) {
        if (!error->empty()) return nullptr;
        const JsonValue* value = json_member(object, key);
        const std::string where = path.empty() ? key : path + "." + key;
        if (value == nullptr) {
            *error = where + ": missing";
            return nullptr;
        }
        if (value->type != type) {
            *error = where + ": expected " + expected;
            return nullptr;
        }
        return value;
    }
    // A number that is not a whole non-negative count (is_count false) fails with the same
    // "expected a count" text as a non-number, and out keeps its old value.
    void count(const char* key, std::uint64_t* out) {
        const JsonValue* value = get(key, JsonType::Number, "a count");
        if (value == nullptr) return;
        if (!value->is_count) {
            *error = (path.empty() ? key : path + "." + key) + ": expected a count";
            return;
        }
        *out = value->count;
    }
    void text(const char* key, std::string* out) {
        if (const JsonValue* value = get(key, JsonType::String, "a string")) *out = value->text;
    }
    // A string that may be null (empty then).
    void text_or_null(const char* key, std::string* out) {
        // Only an explicit null is let through; an absent key still goes to text and is reported
        // as missing.
        const JsonValue* value = json_member(object, key);
        if (value != nullptr && value->type == JsonType::Null) return;
        text(key, out);
    }
    void flag(const char* key, bool* out) {
        if (const JsonValue* value = get(key, JsonType::Bool, "true or false")) {
            *out = value->boolean;
        }
    }
};

// Reads every peer field in a fixed order, so the first bad or missing one decides the message,
// for example "peers[2].hwaddr: expected a string".
void read_peer(const JsonValue& object, const std::string& path, PeerStatus* peer,
               std::string* error) {
    if (object.type != JsonType::Object) {
        *error = path + ": expected an object";
        return;
    }
    Fields f{object, path, error};
    f.text("name", &peer->name);
    f.text_or_null("role", &peer->role_name);
    const JsonValue* role = json_member(object, "role_number");
    // A null role_number is stored as -1, which role_text shows as "-" and count_role never
    // counts.
    if (role != nullptr && role->type == JsonType::Null) {
        peer->role = -1;
    } else {
        std::uint64_t value = 0;
        f.count("role_number", &value);
        // Checked only if the count itself was read, so a missing or non-count role_number keeps
        // its own message and value stays 0.
        if (error->empty() && value > 15) *error = path + ".role_number: out of range";
        // Stored even when out of range; the caller empties the whole snapshot on any error.
        peer->role = static_cast<int>(value);
    }
    f.text_or_null("hwaddr", &peer->hwaddr);
    f.text_or_null("address_text", &peer->address_text);
    f.count("connected_s", &peer->connected_s);
    f.count("frames_in", &peer->frames_in);
    f.count("frames_out", &peer->frames_out);
    f.count("bytes_in", &peer->bytes_in);
    f.count("bytes_out", &peer->bytes_out);
    f.count("dropped_frames", &peer->dropped_frames);
    f.count("queued_bytes", &peer->queued_bytes);
    f.flag("trusted", &peer->trusted);
}

// Same first-fault rule as read_peer: an endpoint record must have every key, with last_send_error
// alone allowed to be null.
void read_endpoint(const JsonValue& object, const std::string& path, EndpointStatus* endpoint,
                   std::string* error) {
    if (object.type != JsonType::Object) {
        *error = path + ": expected an object";
        return;
    }
    Fields f{object, path, error};
    f.text("address", &endpoint->address);
    f.count("port", &endpoint->port);
    f.text("target", &endpoint->target);
    f.flag("broadcast", &endpoint->broadcast);
    f.count("announcements", &endpoint->announcements);
    f.count("datagrams_in", &endpoint->datagrams_in);
    f.count("datagrams_dropped", &endpoint->datagrams_dropped);
    f.count("send_failures", &endpoint->send_failures);
    f.text_or_null("last_send_error", &endpoint->last_send_error);
}

// Cells of one table, laid out in columns two blanks apart; numbers stand to the right.
struct Table {
    std::vector<std::vector<std::string>> rows;
    std::vector<bool> right;  // per column

    // Each column is as wide as its widest cell, header included, and columns are joined by two
    // blanks. Cells past right.size() are dropped, and a row shorter than the others simply ends
    // early.
    std::vector<std::string> lines() const {
        std::vector<std::size_t> widths(right.size(), 0);
        for (const auto& row : rows) {
            for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
                if (row[i].size() > widths[i]) widths[i] = row[i].size();
            }
        }
        std::vector<std::string> out;
        for (const auto& row : rows) {
            std::string line;
            for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
                if (i > 0) line += "  ";
                // Example: a column 5 wide holding "42" pads with three blanks, before it when
                // right-aligned ("   42") and after it otherwise.
                const std::string pad(widths[i] - row[i].size(), ' ');
                line += right[i] ? pad + row[i] : row[i] + pad;
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out.push_back(line);
        }
        return out;
    }
};

std::string or_dash(const std::string& text) {
    return text.empty() ? "-" : printable(text);
}

// Only exactly 1 takes the singular: 0 gives "0 peers", 1 gives "1 peer".
std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Always starts from an empty Snapshot and clears error, so a caller may reuse both. Returns true
// only when every required member was read.
bool snapshot_from_json(const JsonValue& document, Snapshot* out, std::string* error) {
    *out = Snapshot{};
    error->clear();
    if (document.type != JsonType::Object) {
        *error = "the document is no JSON object";
        return false;
    }
    Fields top{document, "", error};
    top.count("version", &out->version);
    // A version mismatch returns at once, before anything else is read; a missing version falls
    // through with its own error and ends in the reset below.
    if (error->empty() && out->version != kSnapshotVersion) {
        *error = "the gateway sent version " + std::to_string(out->version) +
                 " of the status document; this client reads version " +
                 std::to_string(kSnapshotVersion);
        return false;
    }
    if (const JsonValue* gateway = top.get("gateway", JsonType::Object, "an object")) {
        Fields f{*gateway, "gateway", error};
        f.text("version", &out->gateway_version);
        f.count("pid", &out->pid);
        f.count("uptime_s", &out->uptime_s);
        f.text("directory", &out->directory);
    }
    if (const JsonValue* peers = top.get("peers", JsonType::Array, "a list")) {
        // Sized to the list first so each record is read in place; the loop stops at the first
        // failing record.
        out->peers.resize(peers->items.size());
        for (std::size_t i = 0; i < peers->items.size() && error->empty(); ++i) {
            read_peer(peers->items[i], "peers[" + std::to_string(i) + "]", &out->peers[i], error);
        }
    }
    if (const JsonValue* endpoints = top.get("endpoints", JsonType::Array, "a list")) {
        out->endpoints.resize(endpoints->items.size());
        for (std::size_t i = 0; i < endpoints->items.size() && error->empty(); ++i) {
            read_endpoint(endpoints->items[i], "endpoints[" + std::to_string(i) + "]",
                          &out->endpoints[i], error);
        }
    }
    if (const JsonValue* totals = top.get("totals", JsonType::Object, "an object")) {
        // keys and items run in parallel, and totals keep the document's order; any value that is
        // not a count ends the loop with an error naming its printable key.
        for (std::size_t i = 0; i < totals->keys.size() && error->empty(); ++i) {
            const JsonValue& value = totals->items[i];
            if (value.type != JsonType::Number || !value.is_count) {
                *error = "totals." + printable(totals->keys[i]) + ": expected a count";
                break;
            }
            out->totals.push_back(Total{totals->keys[i], value.count});
        }
    }
    // No partly filled snapshot ever leaves on failure.
    if (!error->empty()) {
        *out = Snapshot{};
        return false;
    }
    return true;
}

// Both kinds of failure get a prefix, so error tells a JSON syntax fault apart from a well-formed
// document of the wrong shape.
bool snapshot_parse(std::string_view text, Snapshot* out, std::string* error) {
    JsonValue document;
    if (!json_parse(text, &document, error)) {
        *error = "the status document is no valid JSON (" + *error + ")";
        return false;
    }
    if (!snapshot_from_json(document, out, error)) {
        *error = "the status document is malformed: " + *error;
        return false;
    }
    return true;
}

// Only roles 2 and 3 have words; any other number up to 15 is shown as its digits.
std::string role_text(const PeerStatus& peer) {
    if (peer.role < 0) return "-";
    if (peer.role == 2) return "device";
    if (peer.role == 3) return "observer";
    return std::to_string(peer.role);
}

int count_role(const Snapshot& snapshot, int role) {
    int n = 0;
    for (const PeerStatus& peer : snapshot.peers) n += peer.role == role ? 1 : 0;
    return n;
}

// Shows the two largest non-zero units: 90061 s gives "1d01h", 3725 s gives "1h02m05s", 65 s gives
// "1m05s" and 7 s gives "7s".
std::string duration_text(std::uint64_t seconds) {
    const std::uint64_t days = seconds / 86400;
    const std::uint64_t hours = seconds / 3600 % 24;
    const std::uint64_t minutes = seconds / 60 % 60;
    const std::uint64_t secs = seconds % 60;
    char text[48];
    if (days > 0) {
        std::snprintf(text, sizeof text, "%llud%02lluh", static_cast<unsigned long long>(days),
                      static_cast<unsigned long long>(hours));
    } else if (hours > 0) {
        std::snprintf(
            text, sizeof text, "%lluh%02llum%02llus", static_cast<unsigned long long>(hours),
            static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(secs));
    } else if (minutes > 0) {
        std::snprintf(text, sizeof text, "%llum%02llus", static_cast<unsigned long long>(minutes),
                      static_cast<unsigned long long>(secs));
    } else {
        std::snprintf(text, sizeof text, "%llus", static_cast<unsigned long long>(secs));
    }
    return text;
}

// Decimal steps of 1000: 1500 gives "1.5k", 999999 gives 999.999k, which moves on to "1.0M". Unit
// index 5 is the last one, E.
std::string count_text(std::uint64_t value) {
    if (value < 1000) return std::to_string(value);
    const char* units = "kMGTPE";
    double scaled = static_cast<double>(value) / 1000.0;
    int unit = 0;
    // 999.95k would print as "1000.0k": move on to the next unit before that.
    while (scaled >= 999.95 && unit < 5) {
        scaled /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%c", scaled, units[unit]);
    return text;
}

// Binary steps of 1024, with a negative value shown as "0 B": 1536 gives "1.5 KiB", and 1048575
// gives 1023.999 KiB, which moves on to "1.0 MiB".
std::string bytes_text(double bytes) {
    if (bytes < 1024.0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f B", bytes < 0 ? 0.0 : bytes);
        return text;
    }
    const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double scaled = bytes / 1024.0;
    int unit = 0;
    // The same rounding guard as count_text: without it a value just under the next unit would
    // print as "1024.0".
    while (scaled >= 1023.95 && unit < 5) {
        scaled /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", scaled, units[unit]);
    return text;
}

std::string printable(const std::string& text) {
    return escape_payload(text);
}

// Lines in order: the gateway line, the count line, a blank line, the peer table or "No peers.", a
// blank line, the endpoint table or "No endpoints.", and the totals only when there are any. Every
// text from the document goes through printable or or_dash.
std::vector<std::string> status_text(const Snapshot& s) {
    std::vector<std::string> lines;
    lines.push_back("Quorvel " + printable(s.gateway_version) + ", pid " + std::to_string(s.pid) +
                    ", up " + duration_text(s.uptime_s) + ", in " + printable(s.directory));
    lines.push_back(plural(s.peers.size(), "peer", "peers") + " (" +
                    plural(static_cast<std::uint64_t>(count_role(s, 2)), "device", "devices") +
                    ", " +
                    plural(static_cast<std::uint64_t>(count_role(s, 3)), "observer", "observers") +
                    "), " + plural(s.endpoints.size(), "endpoint", "endpoints"));

    lines.push_back("");
    if (s.peers.empty()) {
        lines.push_back("No peers.");
    } else {
        Table peers;
        // One flag per header column: the eight counts stand to the right, the names and addresses
        // to the left.
        peers.right = {false, false, false, true, true, true, true, true, true, true, false, false};
        peers.rows.push_back({"PEER", "ROLE", "TRUST", "UP", "FRAMES IN", "FRAMES OUT", "BYTES IN",
                              "BYTES OUT", "DROPPED", "QUEUED", "HWADDR", "ADDRESS"});
        for (const PeerStatus& p : s.peers) {
            peers.rows.push_back({printable(p.name), role_text(p),
                                  p.trusted ? "trusted" : "confined", duration_text(p.connected_s),
                                  std::to_string(p.frames_in), std::to_string(p.frames_out),
                                  std::to_string(p.bytes_in), std::to_string(p.bytes_out),
                                  std::to_string(p.dropped_frames), std::to_string(p.queued_bytes),
                                  or_dash(p.hwaddr), or_dash(p.address_text)});
        }
        for (std::string& line : peers.lines()) lines.push_back(std::move(line));
    }

    lines.push_back("");
    if (s.endpoints.empty()) {
        lines.push_back("No endpoints.");
    } else {
        Table endpoints;
        endpoints.right = {false, true, false, true, true, true, true, false};
        endpoints.rows.push_back({"ENDPOINT", "PORT", "TARGET", "ANNOUNCED", "DATAGRAMS IN",
                                  "DROPPED", "SEND FAILURES", "LAST SEND ERROR"});
        for (const EndpointStatus& e : s.endpoints) {
            endpoints.rows.push_back({printable(e.address), std::to_string(e.port),
                                      printable(e.target), std::to_string(e.announcements),
                                      std::to_string(e.datagrams_in),
                                      std::to_string(e.datagrams_dropped),
                                      std::to_string(e.send_failures), or_dash(e.last_send_error)});
        }
        for (std::string& line : endpoints.lines()) lines.push_back(std::move(line));
    }

    if (!s.totals.empty()) {
        lines.push_back("");
        lines.push_back("Totals since the start:");
        Table totals;
        // The empty third column has width 0, so it only adds one more two-blank gap, four blanks
        // in all, between the two pairs of a row.
        totals.right = {false, true, false, false, true};
        // Two name-value pairs to a line keep the list short.
        for (std::size_t i = 0; i < s.totals.size(); i += 2) {
            std::vector<std::string> row{printable(s.totals[i].name),
                                         std::to_string(s.totals[i].value)};
            // With an odd number of totals the last row holds one pair; for 5 totals the rows hold
            // 2, 2 and 1 pairs.
            if (i + 1 < s.totals.size()) {
                row.push_back("");
                row.push_back(printable(s.totals[i + 1].name));
                row.push_back(std::to_string(s.totals[i + 1].value));
            }
            totals.rows.push_back(row);
        }
        for (std::string& line : totals.lines()) lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace zvc
