/*
 * Renders a status Snapshot as Prometheus text exposition, where each metric family gets a HELP
 * and a TYPE line followed by its samples. Writer accumulates the text, and label() escapes every
 * label value. The tables kPeerSeries and kEndpointSeries pair each metric with a pointer to the
 * struct field it reads, so one loop emits a family per row across all peers or all endpoints.
 * Gateway totals are emitted under their own names, with help text from kTotalHelp when the name
 * is listed there.
 */
#include "tools/client/prometheus.h"

#include <cstdint>

namespace zvc {
namespace {

// What the gateway's totals count, for the HELP lines. A total the gateway adds later and
// this list does not know still gets a series, with a plain HELP text.
struct TotalHelp {
    const char* name;
    const char* help;
};

// Each total is looked up here by exact name. A listed help text is used with " since the start"
// appended.
constexpr TotalHelp kTotalHelp[] = {
    {"accepted", "TCP clients accepted"},
    {"refused_share", "TCP clients refused because their address held its share"},
    {"refused_reserve", "TCP clients refused because only the loopback places were left"},
    {"refused_full", "TCP clients refused because the connection table was full"},
    {"frames", "Frames handled, from peers and from datagrams alike"},
    {"relayed", "Frames relayed to the peer they named"},
    {"relay_unknown", "Relay frames dropped because no peer has the name they give"},
    {"notices", "Notices sent to observers"},
    {"files_created", "Files the file service created"},
    {"files_deleted", "Files the file service deleted"},
    {"files_refused", "File requests refused by a file rule"},
    {"file_bytes_read", "Bytes read from files for peers"},
    {"file_bytes_written", "Bytes written to files for peers"},
    {"reserve_refusals", "File creations and chunk writes refused for want of disk room"},
    {"searches", "Device searches started"},
    {"searches_held_back", "Device searches not sent because their ration was used up"},
    {"search_send_failures", "Search datagrams the system refused"},
    {"console_held_back", "Console lines held back by their ration"},
    {"closed_peer_closed", "Connections closed because the peer ended its side in order"},
    {"closed_read_failed", "Connections closed because a read failed (a reset, mostly)"},
    {"closed_write_failed", "Connections closed because a write failed"},
    {"closed_output_cut", "Connections closed because a frame was cut on the wire"},
    {"closed_refused", "Connections closed by a rule after they were accepted"},
    {"closed_replaced", "Devices closed because another took their hardware address"},
    {"closed_no_memory", "Connections closed for want of memory"},
    {"closed_timer_failed", "Connections closed because their timer could not be made"},
    {"closed_malformed", "Connections closed because their input was refused"},
};

// A total's name becomes part of a metric name, so only letters, digits and underscores pass and
// an empty name is refused. A total named "files-created" would be skipped.
bool valid_name_part(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

struct Writer {
    std::string out;

    // Each family is announced by these two lines before its first sample, as the text format
    // expects.
    void family(const std::string& name, const char* type, const std::string& help) {
        out += "# HELP " + name + " " + help + "\n";
        out += "# TYPE " + name + " " + type + "\n";
    }
    // Writes name{labels} value. With no labels the braces are left out, as in
    // "zelvanor_uptime_seconds 42".
    void sample(const std::string& name, const std::string& labels, std::uint64_t value) {
        out += name;
        if (!labels.empty()) {
            out += '{';
            out += labels;
            out += '}';
        }
        out += ' ';
        out += std::to_string(value);
        out += '\n';
    }
};

// Builds name="value" with the value escaped, so a peer name holding a quote stays inside its
// label.
std::string label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + prometheus_label_value(value) + "\"";
}

std::string peer_labels(const PeerStatus& peer) {
    return label("peer", peer.name) + "," + label("role", peer.role_name);
}

std::string endpoint_labels(const EndpointStatus& endpoint) {
    return label("address", endpoint.address) + "," + label("port", std::to_string(endpoint.port));
}

struct PeerSeries {
    const char* name;
    const char* type;
    const char* help;
    // A pointer to the uint64 member this series reads, applied to each peer as peer.*field.
    std::uint64_t PeerStatus::*field;
};

constexpr PeerSeries kPeerSeries[] = {
    {"zelvanor_peer_connected_seconds", "gauge", "Seconds since the peer connected",
     &PeerStatus::connected_s},
    {"zelvanor_peer_received_frames_total", "counter", "Frames received from the peer",
     &PeerStatus::frames_in},
    {"zelvanor_peer_sent_frames_total", "counter", "Frames sent to the peer",
     &PeerStatus::frames_out},
    {"zelvanor_peer_received_bytes_total", "counter", "Bytes received from the peer",
     &PeerStatus::bytes_in},
    {"zelvanor_peer_sent_bytes_total", "counter", "Bytes sent to the peer", &PeerStatus::bytes_out},
    {"zelvanor_peer_dropped_frames_total", "counter",
     "Frames for the peer dropped because its output was full", &PeerStatus::dropped_frames},
    {"zelvanor_peer_queued_bytes", "gauge", "Bytes waiting in the peer's output",
     &PeerStatus::queued_bytes},
};

struct EndpointSeries {
    const char* name;
    const char* help;
    std::uint64_t EndpointStatus::*field;
};

constexpr EndpointSeries kEndpointSeries[] = {
    {"zelvanor_endpoint_announcements_total", "Announcements the UDP endpoint sent",
     &EndpointStatus::announcements},
    {"zelvanor_endpoint_received_datagrams_total", "Datagrams the UDP endpoint received",
     &EndpointStatus::datagrams_in},
    {"zelvanor_endpoint_dropped_datagrams_total",
     "Datagrams the UDP endpoint dropped as unanswerable", &EndpointStatus::datagrams_dropped},
    {"zelvanor_endpoint_send_failures_total", "Datagrams the UDP endpoint could not send",
     &EndpointStatus::send_failures},
};

}  // namespace

// Escapes the three characters that have meaning inside a quoted label value: a"b becomes a\"b, a
// backslash is doubled, and a newline becomes \n.
std::string prometheus_label_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string prometheus_text(const Snapshot& s) {
    Writer w;
    w.family("zelvanor_info", "gauge", "The gateway's version and process id; always 1");
    w.sample("zelvanor_info",
             label("version", s.gateway_version) + "," + label("pid", std::to_string(s.pid)), 1);
    w.family("zelvanor_uptime_seconds", "gauge", "Seconds since the gateway started");
    w.sample("zelvanor_uptime_seconds", "", s.uptime_s);
    w.family("zelvanor_peers", "gauge", "Peers connected, by role (none: not registered yet)");
    // Every role has its line, a missing one too, so that a graph reads 0 and not a gap.
    for (const char* role : {"device", "observer", "other", ""}) {
        std::uint64_t n = 0;
        for (const PeerStatus& peer : s.peers) n += peer.role_name == role ? 1 : 0;
        w.sample("zelvanor_peers", label("role", *role != '\0' ? role : "none"), n);
    }
    w.family("zelvanor_endpoints", "gauge", "UDP endpoints open");
    w.sample("zelvanor_endpoints", "", s.endpoints.size());

    // Peer families are written only when there are peers, so no family appears without samples.
    // The same holds for endpoints below.
    if (!s.peers.empty()) {
        for (const PeerSeries& series : kPeerSeries) {
            w.family(series.name, series.type, series.help);
            for (const PeerStatus& peer : s.peers) {
                w.sample(series.name, peer_labels(peer), peer.*series.field);
            }
        }
        w.family("zelvanor_peer_trusted", "gauge",
                 "1 when the peer is trusted (same user on loopback), 0 when confined");
        for (const PeerStatus& peer : s.peers) {
            w.sample("zelvanor_peer_trusted", peer_labels(peer), peer.trusted ? 1 : 0);
        }
    }
    if (!s.endpoints.empty()) {
        for (const EndpointSeries& series : kEndpointSeries) {
            w.family(series.name, "counter", series.help);
            for (const EndpointStatus& endpoint : s.endpoints) {
                w.sample(series.name, endpoint_labels(endpoint), endpoint.*series.field);
            }
        }
    }
    // Each total becomes zelvanor_<name>_total: the total frames gives zelvanor_frames_total, with
    // the help text listed for it.
    for (const Total& total : s.totals) {
        // A name that is no metric name part would make the whole file unreadable.
        if (!valid_name_part(total.name)) continue;
        std::string help = "The gateway's count of " + total.name;
        for (const TotalHelp& known : kTotalHelp) {
            // A listed name replaces the plain help text built above.
            if (total.name == known.name) help = std::string(known.help) + " since the start";
        }
        const std::string name = "zelvanor_" + total.name + "_total";
        w.family(name, "counter", help);
        w.sample(name, "", total.value);
    }
    return w.out;
}

}  // namespace zvc
