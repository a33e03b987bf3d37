/*
 * Tests the client's reading of the gateway's JSON status snapshot and the three views built on
 * it: the plain status text, the Prometheus exposition text and the top screen. document() writes
 * a version-1 snapshot with three peers and one endpoint, and parsed() turns it into a Snapshot.
 * Each test then reads that Snapshot's fields or changes them before rendering. Top rates compare
 * two snapshots of the same process over a given number of seconds, so the Top tests derive the
 * later snapshot from the earlier one by adding known amounts.
 */
#include "tools/client/status.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/client/prometheus.h"
#include "tools/client/top.h"

namespace {

// A snapshot as the gateway writes it: an observer on loopback, a device with a hardware
// address, one that has not registered, an endpoint.
std::string document(const std::string& peers_extra = "", const std::string& version = "1") {
    // peers_extra is spliced in just before the peers array closes, so a caller adds a fourth peer
    // by starting with a comma. version is inserted raw, so passing a quoted value makes it a JSON
    // string instead of a number. The device carries an unknown "later" field, and totals hold a
    // name with a space; the document must still parse.
    return R"({"version": )" + version + R"(, "gateway": {"version": "1.4.0", "pid": 4242,
        "uptime_s": 3600, "directory": "/var/lib/zelvanor"},
      "peers": [
       {"name": "127.0.0.1:40112", "role": "observer", "role_number": 3, "hwaddr": null,
        "address_text": null, "connected_s": 3599, "frames_in": 12, "frames_out": 40,
        "bytes_in": 310, "bytes_out": 1200, "dropped_frames": 0, "queued_bytes": 0,
        "trusted": true},
       {"name": "10.1.2.9:51000", "role": "device", "role_number": 2,
        "hwaddr": "00:1a:2b:3c:4d:5e", "address_text": "10.1.2.9", "connected_s": 1200,
        "frames_in": 500, "frames_out": 480, "bytes_in": 20000, "bytes_out": 19000,
        "dropped_frames": 3, "queued_bytes": 17, "trusted": false, "later": [1, {"x": 2}]},
       {"name": "10.1.2.8:51001", "role": null, "role_number": null, "hwaddr": null,
        "address_text": null, "connected_s": 2, "frames_in": 0, "frames_out": 0,
        "bytes_in": 0, "bytes_out": 0, "dropped_frames": 0, "queued_bytes": 0,
        "trusted": false})" +
           peers_extra + R"(],
      "endpoints": [
       {"address": "10.1.2.3", "port": 12390, "target": "255.255.255.255:12390",
        "broadcast": true, "announcements": 360, "datagrams_in": 4, "datagrams_dropped": 1,
        "send_failures": 2, "last_send_error": "Network is unreachable"}],
      "totals": {"accepted": 12, "refused_share": 1, "relayed": 980, "odd name": 5}})";
}

// Returns whatever snapshot_parse filled, even on failure. EXPECT_TRUE records the parser's
// message but lets the calling test go on.
zvc::Snapshot parsed(const std::string& text) {
    zvc::Snapshot snapshot;
    std::string error;
    EXPECT_TRUE(zvc::snapshot_parse(text, &snapshot, &error)) << error;
    return snapshot;
}

