// Socket primitives over real sockets, inside a private network namespace.
#include "net/sockets.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/transfer.h"
#include "net/udp_endpoint.h"
#include "tests/unit/support/fake_transport.h"
#include "tests/unit/support/netns_sandbox.h"

namespace {

// A test that cannot enter a private network namespace is skipped before the loop is touched;
// otherwise the loop is reset both before the test and after it, so every test starts from an
// empty connection table.
class SocketsTest : public ::testing::Test {
protected:
    LoopState loop_{};
    void SetUp() override {
        if (!enter_private_netns()) GTEST_SKIP() << "needs root for a private namespace";
        platform::net_start();
        reset_loop(&loop_);
    }
    void TearDown() override { reset_loop(&loop_); }
};

std::uint32_t addr(const char* text) {
    return inet_addr(text);
}

// A connected pair: the gateway side made by our primitives, the peer a plain socket.
struct TcpPair {
    sock_t ours = -1;
    int theirs = -1;
    ~TcpPair() {
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
};

// The listener binds port 0 on loopback so the system picks a free port, which is read back for
// the peer's blocking connect; only our side is made by the primitives under test.
void connect_pair(TcpPair* pair) {
    sock_t listener = tcp_socket_create();
    ASSERT_NE(listener, kInvalidSocket);
    ASSERT_EQ(socket_bind(listener, addr("127.0.0.1"), 0), 0);
    ASSERT_EQ(listen(listener, 5), 0);
    int port = platform::socket_local_port(listener);

    pair->theirs = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = addr("127.0.0.1");
    ASSERT_EQ(connect(pair->theirs, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Accept is polled rather than waited on: up to 200 tries 5 ms apart, about one second, since
    // the connection may not be ready to accept when the first call runs.
    for (int i = 0; i < 200 && pair->ours < 0; ++i) {
        pair->ours = platform::socket_accept(listener, nullptr);
        if (pair->ours < 0) usleep(5000);
    }
    ASSERT_GE(pair->ours, 0);
    // Our side is made nonblocking so that tcp_recv and tcp_send below return at once instead of
    // waiting for the peer.
    ASSERT_EQ(platform::socket_set_nonblocking(pair->ours), 0);
    close(listener);
}

TEST_F(SocketsTest, TcpRecvReadsWouldBlockAsNothingAndPeerCloseAsFailure) {
    TcpPair pair;
    connect_pair(&pair);
    char buffer[64];
    // Nothing has been sent yet, so the read would block, and tcp_recv reports that as 0 rather
    // than as a failure.
    EXPECT_EQ(tcp_recv(pair.ours, buffer, sizeof buffer, nullptr), 0);

    ASSERT_EQ(write(pair.theirs, "abc", 3), 3);
    int n = 0;
    // Polls for up to 200 reads 2 ms apart until the three bytes arrive; 0 means not yet.
    for (int i = 0; i < 200 && n == 0; ++i) {
        n = tcp_recv(pair.ours, buffer, sizeof buffer, nullptr);
        if (n == 0) usleep(2000);
    }
    EXPECT_EQ(n, 3);

    close(pair.theirs);
    pair.theirs = -1;
    // The three bytes were already read, so the next reads see only the end of the stream; the
    // loop stops at the first negative result and expects -1.
    for (int i = 0; i < 200 && n >= 0; ++i) {
        n = tcp_recv(pair.ours, buffer, sizeof buffer, nullptr);
        if (n == 0) usleep(2000);
    }
    EXPECT_EQ(n, -1);
}

TEST_F(SocketsTest, TcpSendIntoAFullBufferReturnsZeroAndResetPeerFailsWithoutSignal) {
    TcpPair pair;
    connect_pair(&pair);
    std::string chunk(65536, 'x');
    int result = 1;
    // The peer never reads, so its receive buffer and then our send buffer fill up; 64 KiB chunks
    // and a cap of 10000 sends bound the loop.
    for (int i = 0; i < 10000 && result > 0; ++i) {
        result = tcp_send(pair.ours, chunk.data(), static_cast<int>(chunk.size()), nullptr);
    }
    EXPECT_EQ(result, 0) << "a full send buffer is 'nothing now', not failure";

    // The peer resets the connection: sending fails (-1) and the process lives on.
    linger hard{1, 0};
    // Linger on with a timeout of 0 makes the close reset the connection instead of ending it in
    // order.
    setsockopt(pair.theirs, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(pair.theirs);
    pair.theirs = -1;
    // The first sends after the reset may still be accepted, so sending repeats until it returns a
    // negative result; a write to a reset socket would otherwise raise SIGPIPE, so reaching the
    // expectation shows tcp_send keeps that signal away.
    for (int i = 0; i < 200 && result >= 0; ++i) {
        result = tcp_send(pair.ours, "y", 1, nullptr);
        if (result >= 0) usleep(2000);
    }
    EXPECT_EQ(result, -1);
}

TEST_F(SocketsTest, UdpSocketStartsTowardsBroadcastOnAnySystemPort) {
    SockAddrIn remote{};
    // Each byte of remote is set to 0xAB first, so every expectation below proves
    // udp_socket_create wrote that field, the zero padding included.
    std::memset(&remote, 0xAB, sizeof remote);
    sock_t handle = udp_socket_create(nullptr, &remote, addr("127.0.0.1"), 12390);
    ASSERT_NE(handle, kInvalidSocket);
    EXPECT_EQ(remote.family, kAfInet);
    EXPECT_EQ(ntohs(remote.port), 12390);
    EXPECT_EQ(remote.addr, 0xFFFFFFFFu);
    for (unsigned char b : remote.zero) EXPECT_EQ(b, 0);
    int port = platform::socket_local_port(handle);
    EXPECT_GT(port, 0);
    // The given port is where datagrams go; the socket's own port is left to the system, so it is
    // positive and differs from 12390.
    EXPECT_NE(port, 12390);
    close(handle);

    // Binding to an address the host does not have fails and leaves no socket.
    EXPECT_EQ(udp_socket_create("10.0.0.1", &remote, addr("10.99.99.99"), 12390), kInvalidSocket);
}

// A plain datagram socket on loopback standing in for a neighbour, with the port the system gave
// it.
struct UdpPeer {
    int fd;
    int port;
};

// Binds port 0 on loopback and reads the chosen port back with getsockname; the two-second receive
// timeout makes a recv that gets nothing fail instead of hanging the test.
UdpPeer udp_peer() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = addr("127.0.0.1");
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return UdpPeer{fd, ntohs(local.sin_port)};
}

// Sends one datagram to the given loopback port; the result is not checked, and an empty string
// sends a datagram of length zero.
void send_to_port(int fd, const std::string& data, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = addr("127.0.0.1");
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

TEST_F(SocketsTest, UdpEndpointAdoptsSenderDropsOversizedAndNeverWaits) {
    EndpointDescriptor descriptor{};
    sock_t handle = udp_socket_create("127.0.0.1", &descriptor.remote_addr, addr("127.0.0.1"), 9);
    ASSERT_NE(handle, kInvalidSocket);
    ConnectionHooks none{};
    Connection* endpoint = udp_endpoint_create(&loop_, handle, &none, &descriptor);
    ASSERT_NE(endpoint, nullptr);
    int our_port = platform::socket_local_port(handle);

    char buffer[64];
    // No datagram is waiting, and the call returns 0 at once.
    EXPECT_EQ(udp_recv(handle, buffer, sizeof buffer, endpoint), 0) << "no datagram: no wait";

    UdpPeer peer = udp_peer();
    send_to_port(peer.fd, std::string(100, 'L'), our_port);  // larger than the space
    send_to_port(peer.fd, "", our_port);                     // empty
    send_to_port(peer.fd, "hello", our_port);
    // Gives the three datagrams time to arrive; they are then read one per call, in the order
    // sent.
    usleep(20000);
    // The 100-byte datagram does not fit in 50 bytes: it is consumed and discarded whole, not
    // handed over truncated.
    EXPECT_EQ(udp_recv(handle, buffer, 50, endpoint), 0) << "oversized: dropped whole";
    EXPECT_EQ(udp_recv(handle, buffer, 50, endpoint), 0) << "empty datagram";
    ASSERT_EQ(udp_recv(handle, buffer, 50, endpoint), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // The endpoint now sends to whoever sent last.
    SockAddrIn* remote = endpoint_remote_addr(endpoint);
    // Reading "hello" made its sender the endpoint's destination, so the reply reaches the peer's
    // port.
    EXPECT_EQ(ntohs(remote->port), peer.port);
    EXPECT_EQ(udp_send(handle, "back", 4, endpoint), 4);
    char reply[16] = {};
    EXPECT_EQ(recv(peer.fd, reply, sizeof reply, 0), 4);
    EXPECT_STREQ(reply, "back");
    close(peer.fd);
}

// A datagram socket whose buffer is full (its datagrams wait for a neighbour that does not
// answer) would block: the datagrams wait, queued whole, and once the neighbour is known
// they leave one per send, never merged. A packet socket on the other end of the link
// sees each of them.
TEST_F(SocketsTest, UdpSendThatWouldBlockQueuesDatagramsThatLeaveOneByOne) {
    if (std::system("ip link add zvq0 type veth peer name zvq1 && "
                    "ip addr add 10.77.0.1/24 dev zvq0 && ip link set zvq0 up && "
                    "ip link set zvq1 up") != 0) {
        GTEST_SKIP() << "cannot make a veth link";
    }
    // A SOCK_DGRAM packet socket for IPv4 hands over each IP packet without its link header; bound
    // to zvq1 it sees only what crosses this link.
    int capture = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    ASSERT_GE(capture, 0);
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = static_cast<int>(if_nametoindex("zvq1"));
    ASSERT_EQ(bind(capture, reinterpret_cast<sockaddr*>(&link), sizeof link), 0);

    EndpointDescriptor descriptor{};
    sock_t handle = udp_socket_create("10.77.0.2", &descriptor.remote_addr, addr("10.77.0.1"), 9);
    ASSERT_NE(handle, kInvalidSocket);
    int small = 1;  // the system's minimum
    setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ConnectionHooks none{};
    Connection* endpoint = udp_endpoint_create(&loop_, handle, &none, &descriptor);
    ASSERT_NE(endpoint, nullptr);

    // Fill the socket's buffer until a send would block.
    const std::string filler(200, 'f');
    int sent = 1;
    int fillers = 0;
    // The loop also counts the send that returned 0, so the count is lowered by one afterwards: if
    // the third send returns 0, fillers ends at 3 and becomes 2, the number of fillers the socket
    // took.
    for (; fillers < 500 && sent > 0; ++fillers) {
        sent = udp_send(handle, filler.data(), static_cast<int>(filler.size()), endpoint);
    }
    ASSERT_EQ(sent, 0) << "a full datagram buffer is 'nothing now', not failure";
    --fillers;
    // With the socket full, both datagrams are kept in the endpoint's output buffer instead of
    // failing, and the endpoint stays open.
    conn_send(endpoint, "first", 5);
    conn_send(endpoint, "second!", 7);
    EXPECT_FALSE(conn_is_closing(endpoint));

    // The neighbour becomes known: the waiting fillers leave, the socket has room again.
    ifreq request{};
    std::strncpy(request.ifr_name, "zvq1", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(capture, SIOCGIFHWADDR, &request), 0);
    char mac[18];
    const auto* octet = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", octet[0], octet[1], octet[2],
                  octet[3], octet[4], octet[5]);
    std::string neigh =
        std::string("ip neigh replace 10.77.0.2 lladdr ") + mac + " dev zvq0 nud permanent";
    ASSERT_EQ(std::system(neigh.c_str()), 0);
    // Flushes every 5 ms, up to 200 times, until the output buffer is empty.
    for (int i = 0; i < 200 && endpoint->out_buf->end > 0; ++i) {
        conn_flush(endpoint);
        usleep(5000);
    }
    EXPECT_EQ(endpoint->out_buf->end, 0);

    // Every datagram on the wire, in order: the fillers, then the two queued ones apart.
    std::vector<std::string> payloads;
    timeval wait{2, 0};
    setsockopt(capture, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Reads until every expected payload is in or a recv fails after its two-second timeout.
    while (payloads.size() < static_cast<std::size_t>(fillers) + 2) {
        unsigned char packet[2048];
        ssize_t n = recv(capture, packet, sizeof packet, 0);
        if (n <= 0) break;
        // The low nibble of the first byte is the IPv4 header length in 4-byte words, and 8 bytes
        // of UDP header follow: for 0x45 that is 5 * 4 + 8 = 28.
        std::size_t header = (packet[0] & 0x0Fu) * 4u + 8u;  // IPv4, then UDP
        // Byte 9 is the IP protocol, so other IPv4 traffic on the link and packets too short for
        // both headers are skipped.
        if (packet[9] != IPPROTO_UDP || static_cast<std::size_t>(n) < header) continue;
        payloads.emplace_back(reinterpret_cast<char*>(packet) + header,
                              static_cast<std::size_t>(n) - header);
    }
    close(capture);
    ASSERT_EQ(payloads.size(), static_cast<std::size_t>(fillers) + 2);
    for (int i = 0; i < fillers; ++i) EXPECT_EQ(payloads[static_cast<std::size_t>(i)], filler);
    EXPECT_EQ(payloads[static_cast<std::size_t>(fillers)], "first");
    EXPECT_EQ(payloads[static_cast<std::size_t>(fillers) + 1], "second!");
}

// "No buffers": the link's far end takes nothing larger than 68 bytes, so the device drops
// every larger datagram, and IP_RECVERR makes Linux report that as ENOBUFS (it keeps quiet
// otherwise; Windows reports its own shortages). The datagram is given up; the endpoint stays and
// keeps nothing queued, since its socket stays writable and a kept datagram would wake every wait.
TEST_F(SocketsTest, UdpSendWithoutBuffersGivesTheDatagramUp) {
    // The permanent neighbour entry means no address resolution: each datagram reaches the device
    // at once and is dropped there, because it is larger than the link takes.
    if (std::system("ip link add zvn0 type veth peer name zvn1 && "
                    "ip addr add 10.78.0.1/24 dev zvn0 && ip link set zvn1 mtu 68 && "
                    "ip link set zvn1 up && ip link set zvn0 up && "
                    "ip neigh replace 10.78.0.2 lladdr 02:00:00:00:00:02 dev zvn0 nud permanent") !=
        0) {
        GTEST_SKIP() << "cannot make a veth link";
    }
    EndpointDescriptor descriptor{};
    sock_t handle = udp_socket_create("10.78.0.2", &descriptor.remote_addr, addr("10.78.0.1"), 9);
    ASSERT_NE(handle, kInvalidSocket);
    int on = 1;
    ASSERT_EQ(setsockopt(handle, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    ConnectionHooks none{};
    Connection* endpoint = udp_endpoint_create(&loop_, handle, &none, &descriptor);
    ASSERT_NE(endpoint, nullptr);

    const std::string datagram(200, 'd');
    // A plain sendto on the same socket first checks that this kernel reports ENOBUFS here; if it
    // does not, the test is skipped.
    int raw = static_cast<int>(sendto(handle, datagram.data(), datagram.size(), 0,
                                      reinterpret_cast<const sockaddr*>(&descriptor.remote_addr),
                                      sizeof descriptor.remote_addr));
    if (raw != -1 || errno != ENOBUFS) GTEST_SKIP() << "this kernel does not report ENOBUFS here";

    // The given-up datagram counts as sent: udp_send returns its whole length of 200, not 0 or -1.
    EXPECT_EQ(udp_send(handle, datagram.data(), 200, endpoint), 200);
    conn_send(endpoint, datagram.data(), 200);
    // Nothing was queued and the handle was not added to the write set, so the loop does not wake
    // for this endpoint.
    EXPECT_EQ(endpoint->out_buf->end, 0);
    EXPECT_FALSE(interest_contains(&loop_.write_set, endpoint->handle));
    EXPECT_FALSE(conn_is_closing(endpoint));
}

TEST_F(SocketsTest, WaitHandlesDescriptorsAboveTheSelectLimit) {
    // select's fd_set holds descriptors below 1024 only; the wait must serve any.
    rlimit limit{};
    // The soft limit on open descriptors is raised to 2100 when the hard limit allows it, so that
    // a descriptor numbered 2050 can exist.
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2100) {
        limit.rlim_cur = limit.rlim_max < 2100 ? limit.rlim_max : 2100;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 2100) GTEST_SKIP() << "cannot open descriptors above 2048";

    SockAddrIn remote{};
    sock_t made = udp_socket_create(nullptr, &remote, addr("127.0.0.1"), 9);
    ASSERT_NE(made, kInvalidSocket);
    // dup2 moves the socket to descriptor 2050, above 1024 and 2048, and the original number is
    // closed.
    const sock_t high = 2050;
    ASSERT_EQ(dup2(made, high), high);
    close(made);
    int port = platform::socket_local_port(high);

    InterestSet read{};
    InterestSet write{};
    read.handles[read.count++] = high;
    // Nothing was sent yet, so the wait ends with no handle ready.
    EXPECT_EQ(platform::wait_ready(&read, &write, high, WaitTimeout{0, 1000}), 0);

    UdpPeer peer = udp_peer();
    send_to_port(peer.fd, "wake", port);
    // wait_ready rewrites the sets it is given, so the read set is rebuilt before the second wait.
    read = InterestSet{};
    read.handles[read.count++] = high;
    write.handles[write.count++] = high;
    // The result counts ready handles across both sets: the arrived datagram makes the socket
    // readable, it is also writable, and that gives 2; each set then holds only its ready handles.
    ASSERT_EQ(platform::wait_ready(&read, &write, high, WaitTimeout{2, 0}), 2);
    EXPECT_EQ(read.count, 1u);
    EXPECT_EQ(read.handles[0], high);
    EXPECT_EQ(write.handles[0], high);
    close(high);
    close(peer.fd);
}

}  // namespace

namespace {

// Builds a sender address with the port and the address in network byte order, as
// datagram_source_acceptable and the endpoint's destination take them.
SockAddrIn sender(const char* address, std::uint16_t port) {
    SockAddrIn from{};
    from.family = kAfInet;
    from.addr = addr(address);
    from.port = htons(port);
    return from;
}

// A UDP datagram with a forged source, written whole (IPv4 and UDP headers) through a raw
// socket; the kernel fills in the IP checksum, and a UDP checksum of 0 means none.
void send_forged(const char* source, std::uint16_t source_port, const char* destination,
                 int destination_port, const std::string& payload) {
    // With IP_HDRINCL the kernel sends the buffer as the whole IP packet, so its source address is
    // whatever is written into it.
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(raw, 0);
    int on = 1;
    ASSERT_EQ(setsockopt(raw, IPPROTO_IP, IP_HDRINCL, &on, sizeof on), 0);
    // 28 bytes are the 20-byte IPv4 header with no options followed by the 8-byte UDP header;
    // every field not set below stays 0.
    std::vector<unsigned char> packet(28 + payload.size(), 0);
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        packet[at] = static_cast<unsigned char>(v >> 8);
        packet[at + 1] = static_cast<unsigned char>(v);
    };
    // 0x45 is IP version 4 with a header of five 4-byte words; byte 8 is the time to live.
    packet[0] = 0x45;
    put16(2, static_cast<std::uint16_t>(packet.size()));
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    std::uint32_t s = addr(source);
    std::uint32_t d = addr(destination);
    // Both addresses are already in network byte order, so they are copied as they are, while
    // put16 writes ports and lengths with the high byte first.
    std::memcpy(&packet[12], &s, 4);
    std::memcpy(&packet[16], &d, 4);
    put16(20, source_port);
    put16(22, static_cast<std::uint16_t>(destination_port));
    // The UDP length covers its own 8-byte header plus the payload.
    put16(24, static_cast<std::uint16_t>(8 + payload.size()));
    std::memcpy(&packet[28], payload.data(), payload.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = d;
    ASSERT_EQ(
        sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(packet.size()));
    close(raw);
}

}  // namespace

TEST_F(SocketsTest, EndpointsTakeOnlyUnicastSendersTheyCanAnswer) {
    ASSERT_EQ(std::system("ip link add zvs0 type veth peer name zvs1 && "
                          "ip addr add 10.79.0.1/24 dev zvs0 && ip link set zvs1 up && "
                          "ip link set zvs0 up"),
              0);
    std::uint32_t listed[8];
    SubnetBroadcasts broadcasts{};
    ASSERT_GT(platform::local_addresses(listed, 8, &broadcasts), 0);  // the subnets too

    struct Case {
        const char* source;
        std::uint16_t port;
        const char* endpoint;
        bool accepted;
    };
    const Case cases[] = {
        {"10.79.0.9", 5000, "10.79.0.1", true},
        {"10.99.0.1", 5000, "10.79.0.1", true},  // no route back: its sends fail later
        {"10.79.0.9", 0, "10.79.0.1", false},
        {"0.0.0.0", 5000, "10.79.0.1", false},
        {"0.1.2.3", 5000, "10.79.0.1", false},
        {"255.255.255.255", 5000, "10.79.0.1", false},
        {"10.79.0.255", 5000, "10.79.0.1", false},  // the subnet's broadcast
        {"224.0.0.1", 5000, "10.79.0.1", false},
        {"239.255.255.250", 1900, "10.79.0.1", false},
        {"240.0.0.1", 5000, "10.79.0.1", false},
        {"127.0.0.1", 5000, "10.79.0.1", false},  // loopback from outside
        {"127.0.0.1", 5000, "127.0.0.1", true},   // loopback on loopback
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            datagram_source_acceptable(sender(c.source, c.port), addr(c.endpoint), &broadcasts),
            c.accepted)
            << c.source << ":" << c.port << " to " << c.endpoint;
    }
}

// A forged datagram from port 0 is read and dropped: its sender never becomes the
// destination, and the next datagram is read in the same call.
TEST_F(SocketsTest, UdpRecvSkipsASenderItCannotAnswer) {
    EndpointDescriptor descriptor{};
    // With no address text, the destination starts as the broadcast at port 12390, the value that
    // both checks after the forged datagram expect.
    sock_t handle = udp_socket_create(nullptr, &descriptor.remote_addr, addr("127.0.0.1"), 12390);
    ASSERT_NE(handle, kInvalidSocket);
    ConnectionHooks none{};
    Connection* endpoint = udp_endpoint_create(&loop_, handle, &none, &descriptor);
    ASSERT_NE(endpoint, nullptr);
    int our_port = platform::socket_local_port(handle);

    send_forged("127.0.0.1", 0, "127.0.0.1", our_port, "forged");
    char buffer[64];
    usleep(20000);
    // The forged datagram is read and dropped, and the destination keeps its starting value.
    EXPECT_EQ(udp_recv(handle, buffer, sizeof buffer, endpoint), 0);
    EXPECT_EQ(endpoint_remote_addr(endpoint)->addr, kInaddrNone);
    EXPECT_EQ(ntohs(endpoint_remote_addr(endpoint)->port), 12390);

    send_forged("127.0.0.1", 0, "127.0.0.1", our_port, "forged");
    UdpPeer peer = udp_peer();
    send_to_port(peer.fd, "real", our_port);
    usleep(20000);
    // One call returns the real datagram, which was sent after the forged one: the forged one was
    // skipped inside the call rather than ending it with 0.
    ASSERT_EQ(udp_recv(handle, buffer, sizeof buffer, endpoint), 4);
    EXPECT_EQ(std::string(buffer, 4), "real");
    EXPECT_EQ(ntohs(endpoint_remote_addr(endpoint)->port), peer.port);
    close(peer.fd);
}

// A send that fails because of where it goes sends the datagram to the broadcast address
// instead and keeps the endpoint; only a lost local address ends it, although Linux
// reports that as an unreachable network too.
TEST_F(SocketsTest, UdpSendFailingAtTheDestinationFallsBackToBroadcast) {
    ASSERT_EQ(std::system("ip link add zvu0 type veth peer name zvu1 && "
                          "ip addr add 10.80.0.1/24 dev zvu0 && ip link set zvu1 up && "
                          "ip link set zvu0 up"),
              0);
    // Bound to any address at port 12390, this socket receives what the endpoint sends to the
    // broadcast address at that port.
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(12390);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    timeval wait{2, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    EndpointDescriptor descriptor{};
    descriptor.local_addr = addr("10.80.0.1");
    descriptor.port = 12390;
    sock_t handle = udp_socket_create(nullptr, &descriptor.remote_addr, addr("10.80.0.1"), 12390);
    ASSERT_NE(handle, kInvalidSocket);
    ConnectionHooks none{};
    Connection* endpoint = udp_endpoint_create(&loop_, handle, &none, &descriptor);
    ASSERT_NE(endpoint, nullptr);

    const SockAddrIn bad_destinations[] = {
        sender("10.99.0.1", 5000),  // no route: ENETUNREACH
        sender("10.80.0.9", 0),     // port 0: EINVAL
    };
    for (const SockAddrIn& bad : bad_destinations) {
        *endpoint_remote_addr(endpoint) = bad;
        conn_send(endpoint, "ann", 3);
        EXPECT_FALSE(conn_is_closing(endpoint));
        // After the failed send the destination is the broadcast again at the descriptor's port,
        // 12390, and rx receives the datagram there.
        EXPECT_EQ(endpoint_remote_addr(endpoint)->addr, kInaddrNone);
        EXPECT_EQ(ntohs(endpoint_remote_addr(endpoint)->port), 12390);
        char got[8] = {};
        EXPECT_EQ(recv(rx, got, sizeof got, 0), 3) << "the datagram went to the broadcast";
        EXPECT_STREQ(got, "ann");
    }

    ASSERT_EQ(std::system("ip addr del 10.80.0.1/24 dev zvu0"), 0);
    EXPECT_EQ(udp_send(handle, "ann", 3, endpoint), -1);
    conn_send(endpoint, "ann", 3);
    EXPECT_TRUE(conn_is_closing(endpoint));
    close(rx);
}
