#include "tools/client/requests.h"

#include "platform/platform.h"

namespace zvc {

Result register_peer(ClientConnection* connection, const std::string& text, int timeout_ms) {
    Result result;
    IoStatus status = client_send_frame(connection, kCodeRegister, text, timeout_ms);
    const std::uint64_t deadline = platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms);
    Frame answer;
    while (status == IoStatus::Ok) {
        const std::uint64_t now = platform::tick_ms();
        const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        status = client_recv_frame(connection, &answer, left);
        // A peer's relayed frame begins with its own name and a blank, never is a name alone;
        // a peer that relays code 24 with no text makes its own name, not this connection's.
        if (status == IoStatus::Ok && answer.code == kCodeRegisterAnswer &&
            is_peer_name(answer.payload) &&
            (connection->own_name.empty() || answer.payload == connection->own_name)) {
            connection->own_name = answer.payload;
            result.name = answer.payload;
            return result;
        }
    }
    result.outcome = Outcome::Io;
    result.io = status;
    return result;
}

}  // namespace zvc
