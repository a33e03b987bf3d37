#include "tools/client/status_channel.h"

#include <cstdlib>
#include <filesystem>

#include "platform/platform.h"
#include "platform/unix_client.h"
#include "tools/client/connection.h"
#include "tools/client/json_reader.h"

namespace zvc {
namespace {

// The gateway's refusal: "error: ..." in one line.
FetchResult refusal(const std::string& path, std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::string reason = line.substr(7);  // after "error: "
    FetchResult result;
    const bool denied = reason.find("gateway's user or root") != std::string::npos;
    result.outcome = denied ? FetchOutcome::Denied : FetchOutcome::Refused;
    result.message = "the gateway at " + path + " refused: " + reason;
    if (denied) result.message += std::string("; ") + kStatusAccessAdvice;
    return result;
}

}  // namespace

std::vector<std::string> status_socket_candidates(const char* xdg_runtime_dir,
                                                  const std::string& tmp_file) {
    std::vector<std::string> paths;
    if (xdg_runtime_dir != nullptr && *xdg_runtime_dir == '/') {
        paths.push_back(std::string(xdg_runtime_dir) + "/zelvanor/" + kStatusSocketName);
    }
    if (!tmp_file.empty()) paths.push_back(tmp_file);
    paths.push_back(kServiceStatusSocket);
    return paths;
}

FetchResult fetch_status(const std::string& path, int timeout_ms, bool interruptible) {
    FetchResult result;
    int code = 0;
    const sock_t handle = platform::unix_stream_connect(path.c_str(), &code);
    if (handle == kInvalidSocket) {
        const std::string why = error_text_of(code);
        switch (platform::classify_unix_error(code)) {
            case platform::UnixConnectError::Missing:
                result.outcome = FetchOutcome::Missing;
                result.message = "no status channel at " + path + " (" + why + ")";
                break;
            case platform::UnixConnectError::NoListener:
                result.outcome = FetchOutcome::NoReader;
                result.message = "no gateway answers at " + path + " (" + why +
                                 "): the file is left from a gateway that is no longer running";
                break;
            case platform::UnixConnectError::Denied:
                result.outcome = FetchOutcome::Denied;
                result.message = "cannot open " + path + " (" + why + "): " + kStatusAccessAdvice;
                break;
            case platform::UnixConnectError::Busy:
                result.outcome = FetchOutcome::Failed;
                result.message = "the gateway at " + path +
                                 " takes no readers now (its queue is full: is it stuck?)";
                break;
            case platform::UnixConnectError::TooLong:
            case platform::UnixConnectError::Other:
                result.outcome = FetchOutcome::Failed;
                result.message = "cannot connect to " + path + ": " + why;
                break;
        }
        return result;
    }
    // Whoever can make a socket where this user looks could hand out a snapshot of their
    // own: only a server of this user or root is read from.
    char owner[160];
    const platform::ChannelServer server = platform::unix_stream_server(
        handle, path.c_str(), kServiceStatusSocket, owner, sizeof owner);
    if (server != platform::ChannelServer::Trusted) {
        platform::close_socket(handle);
        result.outcome = FetchOutcome::Untrusted;
        result.message = "the channel at " + path + " is served by " + owner +
                         ", not by this user or root: not believed";
        return result;
    }
    // The gateway writes the whole document at once and closes; a reader that has all of
    // it sees the end of the stream.
    const std::uint64_t deadline = platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms);
    std::string text;
    char buffer[16384];
    result.outcome = FetchOutcome::Failed;
    while (true) {
        if (interruptible && platform::interrupt_received() != 0) {
            result.outcome = FetchOutcome::Interrupted;
            result.message = "interrupted";
            break;
        }
        const std::uint64_t now = platform::tick_ms();
        if (now >= deadline) {
            result.message = "the gateway at " + path + " sent no whole status within " +
                             std::to_string(timeout_ms / 1000) + "." +
                             std::to_string(timeout_ms % 1000 / 100) + " s";
            break;
        }
        const long left = static_cast<long>(deadline - now);
        InterestSet read_set{};
        InterestSet write_set{};
        read_set.handles[0] = handle;
        read_set.count = 1;
        const int ready = platform::wait_ready(&read_set, &write_set, handle,
                                               WaitTimeout{left / 1000, (left % 1000) * 1000});
        if (ready < 0) {
            // A signal ends the wait early; the check at the top says whether it was ours.
            if (interruptible && platform::interrupt_received() != 0) continue;
            result.message =
                "waiting for the gateway failed: " + error_text_of(platform::last_error());
            break;
        }
        if (ready == 0) continue;
        const int n = platform::socket_recv(handle, buffer, sizeof buffer);
        if (n < 0) {
            const int error = platform::last_error();
            if (platform::classify_error(error) == SockError::WouldBlock) continue;
            result.message = "reading from " + path + " failed: " + error_text_of(error);
            break;
        }
        if (n == 0) {
            if (text.rfind("error: ", 0) == 0) {
                result = refusal(path, text);
            } else if (text.empty()) {
                result.message = "the gateway at " + path + " closed the channel without a word";
            } else {
                result.outcome = FetchOutcome::Ok;
                result.document = std::move(text);
            }
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kJsonMaxBytes) {
            result.message = "the gateway at " + path + " sent more than " +
                             std::to_string(kJsonMaxBytes) + " bytes";
            break;
        }
    }
    platform::close_socket(handle);
    return result;
}

