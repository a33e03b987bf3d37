// Reading the gateway's status channel: a local stream socket that hands out one JSON
// document (or one "error: ..." line) and closes. Only a server of the caller's own user or
// root is believed, and only places no other user can take are looked at.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libzelvanor/include/zelvanor.h"
#include "libzelvanor/src/text_out.h"
#include "platform/platform.h"
#include "platform/unix_client.h"

namespace {

// The service's channel (the unit's RuntimeDirectory): root believes its server whoever it
// runs as.
constexpr const char* kServiceStatusPath = "/run/zelvanor/status";


// The largest document believed; the gateway's is a few KiB.
constexpr std::size_t kMaxDocument = 1u << 20;

struct Reading {
    int code = ZV_OK;
    std::string text;  // the document, or the words of the failure
};

std::string system_text(int code) {
    char text[256];
    platform::error_text(code, text, sizeof text);
    return text;
}

// The places, in order. A runtime directory that is not absolute is ignored: a relative
// one would depend on wherever the caller happens to be.
std::vector<std::string> candidates() {
    std::vector<std::string> paths;
    char own[512];
    if (platform::local_channel_user_file(own, sizeof own)) {
        paths.emplace_back(own);
        return paths;
    }
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') paths.push_back(std::string(xdg) + "/zelvanor/status");
    // /tmp is everyone's: the directory counts only when it is the user's own and closed.
    const std::string tmp = "/tmp/zelvanor-" + std::to_string(platform::current_user_id());
    if (platform::private_directory(tmp.c_str())) paths.push_back(tmp + "/status");
    paths.emplace_back(kServiceStatusPath);
    return paths;
}

Reading read_channel(const std::string& path, int timeout_ms) {
    Reading reading;
    int code = 0;
    const sock_t handle = platform::unix_stream_connect(path.c_str(), &code);
    if (handle == kInvalidSocket) {
        const auto kind = platform::classify_unix_error(code);
        reading.code = kind == platform::UnixConnectError::Missing ? ZV_ENOTFOUND : ZV_ECONNECT;
        reading.text = "cannot open the status channel " + path + ": " + system_text(code);
        if (kind == platform::UnixConnectError::NoListener) {
            reading.text += " (no gateway runs there)";
        }
        return reading;
    }
    // Who serves the channel is asked before a byte is read.
    char owner[128] = "";
    if (platform::unix_stream_server(handle, path.c_str(), kServiceStatusPath, owner,
                                     sizeof owner) != platform::ChannelServer::Trusted) {
        platform::close_socket(handle);
        reading.code = ZV_EUNTRUSTED;
        reading.text = "refused the status channel " + path + ": served by " +
                       (owner[0] != '\0' ? std::string(owner) : std::string("an unknown user")) +
                       " (only the user's own or root's is believed)";
        return reading;
    }
    const std::uint64_t deadline = platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms);
    char buffer[16384];
    reading.code = ZV_ETIMEDOUT;
    while (true) {
        const int n = platform::socket_recv(handle, buffer, sizeof buffer);
        if (n > 0) {
            reading.text.append(buffer, static_cast<std::size_t>(n));
            if (reading.text.size() > kMaxDocument) {
                reading.code = ZV_EPROTOCOL;
                reading.text = "the status channel " + path + " sent more than " +
                               std::to_string(kMaxDocument) + " bytes";
                break;
            }
            continue;
        }
        if (n == 0) {
            reading.code = ZV_OK;
            if (reading.text.rfind("error: ", 0) == 0) {
                while (!reading.text.empty() &&
                       (reading.text.back() == '\n' || reading.text.back() == '\r')) {
                    reading.text.pop_back();
                }
                reading.code = ZV_EREFUSED;
                reading.text = "the gateway at " + path + " refused: " + reading.text.substr(7);
            } else if (reading.text.empty()) {
                reading.code = ZV_EPROTOCOL;
                reading.text = "the gateway at " + path + " closed the channel without a word";
            }
            break;
        }
        const int error = platform::last_error();
        if (platform::classify_error(error) != SockError::WouldBlock) {
            reading.code = ZV_EIO;
            reading.text = "reading " + path + " failed: " + system_text(error);
            break;
        }
        const std::uint64_t now = platform::tick_ms();
        if (now >= deadline) {
            reading.text = "the gateway at " + path + " sent no whole status within the time-out";
            break;
        }
        const long left = static_cast<long>(deadline - now);
        InterestSet read_set{};
        InterestSet write_set{};
        read_set.handles[0] = handle;
        read_set.count = 1;
        const int ready = platform::wait_ready(&read_set, &write_set, handle,
                                               WaitTimeout{left / 1000, (left % 1000) * 1000});
        if (ready < 0 && ready != platform::kWaitInterrupted) {
            reading.code = ZV_EIO;
            reading.text =
                "waiting for " + path + " failed: " + system_text(platform::last_error());
            break;
        }
    }
    platform::close_socket(handle);
    return reading;
}

}  // namespace

extern "C" {

int zv_status(const char* path, int timeout_ms, char** document, size_t* size, char* error,
              size_t error_size) {
    if (document == nullptr || timeout_ms <= 0) {
        zvl::copy_text("bad argument: a place for the document and a time-out above 0 are needed",
                       error, error_size);
        return ZV_EINVAL;
    }
    *document = nullptr;
    if (size != nullptr) *size = 0;
    std::vector<std::string> paths;
    if (path != nullptr) {
        if (!platform::path_is_absolute(path)) {
            zvl::copy_text("refused the status channel path '" + std::string(path) +
                               "': only an absolute path is used",
                           error, error_size);
            return ZV_EINVAL;
        }
        paths.emplace_back(path);
    } else {
        paths = candidates();
    }
    platform::net_acquire();
    Reading first_failure;
    bool failed = false;
    Reading reading;
    for (const std::string& place : paths) {
        reading = read_channel(place, timeout_ms);
        if (reading.code == ZV_OK) break;
        // A place with no channel says nothing when another place was tried.
        if (!failed || (first_failure.code == ZV_ENOTFOUND && reading.code != ZV_ENOTFOUND)) {
            first_failure = reading;
            failed = true;
        }
    }
    platform::net_release();
    if (reading.code != ZV_OK) {
        if (path == nullptr && first_failure.code == ZV_ENOTFOUND) {
            std::string looked;
            for (const std::string& place : paths) looked += (looked.empty() ? "" : ", ") + place;
            first_failure.text =
                "no gateway's status channel found (looked for " + looked + "): is it running?";
        }
        zvl::copy_text(first_failure.text, error, error_size);
        return first_failure.code;
    }
    auto* copy = static_cast<char*>(std::malloc(reading.text.size() + 1));
    if (copy == nullptr) {
        zvl::copy_text("out of memory", error, error_size);
        return ZV_ENOMEM;
    }
    std::memcpy(copy, reading.text.data(), reading.text.size());
    copy[reading.text.size()] = '\0';
    *document = copy;
    if (size != nullptr) *size = reading.text.size();
    zvl::copy_text("", error, error_size);
    return ZV_OK;
}

}  // extern "C"
