#include "tools/client/device_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/codes.h"

namespace {

using zvc::DeviceEvent;
using zvc::DeviceList;
// A frame of the gateway's, as the device list reads it.
struct Frame {
    unsigned code;
    std::string payload;
};

Frame notice(const std::string& text) {
    return Frame{kCodeNotice, text};
}

Frame departure(const std::string& name) {
    return Frame{kCodeDeparture, name};
}

TEST(DeviceNotices, OnlyNameAndFlagParse) {
    std::string name;
    bool searched = false;
    ASSERT_TRUE(zvc::parse_device_notice("10.0.0.5:700 1", &name, &searched));
    EXPECT_EQ(name, "10.0.0.5:700");
    EXPECT_TRUE(searched);
    for (const char* bad :
         {"", "10.0.0.5:700", "10.0.0.5:700 ", " 1", "10.0.0.5:700 2", "10.0.0.5:700 1 x",
          "10.0.0.5:700 01", "a b 0", "evil\x1b[2J 1", "10.0.0.5:70000 1"}) {
        EXPECT_FALSE(zvc::parse_device_notice(bad, &name, &searched)) << bad;
    }
}

TEST(DeviceList, NoticesAndDeparturesBecomeEvents) {
    DeviceList list;
    struct Step {
        Frame frame;
        bool initial;
        DeviceEvent event;
    };
    const Step steps[] = {
        {notice("10.0.0.5:700 0"), true, DeviceEvent::Listed},
        {notice("10.0.0.6:701 0"), false, DeviceEvent::Added},
        {notice("10.0.0.6:701 0"), false, DeviceEvent::None},  // registered again, same state
        {notice("10.0.0.6:701 1"), false, DeviceEvent::Updated},
        {notice("10.0.0.6:701 0"), false, DeviceEvent::None},  // the flag never goes back
        {notice("10.0.0.7:702 x"), false, DeviceEvent::None},
        {Frame{300, "10.0.0.5:700 0"}, false, DeviceEvent::None},
        {departure("10.0.0.8:703"), false, DeviceEvent::None},
        {departure("10.0.0.5:700"), false, DeviceEvent::Removed},
        {departure("10.0.0.5:700"), false, DeviceEvent::None},
    };
    std::time_t now = 1000;
    for (const Step& step : steps) {
        const auto change = zvc::apply_device_frame(&list, step.frame.code, step.frame.payload,
                                                    ++now, step.initial);
        EXPECT_EQ(change.event, step.event) << step.frame.payload;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "10.0.0.6:701");
    EXPECT_EQ(list[0].since, 1002);  // when it came, not when it changed
    EXPECT_TRUE(list[0].searched);
}

TEST(DeviceOutput, LinesAndJson) {
    const std::time_t when = 1797096734;  // 2026-12-12T17:32:14Z
    zvc::DeviceChange change{DeviceEvent::Added, {"10.0.0.5:700", when, true}};
    EXPECT_EQ(zvc::device_event_line(change),
              "added 10.0.0.5:700 " + zvc::clock_text(when) + " yes");
    EXPECT_EQ(zvc::device_event_json(change),
              R"({"event":"added","name":"10.0.0.5:700","since":"2026-12-12T17:32:14Z",)"
              R"("search":true})");
    change.event = DeviceEvent::Removed;
    EXPECT_EQ(zvc::device_event_line(change), "removed 10.0.0.5:700");
    EXPECT_EQ(zvc::device_event_json(change), R"({"event":"removed","name":"10.0.0.5:700"})");

    // Names come from the network: whatever they hold, the JSON stays valid.
    const DeviceList list{{"a\"b\\c\x01\xff", when, false}, {"x", when, true}};
    EXPECT_EQ(zvc::device_list_json(list, true),
              R"([{"name":"a\"b\\c\u0001\u00ff","since":"2026-12-12T17:32:14Z","search":false},)"
              R"({"name":"x","since":"2026-12-12T17:32:14Z","search":true}])");
    EXPECT_EQ(zvc::device_list_json({}, true), "[]");
    // A list taken once has no time worth giving.
    EXPECT_EQ(zvc::device_list_json(list, false),
              R"([{"name":"a\"b\\c\u0001\u00ff","search":false},{"name":"x","search":true}])");
}

TEST(DeviceTable, FitsTheTerminal) {
    DeviceList list;
    for (int i = 0; i < 5; ++i) list.push_back({"10.0.0." + std::to_string(i) + ":7", 0, i == 1});
    const std::string clock = zvc::clock_text(0);

    auto lines = zvc::device_table(list, "5 devices", 80, 24, true);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "5 devices");
    EXPECT_EQ(lines[1], "NAME                   SINCE     SEARCH");
    EXPECT_EQ(lines[3], "10.0.0.1:7             " + clock + "  yes");

    // Six lines: the cursor keeps one, so title, heading, three rows and the rest counted.
    lines = zvc::device_table(list, "5 devices", 80, 6, true);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "10.0.0.1:7             " + clock + "  yes");
    EXPECT_EQ(lines[4], "... and 3 more");
    // A terminal too small for anything still gets the heading and the count.
    lines = zvc::device_table(list, "", 80, 1, true);
    EXPECT_EQ(lines, (std::vector<std::string>{"NAME                   SINCE     SEARCH",
                                               "... and 5 more"}));
    // Narrow: no line reaches the last column, where some terminals wrap.
    for (const std::string& line : zvc::device_table(list, "5 devices", 12, 24, true)) {
        EXPECT_LE(line.size(), 11u) << line;
    }
    // Without SINCE the column goes, heading included.
    lines = zvc::device_table(list, "", 80, 24, false);
    EXPECT_EQ(lines[0], "NAME                   SEARCH");
    EXPECT_EQ(lines[2], "10.0.0.1:7             yes");
}

TEST(DeviceWatch, ReconnectBacksOffToTenSeconds) {
    const int expected[] = {500, 1000, 2000, 4000, 8000, 10000, 10000};
    for (int attempt = 1; attempt <= 7; ++attempt) {
        EXPECT_EQ(zvc::reconnect_delay_ms(attempt), expected[attempt - 1]) << attempt;
    }
    EXPECT_EQ(zvc::reconnect_delay_ms(1000000), 10000);
}

TEST(DeviceTable, RedrawOverwritesInPlace) {
    EXPECT_EQ(zvc::redraw_text(0, {"a", "b"}), "\ra\x1b[K\nb\x1b[K\n\x1b[J");
    // Up over the three old lines, two new ones, the third old one erased.
    EXPECT_EQ(zvc::redraw_text(3, {"a", "b"}), "\r\x1b[3Aa\x1b[K\nb\x1b[K\n\x1b[J");
}

}  // namespace
