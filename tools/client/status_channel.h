// Reading the gateway's status channel (docs/status.md) through the library, which finds
// the channel, checks who serves it and says what went wrong.
#pragma once

#include <string>

namespace zvc {

enum class FetchOutcome { Ok, Failed, Interrupted };

struct FetchResult {
    FetchOutcome outcome = FetchOutcome::Failed;
    std::string document;
    std::string message;  // for Failed: what happened, in words
};

// Reads the channel at socket_option, or else the first of the usual places that has one;
// *path_used names where the document (or the failure) came from, empty when no place was
// tried. interruptible: a signal caught meanwhile (platform::interrupt_received()) makes
// the result Interrupted.
FetchResult fetch_status_any(const std::string& socket_option, int timeout_ms, bool interruptible,
                             std::string* path_used);

}  // namespace zvc
