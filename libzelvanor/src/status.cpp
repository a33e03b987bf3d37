// Reading the gateway's status channel: a local stream socket that hands out one JSON
// document (or one "error: ..." line) and closes. Only a server of the caller's own user or
// root is believed, and only places no other user can take are looked at. The words are
// the command-line client's: it prints them as they are.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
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
constexpr std::size_t kMaxDocument = 4u << 20;

// The words of a server that is not believed begin so, before what the client prints.
constexpr const char* kUntrustedPrefix = "refused the status channel: ";

constexpr const char* kAccessAdvice = "run it as the gateway's user or as root";

struct Reading {
    int code = ZV_OK;
    std::string text;    // the document, or the words of the failure
    bool stale = false;  // a channel's file that no gateway answers at any more
};

std::string system_text(int code) {
    char text[256];
    platform::error_text(code, text, sizeof text);
    return text;
}

std::string seconds(int ms) {
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// A place to look, or (problem not empty) one that is not looked at, and why.
struct Place {
    std::string path;
    std::string problem;
};

// The places, in order. A runtime directory that is not absolute is ignored: a relative
// one would depend on wherever the caller happens to be.
std::vector<Place> candidates() {
    std::vector<Place> places;
    char own[512];
    if (platform::local_channel_user_file(own, sizeof own)) {
        places.push_back({own, ""});
        return places;
    }
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/')
        places.push_back({std::string(xdg) + "/zelvanor/status", ""});
    // /tmp is everyone's: someone else may have made the directory first.
    char tmp[512];
    char problem[256] = "";
    if (platform::local_channel_tmp_file(tmp, sizeof tmp, problem, sizeof problem)) {
        places.push_back({tmp, problem});
    }
    places.push_back({kServiceStatusPath, ""});
    return places;
}

Reading refusal(const std::string& path, std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::string reason = line.substr(7);  // after "error: "
    Reading reading;
    reading.code = ZV_EREFUSED;
    reading.text = "the gateway at " + path + " refused: " + reason;
    if (reason.find("gateway's user or root") != std::string::npos) {
        reading.text += std::string("; ") + kAccessAdvice;
    }
    return reading;
}

Reading read_channel(const std::string& path, int timeout_ms) {
    Reading reading;
    int code = 0;
    const sock_t handle = platform::unix_stream_connect(path.c_str(), &code);
    if (handle == kInvalidSocket) {
        const std::string why = system_text(code);
        reading.code = ZV_ECONNECT;
        switch (platform::classify_unix_error(code)) {
            case platform::UnixConnectError::Missing:
                reading.code = ZV_ENOTFOUND;
                reading.text = "no status channel at " + path + " (" + why + ")";
                break;
            case platform::UnixConnectError::NoListener:
                reading.stale = true;
                reading.text = "no gateway answers at " + path + " (" + why +
                               "): the file is left from a gateway that is no longer running";
                break;
            case platform::UnixConnectError::Denied:
                reading.text = "cannot open " + path + " (" + why + "): " + kAccessAdvice;
                break;
            case platform::UnixConnectError::Busy:
                reading.text = "the gateway at " + path +
                               " takes no readers now (its queue is full: is it stuck?)";
                break;
            case platform::UnixConnectError::TooLong:
            case platform::UnixConnectError::Other:
                reading.text = "cannot connect to " + path + ": " + why;
                break;
        }
        return reading;
    }
    // Whoever can make a socket where this user looks could hand out a snapshot of their
    // own: who serves the channel is asked before a byte is read.
    char owner[160] = "";
    if (platform::unix_stream_server(handle, path.c_str(), kServiceStatusPath, owner,
                                     sizeof owner) != platform::ChannelServer::Trusted) {
        platform::close_socket(handle);
        reading.code = ZV_EUNTRUSTED;
        reading.text = std::string(kUntrustedPrefix) + "the channel at " + path + " is served by " +
                       (owner[0] != '\0' ? std::string(owner) : std::string("an unknown user")) +
                       ", not by this user or root: not believed";
        return reading;
    }
    // The gateway writes the whole document at once and closes; a reader that has all of
    // it sees the end of the stream.
    const std::uint64_t deadline = platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms);
    char buffer[16384];
    std::string text;
    reading.code = ZV_ETIMEDOUT;
    while (true) {
        const int n = platform::socket_recv(handle, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() > kMaxDocument) {
                reading.code = ZV_EPROTOCOL;
                reading.text = "the gateway at " + path + " sent more than " +
                               std::to_string(kMaxDocument) + " bytes";
                break;
            }
            continue;
        }
        if (n == 0) {
            if (text.rfind("error: ", 0) == 0) {
                reading = refusal(path, text);
            } else if (text.empty()) {
                reading.code = ZV_EPROTOCOL;
                reading.text = "the gateway at " + path + " closed the channel without a word";
            } else {
                reading.code = ZV_OK;
                reading.text = std::move(text);
            }
            break;
        }
        const int error = platform::last_error();
        if (platform::classify_error(error) != SockError::WouldBlock) {
            reading.code = ZV_EIO;
            reading.text = "reading from " + path + " failed: " + system_text(error);
            break;
        }
        const std::uint64_t now = platform::tick_ms();
        if (now >= deadline) {
            reading.text =
                "the gateway at " + path + " sent no whole status within " + seconds(timeout_ms);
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
            reading.text = "waiting for the gateway failed: " + system_text(platform::last_error());
            break;
        }
    }
    platform::close_socket(handle);
    return reading;
}

