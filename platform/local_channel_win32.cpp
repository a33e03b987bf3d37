// Windows: no status channel yet (see docs/status.md); the process facts are there.
#include "platform/local_channel.h"

#include <windows.h>

namespace platform {

int local_channel_open(LocalChannel* channel) {
    channel->handle = kInvalidSocket;
    channel->path[0] = '\0';
    channel->file_id = 0;
    return -1;
}

void local_channel_close(LocalChannel* channel) {
    channel->handle = kInvalidSocket;
}

sock_t local_channel_accept(const LocalChannel*, bool* allowed) {
    *allowed = false;
    return kInvalidSocket;
}

bool local_reader_sent_bytes(sock_t) {
    return false;
}

long process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

bool working_directory(char* out, std::size_t size) {
    DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(size), out);
    return n > 0 && n < size;
}

}  // namespace platform
