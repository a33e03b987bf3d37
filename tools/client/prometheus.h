// The status snapshot in the Prometheus text exposition format (version 0.0.4), for a
// node exporter's textfile collector or any scraper that reads files: every series is
// named zelvanor_..., each family has its HELP and TYPE lines, counters end in _total,
// peers are labelled by name and role, endpoints by address and port.
#pragma once

#include <string>

#include "tools/client/status.h"

namespace zvc {

// The whole exposition, ending with a line end.
std::string prometheus_text(const Snapshot& snapshot);

// A label value with backslash, double quote and line end escaped as the format asks.
std::string prometheus_label_value(const std::string& text);

}  // namespace zvc
