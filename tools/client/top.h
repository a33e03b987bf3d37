// The live view of quorvel-client top: rates worked out between two snapshots, the peers
// in the order of a sort key, and the screen drawn from them.
#pragma once

#include <string>
#include <vector>

#include "tools/client/status.h"

namespace zvc {

// How the peers are ordered; the s key moves on to the next one.
enum class TopSort { Traffic, Drops, Queued, Name, Age };

const char* top_sort_name(TopSort sort);
TopSort top_sort_next(TopSort sort);

// Per second, between two snapshots.
struct Rates {
    double frames_in = 0;
    double frames_out = 0;
    double bytes_in = 0;
    double bytes_out = 0;
    double drops = 0;
};

struct PeerRow {
    PeerStatus peer;
    Rates rates;
    bool measured = false;  // false for a peer the earlier snapshot did not have
};

// The peers of now with their rates since before (null: no earlier snapshot; one of another
// process does not count either), sorted. A peer whose counters went down is a new peer
// under an old name and has no rates yet.
std::vector<PeerRow> top_rows(const Snapshot& now, const Snapshot* before, double seconds,
                              TopSort sort);
// The sum of the measured rows' rates.
Rates top_total(const std::vector<PeerRow>& rows);

// The whole screen, one string per line, none longer than width - 1 columns and at most
// height lines: the header, the peers and the endpoints; peers that do not fit are counted
// in a last line of their own. where names the channel; note, when not empty, stands
// under the header (why the figures are old, say); keys adds a hint at the keys.
std::vector<std::string> top_screen(const Snapshot& now, const std::vector<PeerRow>& rows,
                                    TopSort sort, const std::string& where, const std::string& note,
                                    int width, int height, bool keys);

// The screen while no snapshot is to be had: a title and the note, wrapped to the width.
std::vector<std::string> top_waiting_screen(const std::string& where, const std::string& note,
                                            int width);

// "12.5", "1.2k": a rate for a column; "-" when not measured.
std::string rate_text(double per_second, bool measured);

}  // namespace zvc
