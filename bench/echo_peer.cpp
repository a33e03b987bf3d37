// The echo side of the relay benchmarks.
//
//   bench_echo listen PORT       a TCP echo server on 127.0.0.1:PORT (the direct floor, and
//                                what socat forwards to); any number of connections
//   bench_echo relay HOST:PORT   a gateway peer: registers, prints its name, then sends back
//                                every byte it receives. A relayed frame names its sender
//                                first, so echoing it unchanged relays it back to the sender.
//   bench_echo mqtt|nats HOST:PORT
//                                a broker client: receives on topic (subject) "b" and
//                                publishes every payload unchanged to "a", where the load
//                                generator listens; prints "ready" once subscribed
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_net.h"
#include "bench/messages.h"

namespace {

constexpr std::size_t kBufferSize = 65536;

// Echoes what is readable now; false once the connection has ended.
bool echo_once(int fd, char* buffer) {
    const ssize_t n = ::recv(fd, buffer, kBufferSize, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    return zvbench::send_all(fd, buffer, static_cast<std::size_t>(n));
}

int serve(int port) {
    const int listener = zvbench::listen_tcp(port);
    if (listener < 0) {
        std::perror("bench_echo: listen");
        return 1;
    }
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<char> buffer(kBufferSize);
    while (true) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (std::size_t i = fds.size(); i-- > 1;) {
            if (fds[i].revents == 0) continue;
            if (!echo_once(fds[i].fd, buffer.data())) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
                fds.push_back({fd, POLLIN, 0});
            }
        }
    }
}

// Connects to HOST:PORT: the descriptor, or -2 for a malformed place and -1 when the
// connection fails (said on stderr).
int connect_to(const std::string& where) {
    std::string host;
    int port = 0;
    if (!zvbench::split_host_port(where, &host, &port)) return -2;
    const int fd = zvbench::connect_tcp(host.c_str(), port);
    if (fd < 0) std::perror("bench_echo: connect");
    return fd < 0 ? -1 : fd;
}

int relay(const std::string& where) {
    const int fd = connect_to(where);
    if (fd < 0) return fd == -2 ? 2 : 1;
    // No time-out while idle between runs.
    const timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    const std::string name = zvbench::register_role0(fd);
    if (name.empty()) return 1;
    std::printf("%s\n", name.c_str());
    std::fflush(stdout);
    std::vector<char> buffer(kBufferSize);
    while (echo_once(fd, buffer.data())) {
    }
    return 0;
}

// Republishes what arrives on "b" to "a", every message taken whole off the wire and put
// back on it with a fresh header, as a broker client must.
int republish(zvbench::Proto proto, const std::string& where) {
    const int fd = connect_to(where);
    if (fd < 0) return fd == -2 ? 2 : 1;
    const std::string own = zvbench::address_of(proto, "b");
    const std::string to = zvbench::address_of(proto, "a");
    std::string in;
    if (!zvbench::open_session(proto, fd, own, &in)) {
        std::fprintf(stderr, "bench_echo: broker hand-shake failed\n");
        return 1;
    }
    const timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<char> buffer(kBufferSize);
    std::string out;
    while (true) {
        std::size_t at = 0;
        std::size_t used = 0;
        std::string_view payload;
        out.clear();
        zvbench::Take result;
        while ((result = zvbench::take_message(proto, std::string_view(in).substr(at), own, &used,
                                               &payload, &out)) == zvbench::Take::kMessage) {
            zvbench::append_message(proto, &out, to, payload);
            at += used;
        }
        if (result == zvbench::Take::kFailed) {
            std::fprintf(stderr, "bench_echo: malformed or misaddressed message\n");
            return 1;
        }
        in.erase(0, at + used);
        if (!out.empty() && !zvbench::send_all(fd, out.data(), out.size())) return 1;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        in.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "listen") == 0) return serve(std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "relay") == 0) return relay(argv[2]);
    zvbench::Proto proto;
    if (argc == 3 && std::strcmp(argv[1], "frames") != 0 && zvbench::parse_proto(argv[1], &proto)) {
        return republish(proto, argv[2]);
    }
    std::fprintf(stderr, "usage: bench_echo listen PORT | bench_echo relay|mqtt|nats HOST:PORT\n");
    return 2;
}
