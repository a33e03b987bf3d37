// The subcommands that read the gateway's status channel instead of its TCP port: status
// and top.
#pragma once

#include "tools/client/cli.h"

namespace zvc {

int run_status(const Invocation& invocation);
int run_top(const Invocation& invocation);

}  // namespace zvc
