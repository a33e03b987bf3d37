/*
 * Builds the lines of the top view from one or two snapshots. top_rows pairs each current peer
 * with its entry in the earlier snapshot, turns counter differences into per-second rates when
 * both belong to one connection of one gateway run, and sorts the rows by the chosen key.
 * top_screen then lays out a header, totals, the peer table and the endpoint table within the
 * given height and width. top_waiting_screen is the short view used while no snapshot can be read,
 * and top_sort_name and top_sort_next name and cycle the sort keys.
 */
#include "tools/client/top.h"

#include <algorithm>
#include <cstdio>

namespace zvc {
namespace {

// Callers pass counters only after same_connection has shown that now is at least before. A zero
// or negative interval gives 0 instead of a division.
double per_second(std::uint64_t now, std::uint64_t before, double seconds) {
    return seconds > 0 ? static_cast<double>(now - before) / seconds : 0.0;
}

// Linear search by name; the pointer refers into snapshot.peers.
const PeerStatus* find_peer(const Snapshot& snapshot, const std::string& name) {
    for (const PeerStatus& peer : snapshot.peers) {
        if (peer.name == name) return &peer;
    }
    return nullptr;
}

// Counters only grow while a connection lives; a smaller one belongs to a new connection
// that got the name of an old one.
bool same_connection(const PeerStatus& now, const PeerStatus& before) {
    // A peer with 5000 bytes in before and 300 now is taken for a new connection, and its row
    // shows no rates at all rather than a negative one. queued_bytes is left out because it can
    // rise and fall.
    return now.frames_in >= before.frames_in && now.frames_out >= before.frames_out &&
           now.bytes_in >= before.bytes_in && now.bytes_out >= before.bytes_out &&
           now.dropped_frames >= before.dropped_frames && now.connected_s >= before.connected_s;
}

double traffic(const PeerRow& row) {
    return row.rates.bytes_in + row.rates.bytes_out;
}

// True when a comes before b.
bool row_before(const PeerRow& a, const PeerRow& b, TopSort sort) {
    // Each key orders from largest to smallest, with the lifetime total as a second key where
    // there is one. Ties and the Name sort fall back to ascending name.
    switch (sort) {
        case TopSort::Traffic:
            if (traffic(a) != traffic(b)) return traffic(a) > traffic(b);
            if (a.peer.bytes_in + a.peer.bytes_out != b.peer.bytes_in + b.peer.bytes_out) {
                return a.peer.bytes_in + a.peer.bytes_out > b.peer.bytes_in + b.peer.bytes_out;
            }
            break;
        case TopSort::Drops:
            if (a.rates.drops != b.rates.drops) return a.rates.drops > b.rates.drops;
            if (a.peer.dropped_frames != b.peer.dropped_frames) {
                return a.peer.dropped_frames > b.peer.dropped_frames;
            }
            break;
        case TopSort::Queued:
            if (a.peer.queued_bytes != b.peer.queued_bytes) {
                return a.peer.queued_bytes > b.peer.queued_bytes;
            }
            break;
        case TopSort::Age:
            if (a.peer.connected_s != b.peer.connected_s) {
                return a.peer.connected_s > b.peer.connected_s;
            }
            break;
        case TopSort::Name:
            break;
    }
    return a.peer.name < b.peer.name;
}

// Trailing blanks are dropped and the line is cut to width - 1 columns, so it stays one column
// short of the width; a width of 1 or less still keeps one character. Lengths are counted in
// bytes.
std::string fit(std::string line, int width) {
    const std::size_t columns = width > 1 ? static_cast<std::size_t>(width - 1) : 1;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.size() > columns) line.resize(columns);
    return line;
}

// Text is padded on the left when right-aligned and on the right otherwise. Text that is as wide
// as the column or wider is returned whole, so it pushes the later columns to the right.
std::string column(const std::string& text, int width, bool right) {
    if (static_cast<int>(text.size()) >= width) return text;
    const std::string pad(static_cast<std::size_t>(width) - text.size(), ' ');
    return right ? pad + text : text + pad;
}

std::string byte_rate_text(double per_second, bool measured) {
    return measured ? bytes_text(per_second) + "/s" : "-";
}

std::string peer_heading() {
    return column("PEER", 22, false) + column("ROLE", 9, false) + column("FRAMES/S IN", 12, true) +
           column("OUT", 8, true) + column("BYTES/S IN", 14, true) + column("OUT", 14, true) +
           column("DROPS/S", 9, true) + column("DROPPED", 9, true) + column("QUEUED", 8, true) +
           column("UP", 10, true) + "  TRUST";
}

std::string peer_line(const PeerRow& row) {
    const PeerStatus& p = row.peer;
    return column(printable(p.name), 21, false) + " " + column(role_text(p), 9, false) +
           column(rate_text(row.rates.frames_in, row.measured), 12, true) +
           column(rate_text(row.rates.frames_out, row.measured), 8, true) +
           column(byte_rate_text(row.rates.bytes_in, row.measured), 14, true) +
           column(byte_rate_text(row.rates.bytes_out, row.measured), 14, true) +
           column(rate_text(row.rates.drops, row.measured), 9, true) +
           column(count_text(p.dropped_frames), 9, true) +
           column(std::to_string(p.queued_bytes), 8, true) +
           column(duration_text(p.connected_s), 10, true) + "  " +
           (p.trusted ? "trusted" : "confined");
}

std::string endpoint_heading() {
    return column("ENDPOINT", 17, false) + column("PORT", 6, true) + "  " +
           column("TARGET", 22, false) + column("ANNOUNCED", 10, true) + column("IN", 8, true) +
           column("DROPPED", 9, true) + column("FAILURES", 10, true);
}

std::string endpoint_line(const EndpointStatus& e) {
    return column(printable(e.address), 17, false) + column(std::to_string(e.port), 6, true) +
           "  " + column(printable(e.target), 22, false) +
           column(count_text(e.announcements), 10, true) +
           column(count_text(e.datagrams_in), 8, true) +
           column(count_text(e.datagrams_dropped), 9, true) +
           column(count_text(e.send_failures), 10, true);
}

std::string header_line(const Snapshot& s, const std::string& where) {
    return "Quorvel " + printable(s.gateway_version) + "  pid " + std::to_string(s.pid) + "  up " +
           duration_text(s.uptime_s) + "  (" + printable(where) + ")";
}

}  // namespace

