/*
 * Backs fake connections with in-memory FakeSocket records, looked up by handle in one
 * process-wide map, so a loop's read, write and close calls land on state the test owns.
 * make_fake_connection hands out rising handles, registers the socket and puts the three fake
 * transport functions on the connection. close_loop empties the map before closing the loop, so
 * closing the connections no longer reaches sockets that may be gone. One shared millisecond
 * counter becomes a timer queue's tick once fake_clock_install runs; set and advance move it.
 */
#include "tests/unit/support/fake_transport.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/event_loop.h"
#include "core/timer_queue.h"

namespace {
// A function-local static is built on first use, whatever the order of static initialisation.
std::map<sock_t, FakeSocket*>& sockets() {
    static std::map<sock_t, FakeSocket*> map;
    return map;
}
// Handles only rise, so each connection gets its own even after reset_loop clears the map.
sock_t next_handle = 1000;
std::uint64_t fake_now = 0;
std::uint64_t fake_tick() {
    return fake_now;
}

// An unregistered handle gives null; read and write then return -1 and close just returns 0.
FakeSocket* find(sock_t handle) {
    auto it = sockets().find(handle);
    return it == sockets().end() ? nullptr : it->second;
}
}  // namespace

int fake_read(sock_t handle, char* buffer, int size, Connection*) {
    FakeSocket* s = find(handle);
    if (s == nullptr) return -1;
    ++s->read_calls;
    // An empty queue reads as end of stream (0), or as an error once fail_read is set.
    if (s->incoming.empty()) return s->fail_read ? -1 : 0;
    std::string& chunk = s->incoming.front();
    // One call returns at most one chunk: size 100 against a 300-byte chunk returns 100 and leaves
    // 200 at the front.
    int n = std::min<int>(size, static_cast<int>(chunk.size()));
    std::memcpy(buffer, chunk.data(), static_cast<size_t>(n));
    chunk.erase(0, static_cast<size_t>(n));
    if (chunk.empty()) s->incoming.pop_front();
    return n;
}

int fake_write(sock_t handle, const char* bytes, int count, Connection*) {
    FakeSocket* s = find(handle);
    if (s == nullptr) return -1;
    ++s->write_calls;
    if (s->fail_write) return -1;
    // With accept_limit 4, budget 10 and count 6: n is 4 and the budget drops to 6; as a datagram
    // the same write takes 0 and leaves the budget at 10.
    int n = s->accept_limit < 0 ? count : std::min(count, s->accept_limit);
    if (s->budget >= 0) n = std::min(n, s->budget);
    if (s->datagram && n < count) n = 0;  // would block: a datagram is never cut
    if (s->budget >= 0) s->budget -= n;
    // Leaves no empty entry in writes when nothing was taken.
    if (n == 0) return 0;
    s->sent.append(bytes, static_cast<size_t>(n));
    s->writes.emplace_back(bytes, static_cast<size_t>(n));
    return n;
}

int fake_close(sock_t handle) {
    if (FakeSocket* s = find(handle)) ++s->close_calls;
    return 0;
}

Connection* make_fake_connection(LoopState* loop, FakeSocket* socket, ConnKind kind,
                                 std::uint16_t port, std::uint32_t local_addr) {
    sock_t handle = next_handle++;
    Connection* c = kind == kKindDatagram ? conn_create_udp(loop, handle, port, local_addr)
                                             : conn_create(loop, handle, kind, port);
    // A failed create returns before the socket is registered, though the handle is still used up.
    if (c == nullptr) return nullptr;
    sockets()[handle] = socket;
    c->read_fn = fake_read;
    c->write_fn = fake_write;
    c->close_fn = fake_close;
    return c;
}

void close_loop(LoopState* loop) {
    // Tests' FakeSockets are usually gone by now (they live in the test body), so the
    // connections are closed without reaching them.
    sockets().clear();
    loop_state_close(loop);
}

void reset_loop(LoopState* loop, void* app) {
    close_loop(loop);
    loop_state_init(loop, app);
}

void fake_clock_install(LoopState* loop, std::uint64_t start_ms) {
    fake_now = start_ms;
    // The tick reads the shared counter, so every loop installed this way sees the same time.
    timer_set_tick(&loop->timers, fake_tick);
}
void fake_clock_set(std::uint64_t ms) {
    fake_now = ms;
}
void fake_clock_advance(std::uint64_t ms) {
    fake_now += ms;
}
