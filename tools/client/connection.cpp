/*
 * Gives the client a TCP connection to the gateway over a non-blocking socket, where every send
 * and receive is bounded by a deadline. client_connect resolves the host, connects within the
 * limit and resets the per-connection state. client_send and client_recv_frame then loop over
 * non-blocking calls; when the socket would block they wait through wait_for with the time left,
 * checking the interrupt flag on both sides of that wait. Received bytes collect in the
 * connection's FrameReader, and failures leave their system code in last_error for describe to put
 * into words.
 */
#include "tools/client/connection.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/platform.h"

namespace zvc {

std::string error_text_of(int code) {
    char text[256];
    platform::error_text(code, text, sizeof text);
    return text;
}

namespace {

// Milliseconds left until deadline; -1 stands for "no limit" throughout.
int remaining(std::uint64_t deadline, int timeout_ms) {
    // A negative limit means no deadline, so the deadline value (0 from deadline_after) is never
    // read.
    if (timeout_ms < 0) return -1;
    const std::uint64_t now = platform::tick_ms();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

std::uint64_t deadline_after(int timeout_ms) {
    // With a limit of 2500 ms at tick 10000 the deadline is 12500, and remaining at tick 11000
    // gives 1500.
    return timeout_ms < 0 ? 0 : platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms);
}

// Waits until the socket is readable (or writable); 1 ready, 0 time-out, -1 failure. An
// interruptible wait also watches the interrupt handle, so that Ctrl-C ends it at once on
// every system, whenever it came; the caller then finds interrupt_received() set.
int wait_for(const ClientConnection& connection, bool write, int timeout_ms) {
    // The interrupt handle joins the read set even for a write wait, so either kind of wait
    // returns when it turns readable; highest follows the largest handle for the wait's
    // upper-bound argument.
    InterestSet read_set{};
    InterestSet write_set{};
    (write ? write_set : read_set).handles[0] = connection.handle;
    (write ? write_set : read_set).count = 1;
    sock_t highest = connection.handle;
    const sock_t interrupt = platform::interrupt_handle();
    if (connection.interruptible && interrupt != kInvalidSocket) {
        read_set.handles[read_set.count++] = interrupt;
        if (interrupt > highest) highest = interrupt;
    }
    // Without a limit the wait is repeated in day-long steps.
    const long ms = timeout_ms < 0 ? 86400000L : timeout_ms;
    // The limit is split into seconds and microseconds: 2500 ms becomes {2, 500000}, while 0 makes
    // the wait a poll.
    const WaitTimeout timeout{ms / 1000, (ms % 1000) * 1000};
    const int ready = platform::wait_ready(&read_set, &write_set, highest, timeout);
    if (ready < 0) return -1;
    // A readable interrupt handle also counts as ready, so callers tell the two apart with
    // interrupted().
    return ready > 0 ? 1 : 0;
}

// Checked on both sides of every wait: before, so that a signal that came during other work
// is not slept through; after, since the signal is what ended the wait (EINTR).
bool interrupted(const ClientConnection& connection) {
    return connection.interruptible && platform::interrupt_received() != 0;
}

}  // namespace

void client_net_start() {
    // Only the first call starts the socket layer; later calls do nothing.
    static bool started = false;
    if (!started) {
        platform::net_start();
        started = true;
    }
}

bool client_connect(ClientConnection* connection, const std::string& host, std::uint16_t port,
                    int timeout_ms, std::string* error) {
    client_net_start();
    connection->peer = host + ":" + std::to_string(port);
    std::uint32_t addr = platform::inet_from_text(host.c_str());
    // inet_from_text gives kInaddrNone both on failure and for the broadcast text, so only that
    // exact text is taken as an address. Any other failure goes to a name lookup, which keeps only
    // the first address.
    if (addr == kInaddrNone && host != "255.255.255.255") {
        std::uint32_t found[1];
        if (platform::host_addresses(host.c_str(), found, 1) < 1) {
            *error = "cannot resolve host name '" + host + "'";
            return false;
        }
        addr = found[0];
    }
    const sock_t handle = platform::socket_tcp();
    if (handle == kInvalidSocket) {
        *error = "cannot create a socket: " + error_text_of(platform::last_error());
        return false;
    }
    int code = 0;
    ConnectResult status = ConnectResult::Failed;
    // The socket is made non-blocking before connecting so that socket_connect can bound its wait.
    // If that step fails, its system code is reported as a plain connect failure.
    if (platform::socket_set_nonblocking(handle) != 0) {
        code = platform::last_error();
    } else {
        status = platform::socket_connect(handle, addr, port, timeout_ms, &code);
    }
    if (status != ConnectResult::Connected) {
        // The new handle is closed on every failure, so the connection's earlier handle and fields
        // stay as they were.
        platform::close_socket(handle);
        *error = status == ConnectResult::TimedOut
                     ? "cannot connect to " + connection->peer + ": no answer within " +
                           seconds_text(timeout_ms)
                     : "cannot connect to " + connection->peer + ": " + error_text_of(code);
        return false;
    }
    // Requests and answers are small and go one at a time: send each at once.
    platform::socket_set_option(handle, SockOption::NoDelay);
    connection->handle = handle;
    // A fresh reader keeps bytes of a partial frame from an earlier connection out of the new
    // stream; own_name is cleared because each new registration gives its own name.
    connection->reader = FrameReader{};
    connection->own_name.clear();
    return true;
}

void client_close(ClientConnection* connection) {
    if (connection->handle != kInvalidSocket) platform::close_socket(connection->handle);
    // Closing twice is harmless: the second call finds kInvalidSocket.
    connection->handle = kInvalidSocket;
}

IoStatus client_send(ClientConnection* connection, std::string_view bytes, int timeout_ms) {
    const std::uint64_t deadline = deadline_after(timeout_ms);
    while (!bytes.empty()) {
        // Each call sends at most 1 MiB (1048576 bytes) so the length fits an int; a 3 MiB buffer
        // takes at least three calls.
        const int chunk = bytes.size() > 1u << 20 ? 1 << 20 : static_cast<int>(bytes.size());
        const int sent = platform::socket_send(connection->handle, bytes.data(), chunk);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        const int code = platform::last_error();
        // A return of 0, or a would-block error, falls through to waiting for the socket to become
        // writable instead of failing.
        if (sent < 0 && platform::classify_error(code) != SockError::WouldBlock) {
            connection->last_error = code;
            return IoStatus::Failed;
        }
        if (interrupted(*connection)) return IoStatus::Interrupted;
        const int ready = wait_for(*connection, true, remaining(deadline, timeout_ms));
        if (interrupted(*connection)) return IoStatus::Interrupted;
        if (ready < 0) {
            connection->last_error = platform::last_error();
            return IoStatus::Failed;
        }
        // A time-out is reported only when a wait found nothing and the deadline has passed. With
        // no limit, the loop keeps waiting in day-long steps.
        if (ready == 0 && timeout_ms >= 0 && remaining(deadline, timeout_ms) == 0) {
            return IoStatus::TimedOut;
        }
    }
    return IoStatus::Ok;
}

IoStatus client_send_frame(ClientConnection* connection, std::uint16_t code,
                           std::string_view payload, int timeout_ms) {
    return client_send(connection, encode_frame(code, payload), timeout_ms);
}

IoStatus client_recv_frame(ClientConnection* connection, Frame* out, int timeout_ms) {
    const std::uint64_t deadline = deadline_after(timeout_ms);
    char buffer[16384];
    // A frame already buffered from an earlier read is returned without touching the socket.
    while (!connection->reader.next(out)) {
        const int got = platform::socket_recv(connection->handle, buffer, sizeof buffer);
        if (got > 0) {
            connection->reader.feed(buffer, static_cast<std::size_t>(got));
            continue;
        }
        // A return of 0 means the gateway closed the connection; any partial frame stays unread in
        // the reader.
        if (got == 0) return IoStatus::Closed;
        const int code = platform::last_error();
        if (platform::classify_error(code) != SockError::WouldBlock) {
            connection->last_error = code;
            return IoStatus::Failed;
        }
        const int left = remaining(deadline, timeout_ms);
        // Unlike in client_send, the deadline is checked before waiting, so a call with a limit of
        // 0 reads once and then returns TimedOut.
        if (left == 0) return IoStatus::TimedOut;
        if (interrupted(*connection)) return IoStatus::Interrupted;
        const int ready = wait_for(*connection, false, left);
        if (interrupted(*connection)) return IoStatus::Interrupted;
        if (ready < 0) {
            connection->last_error = platform::last_error();
            return IoStatus::Failed;
        }
    }
    return IoStatus::Ok;
}

bool client_frame_buffered(const ClientConnection& connection) {
    return connection.reader.has_frame();
}

bool client_pause(int ms) {
    const sock_t interrupt = platform::interrupt_handle();
    // With no interrupt handle the sleep cannot be cut short; the result only says whether a
    // signal had come by the time it ends.
    if (interrupt == kInvalidSocket) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return platform::interrupt_received() == 0;
    }
    const std::uint64_t deadline = platform::tick_ms() + static_cast<std::uint64_t>(ms);
    while (platform::interrupt_received() == 0) {
        const int left = remaining(deadline, ms);
        if (left == 0) return true;
        InterestSet read_set{};
        InterestSet write_set{};
        read_set.handles[0] = interrupt;
        read_set.count = 1;
        const WaitTimeout timeout{left / 1000, (left % 1000) * 1000L};
        // The wait watches only the interrupt handle, so it returns early when a signal arrives;
        // the loop condition then sees the flag and the function returns false.
        if (platform::wait_ready(&read_set, &write_set, interrupt, timeout) < 0) {
            // Only a signal fails this wait; it is checked above.
            continue;
        }
    }
    return false;
}

std::string describe(const ClientConnection& connection, IoStatus status, int timeout_ms) {
    switch (status) {
        case IoStatus::Ok:
            return "ok";
        case IoStatus::TimedOut:
            return "no answer from the gateway at " + connection.peer + " within " +
                   seconds_text(timeout_ms);
        case IoStatus::Closed:
            return "the gateway at " + connection.peer + " closed the connection";
        case IoStatus::Failed:
            return "connection to the gateway at " + connection.peer +
                   " lost: " + error_text_of(connection.last_error);
        case IoStatus::Interrupted:
            return "interrupted";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

}  // namespace zvc