// Whether a place is worth a try: it exists, or a directory this user may not enter hides
// it (the channel may well be there, and trying it says why it cannot be read).
bool may_be_there(const std::string& path) {
    std::error_code failed;
    const auto found = std::filesystem::status(std::filesystem::path(path), failed);
    return failed == std::errc::permission_denied || std::filesystem::exists(found);
}

// The channel at path, or the first of the usual places that has one.
Reading find_and_read(const char* path, int timeout_ms, std::string* used) {
    if (path != nullptr) {
        *used = path;
        Reading reading = read_channel(path, timeout_ms);
        if (reading.code == ZV_ENOTFOUND || reading.stale) {
            reading.text += "; is the gateway running?";
        }
        return reading;
    }
    const std::vector<Place> places = candidates();
    Reading first_failure;
    bool tried = false;
    for (const Place& place : places) {
        if (!place.problem.empty()) {
            if (!tried) {
                first_failure.code = ZV_EUNTRUSTED;
                first_failure.text = "not looking in " + place.path + ": " + place.problem;
            }
            tried = true;
            continue;
        }
        if (!may_be_there(place.path)) continue;
        *used = place.path;
        Reading reading = read_channel(place.path, timeout_ms);
        if (reading.code == ZV_OK) return reading;
        if (!tried) first_failure = reading;
        tried = true;
    }
    used->clear();
    if (tried) {
        if (first_failure.stale) {
            first_failure.text += "; is the gateway running?";
        }
        return first_failure;
    }
    Reading none;
    none.code = ZV_ENOTFOUND;
    none.text = "no gateway's status channel found (looked for ";
    for (std::size_t i = 0; i < places.size(); ++i) {
        none.text += (i > 0 ? ", " : "") + places[i].path;
    }
    none.text += "): is the gateway running?";
    return none;
}

}  // namespace

extern "C" {

int zv_status_place(const char* path, int timeout_ms, char** document, size_t* size, char* place,
                    size_t place_size, char* error, size_t error_size) {
    zvl::copy_result("", place, place_size);
    if (document == nullptr || timeout_ms <= 0) {
        zvl::copy_text("bad argument: a place for the document and a time-out above 0 are needed",
                       error, error_size);
        return ZV_EINVAL;
    }
    *document = nullptr;
    if (size != nullptr) *size = 0;
    if (path != nullptr && !platform::path_is_absolute(path)) {
        zvl::copy_text("refused the status channel path '" + std::string(path) +
                           "': only an absolute path is used",
                       error, error_size);
        return ZV_EINVAL;
    }
    platform::net_acquire();
    std::string used;
    Reading reading = find_and_read(path, timeout_ms, &used);
    platform::net_release();
    if (!used.empty() && !zvl::copy_result(used, place, place_size)) {
        zvl::copy_text("the place " + used + " does not fit the caller's buffer", error,
                       error_size);
        return ZV_ESPACE;
    }
    if (reading.code != ZV_OK) {
        zvl::copy_text(reading.text, error, error_size);
        return reading.code;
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

int zv_status(const char* path, int timeout_ms, char** document, size_t* size, char* error,
              size_t error_size) {
    return zv_status_place(path, timeout_ms, document, size, nullptr, 0, error, error_size);
}

}  // extern "C"
