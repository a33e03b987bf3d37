// Making and ending the gateway's record.
#include "gateway/gateway_setup.h"

#include <cstring>

#include "gateway/peer.h"
#include "gateway/relay.h"
#include "gateway/services.h"

int gateway_init(Gateway* gateway) {
    // Zeroing first leaves the peer list, command table, relay totals, recent closes and services
    // list empty before anything is added to them.
    std::memset(gateway, 0, sizeof *gateway);
    gateway->names = name_table_create();
    gateway->started_at = platform::tick_ms();
    status_channel_init(&gateway->status);
    service_status_init(&gateway->service);
    address_book_init(&gateway->addresses);
    (void)services_add(&gateway->services, &kRelayService, &gateway->relay, relay_write_totals);
    // Every other part is set up even when the name table could not be made, so gateway_close
    // finds each part initialised; only a missing name table makes the result -1.
    return gateway->names != nullptr ? 0 : -1;
}

void gateway_close(Gateway* gateway) {
    peer_list_clear(gateway);
    name_table_destroy(gateway->names);
    gateway->names = nullptr;
    free_commands(&gateway->commands);
    address_book_close(&gateway->addresses);
    status_channel_close(&gateway->status);
    service_status_close(&gateway->service);
    gateway->services.count = 0;
}