FetchResult fetch_status_any(const std::string& socket_option, int timeout_ms, bool interruptible,
                             std::string* path_used) {
    if (!socket_option.empty()) {
        *path_used = socket_option;
        FetchResult result = fetch_status(socket_option, timeout_ms, interruptible);
        if (result.outcome == FetchOutcome::Missing || result.outcome == FetchOutcome::NoReader) {
            result.message += "; is the gateway running?";
        }
        return result;
    }
    // Windows names one place for the user's gateway; elsewhere the runtime directories.
    char own[512];
    char tmp_file[512];
    char tmp_problem[256];
    const bool has_tmp = platform::local_channel_tmp_file(tmp_file, sizeof tmp_file, tmp_problem,
                                                          sizeof tmp_problem);
    const std::vector<std::string> candidates =
        platform::local_channel_user_file(own, sizeof own)
            ? std::vector<std::string>{own}
            : status_socket_candidates(std::getenv("XDG_RUNTIME_DIR"), has_tmp ? tmp_file : "");
    FetchResult first_failure;
    bool tried = false;
    for (const std::string& path : candidates) {
        if (has_tmp && path == tmp_file && tmp_problem[0] != '\0') {
            // Someone else may have made the directory first, as tmux's users know.
            if (!tried) {
                first_failure.outcome = FetchOutcome::Untrusted;
                first_failure.message = "not looking in " + path + ": " + tmp_problem;
            }
            tried = true;
            continue;
        }
        // A directory this user may not enter hides what is in it: the channel may well be
        // there, and trying it says why it cannot be read.
        std::error_code failed;
        const auto found = std::filesystem::status(std::filesystem::path(path), failed);
        if (failed != std::errc::permission_denied && !std::filesystem::exists(found)) continue;
        *path_used = path;
        FetchResult result = fetch_status(path, timeout_ms, interruptible);
        if (result.outcome == FetchOutcome::Ok || result.outcome == FetchOutcome::Interrupted) {
            return result;
        }
        if (!tried) first_failure = result;
        tried = true;
    }
    if (tried) {
        if (first_failure.outcome == FetchOutcome::NoReader) {
            first_failure.message += "; is the gateway running?";
        }
        return first_failure;
    }
    FetchResult none;
    none.outcome = FetchOutcome::Missing;
    none.message = "no gateway's status channel found (looked for ";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        none.message += (i > 0 ? ", " : "") + candidates[i];
    }
    none.message += "): is the gateway running? Give --socket PATH for a channel elsewhere";
    return none;
}

}  // namespace zvc
