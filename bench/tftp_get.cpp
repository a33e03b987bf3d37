// A lock-step TFTP download (RFC 1350) asking for 1024-byte blocks (the blksize option,
// RFC 2348): the file download the gateway's chunked download is compared with, in the same
// language and with the same chunk size as quorvel-client.
//
//   bench_tftp HOST PORT FILE OUT [BLKSIZE]
//
// One block in flight: each DATA is acknowledged before the next is sent. A lost packet is
// recovered by sending the last packet again after a second, five times at most; then the
// download fails with status 1, as it does on an ERROR packet or a server that refuses the
// option in any way other than by ignoring it (then its blocks are 512 bytes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::uint16_t kRrq = 1;
constexpr std::uint16_t kData = 3;
constexpr std::uint16_t kAck = 4;
constexpr std::uint16_t kError = 5;
constexpr std::uint16_t kOack = 6;
constexpr int kRetryMs = 1000;
constexpr int kRetries = 5;
constexpr std::size_t kDefaultBlock = 512;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_tftp: %s\n", what.c_str());
    std::exit(1);
}

std::uint16_t u16_at(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void append_u16(std::string* out, std::uint16_t value) {
    out->push_back(static_cast<char>(value >> 8));
    out->push_back(static_cast<char>(value & 0xFF));
}

std::string ack(std::uint16_t block) {
    std::string out;
    append_u16(&out, kAck);
    append_u16(&out, block);
    return out;
}

// The blksize the server chose in its OACK; 0 when the OACK is malformed or names an option
// that was not asked for, or a size above the one asked for.
std::size_t accepted_blksize(const unsigned char* p, std::size_t size, std::size_t asked) {
    std::size_t blksize = 0;
    std::size_t at = 2;
    while (at < size) {
        const char* name = reinterpret_cast<const char*>(p + at);
        const std::size_t name_len = strnlen(name, size - at);
        const std::size_t value_at = at + name_len + 1;
        if (value_at >= size) return 0;
        const char* value = reinterpret_cast<const char*>(p + value_at);
        const std::size_t value_len = strnlen(value, size - value_at);
        if (value_at + value_len >= size) return 0;
        if (strcasecmp(name, "blksize") != 0) return 0;
        blksize = std::strtoul(value, nullptr, 10);
        at = value_at + value_len + 1;
    }
    return blksize >= 8 && blksize <= asked ? blksize : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: bench_tftp HOST PORT FILE OUT [BLKSIZE]\n");
        return 2;
    }
    const std::size_t asked = argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 1024;
    if (asked < 8 || asked > 65464) fail("BLKSIZE must be from 8 to 65464");
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &server.sin_addr) != 1) fail("HOST must be an IPv4 address");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("no socket");
    std::FILE* out = std::fopen(argv[4], "wb");
    if (out == nullptr) fail("cannot write " + std::string(argv[4]));

    std::string request;
    append_u16(&request, kRrq);
    request.append(argv[3]).push_back('\0');
    request.append("octet").push_back('\0');
    request.append("blksize").push_back('\0');
    request.append(std::to_string(asked)).push_back('\0');

    std::string last = request;  // what is sent again when nothing comes back
    sockaddr_in peer = server;   // the server's transfer port, once it has answered
    bool have_peer = false;
    std::size_t blksize = 0;  // 0 until the server's first answer fixes it
    std::uint16_t expected = 1;
    std::string buffer(asked + 4 + 1, '\0');
    auto* data = reinterpret_cast<unsigned char*>(buffer.data());
    // Only a new packet or a time-out sends: answering repeats would double every later
    // block (the "sorcerer's apprentice" fault of RFC 1350's first implementations).
    bool send = true;
    for (int retries = 0;;) {
        if (send && ::sendto(fd, last.data(), last.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                             sizeof peer) < 0) {
            fail("send failed");
        }
        send = false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kRetryMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            if (++retries > kRetries) fail("no answer from the server");
            send = true;
            continue;
        }
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 4) continue;  // too short to be anything; the server will send again
        if (have_peer &&
            (from.sin_port != peer.sin_port || from.sin_addr.s_addr != peer.sin_addr.s_addr)) {
            continue;  // not our transfer
        }
        const std::uint16_t op = u16_at(data);
        if (op == kError) {
            fail("server error: " + std::string(reinterpret_cast<const char*>(data + 4),
                                                strnlen(reinterpret_cast<char*>(data + 4),
                                                        static_cast<std::size_t>(n) - 4)));
        }
        if (!have_peer) {
            peer = from;
            have_peer = true;
            if (op == kOack) {
                blksize = accepted_blksize(data, static_cast<std::size_t>(n), asked);
                if (blksize == 0) fail("the server's option answer is not usable");
                last = ack(0);
                retries = 0;
                send = true;
                continue;
            }
            blksize = kDefaultBlock;  // the server ignored the option
        }
        if (op != kData) continue;
        const std::uint16_t block = u16_at(data + 2);
        const std::size_t size = static_cast<std::size_t>(n) - 4;
        if (block != expected) continue;  // a repeat: our ACK goes again on time-out
        if (size > blksize) fail("a block larger than agreed");
        if (std::fwrite(data + 4, 1, size, out) != size) fail("write failed");
        last = ack(block);
        retries = 0;
        send = true;
        ++expected;  // wraps after 65535 blocks, as servers do
        if (size < blksize) break;
    }
    // The last ACK goes out once; a server that misses it ends the transfer on its own.
    ::sendto(fd, last.data(), last.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (std::fclose(out) != 0) fail("write failed");
    ::close(fd);
    return 0;
}
