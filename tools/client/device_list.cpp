/*
 * Keeps a list of devices, updated from the gateway's notice and departure frames, and turns it
 * into text. apply_device_frame edits the list, stores each device's first-seen time and search
 * flag, and returns a DeviceChange. device_event_line and device_event_json turn that change into
 * one text or JSON line. device_list_json and device_table render the whole list, and redraw_text
 * paints a table over the one drawn before it. reconnect_delay_ms gives the growing wait between
 * connection attempts.
 */
#include "tools/client/device_list.h"

#include <cstdio>

#include "tools/client/text.h"
#include "wire/codes.h"

namespace zvc {
namespace {

constexpr int kNameColumn = 23;   // the longest name, 255.255.255.255:65535, and two blanks
constexpr int kSinceColumn = 10;  // 17:32:14 and two blanks

// Linear search that returns the first device with exactly this name, or null when there is none.
Device* find_device(DeviceList* list, const std::string& name) {
    for (Device& device : *list) {
        if (device.name == name) return &device;
    }
    return nullptr;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string device_fields_json(const Device& device) {
    return "\"name\":" + json_string(device.name) + ",\"since\":\"" + utc_text(device.since) +
           "\",\"search\":" + (device.searched ? "true" : "false");
}

// Text longer than width is kept whole, so the next column then follows it directly.
std::string padded(std::string text, int width) {
    if (static_cast<int>(text.size()) < width) {
        text.append(static_cast<std::size_t>(width) - text.size(), ' ');
    }
    return text;
}

std::string table_row(const std::string& name, const std::string* since,
                      const std::string& search) {
    return padded(name, kNameColumn) + (since ? padded(*since, kSinceColumn) : "") + search;
}

}  // namespace

bool parse_device_notice(std::string_view payload, std::string* name, bool* searched) {
    const std::size_t blank = payload.find(' ');
    if (blank == 0 || blank == std::string_view::npos) return false;
    const std::string_view flag = payload.substr(blank + 1);
    if (flag != "0" && flag != "1") return false;
    if (!is_peer_name(payload.substr(0, blank))) return false;
    *name = std::string(payload.substr(0, blank));
    *searched = flag == "1";
    return true;
}

DeviceChange apply_device_frame(DeviceList* list, unsigned code, std::string_view payload,
                                std::time_t now, bool initial) {
    DeviceChange change;
    // A departure carries only the name; an unknown name returns event None and leaves the list
    // alone.
    if (code == kCodeDeparture) {
        for (auto it = list->begin(); it != list->end(); ++it) {
            if (it->name == payload) {
                change.event = DeviceEvent::Removed;
                change.device = *it;
                list->erase(it);
                break;
            }
        }
        return change;
    }
    std::string name;
    bool searched = false;
    if (code != kCodeNotice || !parse_device_notice(payload, &name, &searched)) {
        return change;
    }
    Device* known = find_device(list, name);
    if (known == nullptr) {
        // since is set once, here, and later notices for the same name never change it.
        list->push_back(Device{name, now, searched});
        // initial marks frames that belong to the first listing, as opposed to devices that arrive
        // later.
        change.event = initial ? DeviceEvent::Listed : DeviceEvent::Added;
        change.device = list->back();
        return change;
    }
    // The gateway never lowers the flag while the peer lives; a 0 after a 1 changes nothing.
    if (searched && !known->searched) {
        known->searched = true;
        change.event = DeviceEvent::Updated;
        change.device = *known;
    }
    return change;
}

const char* device_event_name(DeviceEvent event) {
    switch (event) {
        case DeviceEvent::Listed:
            return "listed";
        case DeviceEvent::Added:
            return "added";
        case DeviceEvent::Updated:
            return "updated";
        case DeviceEvent::Removed:
            return "removed";
        case DeviceEvent::None:
            break;
    }
    // Reached for None and for any value outside the enum.
    return "none";
}

std::string clock_text(std::time_t when) {
    // Kept when localtime fails, so a bad time still prints a fixed-width placeholder.
    char text[16] = "--:--:--";
    if (const std::tm* parts = std::localtime(&when)) {
        std::strftime(text, sizeof text, "%H:%M:%S", parts);
    }
    return text;
}

std::string utc_text(std::time_t when) {
    char text[32] = "1970-01-01T00:00:00Z";
    if (const std::tm* parts = std::gmtime(&when)) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", parts);
    }
    return text;
}

// Gives lines such as "added <name> 17:32:14 yes"; a removal gives only the event and the name.
std::string device_event_line(const DeviceChange& change) {
    std::string line =
        std::string(device_event_name(change.event)) + " " + escape_payload(change.device.name);
    if (change.event != DeviceEvent::Removed) {
        line += ' ';
        line += clock_text(change.device.since);
        line += change.device.searched ? " yes" : " no";
    }
    return line;
}

std::string device_event_json(const DeviceChange& change) {
    std::string json = "{\"event\":\"" + std::string(device_event_name(change.event)) + "\",";
    json += change.event == DeviceEvent::Removed ? "\"name\":" + json_string(change.device.name)
                                                 : device_fields_json(change.device);
    json += '}';
    return json;
}

std::string device_list_json(const DeviceList& list, bool with_since) {
    std::string json = "[";
    for (const Device& device : list) {
        // Once the opening bracket is not the only content, an element has been written, so a
        // comma goes before each later one.
        if (json.size() > 1) json += ",";
        json += '{';
        json += with_since ? device_fields_json(device)
                           : "\"name\":" + json_string(device.name) +
                                 ",\"search\":" + (device.searched ? "true" : "false");
        json += '}';
    }
    return json + "]";
}

std::vector<std::string> device_table(const DeviceList& list, const std::string& title, int width,
                                      int height, bool with_since) {
    std::vector<std::string> lines;
    if (!title.empty()) lines.push_back(title);
    const std::string heading_since = "SINCE";
    lines.push_back(table_row("NAME", with_since ? &heading_since : nullptr, "SEARCH"));
    // Lines that fit: all but the cursor's, and at least the heading and one more.
    const std::size_t heading = lines.size();
    // Example: with a title, heading is 2, and height 6 gives room 5. For 10 devices, shown is
    // 5-2-1=2 and "... and 8 more" takes the last line. When height leaves no room, room is
    // heading+1, so only the "more" line fits.
    const std::size_t room =
        height - 1 > static_cast<int>(heading) ? static_cast<std::size_t>(height - 1) : heading + 1;
    std::size_t shown = list.size();
    if (heading + list.size() > room) shown = room - heading - 1;
    for (std::size_t i = 0; i < shown; ++i) {
        const Device& device = list[i];
        const std::string since = clock_text(device.since);
        lines.push_back(table_row(escape_payload(device.name), with_since ? &since : nullptr,
                                  device.searched ? "yes" : "no"));
    }
    if (shown < list.size()) {
        lines.push_back("... and " + std::to_string(list.size() - shown) + " more");
    }
    // Keeps one column free, with at least one, and cuts each line to that many bytes.
    const std::size_t columns = width > 1 ? static_cast<std::size_t>(width - 1) : 1;
    for (std::string& line : lines) {
        // Trailing blanks would only wrap a narrow terminal.
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.size() > columns) line.resize(columns);
    }
    return lines;
}

// previous_lines must be the line count of the last draw, so the cursor moves up to its first
// line. Each line ends with an erase to the end of the line, and the final ESC[J clears leftover
// rows when the new table is shorter.
std::string redraw_text(int previous_lines, const std::vector<std::string>& lines) {
    std::string out = "\r";
    if (previous_lines > 0) out += "\x1b[" + std::to_string(previous_lines) + "A";
    for (const std::string& line : lines) out += line + "\x1b[K\n";
    return out + "\x1b[J";
}

// The delay doubles from 500 ms for each attempt after the first: 1→500, 2→1000, 5→8000, and 6 or
// more caps at 10000. An attempt of 1 or less gives 500.
int reconnect_delay_ms(int attempt) {
    int delay = 500;
    for (int i = 1; i < attempt && delay < 10000; ++i) delay *= 2;
    return delay < 10000 ? delay : 10000;
}

}  // namespace zvc
