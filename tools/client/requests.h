// The registration of device.cpp's connections, until device.cpp stands on the library
// (its own port); the rest of the client registers through zv_register.
#pragma once

#include <cstdint>
#include <string>

#include "tools/client/connection.h"
#include "tools/client/frame_codec.h"

namespace zvc {

enum class Outcome {
    Ok,
    Io,  // time-out, closed or failed connection: see io
};

struct Result {
    Outcome outcome = Outcome::Ok;
    IoStatus io = IoStatus::Ok;
    std::string message;
    std::string name;  // the name the gateway gave the connection
};

// Registers with text ("ROLE" or "ROLE 0 HWADDR ADDRTEXT"); name receives the answer: the
// gateway's frame of code 24 that is a peer name alone, and the name the connection was
// given before when it has one. Every other frame is passed over.
Result register_peer(ClientConnection* connection, const std::string& text, int timeout_ms);

}  // namespace zvc
