// Reading the gateway's status channel: a local stream socket that hands out one JSON
// document (or one "error: ..." line) and closes (docs/status.md).
#pragma once

#include <string>
#include <vector>

namespace zvc {

// The channel's file name in its directory.
inline constexpr const char* kStatusSocketName = "status";

// The service's channel, made by the service manager in a directory of root's.
inline constexpr const char* kServiceStatusSocket = "/run/zelvanor/status";

// Where a gateway's channel may be, in the order they are tried, all absolute and all of
// this user's or the service's, never relative to the current directory: the gateway of
// the same user ($XDG_RUNTIME_DIR/zelvanor/status; xdg_runtime_dir null or empty when
// unset), the same user's gateway without a runtime directory (tmp_file, the per-user
// place under /tmp; empty: none), and the service's.
std::vector<std::string> status_socket_candidates(const char* xdg_runtime_dir,
                                                  const std::string& tmp_file);

enum class FetchOutcome {
    Ok,         // *document holds the text of the document
    Missing,    // no channel there (no such file)
    NoReader,   // the file is there but nothing answers: no gateway runs
    Denied,     // the system or the gateway refused this user
    Untrusted,  // the channel is served, or its directory held, by someone else: not believed
    Refused,    // the gateway answered with another error line
    Failed,     // anything else: a time-out, a cut document, a system error
    Interrupted,
};

struct FetchResult {
    FetchOutcome outcome = FetchOutcome::Failed;
    std::string document;
    std::string message;  // for everything but Ok: what happened, in words
};

// Connects to the channel at path and, once the system names the server as this user or
// root, reads until it closes, for at most timeout_ms.
// interruptible: stops early, with Interrupted, once platform::interrupt_received() says
// so (for a tool that caught the signals).
FetchResult fetch_status(const std::string& path, int timeout_ms, bool interruptible);

// Tries the given path, or else each candidate whose file exists, and keeps the first
// document. When every one fails, the result says what went wrong with each, or that none
// was found, and how to fix it.
FetchResult fetch_status_any(const std::string& socket_option, int timeout_ms, bool interruptible,
                             std::string* path_used);

// The advice for a refused reader.
inline constexpr const char* kStatusAccessAdvice = "run it as the gateway's user or as root";

}  // namespace zvc
