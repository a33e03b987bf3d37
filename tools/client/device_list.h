// The devices view of quorvel-client: the role-2 peers (devices) a role-3 peer learns of
// through the gateway's notices (26 NAME MATCH when one registers, 174 NAME when one
// leaves), and the ways they are shown: a table, one text line per event, JSON.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace zvc {

struct Device {
    std::string name;       // the peer name, address:port
    std::time_t since = 0;  // when this client first learned of it
    bool searched = false;  // it registered with the address text of a pending search
};

enum class DeviceEvent {
    None,     // nothing changed
    Listed,   // present when the client registered
    Added,    // registered since
    Updated,  // registered again, and now flagged as found by a search
    Removed,  // left
};

struct DeviceChange {
    DeviceEvent event = DeviceEvent::None;
    Device device;  // as it stands after the change (as it was, for Removed)
};

// Devices in the order they became known.
using DeviceList = std::vector<Device>;

// The text of a notice 26: "NAME FLAG". False for anything else.
bool parse_device_notice(std::string_view payload, std::string* name, bool* searched);

// Applies one frame of the gateway's (code and text). Frames other than 26 and 174,
// malformed notices, departures of names not listed and notices that change nothing give
// DeviceEvent::None. initial: the notice belongs to the list the gateway sent with the
// registration answer.
DeviceChange apply_device_frame(DeviceList* list, unsigned code, std::string_view payload,
                                std::time_t now, bool initial);

const char* device_event_name(DeviceEvent event);

// "17:32:14", local time.
std::string clock_text(std::time_t when);
// "2026-12-12T17:32:14Z".
std::string utc_text(std::time_t when);

// One line per event for pipes: "added 10.0.0.5:700 17:32:14 no", "removed 10.0.0.5:700".
std::string device_event_line(const DeviceChange& change);
// The same event as one JSON object (no line end).
std::string device_event_json(const DeviceChange& change);
// The whole list as one JSON array (no line end). Without since, the objects leave it out:
// a list taken once learns of every device at the same moment, so that time says nothing.
std::string device_list_json(const DeviceList& list, bool with_since);

// The table, one string per screen line, none longer than width - 1 columns and at most
// height - 1 lines (the cursor keeps the last one): a title when one is given, a heading,
// one row per device, and a last line that counts the rows left out when they do not fit.
// Without since, the SINCE column is left out (see device_list_json).
std::vector<std::string> device_table(const DeviceList& list, const std::string& title, int width,
                                      int height, bool with_since);

// What redraws a table of previous_lines lines, which the cursor is below, as lines:
// up to its first line, each line over the old one with the rest of the old line erased,
// then everything below erased. The screen is never cleared as a whole, so nothing
// flickers; the caller writes the text in one piece.
std::string redraw_text(int previous_lines, const std::vector<std::string>& lines);

// How long to wait before reconnecting attempt (1, 2, ...) after the gateway went away:
// half a second first, so that a quick restart is caught soon, then twice as long each
// time up to 10 s, so that a gateway that stays away is not asked more than that.
int reconnect_delay_ms(int attempt);

}  // namespace zvc
