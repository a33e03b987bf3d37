// Windows: the status channel is a TCP listener on 127.0.0.1 with a port the system picks,
// named in a file of the user's own (%LOCALAPPDATA%\Zelvanor\status). Every reader is
// checked with the socket-owner look-up: only a process of the gateway's own user is
// served.
#include "platform/local_channel_native.h"
#include "platform/socket_native.h"

#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// Writes the port and this process's id as one line, replacing the file of an earlier run:
// a reader believes the port only while this process runs and listens on it.
bool write_port_file(const char* path, unsigned port) {
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char line[40];
    const int length = std::snprintf(line, sizeof line, "%u %lu\n", port,
                                     static_cast<unsigned long>(GetCurrentProcessId()));
    DWORD written = 0;
    const bool ok = WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr) != 0 &&
                    written == static_cast<DWORD>(length);
    CloseHandle(file);
    return ok;
}

}  // namespace

int native::local_channel_listen(LocalChannel* channel) {
    char path[kLocalChannelPathSize];
    if (!local_channel_user_file(path, sizeof path)) {
        std::snprintf(channel->problem, sizeof channel->problem,
                      "LOCALAPPDATA names no place for it");
        return -1;
    }
    std::memcpy(channel->path, path, sizeof channel->path);
    // The directory is the file's; it is made under the user's own application data.
    char directory[kLocalChannelPathSize];
    std::memcpy(directory, path, sizeof directory);
    char* slash = std::strrchr(directory, '\\');
    if (slash == nullptr) return -1;
    *slash = '\0';
    if (!CreateDirectoryA(directory, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        std::snprintf(channel->problem, sizeof channel->problem, "cannot make %s (error %lu)",
                      directory, static_cast<unsigned long>(GetLastError()));
        return -1;
    }

    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        std::snprintf(channel->problem, sizeof channel->problem, "cannot make a socket");
        return -1;
    }
    // No other socket may take the port while the channel holds it.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    sockaddr_in addr = native::ipv4_address(htonl(INADDR_LOOPBACK), 0);
    u_long nonblocking = 1;
    int length = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, SOMAXCONN) != 0 || ::ioctlsocket(s, FIONBIO, &nonblocking) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        !write_port_file(path, ntohs(addr.sin_port))) {
        std::snprintf(channel->problem, sizeof channel->problem,
                      "cannot listen on 127.0.0.1 and write the port there");
        ::closesocket(s);
        return -1;
    }
    channel->handle = static_cast<sock_t>(s);
    channel->file_id = ntohs(addr.sin_port);
    return 0;
}

void native::local_channel_remove_own_file(const LocalChannel* channel) {
    // The file names our port while it is ours.
    if (local_channel_file_port(channel->path) == static_cast<long>(channel->file_id)) {
        DeleteFileA(channel->path);
    }
}

ReaderAccess local_reader_access(sock_t reader) {
    switch (loopback_socket_owner(reader)) {
        case SocketOwner::SameUser:
            return ReaderAccess::Allowed;
        case SocketOwner::OtherUser:
            return ReaderAccess::Refused;
        case SocketOwner::Unknown:
            break;
    }
    // A program outside the system's own processes is never named, and is refused once
    // the channel stops asking.
    return ReaderAccess::NotYet;
}

sock_t native::local_channel_take(sock_t listener) {
    SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return kInvalidSocket;
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    return static_cast<sock_t>(s);
}

bool local_reader_sent_bytes(sock_t reader) {
    u_long waiting = 0;
    return ::ioctlsocket(static_cast<SOCKET>(reader), FIONREAD, &waiting) == 0 && waiting > 0;
}

long process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

bool working_directory(char* out, std::size_t size) {
    DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(size), out);
    return n > 0 && n < size;
}

}  // namespace platform
