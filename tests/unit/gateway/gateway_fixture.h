// Shared fixture for the gateway tests: every test starts with an empty connection table,
// a fresh name table, no peers and no commands, and allocation failures switched off.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/alloc.h"
#include "gateway/command_table.h"
#include "gateway/dispatch.h"
#include "gateway/frame.h"
#include "gateway/name_table.h"
#include "gateway/peer.h"
#include "gateway/relay.h"
#include "gateway/reply.h"
#include "tests/unit/support/fake_transport.h"

inline void reset_gateway_state(LoopState* loop) {
    zv_alloc_fail_after(-1);
    reset_loop(loop);
    gateway_reset();
}

class GatewayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        reset_gateway_state(&loop_);
        name_table_create();
    }
    void TearDown() override { reset_gateway_state(&loop_); }

    LoopState loop_{};

    // A listed peer on a fresh fake client connection backed by socket.
    Peer* add_peer(FakeSocket* socket, const char* name, std::uint32_t role = 0) {
        Connection* connection = make_fake_connection(&loop_, socket);
        if (connection == nullptr) return nullptr;
        Peer* peer = peer_create(connection, name);
        if (peer != nullptr) peer->flags = role;
        return peer;
    }
};

// Expected wire bytes are written out literally; this only keeps embedded NULs.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}
