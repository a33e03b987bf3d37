// What each system's interrupt file gives the shared one (interrupt_common.cpp): the handle
// that wakes a wait, and the handlers. Included only by the files of this folder.
#pragma once

#include "platform/platform.h"

namespace platform::native {

// Makes the handle that turns readable with the first request, or kInvalidSocket when it
// cannot be made (the tools then notice a request only when their wait ends).
sock_t interrupt_make_wake();
// Installs the handlers of the requests this system knows.
void interrupt_install();
// Called by a handler, from a signal handler or a thread of the system's: records the
// request as the POSIX signal number. True for the first request, false for any later one.
bool interrupt_note(int number);

}  // namespace platform::native
