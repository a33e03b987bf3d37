// The check of an announcement datagram: exactly a 4-byte header (length, code 23, both
// big-endian) and that many bytes of a dotted IPv4 address.
#pragma once

#include <string>
#include <string_view>

#include "libzelvanor/src/protocol.h"

namespace zvl {

bool parse_announcement(std::string_view datagram, std::string* address);
// As above; on failure *why says in words what is wrong with the datagram.
bool parse_announcement(std::string_view datagram, std::string* address, std::string* why);

}  // namespace zvl
