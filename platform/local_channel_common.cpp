// What the POSIX and the Windows status channel share: the record's life (open, close,
// accept around the system's own calls) and how a connect error is classified.
#include "platform/local_channel_native.h"

namespace platform {

int local_channel_open(LocalChannel* channel) {
    channel->handle = kInvalidSocket;
    channel->path[0] = '\0';
    channel->file_id = 0;
    channel->problem[0] = '\0';
    return native::local_channel_listen(channel);
}

void local_channel_close(LocalChannel* channel) {
    if (channel->handle == kInvalidSocket) return;
    close_socket(channel->handle);
    channel->handle = kInvalidSocket;
    // A later gateway may have replaced the file meanwhile: only our own goes.
    native::local_channel_remove_own_file(channel);
}

sock_t local_channel_accept(const LocalChannel* channel, ReaderAccess* access) {
    *access = ReaderAccess::Refused;
    if (channel->handle == kInvalidSocket) return kInvalidSocket;
    const sock_t reader = native::local_channel_take(channel->handle);
    if (reader == kInvalidSocket) return kInvalidSocket;
    *access = local_reader_access(reader);
    return reader;
}

UnixConnectError classify_unix_error(int code) {
    int count = 0;
    const native::UnixErrorKind* kinds = native::unix_error_kinds(&count);
    for (int i = 0; i < count; ++i) {
        if (kinds[i].code == code) return kinds[i].kind;
    }
    return UnixConnectError::Other;
}

}  // namespace platform
