// The gateway's own command batch: the rows it registers for every listener and endpoint
// (the table itself, with each row's handler and flags, is in command_set.cpp), and the
// records of the services those commands keep.
#pragma once

#include "commands/discovery.h"
#include "commands/file_commands.h"
#include "gateway/command_table.h"

struct Gateway;

const CommandEntry* gateway_command_batch();

// The commands' services, made by the program and living as long as the gateway.
struct CommandServices {
    FileService files;
    DeviceSearch search;
};

// Makes the records afresh and registers them with the gateway, after its own relay: the
// file service, then the device search, the order the status snapshot shows their totals
// in. 0, or -1 when the gateway took either already (a gateway serves one set).
int command_services_attach(Gateway* gateway, CommandServices* services);
