// The gateway's own command batch: the rows it registers for every listener and endpoint
// (the table itself, with each row's handler and flags, is in command_set.cpp).
#pragma once

#include "gateway/command_table.h"

const CommandEntry* gateway_command_batch();
