// The client end of the status channel (Windows): the gateway listens on 127.0.0.1 and
// writes its port in a file of the user's own; the client reads the file and connects.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/local_channel_native.h"
#include "platform/process_user_win32.h"

namespace platform {

bool local_channel_user_file(char* out, std::size_t size) {
    char base[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA("LOCALAPPDATA", base, sizeof base);
    if (n == 0 || n >= sizeof base) return false;
    const int length = std::snprintf(out, size, "%s\\Zelvanor\\status", base);
    return length > 0 && static_cast<std::size_t>(length) < size;
}

long local_channel_file_port(const char* path, unsigned long* pid) {
    if (pid != nullptr) *pid = 0;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return -1;
    char line[40] = {};
    const std::size_t n = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[n] = '\0';
    char* end = nullptr;
    const long port = std::strtol(line, &end, 10);
    if (end == line || port < 1 || port > 65535) return -1;
    // "PORT PID": the process that listens; a file of an older gateway names the port alone.
    if (*end == ' ') {
        char* rest = nullptr;
        const unsigned long named = std::strtoul(end + 1, &rest, 10);
        if (rest == end + 1) return -1;
        if (pid != nullptr) *pid = named;
        end = rest;
    }
    if (*end != '\n' && *end != '\0') return -1;
    return port;
}

bool local_channel_tmp_file(char*, std::size_t, char* problem, std::size_t problem_size) {
    if (problem != nullptr && problem_size > 0) problem[0] = '\0';
    return false;
}

namespace {

// A socket listening on 127.0.0.1 (or every address) at the port (network order).
bool listens_on(const MIB_TCPROW_OWNER_PID& row, const void* arg) {
    const u_short port = *static_cast<const u_short*>(arg);
    return static_cast<u_short>(row.dwLocalPort) == port &&
           (row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == INADDR_ANY);
}

// The process that listens on 127.0.0.1:port (network order), or 0 when the system names
// none: a closed port, or a program outside the system's own processes.
DWORD listening_process(u_short port) {
    return native::tcp_table_owner(TCP_TABLE_OWNER_PID_LISTENER, listens_on, &port);
}

// Whether the process began before the file at path was last written.
bool started_before(HANDLE process, const char* path) {
    FILETIME created{};
    FILETIME ended{};
    FILETIME kernel{};
    FILETIME user{};
    WIN32_FILE_ATTRIBUTE_DATA file{};
    if (!GetProcessTimes(process, &created, &ended, &kernel, &user) ||
        !GetFileAttributesExA(path, GetFileExInfoStandard, &file)) {
        return false;
    }
    return CompareFileTime(&created, &file.ftLastWriteTime) <= 0;
}

}  // namespace

ChannelServer unix_stream_server(sock_t, const char* path, const char*, char* owner,
                                 std::size_t size) {
    unsigned long named = 0;
    const long port = local_channel_file_port(path, &named);
    if (named == 0) {
        std::snprintf(owner, size, "a program on port %ld that no gateway's file names", port);
        return ChannelServer::Unknown;
    }
    // Where the system names the listener, it must be the process that wrote the file.
    // Wine names no listening socket's process; there the gateway's own process, alive
    // and of this user, is the proof, as it holds its port for as long as it runs.
    const DWORD listener = port > 0 ? listening_process(htons(static_cast<u_short>(port))) : 0;
    if (listener != 0 && listener != named) {
        std::snprintf(owner, size, "process %lu on port %ld, not process %lu that wrote the file",
                      static_cast<unsigned long>(listener), port, named);
        return ChannelServer::Untrusted;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, named);
    if (process == nullptr) {
        const bool denied = GetLastError() == ERROR_ACCESS_DENIED;
        std::snprintf(owner, size,
                      denied ? "process %lu of another user"
                             : "a program other than the gateway that wrote the file (its "
                               "process %lu has ended)",
                      named);
        return ChannelServer::Untrusted;
    }
    // Process ids are used again (Wine's at once, this client's own among them): only a
    // process that was there before the file was written can have written it.
    DWORD exit_code = 0;
    const bool running = named != GetCurrentProcessId() &&
                         GetExitCodeProcess(process, &exit_code) != 0 &&
                         exit_code == STILL_ACTIVE && started_before(process, path);
    const native::UserMatch user =
        running ? native::process_user_match(process) : native::UserMatch::Unknown;
    CloseHandle(process);
    if (!running) {
        std::snprintf(owner, size,
                      "a program other than the gateway that wrote the file (its process %lu "
                      "has ended)",
                      named);
        return ChannelServer::Untrusted;
    }
    if (user == native::UserMatch::Unknown) {
        std::snprintf(owner, size, "process %lu, whose user the system does not name", named);
        return ChannelServer::Unknown;
    }
    if (user == native::UserMatch::Same) return ChannelServer::Trusted;
    std::snprintf(owner, size, "process %lu of another user", named);
    return ChannelServer::Untrusted;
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

const native::UnixErrorKind* native::unix_error_kinds(int* count) {
    static constexpr UnixErrorKind kKinds[] = {
        {ERROR_FILE_NOT_FOUND, UnixConnectError::Missing},
        {ERROR_PATH_NOT_FOUND, UnixConnectError::Missing},
        {WSAECONNREFUSED, UnixConnectError::NoListener},
        {ERROR_ACCESS_DENIED, UnixConnectError::Denied},
        {WSAEACCES, UnixConnectError::Denied},
        {WSAEWOULDBLOCK, UnixConnectError::Busy},
        {WSAENOBUFS, UnixConnectError::Busy},
        {ERROR_FILENAME_EXCED_RANGE, UnixConnectError::TooLong},
    };
    *count = static_cast<int>(sizeof kKinds / sizeof kKinds[0]);
    return kKinds;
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
