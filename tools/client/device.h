// quorvel-client device: one or more devices as the gateway sees them. Each finds the
// gateway through its announcements (or is told where it is), registers with role 2, stays
// registered across lost connections, answers device searches, and optionally echoes
// frames and fetches the files tools hand it.
#pragma once

#include <cstdint>
#include <string>

#include "tools/client/cli.h"

namespace zvc {

int run_device(const Invocation& inv);

// The default hardware address of the first device: locally administered (02 first), then
// three bytes of the host name's FNV-1a hash, then 00:01. The same host name gives the same
// address on every start, so a restarted device replaces its own stale connection.
std::string default_hardware_address(const std::string& host_name);

// The hardware address text (one or two hexadecimal digits a byte) plus offset, counted as
// one 48-bit number and written with two lower-case digits a byte; the addresses of
// --count's devices. Empty when text is no hardware address.
std::string hardware_address_plus(const std::string& text, std::uint32_t offset);

}  // namespace zvc
