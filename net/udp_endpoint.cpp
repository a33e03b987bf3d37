// UDP endpoints: connections of kind 4 that send to, and receive from, a remote address.
#include "net/udp_endpoint.h"

#include <cstring>

#include "net/sockets.h"

Connection* udp_endpoint_create(LoopState* state, sock_t handle, const ConnectionHooks* hooks,
                                const EndpointDescriptor* descriptor) {
    Connection* endpoint =
        conn_create_udp(state, handle, static_cast<std::uint16_t>(descriptor->port & 0xFFFFu),
                        descriptor->local_addr);
    if (endpoint == nullptr) return nullptr;
    endpoint->hooks = *hooks;
    endpoint->read_fn = udp_recv;
    endpoint->write_fn = udp_send;
    endpoint->close_fn = socket_close;
    std::memcpy(endpoint->endpoint_info, descriptor, sizeof *descriptor);
    // on_open sees the creator's descriptor, whose fields equal the copy just made.
    conn_open(endpoint, descriptor);
    return endpoint;
}
