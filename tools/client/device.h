// quorvel-client device: one or more devices as the gateway sees them. Each finds the
// gateway through its announcements (or is told where it is), registers with role 2, stays
// registered across lost connections, answers device searches, and optionally echoes
// frames and fetches the files tools hand it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/client/cli.h"

namespace zvc {

int run_device(const Invocation& inv);

// Whether a 202's file word or the name to keep it under may be used as it stands: a
// plain name as the gateway's own are, 1 to 255 bytes, no '/', '\\' or ':', no leading
// dot ('.', '..', '.bashrc'), no double quote, nothing escape_payload would change
// (control bytes, invalid UTF-8); blanks only when blanks says so.
bool plain_file_name(std::string_view name, bool blanks);

// --max-size: a number of bytes with an optional K, M or G (1024, 1024^2, 1024^3); false
// for anything else, 0 and more than 2^62 included.
bool parse_byte_size(const std::string& text, std::uint64_t* out);

// The default hardware address of the first device: locally administered (02 first), then
// three bytes of the host name's FNV-1a hash, then 00:01. The same host name gives the same
// address on every start, so a restarted device replaces its own stale connection.
std::string default_hardware_address(const std::string& host_name);

// The hardware address text (one or two hexadecimal digits a byte) plus offset, counted as
// one 48-bit number and written with two lower-case digits a byte; the addresses of
// --count's devices. Empty when text is no hardware address.
std::string hardware_address_plus(const std::string& text, std::uint32_t offset);

}  // namespace zvc
