/*
 * Fetches one status document through the library's zv_status_place and turns the outcome into a
 * FetchResult: Interrupted when a caught signal is seen after the call, Failed with the library's
 * message trimmed and sometimes extended, or Ok with a copy of the document.
 */
#include "tools/client/status_channel.h"

#include <zelvanor.h>

#include <string_view>

#include "platform/platform.h"

namespace zvc {

FetchResult fetch_status_any(const std::string& socket_option, int timeout_ms, bool interruptible,
                             std::string* path_used) {
    char* document = nullptr;
    std::size_t size = 0;
    char place[1024];
    char error[2048];
    const int code =
        zv_status_place(socket_option.empty() ? nullptr : socket_option.c_str(), timeout_ms,
                        &document, &size, place, sizeof place, error, sizeof error);
    FetchResult result;
    *path_used = place;
    // The signal check comes before the return code, so even a successful read counts as
    // Interrupted; the document goes back to the library before returning.
    if (interruptible && platform::interrupt_received() != 0) {
        zv_free(document);
        result.outcome = FetchOutcome::Interrupted;
        result.message = "interrupted";
        return result;
    }
    if (code != ZV_OK) {
        result.message = error;
        // The library says what it refused first; the client names its command there.
        constexpr std::string_view kRefused = "refused the status channel: ";
        if (result.message.rfind(kRefused, 0) == 0) result.message.erase(0, kRefused.size());
        // Only the user can name a place the search does not know.
        if (code == ZV_ENOTFOUND && socket_option.empty() && path_used->empty()) {
            result.message += " Give --socket PATH for a channel elsewhere";
        }
        return result;
    }
    result.outcome = FetchOutcome::Ok;
    // The bytes are copied out before the library's buffer is freed.
    result.document.assign(document, size);
    zv_free(document);
    return result;
}

}  // namespace zvc
