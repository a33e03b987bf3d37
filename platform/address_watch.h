// The kernel's reports of address, route and link changes, watched by the readiness wait
// along with the sockets (Linux). Included only by the files of this folder.
#pragma once

namespace platform::address_watch {

// The notification socket the wait should watch, or -1 when there is none (not opened
// yet, or it could not be opened and the list is read on every call).
int handle();
// Tells what the last wait saw on that socket: reported is true when it had anything
// (a report, or an overflow). The next local_addresses call trusts this instead of asking
// the socket itself; the calls after it ask again.
void waited(bool reported);

}  // namespace platform::address_watch
