// Command 25: a peer registers its role, optionally a hardware address and an address
// text; role-3 peers learn of role-2 peers.
#pragma once

#include <cstdint>

#include "gateway/command_table.h"
#include "wire/codes.h"

struct Peer;

inline constexpr int kAddressTextMax = 39;

// A client's command: the sender's peer is never null.
void register_peer(const FrameSender* sender, std::uint32_t code, std::uint32_t length, char* text);
