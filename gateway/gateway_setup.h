// Making and ending the gateway's record. Apart from the record itself (gateway.h), which
// every part of the gateway reaches its state through, so that setting the record up,
// which calls into those parts, depends on them and not the other way round.
#pragma once

#include "gateway/gateway.h"

// A gateway with no peers and no commands, its name table made, its address book empty
// and the relay its only service; the program then registers the commands' services. -1 when the
// name table could not be made (a gateway without one could register nobody); gateway_close then
// releases the rest.
int gateway_init(Gateway* gateway);
// Frees every listed peer (without notices), the name table and the command table, stops
// watching the host's addresses and forgets the services (their records are the
// program's). The loop that served it is closed first.
void gateway_close(Gateway* gateway);
