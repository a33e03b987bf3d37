// Peers may name only plain files inside the working directory; only a peer of the
// gateway's own user on its own machine may name any file. Being on loopback is not enough.
// (Creation by 191 and 202 makes counter names; the create tests run with a remote peer.)
#include "tests/unit/commands/file_fixture.h"

namespace {

using ConfinementTest = FileServiceTest;

TEST_F(ConfinementTest, OnlyTheGatewaysOwnUserNamesFilesOutsideTheWorkingDirectory) {
    struct Case {
        const char* name;
        bool remote_allowed;
    };
    const Case names[] = {
        {"1", true},          {"data.bin", true},     {"...", false},      {"-1", true},
        {". .", false},       {"CON", false},         {"nul.txt", false},  {"Com1", false},
        {"LPT9 .log", false}, {"aux", false},         {"COM0", true},      {"CONSOLE", true},
        {"prn1", true},       {"con_", true},         {"", false},         {".", false},
        {"..", false},        {"/etc/passwd", false}, {"../x", false},     {"a/b", false},
        {"x/", false},        {"a\\b", false},        {"\\\\h\\s", false}, {"C:", false},
        {"C:x", false},       {"c:\\x", false},       {"a:b", false},
    };
    // Loopback peers of another user, or of one the system would not name, are confined.
    const std::uint32_t confined_addrs[] = {kRemoteAddr, 0x7EFFFFFF,    0x80000000,
                                            0,           kLoopbackAddr, 0x7FFFFFFF};
    const std::uint32_t loopback_addrs[] = {kLoopbackAddr, 0x7F000000, 0x7FFFFFFF};
    int index = 0;
    for (std::uint32_t addr : confined_addrs) {
        TestPeer peer = add_peer(("confined" + std::to_string(index++)).c_str(), addr);
        for (const Case& c : names) {
            EXPECT_EQ(file_name_allowed(peer.peer, c.name), c.remote_allowed)
                << std::hex << addr << " '" << c.name << "'";
        }
    }
    for (std::uint32_t addr : loopback_addrs) {
        TestPeer peer = add_peer(("local" + std::to_string(index++)).c_str(), addr, true);
        for (const Case& c : names) {
            EXPECT_TRUE(file_name_allowed(peer.peer, c.name))
                << std::hex << addr << " '" << c.name << "'";
        }
    }
}

// A file next to the working directory, named relatively and absolutely: a confined peer is
// answered as if it did not exist and the file is left alone; the gateway's own user reads,
// writes and deletes it.
TEST_F(ConfinementTest, RefusedNamesAreAnsweredLikeUnusableFiles) {
    const std::filesystem::path secret = root_ / "secret";
    const std::string names[] = {"../secret", secret.string()};
    TestPeer remote = add_peer("R");
    TestPeer local = add_peer("L", kLoopbackAddr, true);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        write_file(secret, "secret");
        remote.socket->sent.clear();
        local.socket->sent.clear();

        run(read_chunk, remote.peer, kCodeChunkRequest, "P a b " + name + " 0 0 0 10");
        run(read_chunk, remote.peer, kCodeChunkRequest, "P " + name + " b f 0 1 0 10");
        EXPECT_EQ(remote.sent(), "");
        run(write_chunk, remote.peer, kCodeChunk, "P a b " + name + " 0 0 0 0 2 xx");
        run(delete_file, remote.peer, kCodeDeleteFile, "P " + name);
        run(delete_file, remote.peer, kCodeDeleteFile2, "P " + name);
        EXPECT_EQ(remote.sent(),
                  "\x00\x1a\x03\xe7"
                  "P 194 \"Cannnot open file.\""
                  "\x00\x17\x03\xe7"
                  "P 197 \"File not exist.\""
                  "\x00\x17\x03\xe7"
                  "P 205 \"File not exist.\""s);
        EXPECT_EQ(read_file(secret), "secret");

        run(read_chunk, local.peer, kCodeChunkRequest, "P " + name + " b f 0 1 0 10");
        const std::string tail = " 0 1 1 0 6 secret";  // end flag 1, offset 0, 6 bytes
        ASSERT_GE(local.sent().size(), tail.size());
        EXPECT_EQ(local.sent().substr(local.sent().size() - tail.size()), tail);
        EXPECT_EQ(local.sent().substr(2, 2), "\x00\xc2"s);
        local.socket->sent.clear();
        run(write_chunk, local.peer, kCodeChunk, "P a b " + name + " 0 0 1 0 2 xx");
        EXPECT_EQ(read_file(secret), "xxcret");
        local.socket->sent.clear();
        run(delete_file, local.peer, kCodeDeleteFile2, "P " + name);
        EXPECT_EQ(local.sent(),
                  "\x00\x04\x00\xce"
                  "P OK"s);
        EXPECT_FALSE(std::filesystem::exists(secret));
    }
}

// files_refused counts a request the file rules refused, once, whichever command made it,
// and nothing else: not a missing file, not the own user's request for the same name.
TEST_F(ConfinementTest, EveryRefusedRequestIsCountedOnceAndNothingElse) {
    write_file(root_ / "secret", "secret");
    TestPeer remote = add_peer("R");
    TestPeer local = add_peer("L", kLoopbackAddr, true);
    struct Case {
        const char* what;
        CommandHandler handler;
        std::uint32_t code;
        std::string payload;
        bool from_remote;
        std::uint64_t refused;
    };
    const Case cases[] = {
        {"read, the file named", read_chunk, kCodeChunkRequest, "P a b ../secret 0 0 0 10", true,
         1},
        {"read, the first name", read_chunk, kCodeChunkRequest, "P ../secret b f 0 1 0 10", true,
         1},
        {"write", write_chunk, kCodeChunk, "P a b ../secret 0 0 0 0 2 xx", true, 1},
        {"delete", delete_file, kCodeDeleteFile, "P ../secret", true, 1},
        {"the other delete", delete_file, kCodeDeleteFile2, "P ../secret", true, 1},
        {"read of a missing file", read_chunk, kCodeChunkRequest, "P a b absent 0 0 0 10", true, 0},
        {"write to a missing file", write_chunk, kCodeChunk, "P a b absent 0 0 0 0 2 xx", true, 0},
        {"delete of a missing file", delete_file, kCodeDeleteFile, "P absent", true, 0},
        {"the own user's read", read_chunk, kCodeChunkRequest, "P a b ../secret 0 0 0 10", false,
         0},
        {"the own user's write", write_chunk, kCodeChunk, "P a b ../secret 0 0 0 0 2 xx", false, 0},
        {"the own user's delete", delete_file, kCodeDeleteFile, "P ../secret", false, 0},
    };
    for (const Case& c : cases) {
        services_.files.totals = FileTotals{};
        run(c.handler, (c.from_remote ? remote : local).peer, c.code, c.payload);
        EXPECT_EQ(services_.files.totals.refused, c.refused) << c.what;
    }
}

}  // namespace
