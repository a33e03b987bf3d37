// Fake transports for unit tests: connections whose read_fn/write_fn talk to an in-memory
// FakeSocket instead of the network, and the set-up of a test's own loop.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/loop.h"

struct FakeSocket {
    std::string sent;                  // every byte write_fn accepted, in order
    std::deque<std::string> incoming;  // what read_fn returns, one chunk per call
    std::vector<std::string> writes;   // what each write_fn call took, one entry per call
    int accept_limit = -1;             // bytes write_fn takes per call; -1: all, 0: none
    int budget = -1;                   // bytes it takes in all before every write would
                                       // block (a peer that stops reading); -1: no end
    bool datagram = false;             // each write takes all its bytes or none (UDP)
    bool fail_write = false;           // write_fn returns -1
    bool fail_read = false;            // read_fn returns -1 once incoming is drained
    int write_calls = 0;
    int read_calls = 0;
    int close_calls = 0;
};

// Makes a connection of the given kind (conn_create / conn_create_udp) backed by socket.
// The handle is unique per call. Returns null when the table is full.
Connection* make_fake_connection(LoopState* loop, FakeSocket* socket, ConnKind kind = kKindStream,
                                 std::uint16_t port = 0, std::uint32_t local_addr = 0);

// Transport functions, for tests that fill a connection by hand.
int fake_read(sock_t handle, char* buffer, int size, Connection* connection);
int fake_write(sock_t handle, const char* bytes, int count, Connection* connection);
int fake_close(sock_t handle);

// Forgets every fake socket, destroys what the loop holds (a zero-filled loop holds
// nothing) and initialises it afresh, on the platform's wait and tick.
void reset_loop(LoopState* loop, void* app = nullptr);
// Destroys what the loop holds and forgets every fake socket.
void close_loop(LoopState* loop);

// A controllable clock for a loop's timer queue and passes.
void fake_clock_install(LoopState* loop, std::uint64_t start_ms);
void fake_clock_set(std::uint64_t ms);
void fake_clock_advance(std::uint64_t ms);
