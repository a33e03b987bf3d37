// Peers: every accepted client bound to a unique name "%s:%d" and a role. Role-3 peers
// (watchers) hear about every role-2 peer (device) that registers or leaves.
#pragma once

#include <cstdint>

#include "core/connection.h"
#include "gateway/peer_record.h"

struct Gateway;

const char* peer_name(const Peer* peer);

// Loopback alone proves nothing about who is calling: any user of the machine can connect
// there. Only the gateway's own user is trusted, and only when the system says so.
bool peer_trusted_local(std::uint32_t addr_host, platform::SocketOwner owner);

// Frees every listed peer (without notices) and the list storage.
void peer_list_clear(Gateway* gateway);

void* peer_open(Connection* connection, const void* endpoint_info, std::int32_t* timer_ms);
Peer* peer_create(Connection* connection, const char* name);
void peer_destroy(void* context);
void peers_release_all(Gateway* gateway);
void peers_for_each(Gateway* gateway, void (*fn)(Peer*, void*), void* arg);
void notify_departure(Peer* peer, void* departing);
