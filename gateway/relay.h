// The relay: a frame whose code the gateway does not handle itself goes to the peer named
// by its first argument, with the sender's name in that argument's place.
#pragma once

#include <cstdint>

struct Peer;

void relay_frame(Peer* sender, std::uint32_t code, std::uint32_t length, char* payload);
