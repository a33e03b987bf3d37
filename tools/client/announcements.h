// quorvel-client announcements: what a device on this segment hears of the gateways.
#pragma once

#include "tools/client/cli.h"

namespace zvc {

int run_announcements(const Invocation& inv);

}  // namespace zvc
