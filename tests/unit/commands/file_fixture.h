// Shared set-up of the file service tests: a fresh working directory per test, fake peers
// on fake connections, and handler calls made the way the dispatcher makes them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_set.h"
#include "commands/file_commands.h"
#include "gateway/command_table.h"
#include "gateway/frame.h"
#include "gateway/name_table.h"
#include "gateway/peer.h"
#include "tests/unit/gateway/gateway_fixture.h"
#include "tests/unit/support/fake_transport.h"
#include "tests/unit/support/scratch_dir.h"

using namespace std::string_literals;

inline constexpr std::uint32_t kRemoteAddr = 0x0A000005;    // 10.0.0.5
inline constexpr std::uint32_t kLoopbackAddr = 0x7F000001;  // 127.0.0.1

struct TestPeer {
    Peer* peer;
    FakeSocket* socket;
    const std::string& sent() const { return socket->sent; }
};

class FileServiceTest : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        ASSERT_TRUE(scratch_.enter("zv-files-"));
        root_ = scratch_.root;
        work_ = scratch_.work;
    }

    void TearDown() override {
        scratch_.leave();
        GatewayFixture::TearDown();
    }

    // A peer on its own fake connection; remote unless an address says otherwise. trusted:
    // what accepting it found out about its owner (the gateway's own user on loopback).
    TestPeer add_peer(const char* name, std::uint32_t addr = kRemoteAddr, bool trusted = false) {
        sockets_.push_back(std::make_unique<FakeSocket>());
        FakeSocket* socket = sockets_.back().get();
        Connection* connection = make_fake_connection(&loop_, socket);
        EXPECT_NE(connection, nullptr);
        connection->peer_addr = addr;
        Peer* peer = peer_create(connection, name);
        EXPECT_NE(peer, nullptr);
        if (peer != nullptr) peer->trusted_local = trusted;
        return {peer, socket};
    }

    // Like the dispatcher: the payload in a buffer of exactly length + 1 bytes with a NUL at
    // payload[length], so a handler reading past the frame trips the sanitizer.
    static void run(CommandHandler handler, Peer* peer, std::uint32_t code,
                    const std::string& payload) {
        std::vector<char> buffer(payload.begin(), payload.end());
        buffer.push_back('\0');
        const FrameSender sender = sender_of(peer);
        handler(&sender, code, static_cast<std::uint32_t>(payload.size()), buffer.data());
    }

    // Bytes that differ at every position of a chunk, so a chunk taken from the wrong
    // offset cannot pass for the right one.
    static std::string pattern_bytes(std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        return bytes;
    }

    std::filesystem::path root_;  // holds the working directory and files outside it
    std::filesystem::path work_;

private:
    std::vector<std::unique_ptr<FakeSocket>> sockets_;
    ScratchDir scratch_;
};
