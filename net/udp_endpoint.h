// UDP endpoints: the connections that serve and announce the local addresses.
#pragma once

#include <cstdint>

#include "core/loop.h"
#include "net/endpoint_address.h"

// The caller made the socket with udp_socket_create and closes it when this returns null.
Connection* udp_endpoint_create(LoopState* state, sock_t handle, const ConnectionHooks* hooks,
                                const EndpointDescriptor* descriptor);
