// The client end of a local stream socket (Windows): the Windows gateway offers no status
// channel, so there is nothing to connect to.
#include <winsock2.h>

#include "platform/unix_client.h"

namespace platform {

bool unix_stream_supported() {
    return false;
}

sock_t unix_stream_connect(const char*, int* error) {
    *error = WSAEAFNOSUPPORT;
    return kInvalidSocket;
}

UnixConnectError classify_unix_error(int) {
    return UnixConnectError::Other;
}

}  // namespace platform
