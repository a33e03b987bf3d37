// The exchanges of quorvel-client with the gateway, each one a request and the answers it
// waits for. Frames that arrive meanwhile and belong to nothing asked (frames other peers
// relay to this connection) are passed over.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/client/connection.h"
#include "tools/client/device_list.h"
#include "tools/client/frame_codec.h"

namespace zvc {

enum class Outcome {
    Ok,
    Io,            // time-out, closed or failed connection: see io
    GatewayError,  // a 999 answer: message is the sentence of gateway_failure_text
    Protocol,      // an answer that makes no sense for the request
    Local,         // a local file could not be read or written
    NotServed,     // get: the gateway handled the requests and sent no chunk: see message
};

struct Result {
    Outcome outcome = Outcome::Ok;
    IoStatus io = IoStatus::Ok;
    std::string message;
    std::uint64_t bytes = 0;  // get, put: file bytes moved
    std::string name;         // register: own name; put: the gateway's name for the file
};

// Waits for the gateway's answer with code a or b, or its 999 for the command request (0:
// none awaited), in the shape the gateway writes that answer; every other frame, and a
// frame of those codes that some peer relayed (its payload begins with the peer's name),
// is passed over. The first registration answer names the connection (own_name).
IoStatus wait_for_code(ClientConnection* connection, std::uint16_t a, std::uint16_t b,
                       std::uint16_t request, int timeout_ms, Frame* out);

// Whether frame is the gateway's answer to a registration on this connection: its name
// alone, and the name the connection was given before when it has one.
bool is_register_answer(const ClientConnection& connection, const Frame& frame);

// A 999 answer as a sentence that says what failed in words first, then the answer as it
// came: "the gateway could not delete 'a.txt': no such file (answer 999 to command 197:
// \"File not exist.\")". action says what was asked, as words that follow "could not".
std::string gateway_failure_text(const std::string& action, const std::string& payload);

// Registers with text ("ROLE" or "ROLE 0 HWADDR ADDRTEXT"); name receives the answer.
Result register_peer(ClientConnection* connection, const std::string& text, int timeout_ms);

// Returns once the gateway has dispatched every frame sent before: frames are dispatched in
// order, and a role-0 registration is answered. The gateway answers neither relayed frames
// nor the device search, and a connection closed right after its last frame may have that
// frame discarded unread.
Result sync_with_gateway(ClientConnection* connection, int timeout_ms);

// Waits for a frame relayed to the client's own name (kCodeEcho, own_name TEXT). The
// gateway handles a connection's frames in order and queues its output in order, so every
// frame it sent this connection before has arrived when the echo does; those frames go to
// fn (when given) as they come.
using FrameFn = void (*)(void* context, const Frame& frame);
Result echo_barrier(ClientConnection* connection, const std::string& own_name,
                    const std::string& text, int timeout_ms, FrameFn fn, void* fn_context);

// Registers with role 3 and fills list with the devices the gateway lists with its answer
// (complete: an echo barrier follows the registration). Each device goes to fn as it comes.
// result.name is the client's own name.
using DeviceFn = void (*)(void* context, const DeviceChange& change);
Result watch_devices(ClientConnection* connection, int timeout_ms, DeviceList* list, DeviceFn fn,
                     void* fn_context);

Result delete_remote(ClientConnection* connection, const std::string& name, int timeout_ms);

using ProgressFn = void (*)(void* context, std::uint64_t bytes, std::int64_t total);

// Reads the gateway file names.file chunk by chunk into sink until the end flag, with up to
// window requests outstanding (the gateway keeps no transfer state, and answers in order).
// The gateway answers nothing for a file it will not read; a frame relayed to the client's
// own name behind the first window (the name comes from a role-0 registration sent ahead of
// it) tells that at once: NotServed.
// The gateway drops all queued output of a connection whose socket cannot take a new frame,
// so the answers of a window (about 1 KiB each) must fit in the socket buffers between the
// two: four fit in any default send buffer, kMaxWindow (the client's default) in Linux's.
inline constexpr int kMaxWindow = 8;
Result download(ClientConnection* connection, const TransferNames& names, std::FILE* sink,
                int window, int timeout_ms, ProgressFn progress, void* progress_context);

// Creates a gateway file and writes source into it; total is the size when known, else -1.
// The first chunk is read before the file is created, so a source that cannot be read
// fails with nothing made. result.name is the gateway's name for the file, also when the
// upload failed or was interrupted after its creation (Io with Interrupted): the file is
// then incomplete, and taking it away is left to the caller.
Result upload(ClientConnection* connection, const std::string& label, std::FILE* source,
              std::int64_t total, int timeout_ms, ProgressFn progress, void* progress_context);

}  // namespace zvc