TEST(Snapshot, ReadsTheGatewaysDocument) {
    const zvc::Snapshot s = parsed(document());
    EXPECT_EQ(s.gateway_version, "1.4.0");
    EXPECT_EQ(s.pid, 4242u);
    EXPECT_EQ(s.directory, "/var/lib/zelvanor");
    // Peers keep the document's order, so index 0 is the observer, 1 the device and 2 the peer
    // with no role.
    ASSERT_EQ(s.peers.size(), 3u);
    EXPECT_EQ(s.peers[0].role, 3);
    EXPECT_EQ(s.peers[0].role_name, "observer");
    EXPECT_TRUE(s.peers[0].trusted);
    EXPECT_EQ(s.peers[1].hwaddr, "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(s.peers[1].queued_bytes, 17u);
    // A null role_number reads as -1 and a null role as an empty name.
    EXPECT_EQ(s.peers[2].role, -1);
    EXPECT_EQ(s.peers[2].role_name, "");
    ASSERT_EQ(s.endpoints.size(), 1u);
    EXPECT_EQ(s.endpoints[0].send_failures, 2u);
    EXPECT_EQ(s.endpoints[0].last_send_error, "Network is unreachable");
    // Totals keep the document's order and include the name with a space, so index 2 is relayed.
    ASSERT_EQ(s.totals.size(), 4u);
    EXPECT_EQ(s.totals[2].name, "relayed");
    EXPECT_EQ(s.totals[2].value, 980u);
    // count_role counts peers by role number: 2 for the device, 3 for the observer, one each here.
    EXPECT_EQ(zvc::count_role(s, 2), 1);
    EXPECT_EQ(zvc::count_role(s, 3), 1);
}

// Each malformed document must fail with a message that contains a path to the bad field, such as
// peers[3].role or totals.a. A version other than 1 is refused outright, while a quoted version
// fails as "expected a count".
TEST(Snapshot, NamesWhatIsWrong) {
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"[1]", "the document is no JSON object"},
        {R"({"version": 1})", "gateway: missing"},
        {document("", "2"), "version 2 of the status document"},
        {document("", "\"1\""), "version: expected a count"},
        {document(R"(, {"name": "x"})"), "peers[3].role: missing"},
        {document(R"(, 7)"), "peers[3]: expected an object"},
        {document(R"(, {"name": "x", "role": null, "role_number": 99})"),
         "peers[3].role_number: out of range"},
        {R"({"version": 1, "gateway": {"version": "1", "pid": -1, "uptime_s": 1,
            "directory": ""}})",
         "gateway.pid: expected a count"},
        {R"({"version": 1, "gateway": {"version": "1", "pid": 1, "uptime_s": 1,
            "directory": ""}, "peers": [], "endpoints": [], "totals": {"a": 1.5}})",
         "totals.a: expected a count"},
        {"{\"version\": 1", "no valid JSON"},
    };
    for (const auto& c : cases) {
        zvc::Snapshot s;
        std::string error;
        EXPECT_FALSE(zvc::snapshot_parse(c.text, &s, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Some cases fail only at peers[3], after three good peers were read. Even then the
        // snapshot must come back with no peers, so no partial result reaches the caller.
        EXPECT_TRUE(s.peers.empty());
    }
}

TEST(StatusText, SummaryAndTables) {
    zvc::Snapshot s = parsed(document());
    // The name is set after parsing, so its raw control bytes skip any JSON decoding and go
    // straight into status_text.
    s.peers[1].name =
        "evil\x1b[2J\n\xC2\x9B"
        "1m\x9d";
    const auto lines = zvc::status_text(s);
    ASSERT_GE(lines.size(), 10u);
    // 3600 seconds of uptime shows as 1h00m00s. The summary counts peers by role name, and the
    // roleless peer counts in the total of 3 but in neither role.
    EXPECT_EQ(lines[0], "Quorvel 1.4.0, pid 4242, up 1h00m00s, in /var/lib/zelvanor");
    EXPECT_EQ(lines[1], "3 peers (1 device, 1 observer), 1 endpoint");
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    // Control characters from the network cannot reach the terminal.
    EXPECT_EQ(all.find('\x1b'), std::string::npos);
    EXPECT_NE(all.find("evil\\x1b[2J\\n\\u009b1m\\x9d"), std::string::npos);
    EXPECT_NE(all.find("00:1a:2b:3c:4d:5e"), std::string::npos);
    EXPECT_NE(all.find("Network is unreachable"), std::string::npos);
    EXPECT_NE(all.find("relayed"), std::string::npos);
    // Columns line up: each row of the peers' table is as long as its heading or shorter.
    EXPECT_EQ(lines[3].rfind("PEER", 0), 0u);
    // lines[3] is the peers' heading and lines[4] the first peer row. The observer's role must
    // start at the same column as ROLE.
    EXPECT_EQ(lines[4].find("observer"), lines[3].find("ROLE"));
}

// Durations drop the seconds once they pass a day: 3 days, 4 hours and 59 seconds gives 3d04h.
// count_text steps by 1000 with one decimal, and 999960 must read 1.0M rather than 1000.0k. The
// largest uint64 value gives 18.4E. bytes_text steps by 1024: 1536 is 1.5 KiB, and 1048575 rounds
// up into MiB.
TEST(StatusText, Figures) {
    EXPECT_EQ(zvc::duration_text(42), "42s");
    EXPECT_EQ(zvc::duration_text(62), "1m02s");
    EXPECT_EQ(zvc::duration_text(3723), "1h02m03s");
    EXPECT_EQ(zvc::duration_text(3 * 86400 + 4 * 3600 + 59), "3d04h");
    EXPECT_EQ(zvc::count_text(999), "999");
    EXPECT_EQ(zvc::count_text(1234), "1.2k");
    EXPECT_EQ(zvc::count_text(999960), "1.0M");
    EXPECT_EQ(zvc::count_text(18446744073709551615u), "18.4E");
    EXPECT_EQ(zvc::bytes_text(812), "812 B");
    EXPECT_EQ(zvc::bytes_text(1536), "1.5 KiB");
    EXPECT_EQ(zvc::bytes_text(1048575), "1.0 MiB");
}

TEST(Prometheus, FamiliesLabelsAndEscapes) {
    zvc::Snapshot s = parsed(document());
    // Backslash, quote and newline in a label value must come out as \\, \" and \n, as the
    // exposition format requires.
    s.peers[0].name = "a\\b\"c\nd";
    const std::string text = zvc::prometheus_text(s);
    EXPECT_EQ(text.back(), '\n');
    // Peer counts are split by role, with the roleless peer under role "none". Per-peer series
    // carry the role as given, which is empty for that peer.
    for (const char* expected : {
             "# TYPE zelvanor_uptime_seconds gauge\nzelvanor_uptime_seconds 3600\n",
             "zelvanor_peers{role=\"device\"} 1\n",
             "zelvanor_peers{role=\"none\"} 1\n",
             "# HELP zelvanor_peer_received_bytes_total Bytes received from the peer\n"
             "# TYPE zelvanor_peer_received_bytes_total counter\n"
             "zelvanor_peer_received_bytes_total{peer=\"a\\\\b\\\"c\\nd\",role=\"observer\"} 310\n"
             "zelvanor_peer_received_bytes_total{peer=\"10.1.2.9:51000\",role=\"device\"} 20000\n"
             "zelvanor_peer_received_bytes_total{peer=\"10.1.2.8:51001\",role=\"\"} 0\n",
             "zelvanor_peer_dropped_frames_total{peer=\"10.1.2.9:51000\",role=\"device\"} 3\n",
             "zelvanor_peer_queued_bytes{peer=\"10.1.2.9:51000\",role=\"device\"} 17\n",
             "zelvanor_peer_trusted{peer=\"10.1.2.9:51000\",role=\"device\"} 0\n",
             "zelvanor_endpoint_send_failures_total{address=\"10.1.2.3\",port=\"12390\"} 2\n",
             "# TYPE zelvanor_relayed_total counter\nzelvanor_relayed_total 980\n",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
    }
    // A total whose name cannot be a metric name is left out rather than break the file.
    EXPECT_EQ(text.find("odd"), std::string::npos);
    // Every sample follows its family's HELP and TYPE; counters end in _total.
    std::string family;
    // Walks the output line by line. A HELP line sets the current family, and the TYPE line that
    // follows must name it. A counter's family must end in _total. Every other line is a sample
    // and must begin with the current family and the metric prefix.
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("# HELP ", 0) == 0) {
            // The family name is the text between "# HELP " and the next space.
            family = line.substr(7, line.find(' ', 7) - 7);
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            EXPECT_EQ(line.substr(7, family.size()), family);
            if (line.size() > 8 && line.substr(line.size() - 8) == " counter") {
                EXPECT_EQ(family.substr(family.size() - 6), "_total") << line;
            }
            continue;
        }
        EXPECT_EQ(line.rfind(family, 0), 0u) << line;
        EXPECT_EQ(line.rfind("zelvanor_", 0), 0u) << line;
    }
    // No peers, no endpoints: no empty families either.
    s.peers.clear();
    s.endpoints.clear();
    // With no peers, the per-peer families must not appear at all, not even as a HELP and TYPE
    // with no samples.
    EXPECT_EQ(zvc::prometheus_text(s).find("zelvanor_peer_"), std::string::npos);
}