const char* top_sort_name(TopSort sort) {
    switch (sort) {
        case TopSort::Traffic:
            return "traffic";
        case TopSort::Drops:
            return "drops";
        case TopSort::Queued:
            return "queued";
        case TopSort::Name:
            return "name";
        case TopSort::Age:
            return "age";
    }
    return "traffic";
}

// Cycles Traffic, Drops, Queued, Name, Age and back to Traffic; the return after the switch also
// covers any value outside these.
TopSort top_sort_next(TopSort sort) {
    switch (sort) {
        case TopSort::Traffic:
            return TopSort::Drops;
        case TopSort::Drops:
            return TopSort::Queued;
        case TopSort::Queued:
            return TopSort::Name;
        case TopSort::Name:
            return TopSort::Age;
        case TopSort::Age:
            break;
    }
    return TopSort::Traffic;
}

// Below 9999.95 a rate shows with one decimal, because that is where %.1f would round up to
// 10000.0. From there count_text gets the whole part, so 12345.6 is passed as 12345. Negative
// values show as 0.
std::string rate_text(double value, bool measured) {
    if (!measured) return "-";
    if (value < 0) value = 0;
    if (value < 9999.95) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", value);
        return text;
    }
    return count_text(static_cast<std::uint64_t>(value));
}

std::vector<PeerRow> top_rows(const Snapshot& now, const Snapshot* before, double seconds,
                              TopSort sort) {
    // Rates are computed only against a snapshot of the same process whose uptime has not gone
    // back, over a positive interval.
    const bool comparable = before != nullptr && before->pid == now.pid && seconds > 0 &&
                            before->uptime_s <= now.uptime_s;
    std::vector<PeerRow> rows;
    rows.reserve(now.peers.size());
    for (const PeerStatus& peer : now.peers) {
        // A row starts unmeasured with zero rates. It stays that way for a peer that is new since
        // the last snapshot or one whose counters went back.
        PeerRow row{peer, Rates{}, false};
        const PeerStatus* old = comparable ? find_peer(*before, peer.name) : nullptr;
        if (old != nullptr && same_connection(peer, *old)) {
            row.measured = true;
            // For example, 1,500,000 bytes in now, 1,000,000 before and 2.0 seconds give 250000
            // per second.
            row.rates.frames_in = per_second(peer.frames_in, old->frames_in, seconds);
            row.rates.frames_out = per_second(peer.frames_out, old->frames_out, seconds);
            row.rates.bytes_in = per_second(peer.bytes_in, old->bytes_in, seconds);
            row.rates.bytes_out = per_second(peer.bytes_out, old->bytes_out, seconds);
            row.rates.drops = per_second(peer.dropped_frames, old->dropped_frames, seconds);
        }
        rows.push_back(row);
    }
    // stable_sort keeps rows that compare equal in the snapshot's order.
    std::stable_sort(rows.begin(), rows.end(),
                     [sort](const PeerRow& a, const PeerRow& b) { return row_before(a, b, sort); });
    return rows;
}

