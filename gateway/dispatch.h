// The dispatcher: cuts one frame out of a connection's input and runs it, either through
// the command table or, for codes the gateway does not handle itself, through the relay.
#pragma once

#include "core/connection.h"

// The on_frame hook of the listener's clients and of the UDP endpoints: dispatches one
// complete frame and returns its size, or 0 when no complete frame is buffered.
//
// A UDP endpoint's input is one datagram, taken whole in one call: of its frames only the
// first whose row is flagged kCommandFromDatagram runs, its sender the endpoint's
// connection with no Peer (an endpoint's context is not a Peer); the further frames such
// rows take reach their handlers marked held back, to be counted; everything else
// arriving by datagram is dropped, never relayed. A client without a Peer has its frames
// dropped too.
int dispatch_frame(Connection* connection, InputView* view);
