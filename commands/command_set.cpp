#include "commands/command_set.h"

#include "commands/registration.h"
#include "gateway/gateway.h"

namespace {

// Registration order; the command table sorts the rows itself. Only the device search may
// run for a datagram: every other handler answers through its sender's Peer, which a UDP
// endpoint does not have.
constexpr CommandEntry kGatewayCommands[kCommandBatchSize] = {
    {kCodeRegister, register_peer, 0},  {kCodeCreateFile, create_temp_file, 0},
    {kCodeDeleteFile, delete_file, 0},  {kCodeCreateFileNotify, create_temp_file_notify, 0},
    {kCodeDeleteFile2, delete_file, 0}, {kCodeChunkRequest, read_chunk, 0},
    {kCodeChunk, write_chunk, 0},       {kCodeSearch, search_devices, kCommandFromDatagram},
};

// The client decides from kGatewayCommandCodes what the gateway answers and what it relays;
// the batch must name the same codes, in the same order.
constexpr bool batch_matches_codes() {
    if (kCommandBatchSize != kGatewayCommandCount) return false;
    for (int i = 0; i < kCommandBatchSize; ++i) {
        if (kGatewayCommands[i].code != kGatewayCommandCodes[i]) return false;
    }
    return true;
}
static_assert(batch_matches_codes());

}  // namespace

const CommandEntry* gateway_command_batch() {
    return kGatewayCommands;
}

int command_services_attach(Gateway* gateway, CommandServices* services) {
    file_service_init(&services->files);
    device_search_init(&services->search);
    ServiceList* list = &gateway->services;
    if (services_add(list, &kFileService, &services->files, file_service_write_totals) != 0) {
        return -1;
    }
    return services_add(list, &kDeviceSearchService, &services->search, device_search_write_totals);
}