// Only measured rows are summed, so a new connection adds nothing to the totals until its second
// snapshot.
Rates top_total(const std::vector<PeerRow>& rows) {
    Rates sum;
    for (const PeerRow& row : rows) {
        if (!row.measured) continue;
        sum.frames_in += row.rates.frames_in;
        sum.frames_out += row.rates.frames_out;
        sum.bytes_in += row.rates.bytes_in;
        sum.bytes_out += row.rates.bytes_out;
        sum.drops += row.rates.drops;
    }
    return sum;
}

std::vector<std::string> top_screen(const Snapshot& now, const std::vector<PeerRow>& rows,
                                    TopSort sort, const std::string& where, const std::string& note,
                                    int width, int height, bool keys) {
    // measured is true when any row has rates. When no row has them, the totals line shows "-"
    // instead of zeros.
    bool measured = false;
    for (const PeerRow& row : rows) measured = measured || row.measured;
    const Rates total = top_total(rows);
    std::vector<std::string> lines;
    lines.push_back(header_line(now, where));
    lines.push_back("peers " + std::to_string(now.peers.size()) + "  devices " +
                    std::to_string(count_role(now, 2)) + "  observers " +
                    std::to_string(count_role(now, 3)) + "  endpoints " +
                    std::to_string(now.endpoints.size()) + "    sort: " + top_sort_name(sort) +
                    (keys ? "  (s: next sort, q: quit)" : ""));
    lines.push_back("in " + rate_text(total.frames_in, measured) + " frames/s " +
                    byte_rate_text(total.bytes_in, measured) + "   out " +
                    rate_text(total.frames_out, measured) + " frames/s " +
                    byte_rate_text(total.bytes_out, measured) + "   drops " +
                    rate_text(total.drops, measured) + "/s");
    if (!note.empty()) lines.push_back(note);
    lines.push_back("");

    std::vector<std::string> endpoint_lines;
    endpoint_lines.push_back("");
    endpoint_lines.push_back(endpoint_heading());
    for (const EndpointStatus& e : now.endpoints) endpoint_lines.push_back(endpoint_line(e));

    // The peers get what the header and the endpoints leave, and at least their heading
    // and one line; the endpoints are cut at the bottom when even that does not fit.
    const std::size_t limit = height > 0 ? static_cast<std::size_t>(height) : 1;
    // fixed counts the lines above, the peer heading and the endpoint lines. With height 30, no
    // note (four lines so far) and three endpoints (five lines with the blank and the heading),
    // fixed is 10 and room is 20.
    const std::size_t fixed = lines.size() + 1 + endpoint_lines.size();
    std::size_t room = limit > fixed ? limit - fixed : 1;
    lines.push_back(peer_heading());
    if (rows.empty()) {
        lines.push_back("(no peers)");
    } else {
        std::size_t shown = rows.size();
        // When not all rows fit, one line of room goes to the "more peers" line. With 25 peers and
        // room 20, 19 are shown and the last line reports 6 more; with room 1, only that line is
        // shown.
        if (shown > room) shown = room > 1 ? room - 1 : 0;
        for (std::size_t i = 0; i < shown; ++i) lines.push_back(peer_line(rows[i]));
        if (shown < rows.size()) {
            lines.push_back("... and " + std::to_string(rows.size() - shown) + " more peers");
        }
    }
    for (std::string& line : endpoint_lines) lines.push_back(std::move(line));
    // This cut trims from the bottom. With a height smaller than the lines above the table, even
    // the peer heading can go.
    if (lines.size() > limit) lines.resize(limit);
    for (std::string& line : lines) line = fit(std::move(line), width);
    return lines;
}

std::vector<std::string> top_waiting_screen(const std::string& where, const std::string& note,
                                            int width) {
    std::vector<std::string> lines{fit("Quorvel  (" + printable(where) + ")", width)};
    // The note is wrapped at blanks: the reason is the part worth reading in full.
    const std::size_t columns = width > 1 ? static_cast<std::size_t>(width - 1) : 1;
    std::string rest = printable(note);
    while (rest.size() > columns) {
        // The cut falls at the last blank within columns characters, or hard at columns when there
        // is none or it is at the very start. A blank at the cut is dropped. With width 11 (10
        // columns), "no status, reading" cuts at 10, giving "no status," and then "reading".
        std::size_t cut = rest.rfind(' ', columns);
        if (cut == std::string::npos || cut == 0) cut = columns;
        lines.push_back(rest.substr(0, cut));
        rest.erase(0, rest[cut] == ' ' ? cut + 1 : cut);
    }
    lines.push_back(rest);
    return lines;
}

}  // namespace zvc
