// The gateway's frames: the shared header layout and sizes, tied to the connection buffer
// a frame must fit in whole before it is dispatched.
#pragma once

#include "core/connection.h"
#include "wire/frame_header.h"

static_assert(kGatewayInputSize == kBufferCapacity,
              "a frame's size limit follows the connection's input buffer");
