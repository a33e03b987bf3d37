/*
 * Checks that the client's command-line parser fills an Invocation for the status and top
 * commands, and refuses each misuse with one exact message. One Invocation and one error string
 * are reused across every call, so each result is read right after its own call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/client/cli.h"

namespace {

TEST(StatusOptions, ParseAndRefuse) {
    auto parse = [](std::vector<const char*> args, zvc::Invocation* inv, std::string* error) {
        // parse_command_line expects argv[0] to be a program name, as main receives it. The vector
        // is taken by value, so inserting here leaves the caller's list unchanged.
        args.insert(args.begin(), "quorvel-client");
        return zvc::parse_command_line(static_cast<int>(args.size()), args.data(), inv, error);
    };
    zvc::Invocation inv;
    std::string error;
    ASSERT_TRUE(
        parse({"status", "--prometheus", "--socket", "/x/s", "--timeout", "2"}, &inv, &error))
        << error;
    EXPECT_EQ(inv.command, zvc::Command::Status);
    EXPECT_TRUE(inv.options.prometheus);
    EXPECT_EQ(inv.options.socket, "/x/s");
    ASSERT_TRUE(parse({"top", "--interval=0.5", "--count", "3", "--socket=/y"}, &inv, &error));
    // --interval=0.5 seconds is stored as 500 milliseconds. The joined form (--socket=/y) and the
    // separate-word form (--count 3) are both accepted.
    EXPECT_EQ(inv.options.interval_ms, 500);
    EXPECT_EQ(inv.options.count, 3);
    const struct {
        std::vector<const char*> args;
        const char* error;
    } bad[] = {
        {{"status", "--json", "--prometheus"}, "--json and --prometheus exclude each other"},
        {{"status", "extra"}, "status takes no operands"},
        {{"status", "--host", "10.0.0.1"}, "option --host does not apply to status"},
        {{"top", "--port", "1"}, "option --port does not apply to top"},
        {{"top", "--prometheus"}, "option --prometheus does not apply to top"},
        {{"status", "--interval", "1"}, "option --interval does not apply to status"},
        {{"top", "--interval", "0.05"}, "--interval must be from 0.1 to 86400 seconds"},
        {{"top", "--socket="}, "--socket needs a path"},
        {{"devices", "--socket", "/x"}, "option --socket does not apply to devices"},
    };
    for (const auto& c : bad) {
        // Every refused case must return false and leave exactly the listed message, not merely
        // one that contains it.
        EXPECT_FALSE(parse(c.args, &inv, &error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
