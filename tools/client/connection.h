// A blocking TCP connection to the gateway with a time-out on every wait, for device.cpp
// until it stands on the library (its own port); the rest of the client uses zv_client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "tools/client/frame_codec.h"

namespace zvc {

// Interrupted: a caught Ctrl-C or SIGTERM ended the wait (see ClientConnection::interruptible).
enum class IoStatus { Ok, TimedOut, Closed, Failed, Interrupted };

struct ClientConnection {
    sock_t handle = kInvalidSocket;
    FrameReader reader;
    std::string peer;  // "host:port" for messages
    int last_error = 0;
    // Waits end with Interrupted once platform::interrupt_received() says so (the client
    // catches Ctrl-C and SIGTERM before it connects). Off for the exchanges that tidy up
    // after an interruption, which must still get their answers.
    bool interruptible = true;
    // The name the gateway gave this connection in its first registration answer: it never
    // changes, so a later "answer" naming another is some peer's frame.
    std::string own_name;
};

// The system's words for an error code (platform::last_error() and the like).
std::string error_text_of(int code);

// Starts the socket layer once per process (Winsock needs it; harmless elsewhere).
void client_net_start();

// Resolves host (dotted text or a name) and connects within timeout_ms. On failure *error
// says why in words.
bool client_connect(ClientConnection* connection, const std::string& host, std::uint16_t port,
                    int timeout_ms, std::string* error);
void client_close(ClientConnection* connection);

// Sends every byte, waiting at most timeout_ms for the socket to take them.
IoStatus client_send(ClientConnection* connection, std::string_view bytes, int timeout_ms);
IoStatus client_send_frame(ClientConnection* connection, std::uint16_t code,
                           std::string_view payload, int timeout_ms);

// The next whole frame, waiting at most timeout_ms for it (< 0: no limit). Closed when the
// gateway ended the connection (bytes of a partial frame are then lost).
IoStatus client_recv_frame(ClientConnection* connection, Frame* out, int timeout_ms);

// Whether a whole frame waits in the connection's buffer already: a loop that waits on the
// socket must first take these (they came in the same read as an earlier one, and the
// socket will not turn readable for them).
bool client_frame_buffered(const ClientConnection& connection);

// Waits ms milliseconds, or less when Ctrl-C or SIGTERM comes: false then.
bool client_pause(int ms);

// A sentence for a failed wait: "no answer from ... within 5 s", "the gateway at ... closed
// the connection", "connection to ... failed: ...".
std::string describe(const ClientConnection& connection, IoStatus status, int timeout_ms);

}  // namespace zvc
