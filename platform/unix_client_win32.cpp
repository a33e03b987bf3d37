// The client end of the status channel (Windows): the gateway listens on 127.0.0.1 and
// writes its port in a file of the user's own; the client reads the file and connects.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/socket_native.h"
#include "platform/unix_client.h"

namespace platform {

bool local_channel_user_file(char* out, std::size_t size) {
    char base[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA("LOCALAPPDATA", base, sizeof base);
    if (n == 0 || n >= sizeof base) return false;
    const int length = std::snprintf(out, size, "%s\\Zelvanor\\status", base);
    return length > 0 && static_cast<std::size_t>(length) < size;
}

long local_channel_file_port(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return -1;
    char line[16] = {};
    const std::size_t n = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[n] = '\0';
    char* end = nullptr;
    const long port = std::strtol(line, &end, 10);
    if (end == line || (*end != '\n' && *end != '\0') || port < 1 || port > 65535) return -1;
    return port;
}

sock_t unix_stream_connect(const char* path, int* error) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = static_cast<int>(GetLastError());
        return kInvalidSocket;
    }
    // A file that names no port was not written by a gateway that runs.
    const long port = local_channel_file_port(path);
    if (port < 0) {
        *error = WSAECONNREFUSED;
        return kInvalidSocket;
    }
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return kInvalidSocket;
    }
    // A loopback connect is answered by the system at once, accepted or refused.
    sockaddr_in addr =
        native::ipv4_address(htonl(INADDR_LOOPBACK), static_cast<std::uint16_t>(port));
    u_long nonblocking = 1;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
        *error = WSAGetLastError();
        ::closesocket(s);
        return kInvalidSocket;
    }
    // The gateway asks the system which process owns this end. Wine names the processes
    // that hold a socket, and hands one to its process only when the process reads from it
    // itself: an empty read makes it ours now, while the gateway still asks.
    char none = 0;
    ::recv(s, &none, 0, 0);
    return static_cast<sock_t>(s);
}

UnixConnectError classify_unix_error(int code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return UnixConnectError::Missing;
        case WSAECONNREFUSED:
            return UnixConnectError::NoListener;
        case ERROR_ACCESS_DENIED:
        case WSAEACCES:
            return UnixConnectError::Denied;
        case WSAEWOULDBLOCK:
        case WSAENOBUFS:
            return UnixConnectError::Busy;
        case ERROR_FILENAME_EXCED_RANGE:
            return UnixConnectError::TooLong;
        default:
            return UnixConnectError::Other;
    }
}

ChannelServer unix_stream_server(sock_t) {
    return ChannelServer::Trusted;
}

bool private_directory(const char*) {
    return false;
}

unsigned long current_user_id() {
    return 0;
}

bool path_is_absolute(const char* path) {
    const char c = path[0];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return true;
    return (c == '\\' || c == '/') && (path[1] == '\\' || path[1] == '/');
}

}  // namespace platform