// Each of the gateway's totals has its own HELP line, written out here as an operator
// reads it; a total this client does not know yet still gets a plain one.
TEST(Prometheus, EachTotalHasItsOwnHelp) {
    const struct {
        const char* name;
        const char* help;
    } known[] = {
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
        {"later_total", "The gateway's count of later_total"},
    };
    zvc::Snapshot s = parsed(document());
    s.totals.clear();
    std::uint64_t value = 100;
    // Totals get the values 100, 101 and so on in table order, so each expected sample can be
    // matched to its total.
    for (const auto& k : known) s.totals.push_back({k.name, value++});
    const std::string text = zvc::prometheus_text(s);
    value = 100;
    for (const auto& k : known) {
        const std::string name = std::string("zelvanor_") + k.name + "_total";
        // later_total stands for a total the client has no text for. Its HELP is generic and lacks
        // the " since the start" suffix the known ones get. The metric name appends _total even
        // though the name already ends in it.
        const bool plain = std::string(k.name) == "later_total";
        const std::string expected = "# HELP " + name + " " + k.help +
                                     (plain ? "" : " since the start") + "\n# TYPE " + name +
                                     " counter\n" + name + " " + std::to_string(value++) + "\n";
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "in\n" << text;
    }
}

// Rates are counter differences divided by the seconds passed in. The observer's 4000 more bytes
// in over 2.0 s give 2000 B/s, its 20 more frames give 10 frames/s, and the device's 6 more drops
// give 3 per second.
TEST(Top, RatesBetweenSnapshotsOfOneRun) {
    const zvc::Snapshot before = parsed(document());
    zvc::Snapshot now = before;
    now.uptime_s += 2;
    now.peers[0].bytes_in += 4000;  // the observer: 2000 B/s in
    now.peers[0].frames_in += 20;
    now.peers[1].bytes_out += 1000;  // the device: 500 B/s out, 3 drops/s
    now.peers[1].dropped_frames += 6;
    now.peers[2].bytes_in = 0;
    now.peers.push_back(now.peers[2]);
    // The copied peer gets a name absent from the earlier snapshot, so there is nothing to
    // subtract and the row stays unmeasured.
    now.peers[3].name = "10.1.2.7:5";  // new since
    // Same name, counters lower: a new connection under an old name.
    now.peers[2].connected_s = 0;
    now.peers[2].frames_in = 0;
    now.peers[2].bytes_in = 0;
    zvc::Snapshot old = before;
    // The old snapshot's frames_in of 5 is above the new 0 under the same name. top_rows must
    // treat this as a fresh connection and leave it unmeasured rather than give a negative rate.
    old.peers[2].frames_in = 5;

    // Traffic order puts the observer (2000 B/s in) before the device (500 B/s out), with the two
    // unmeasured rows after them.
    auto rows = zvc::top_rows(now, &old, 2.0, zvc::TopSort::Traffic);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].peer.name, "127.0.0.1:40112");
    EXPECT_DOUBLE_EQ(rows[0].rates.bytes_in, 2000.0);
    EXPECT_DOUBLE_EQ(rows[0].rates.frames_in, 10.0);
    EXPECT_EQ(rows[1].peer.name, "10.1.2.9:51000");
    EXPECT_DOUBLE_EQ(rows[1].rates.drops, 3.0);
    EXPECT_FALSE(rows[2].measured);
    EXPECT_FALSE(rows[3].measured);
    // The total adds the rows' rates: 2000 B/s in from the observer and 500 B/s out from the
    // device.
    const zvc::Rates total = zvc::top_total(rows);
    EXPECT_DOUBLE_EQ(total.bytes_in, 2000.0);
    EXPECT_DOUBLE_EQ(total.bytes_out, 500.0);

    EXPECT_EQ(zvc::top_rows(now, &old, 2.0, zvc::TopSort::Drops)[0].peer.name, "10.1.2.9:51000");
    EXPECT_EQ(zvc::top_rows(now, &old, 2.0, zvc::TopSort::Name)[0].peer.name, "10.1.2.7:5");
    EXPECT_EQ(zvc::top_rows(now, &old, 2.0, zvc::TopSort::Age)[0].peer.name, "127.0.0.1:40112");
    EXPECT_EQ(zvc::top_rows(now, &old, 2.0, zvc::TopSort::Queued)[0].peer.name, "10.1.2.9:51000");

    // Another process (a restart) or no earlier snapshot: nothing is measured.
    old.pid = 1;
    for (const auto& row : zvc::top_rows(now, &old, 2.0, zvc::TopSort::Traffic)) {
        EXPECT_FALSE(row.measured);
    }
    for (const auto& row : zvc::top_rows(now, nullptr, 0, zvc::TopSort::Traffic)) {
        EXPECT_FALSE(row.measured);
    }
    // The sort keys go round.
    zvc::TopSort sort = zvc::TopSort::Traffic;
    // top_sort_next cycles through five keys, so five steps come back to Traffic.
    for (int i = 0; i < 5; ++i) sort = zvc::top_sort_next(sort);
    EXPECT_EQ(sort, zvc::TopSort::Traffic);
}

