// Shared fixture for the gateway tests: every test starts with an empty connection table,
// a fresh name table, no peers and no commands, the commands' services registered as the
// program registers them, and allocation failures switched off.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "commands/command_set.h"
#include "core/alloc.h"
#include "gateway/command_table.h"
#include "gateway/dispatch.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"
#include "gateway/gateway_setup.h"
#include "gateway/name_table.h"
#include "gateway/peer.h"
#include "gateway/relay.h"
#include "gateway/reply.h"
#include "tests/unit/support/fake_transport.h"

class GatewayFixture : public ::testing::Test {
protected:
    void SetUp() override { reset_gateway(); }
    void TearDown() override { close_gateway(); }

    void close_gateway() {
        zv_alloc_fail_after(-1);
        close_loop(&loop_);  // first: destroying a connection releases its peer
        gateway_close(&gateway_);
    }

    // A fresh gateway and a fresh loop serving it, as the program makes them.
    void reset_gateway() {
        close_gateway();
        gateway_init(&gateway_);
        command_services_attach(&gateway_, &services_);
        reset_loop(&loop_, &gateway_);
    }

    // The sender a handler gets for a client's frame.
    static FrameSender sender_of(Peer* peer) {
        return {peer != nullptr ? peer->connection : nullptr, peer, false};
    }

    Gateway gateway_{};
    CommandServices services_{};
    LoopState loop_{};

    // A listed peer on a fresh fake client connection backed by socket.
    Peer* add_peer(FakeSocket* socket, const char* name, std::uint32_t role = 0) {
        Connection* connection = make_fake_connection(&loop_, socket);
        if (connection == nullptr) return nullptr;
        Peer* peer = peer_create(connection, name);
        connection->context = peer;  // what the listener's on_open hook would store
        if (peer != nullptr) peer->flags = role;
        return peer;
    }
};

// Expected wire bytes are written out literally; this only keeps embedded NULs.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}
