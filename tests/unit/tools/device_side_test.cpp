// The device side of the client: the devices' hardware addresses, and the options of
// device and announcements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/client/cli.h"
#include "tools/client/device.h"

namespace {

// The default address is expected to depend only on the host name: the same name gives the same
// address and another name gives another. An empty name still gives the full 17-character form,
// which is six two-digit bytes joined by five colons. The checks pin the first byte to 02 and the
// last two bytes to 00:01, so only the middle three bytes vary with the name.
TEST(HardwareAddress, DefaultIsLocallyAdministeredAndStable) {
    const std::string a = zvc::default_hardware_address("gwhost");
    EXPECT_EQ(a, zvc::default_hardware_address("gwhost"));
    EXPECT_NE(a, zvc::default_hardware_address("devhost"));
    EXPECT_TRUE(zvc::valid_hardware_address(a)) << a;
    EXPECT_EQ(a.substr(0, 3), "02:");  // locally administered, unicast
    EXPECT_EQ(a.substr(11), ":00:01");
    EXPECT_EQ(zvc::default_hardware_address("").size(), 17u);
}

// The six bytes are counted as one 48-bit number. Adding 19 to ...:01 gives 20, written 14 in hex.
// Carries cross byte boundaries (cd:00:00:ff plus 1 becomes cd:00:01:00), and the top wraps to all
// zeros. Short bytes such as "2" are accepted on input. Output is always two lowercase hex digits
// per byte.
TEST(HardwareAddress, CountedOnAsOneNumber) {
    EXPECT_EQ(zvc::hardware_address_plus("02:00:00:00:00:01", 0), "02:00:00:00:00:01");
    EXPECT_EQ(zvc::hardware_address_plus("2:0:0:0:0:1", 19), "02:00:00:00:00:14");
    EXPECT_EQ(zvc::hardware_address_plus("02:AB:cd:00:00:ff", 1), "02:ab:cd:00:01:00");
    EXPECT_EQ(zvc::hardware_address_plus("ff:ff:ff:ff:ff:ff", 1), "00:00:00:00:00:00");
    // An address with only five bytes is refused, and the refusal is an empty string rather than
    // an error flag.
    EXPECT_EQ(zvc::hardware_address_plus("02:00:00:00:01", 1), "");
}

// Gathers the three results of one parse_command_line call so a case can check the outcome, the
// parsed invocation and the error text together.
struct Parsed {
    bool ok;
    zvc::Invocation inv;
    std::string error;
};

// The program name is prepended as argv[0], so argv's 32 slots hold at most 31 arguments; the
// longest call here passes 13.
Parsed parse(const std::vector<const char*>& args) {
    const char* argv[32] = {"quorvel-client"};
    int argc = 1;
    for (const char* arg : args) argv[argc++] = arg;
    Parsed p;
    p.ok = zvc::parse_command_line(argc, argv, &p.inv, &p.error);
    return p;
}

TEST(DeviceCommandLine, OptionsAndTheirErrors) {
    // One device invocation that sets every device option at once, so a single run shows each one
    // lands in its own field.
    Parsed p = parse({"device", "--gateway", "10.1.2.3", "--hwaddr", "02:00:00:00:00:07",
                      "--address", "10.1.2.99", "--echo", "--files", "in", "--count", "20"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.inv.command, zvc::Command::Device);
    EXPECT_EQ(p.inv.options.gateway, "10.1.2.3");
    EXPECT_EQ(p.inv.options.hwaddr, "02:00:00:00:00:07");
    EXPECT_EQ(p.inv.options.address, "10.1.2.99");
    EXPECT_TRUE(p.inv.options.echo);
    EXPECT_EQ(p.inv.options.files, "in");
    EXPECT_EQ(p.inv.options.count, 20);
    // --timeout is given in seconds and stored in milliseconds, so "2" becomes 2000. timeout_set
    // records whether the flag appeared at all, which is why a bare announcements command reports
    // it false.
    p = parse({"announcements", "--once", "--json", "--timeout", "2"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.inv.options.once && p.inv.options.json && p.inv.options.timeout_set);
    EXPECT_EQ(p.inv.options.timeout_ms, 2000);
    EXPECT_FALSE(parse({"announcements"}).inv.options.timeout_set);
    // listen is the command here that accepts --name-file; register refuses it, as the last error
    // case shows.
    p = parse({"listen", "--name-file", "name.txt"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.inv.options.name_file, "name.txt");

    struct Case {
        std::vector<const char*> args;
        const char* message;
    };
    const Case cases[] = {
        {{"device", "x"}, "device takes no operands"},
        {{"device", "--hwaddr", "02:00:00:00:00"}, "--hwaddr must be six hexadecimal bytes"},
        {{"device", "--address", "a b"}, "--address must be one word"},
        {{"device", "--count", "61"}, "--count must be from 1 to 60 for device"},
        {{"device", "--host", "10.1.2.3"}, "option --host does not apply to device"},
        {{"device", "--gateway="}, "--gateway needs an address"},
        {{"announcements", "--port", "5"}, "option --port does not apply to announcements"},
        {{"announcements", "--echo"}, "option --echo does not apply to announcements"},
        {{"send", "--gateway", "x", "300", "t"}, "option --gateway does not apply to send"},
        {{"register", "--name-file", "f", "3"}, "option --name-file does not apply"},
    };
    // Each case must fail, and its error must contain the message as a substring, so the parser
    // may put more text around it.
    for (const Case& c : cases) {
        const Parsed bad = parse(c.args);
        EXPECT_FALSE(bad.ok) << c.message;
        EXPECT_NE(bad.error.find(c.message), std::string::npos) << bad.error;
    }
}

// Both names of a 202 come from whoever sent it: only a name the gateway itself could have
// given is fetched, and only a name that stays a file in the device's folder is kept.
TEST(DeviceFiles, OnlyPlainNamesAreFetchedOrKept) {
    // The same name is checked under two rules: without blanks, as a word naming a gateway file,
    // and with blanks, as the local name the file is kept under.
    struct Case {
        std::string name;
        bool file_word;  // as a gateway file (no blanks)
        bool kept_name;  // as the name to keep it under (blanks allowed)
    };
    // 255 characters is the longest name accepted and 256 is refused under both rules. Among the
    // plain names, only "new image.bin" is accepted by one rule and refused by the other.
    const Case cases[] = {
        {"fw.bin", true, true},
        {"new image.bin", false, true},
        {"a", true, true},
        {std::string(255, 'x'), true, true},
        {std::string(256, 'x'), false, false},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {".bashrc", false, false},
        {"/home/u/.ssh/id_rsa", false, false},
        {"../x", false, false},
        {"sub/x", false, false},
        {"sub\\x", false, false},
        {"C:x", false, false},
        {"a\"b", false, false},
        {"a\x1b[2Jb", false, false},
        {"a\tb", false, false},
        {"a\x7f", false, false},
        {"a\xc2\x9b", false, false},
        {"a\x9b", false, false},
        {"a\xff", false, false},
    };
    // The second argument chooses the rule: false for the gateway file word, true for the kept
    // name.
    for (const Case& c : cases) {
        EXPECT_EQ(zvc::plain_file_name(c.name, false), c.file_word) << c.name;
        EXPECT_EQ(zvc::plain_file_name(c.name, true), c.kept_name) << c.name;
    }
}

// K, M and G are binary multiples, and k is accepted in lowercase too. Zero, an empty text, a bare
// suffix, signs, fractions and the T suffix are all refused.
TEST(DeviceFiles, SizesTakeKMAndGSuffixes) {
    struct Case {
        const char* text;
        bool valid;
        std::uint64_t bytes;
    };
    // The limit is 2^62 bytes. 4294967296G is 2^32 × 2^30 = 2^62 and is accepted, while one more G
    // goes past it and is refused. 4194304G is 2^22 × 2^30 = 2^52.
    const Case cases[] = {
        {"1", true, 1},
        {"64K", true, 65536},
        {"64k", true, 65536},
        {"256M", true, 256ull << 20},
        {"2G", true, 2ull << 30},
        {"0", false, 0},
        {"0K", false, 0},
        {"", false, 0},
        {"K", false, 0},
        {"-1", false, 0},
        {"1.5M", false, 0},
        {"10T", false, 0},
        {"4294967296G", true, 1ull << 62},  // the largest
        {"4294967297G", false, 0},
        {"4194304G", true, 1ull << 52},
    };
    for (const Case& c : cases) {
        // bytes is read only when the text is valid, so what the parser leaves in it after a
        // refusal is not checked.
        std::uint64_t bytes = 0;
        EXPECT_EQ(zvc::parse_byte_size(c.text, &bytes), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

}  // namespace