TEST(Top, ScreenFitsTheTerminal) {
    zvc::Snapshot now = parsed(document());
    for (int i = 0; i < 40; ++i) {
        now.peers.push_back(now.peers[2]);
        now.peers.back().name = "10.9.9." + std::to_string(i) + ":1000";
    }
    const auto rows = zvc::top_rows(now, nullptr, 0, zvc::TopSort::Traffic);
    // With width 60 and height 20 in interactive mode, exactly 20 lines come back, each at most 59
    // characters long.
    const auto lines =
        zvc::top_screen(now, rows, zvc::TopSort::Drops, "/run/zelvanor/status", "", 60, 20, true);
    ASSERT_EQ(lines.size(), 20u);
    for (const auto& line : lines) EXPECT_LE(line.size(), 59u) << line;
    EXPECT_EQ(lines[0].rfind("Quorvel 1.4.0  pid 4242  up 1h00m00s", 0), 0u);
    // 43 peers are the document's three plus 40 copies of the roleless one, so the role counts
    // stay at one device and one observer.
    EXPECT_NE(lines[1].find("peers 43  devices 1  observers 1  endpoints 1    sort: dr"),
              std::string::npos);
    // The endpoints keep their place at the bottom; the peers that do not fit are counted.
    EXPECT_EQ(lines[19].rfind("10.1.2.3", 0), 0u);
    // The line counting the peers left out sits above the endpoint section, whose one row is last.
    EXPECT_EQ(lines[16].find("... and "), 0u);
    // Without a size limit every peer is there.
    const auto all = zvc::top_screen(now, rows, zvc::TopSort::Traffic, "s", "", 1000, 1000, false);
    // Without a size limit every one of the 43 peers gets its own row. Without the interactive
    // flag, the "q: quit" key help is absent.
    EXPECT_EQ(all.size(), 4u + 1 + 43 + 3);
    EXPECT_EQ(all[1].find("q: quit"), std::string::npos);
    // At width 11, words wrap whole, and a word longer than that is cut at 10 characters, so no
    // line reaches the width. The title line is cut the same way.
    const auto waiting = zvc::top_waiting_screen("/s", "no status: aaaa bbbb ccccccccccccc", 11);
    EXPECT_EQ(waiting, (std::vector<std::string>{"Quorvel  (", "no status:", "aaaa bbbb",
                                                 "cccccccccc", "ccc"}));
    // An unmeasured rate shows "-". Measured rates get one decimal, and thousands get a k: 123456
    // becomes 123.5k.
    EXPECT_EQ(zvc::rate_text(0, false), "-");
    EXPECT_EQ(zvc::rate_text(12.34, true), "12.3");
    EXPECT_EQ(zvc::rate_text(123456, true), "123.5k");
}

}  // namespace
