// Whether an address is this host's own; the test lives in wire/ with the other facts the
// client and the library share with the gateway.
#pragma once

#include "wire/limits.h"
