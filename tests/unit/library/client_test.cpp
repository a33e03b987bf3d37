// The C interface against a fake gateway on loopback in the same process: a thread that
// takes one connection, checks what the library sends, byte for byte, and answers what
// the test says, lies and all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "libzelvanor/include/zelvanor.h"
#include "tests/unit/support/frame_bytes.h"

using namespace std::string_literals;

namespace {

using zvtest::frame_bytes;

// The gateway's side of one connection, for the script a test runs on it.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    std::string name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }

    void send(unsigned code, const std::string& payload) {
        const std::string bytes = frame_bytes(code, payload);
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next whole frame the library sent (code, payload); code 0xFFFFFFFF when none came
    // within 5 s or the library closed.
    std::pair<unsigned, std::string> receive() {
        while (true) {
            if (buffer_.size() >= 4) {
                const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
                const std::size_t length = (b[0] << 8) | b[1];
                if (buffer_.size() >= 4 + length) {
                    const unsigned code = (b[2] << 8) | b[3];
                    std::string payload = buffer_.substr(4, length);
                    buffer_.erase(0, 4 + length);
                    return {code, payload};
                }
            }
            pollfd p{fd_, POLLIN, 0};
            char chunk[4096];
            if (::poll(&p, 1, 5000) != 1) return {0xFFFFFFFFu, ""};
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return {0xFFFFFFFFu, ""};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Several frames in one write, so that the library reads them in one piece.
    void send_together(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Whether the library has sent anything not yet taken. On loopback a send has arrived
    // by the time it returns, so this needs no wait.
    bool has_bytes() {
        pollfd p{fd_, POLLIN, 0};
        return !buffer_.empty() || ::poll(&p, 1, 0) == 1;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    std::string name_;
    std::string buffer_;
};

class FakeGateway {
public:
    explicit FakeGateway(std::function<void(Peer&)> script) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        socklen_t length = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, script] {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return;
            const int fd = ::accept(listener_, reinterpret_cast<sockaddr*>(&from), &size);
            if (fd < 0) return;
            Peer peer(fd);
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            peer.set_name(std::string(text) + ":" + std::to_string(ntohs(from.sin_port)));
            script(peer);
            // Held open until the test is done with the handle, unless the script closed it.
            pollfd held{fd, POLLIN, 0};
            char sink[4096];
            while (::poll(&held, 1, 5000) == 1 && ::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            peer.close();
        });
    }
    ~FakeGateway() {
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    unsigned port() const { return port_; }

private:
    int listener_ = -1;
    unsigned port_ = 0;
    std::thread thread_;
};

struct Client {
    zv_client* c = nullptr;
    explicit Client(unsigned port, int timeout_ms = 2000) {
        EXPECT_EQ(zv_connect("127.0.0.1", port, timeout_ms, &c), ZV_OK);
    }
    ~Client() { zv_close(c); }
};

// A path of this process alone: other runs of these tests (other builds) share the
// temporary directory.
std::string temp_dir() {
    return ::testing::TempDir() + "zv_library_" + std::to_string(::getpid());
}

std::string temp_path(const std::string& name) {
    ::mkdir(temp_dir().c_str(), 0700);
    return temp_dir() + "/" + name;
}

class TempDirRemoval : public ::testing::Environment {
public:
    void TearDown() override { std::filesystem::remove_all(temp_dir()); }
};
const ::testing::Environment* const temp_dir_removal =
    ::testing::AddGlobalTestEnvironment(new TempDirRemoval);

std::string temp_file(const std::string& name, const std::string& bytes) {
    const std::string path = temp_path("zv_library_" + name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LibraryClient, RegistrationTakesOnlyThisConnectionsName) {
    FakeGateway gateway([](Peer& peer) {
        auto [code, text] = peer.receive();
        EXPECT_EQ(code, 25u);
        EXPECT_EQ(text, "2 0 02:00:00:12:34:56 10.0.0.5");
        // A peer relaying code 24 with no text looks like an answer naming that peer.
        peer.send(24, "10.9.9.9:1234");
        peer.send(24, peer.name());
    });
    Client client(gateway.port());
    char name[ZV_NAME_SIZE];
    ASSERT_EQ(zv_register(client.c, 2, "02:00:00:12:34:56", "10.0.0.5", name, sizeof name), ZV_OK)
        << zv_last_error(client.c);
    EXPECT_EQ(std::string(name).rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(std::string(name), "10.9.9.9:1234");
    // The forged one is the caller's to see. Its shape is the gateway's, so it comes
    // without a sender, as the gateway's frames do; registration never took it.
    zv_frame frame;
    ASSERT_EQ(zv_receive(client.c, 0, &frame), 1);
    EXPECT_EQ(frame.code, 24u);
    EXPECT_EQ(frame.sender, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(frame.payload), frame.size), "10.9.9.9:1234");
}

TEST(LibraryClient, OnlyRelayedFramesHaveTheirSenderSplitOff) {
    struct Expected {
        unsigned code;
        std::string text;    // as the gateway writes it
        const char* sender;  // nullptr: the gateway's own
        std::string payload;
    };
    const Expected expected[] = {
        {300, "10.0.0.5:40000 hello \0there"s, "10.0.0.5:40000", "hello \0there"s},
        {301, "010.0.0.5:1 x", nullptr, "010.0.0.5:1 x"},
        // The gateway's answers and notices name a peer first, and are still its own.
        {24, "10.0.0.5:40000", nullptr, "10.0.0.5:40000"},
        {26, "10.0.0.7:41000 1", nullptr, "10.0.0.7:41000 1"},
        {174, "10.0.0.7:41000", nullptr, "10.0.0.7:41000"},
        {202, "10.0.0.5:40000 \"4\" \"a.bin\" 0", nullptr, "10.0.0.5:40000 \"4\" \"a.bin\" 0"},
        {198, "- OK", nullptr, "- OK"},
        {999, "10.0.0.5:40000 197 \"Cannnot open file.\"", nullptr,
         "10.0.0.5:40000 197 \"Cannnot open file.\""},
        // The same codes relayed by a peer, in shapes the gateway never writes.
        {26, "10.0.0.5:40000 10.0.0.7:41000 1", "10.0.0.5:40000", "10.0.0.7:41000 1"},
        {174, "10.0.0.5:40000 gone", "10.0.0.5:40000", "gone"},
        {24, "10.0.0.5:40000 10.0.0.9:1", "10.0.0.5:40000", "10.0.0.9:1"},
        {999, "10.0.0.5:40000 - 191 \"x\"", "10.0.0.5:40000", "- 191 \"x\""},
    };
    FakeGateway gateway([&expected](Peer& peer) {
        for (const Expected& e : expected) peer.send(e.code, e.text);
    });
    Client client(gateway.port());
    for (const Expected& want : expected) {
        zv_frame frame;
        ASSERT_EQ(zv_receive(client.c, 2000, &frame), 1) << zv_last_error(client.c);
        EXPECT_EQ(frame.code, want.code);
        if (want.sender == nullptr) {
            EXPECT_EQ(frame.sender, nullptr) << want.text;
        } else {
            EXPECT_STREQ(frame.sender, want.sender) << want.text;
        }
        EXPECT_EQ(std::string(static_cast<const char*>(frame.payload), frame.size), want.payload);
        if (want.code == 202) {
            char file[16];
            char label[16];
            EXPECT_EQ(zv_parse_offer(&frame, file, sizeof file, label, sizeof label), ZV_OK);
            EXPECT_STREQ(file, "4");
            EXPECT_STREQ(label, "a.bin");
        }
    }
    zv_frame frame;
    EXPECT_EQ(zv_receive(client.c, 0, &frame), 0);
}

TEST(LibraryClient, AnswersToABurstLeaveInOneWriteInOrder) {
    std::promise<void> answered_two;
    std::promise<void> checked;
    FakeGateway gateway([&](Peer& peer) {
        peer.send_together(frame_bytes(300, "10.0.0.5:1 a") + frame_bytes(300, "10.0.0.5:1 b") +
                           frame_bytes(300, "10.0.0.5:1 c"));
        answered_two.get_future().wait();
        // Two answers were accepted while a frame still waited for the caller: none left.
        EXPECT_FALSE(peer.has_bytes());
        checked.set_value();
        for (const char* text : {"10.0.0.5:1 A", "10.0.0.5:1 B", "10.0.0.5:1 C"}) {
            const auto [code, payload] = peer.receive();
            EXPECT_EQ(code, 301u);
            EXPECT_EQ(payload, text);
        }
    });
    Client client(gateway.port());
    zv_frame frame;
    for (const char* answer : {"A", "B", "C"}) {
        if (*answer == 'C') {
            answered_two.set_value();
            checked.get_future().wait();
        }
        ASSERT_EQ(zv_receive(client.c, 2000, &frame), 1) << zv_last_error(client.c);
        // The last frame taken, nothing waits any more: the answer goes with the queue.
        ASSERT_EQ(zv_send(client.c, 301, "10.0.0.5:1", answer, 1), ZV_OK);
    }
}

TEST(LibraryClient, QueuedFramesLeaveOnFlushAndOnClose) {
    std::promise<void> flushed;
    FakeGateway gateway([&](Peer& peer) {
        peer.send_together(frame_bytes(300, "10.0.0.5:1 a") + frame_bytes(300, "10.0.0.5:1 b"));
        EXPECT_EQ(peer.receive(), std::make_pair(301u, "10.0.0.5:1 A"s));
        flushed.set_value();
        peer.send_together(frame_bytes(300, "10.0.0.5:1 c") + frame_bytes(300, "10.0.0.5:1 d"));
        EXPECT_EQ(peer.receive(), std::make_pair(301u, "10.0.0.5:1 C"s));
    });
    zv_client* c = nullptr;
    ASSERT_EQ(zv_connect("127.0.0.1", gateway.port(), 2000, &c), ZV_OK);
    zv_frame frame;
    ASSERT_EQ(zv_receive(c, 2000, &frame), 1);
    ASSERT_EQ(zv_send(c, 301, "10.0.0.5:1", "A", 1), ZV_OK);
    ASSERT_EQ(zv_flush(c), ZV_OK);
    flushed.get_future().wait();
    for (const char* text : {"b", "c"}) {
        ASSERT_EQ(zv_receive(c, 2000, &frame), 1) << zv_last_error(c);
        EXPECT_EQ(std::string(static_cast<const char*>(frame.payload), frame.size), text);
    }
    // "d" waits, so "C" is queued: closing must not lose it.
    ASSERT_EQ(zv_send(c, 301, "10.0.0.5:1", "C", 1), ZV_OK);
    zv_close(c);
}

TEST(LibraryClient, PutTakesOnlyTheGatewaysAnswers) {
    const std::string data(1500, 'd');
    FakeGateway gateway([&data](Peer& peer) {
        auto [code, text] = peer.receive();
        EXPECT_EQ(code, 191u);
        EXPECT_EQ(text, "- \"zv_library_put\" \"\" 0");
        // Relayed frames shaped like answers come first: a refusal and a creation.
        peer.send(999, "10.0.0.5:40000 - 191 \"Cannnot open file.\"");
        peer.send(193, "10.0.0.5:40000 \"x\" \"\" evil 0 0 0 1024");
        peer.send(193, "- \"zv_library_put\" \"\" 4 0 0 0 1024");
        std::tie(code, text) = peer.receive();
        EXPECT_EQ(code, 194u);
        EXPECT_EQ(text, "- \"zv_library_put\" \"\" 4 0 0 0 0 1024 " + data.substr(0, 1024));
        peer.send(199, "- \"zv_library_put\" \"\" 0 0 0 0 1024 0");
        peer.send(193, "- \"zv_library_put\" \"\" 4 0 0 1024 1024");
        std::tie(code, text) = peer.receive();
        EXPECT_EQ(code, 194u);
        EXPECT_EQ(text, "- \"zv_library_put\" \"\" 4 0 0 1 1024 476 " + data.substr(1024));
        peer.send(999, "10.0.0.5:40000 - 194 \"Write file error.\"");
        peer.send(199, "- \"zv_library_put\" \"\" 0 0 1 1024 476 0");
        peer.send(192, "- \"zv_library_put\" \"\" 4 0");
    });
    Client client(gateway.port());
    char name[16];
    const std::string path = temp_file("put", data);
    ASSERT_EQ(zv_put(client.c, path.c_str(), name, sizeof name, nullptr, nullptr), ZV_OK)
        << zv_last_error(client.c);
    EXPECT_STREQ(name, "4");
    // Every relayed frame is kept for the caller, in order.
    zv_frame frame;
    for (unsigned code : {999u, 193u, 999u}) {
        ASSERT_EQ(zv_receive(client.c, 0, &frame), 1);
        EXPECT_EQ(frame.code, code);
        // 193 is only ever the gateway's own (no peer can relay it), though not for put.
        if (code == 193u) {
            EXPECT_EQ(frame.sender, nullptr);
        } else {
            EXPECT_STREQ(frame.sender, "10.0.0.5:40000");
        }
    }
    EXPECT_EQ(zv_receive(client.c, 0, &frame), 0);
}

TEST(LibraryClient, APutCarriesAPrintableLabelAndReportsARefusal) {
    FakeGateway gateway([](Peer& peer) {
        auto [code, text] = peer.receive();
        EXPECT_EQ(code, 191u);
        EXPECT_EQ(text, "- \"zv_library_la_b_el\" \"\" 0");
        peer.send(999, "- 191 \"Cannnot open file.\"");
    });
    Client client(gateway.port());
    char name[16];
    const std::string path = temp_file("la\"b\tel", "x");
    EXPECT_EQ(zv_put(client.c, path.c_str(), name, sizeof name, nullptr, nullptr), ZV_EREFUSED);
    EXPECT_STREQ(zv_last_error(client.c),
                 "the gateway could not create a file for 'zv_library_la_b_el': it cannot open the "
                 "file (answer 999 to command 191: \"Cannnot open file.\")");
    std::remove(path.c_str());
}

TEST(LibraryClient, AGatewayNameThatIsNotPlainIsRefused) {
    FakeGateway gateway([](Peer& peer) {
        peer.receive();
        peer.send(193, "- \"zv_library_bad\" \"\" ../../etc/x 0 0 0 1024");
    });
    Client client(gateway.port());
    char name[64] = "untouched";
    const std::string path = temp_file("bad", "x");
    EXPECT_EQ(zv_put(client.c, path.c_str(), name, sizeof name, nullptr, nullptr), ZV_EPROTOCOL);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(
        std::string(zv_last_error(client.c)).rfind("unexpected answer to the file creation", 0),
        0u);
}

TEST(LibraryClient, GetRefusesNamesThatAreNotPlainBeforeSendingAnything) {
    FakeGateway gateway([](Peer& peer) { EXPECT_EQ(peer.receive().first, 0xFFFFFFFFu); });
    Client client(gateway.port());
    const std::string local = temp_path("never");
    for (const char* name : {"/etc/passwd", "../x", ".profile", "a\\b", ""}) {
        EXPECT_EQ(zv_get(client.c, name, local.c_str(), nullptr, nullptr), ZV_ENAME) << name;
        EXPECT_EQ(zv_delete(client.c, name), ZV_ENAME) << name;
    }
    EXPECT_NE(std::string(zv_last_error(client.c)).find("only a plain name"), std::string::npos);
    EXPECT_EQ(std::fopen((local + ".part").c_str(), "rb"), nullptr);
    zv_close(client.c);
    client.c = nullptr;
}

TEST(LibraryClient, GetWritesTheFileWholeOrNotAtAll) {
    std::string data;
    for (int i = 0; i < 2500; ++i) data += static_cast<char>(i * 7);
    FakeGateway gateway([&data](Peer& peer) {
        // An unregistered connection learns its name first, for the echo behind the window.
        auto [code, text] = peer.receive();
        EXPECT_EQ(code, 25u);
        EXPECT_EQ(text, "0");
        peer.send(24, peer.name());
        std::uint64_t offset = 0;
        bool echoed = false;
        while (true) {
            std::tie(code, text) = peer.receive();
            if (code == 0xFFFFFFFFu) break;
            if (code == 65535) {
                EXPECT_EQ(text, peer.name() + " zv-get 1");
                peer.send(65535, text);  // the gateway relays it back with the sender first
                echoed = true;
                continue;
            }
            ASSERT_EQ(code, 193u);
            EXPECT_EQ(text, "- \"copy\" \"\" 9 0 0 " + std::to_string(offset) + " 1024");
            const std::size_t at = offset < data.size() ? offset : data.size();
            const std::string piece = data.substr(at, 1024);
            const bool end = piece.size() < 1024;
            peer.send(194, "- \"copy\" \"\" 9 0 0 " + std::string(end ? "1 " : "0 ") +
                               std::to_string(offset) + " " + std::to_string(piece.size()) + " " +
                               piece);
            offset += 1024;
            if (end && echoed) break;
        }
    });
    Client client(gateway.port());
    const std::string local = temp_path("copy");
    unsigned long long last = 0;
    auto progress = [](void* user, unsigned long long done, unsigned long long) {
        *static_cast<unsigned long long*>(user) = done;
    };
    ASSERT_EQ(zv_get(client.c, "9", local.c_str(), progress, &last), ZV_OK)
        << zv_last_error(client.c);
    EXPECT_EQ(read_file(local), data);
    EXPECT_EQ(last, data.size());
    std::remove(local.c_str());
}

TEST(LibraryClient, AGetTheGatewayDoesNotServeLeavesNothing) {
    FakeGateway gateway([](Peer& peer) {
        // Registered already: no registration, the chunk requests answered with nothing.
        auto [code, text] = peer.receive();
        EXPECT_EQ(code, 25u);
        peer.send(24, peer.name());
        while (true) {
            std::tie(code, text) = peer.receive();
            if (code == 0xFFFFFFFFu) break;
            if (code == 65535) peer.send(65535, text);
        }
    });
    Client client(gateway.port());
    ASSERT_EQ(zv_register(client.c, 3, nullptr, nullptr, nullptr, 0), ZV_OK);
    const std::string local = temp_path("unserved");
    EXPECT_EQ(zv_get(client.c, "9", local.c_str(), nullptr, nullptr), ZV_ENOTSERVED);
    EXPECT_EQ(std::fopen(local.c_str(), "rb"), nullptr);
    EXPECT_EQ(std::fopen((local + ".part").c_str(), "rb"), nullptr);
}

TEST(LibraryClient, EveryWaitEndsAtItsTimeOutAndTheHandleStaysUsable) {
    FakeGateway gateway([](Peer& peer) {
        EXPECT_EQ(peer.receive().first, 25u);
        EXPECT_EQ(peer.receive().first, 197u);
        EXPECT_EQ(peer.receive().first, 300u);
    });
    Client client(gateway.port(), 300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zv_register(client.c, 3, nullptr, nullptr, nullptr, 0), ZV_ETIMEDOUT);
    EXPECT_STREQ(zv_last_error(client.c), ("no registration answer from the gateway at 127.0.0.1:" +
                                           std::to_string(gateway.port()) + " within 0.3 s")
                                              .c_str());
    EXPECT_EQ(zv_delete(client.c, "1"), ZV_ETIMEDOUT);
    zv_frame frame;
    EXPECT_EQ(zv_receive(client.c, 100, &frame), 0);
    // Bounded, with room for a busy machine: nothing waits without end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(zv_send(client.c, 300, "10.0.0.5:1", "x", 1), ZV_OK);
}

TEST(LibraryClient, AClosedConnectionIsSaidOnEveryLaterCall) {
    FakeGateway gateway([](Peer& peer) { peer.close(); });
    Client client(gateway.port());
    zv_frame frame;
    EXPECT_EQ(zv_receive(client.c, 2000, &frame), ZV_ECLOSED);
    EXPECT_EQ(
        std::string(zv_last_error(client.c)),
        "the gateway at 127.0.0.1:" + std::to_string(gateway.port()) + " closed the connection");
    EXPECT_EQ(zv_register(client.c, 3, nullptr, nullptr, nullptr, 0), ZV_ECLOSED);
    EXPECT_NE(std::string(zv_last_error(client.c)).find("connect again"), std::string::npos);
}

TEST(LibraryClient, ArgumentsAreCheckedBeforeAnythingIsSent) {
    FakeGateway gateway([](Peer& peer) { EXPECT_EQ(peer.receive().first, 0xFFFFFFFFu); });
    Client client(gateway.port());
    const std::string big(2044 - 11, 'x');  // "10.0.0.5:1 " takes 11 bytes
    EXPECT_EQ(zv_send(client.c, 300, "10.0.0.5:1", big.data(), big.size() + 1), ZV_EINVAL);
    EXPECT_EQ(zv_send(client.c, 191, "10.0.0.5:1", "x", 1), ZV_EINVAL);  // the gateway's own
    EXPECT_EQ(zv_send(client.c, 65536, "10.0.0.5:1", "x", 1), ZV_EINVAL);
    EXPECT_EQ(zv_send(client.c, 300, "two words", "x", 1), ZV_EINVAL);
    EXPECT_EQ(zv_register(client.c, 16, nullptr, nullptr, nullptr, 0), ZV_EINVAL);
    EXPECT_EQ(zv_register(client.c, 2, "02:00:00:12:34", "10.0.0.5", nullptr, 0), ZV_EINVAL);
    EXPECT_EQ(zv_register(client.c, 2, "02:00:00:12:34:56", nullptr, nullptr, 0), ZV_EINVAL);
    EXPECT_EQ(zv_search(client.c, "0123456789.123456789"), ZV_EINVAL);  // 20 bytes
    EXPECT_EQ(zv_set_timeout(client.c, 0), ZV_EINVAL);
    zv_close(client.c);
    client.c = nullptr;
}

TEST(LibraryClient, AProgressCallbackCannotReenterItsHandle) {
    FakeGateway gateway([](Peer& peer) {
        peer.receive();
        peer.send(193, "- \"zv_library_cb\" \"\" 5 0 0 0 1024");
        peer.receive();
        peer.send(199, "- \"zv_library_cb\" \"\" 0 0 1 0 1 0");
        peer.send(192, "- \"zv_library_cb\" \"\" 5 0");
    });
    Client client(gateway.port());
    struct Seen {
        zv_client* c;
        int result;
    } seen{client.c, 0};
    auto progress = [](void* user, unsigned long long, unsigned long long) {
        auto* s = static_cast<Seen*>(user);
        s->result = zv_search(s->c, "10.0.0.5");
    };
    const std::string path = temp_file("cb", "x");
    char name[8];
    ASSERT_EQ(zv_put(client.c, path.c_str(), name, sizeof name, progress, &seen), ZV_OK);
    EXPECT_EQ(seen.result, ZV_EBUSY);
}

// ---- interruption, the gateway's order, exact frames, typed names, callbacks ----

// A cancel request as a caller makes one: a flag its check reads and a pipe that wakes a
// wait.
struct CancelRequest {
    std::atomic<bool> asked{false};
    std::atomic<int> checks{0};
    int fds[2] = {-1, -1};
    CancelRequest() { EXPECT_EQ(::pipe(fds), 0); }
    ~CancelRequest() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void ask() {
        asked = true;
        EXPECT_EQ(::write(fds[1], "x", 1), 1);
    }
    static int check(void* user) {
        auto* request = static_cast<CancelRequest*>(user);
        ++request->checks;
        return request->asked ? 1 : 0;
    }
    // Returns once the library has asked at least once: it asks right before it waits.
    void await_check() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (checks == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    void arm(zv_client* c) { ASSERT_EQ(zv_set_cancel(c, check, this, fds[0]), ZV_OK); }
};

TEST(LibraryCancel, ARequestEndsAWaitAtOnceAndTheHandleStaysUsable) {
    CancelRequest cancel;
    FakeGateway gateway([&](Peer& peer) {
        // Asked once the client waits for the registration's answer, which never comes:
        // only the pipe can end that wait before the handle's time-out.
        EXPECT_EQ(peer.receive().first, 25u);
        cancel.await_check();
        cancel.ask();
        EXPECT_EQ(peer.receive().first, 197u);
        peer.send(198, "- OK");
    });
    Client client(gateway.port(), 20000);
    cancel.arm(client.c);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zv_register(client.c, 3, nullptr, nullptr, nullptr, 0), ZV_ECANCELED);
    EXPECT_STREQ(zv_last_error(client.c), "interrupted");
    // Well before the handle's 20 s: the pipe woke the wait (the bound only catches a hang).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Turned off, the calls that tidy up get their answers.
    ASSERT_EQ(zv_set_cancel(client.c, nullptr, nullptr, -1), ZV_OK);
    EXPECT_EQ(zv_delete(client.c, "1"), ZV_OK) << zv_last_error(client.c);
}

TEST(LibraryCancel, ACancelledPutStillNamesTheFileItMade) {
    CancelRequest cancel;
    FakeGateway gateway([&](Peer& peer) {
        // The request comes while the creation's answer is due; the answer comes after it.
        EXPECT_EQ(peer.receive().first, 191u);
        cancel.ask();
        peer.send(193, "- \"label\" \"\" 6 0 0 0 1024");
        // No chunk follows: the put ends with the file's name.
        EXPECT_EQ(peer.receive().first, 0xFFFFFFFFu);
    });
    Client client(gateway.port());
    cancel.arm(client.c);
    auto read = [](void*, void* buffer, size_t) -> long long {
        std::memcpy(buffer, "data", 4);
        return 4;
    };
    // A source that gives 4 bytes a read, without end: only the cancel ends the put.
    char name[16] = "?";
    EXPECT_EQ(
        zv_put_stream(client.c, "dir/label", read, nullptr, 0, name, sizeof name, nullptr, nullptr),
        ZV_ECANCELED);
    EXPECT_STREQ(name, "6");
    zv_close(client.c);
    client.c = nullptr;
}

TEST(LibraryStreams, PutFromASourceInPiecesAndGetIntoASinkWithAWindow) {
    std::string data;
    for (int i = 0; i < 2100; ++i) data += static_cast<char>(i * 13);
    FakeGateway gateway([&data](Peer& peer) {
        auto [code, text] = peer.receive();
        EXPECT_EQ(code, 191u);
        EXPECT_EQ(text, "- \"label\" \"\" 0");
        peer.send(193, "- \"label\" \"\" 3 0 0 0 1024");
        std::string stored;
        for (std::uint64_t offset = 0;; offset += 1024) {
            std::tie(code, text) = peer.receive();
            ASSERT_EQ(code, 194u);
            const bool last = offset + 1024 >= data.size();
            const std::string piece = data.substr(offset, 1024);
            EXPECT_EQ(text, "- \"label\" \"\" 3 0 0 " + std::string(last ? "1 " : "0 ") +
                                std::to_string(offset) + " " + std::to_string(piece.size()) + " " +
                                piece);
            peer.send(199, "- \"label\" \"\" 0 0 0 0 0 0");
            if (last) {
                peer.send(192, "- \"label\" \"\" 3 0");
                break;
            }
            peer.send(193, "- \"label\" \"\" 3 0 0 " + std::to_string(offset + 1024) + " 1024");
        }
        // The get: its name first, then a window of two requests and the echo behind them.
        std::tie(code, text) = peer.receive();
        EXPECT_EQ(code, 25u);
        peer.send(24, peer.name());
        std::vector<std::string> first;
        for (int i = 0; i < 3; ++i) first.push_back(peer.receive().second);
        EXPECT_EQ(first[0], "- \"\" \"\" 3 0 0 0 1024");
        EXPECT_EQ(first[1], "- \"\" \"\" 3 0 0 1024 1024");
        EXPECT_EQ(first[2], peer.name() + " zv-get 1");
        // The requests that keep the window full come one for each answer.
        for (std::uint64_t offset = 0; offset < 3072; offset += 1024) {
            const std::string piece =
                data.substr(offset < data.size() ? offset : data.size(), 1024);
            peer.send(194, "- \"\" \"\" 3 0 0 " + std::string(piece.size() < 1024 ? "1 " : "0 ") +
                               std::to_string(offset) + " " + std::to_string(piece.size()) + " " +
                               piece);
            if (offset == 1024) peer.send(65535, first[2]);
            if (offset + 1024 < 3072) {
                EXPECT_EQ(peer.receive().second,
                          "- \"\" \"\" 3 0 0 " + std::to_string(offset + 2048) + " 1024");
            }
        }
        // The request past the end, still due when the file ended, is answered too.
        peer.send(194, "- \"\" \"\" 3 0 0 1 3072 0 ");
    });
    Client client(gateway.port());
    struct Pieces {
        const std::string* data;
        std::size_t at = 0;
    } pieces{&data};
    // 100 bytes a read: the library fills each chunk from several.
    auto read = [](void* source, void* buffer, size_t size) -> long long {
        auto* p = static_cast<Pieces*>(source);
        const std::size_t n = std::min<std::size_t>({size, 100, p->data->size() - p->at});
        std::memcpy(buffer, p->data->data() + p->at, n);
        p->at += n;
        return static_cast<long long>(n);
    };
    std::vector<unsigned long long> totals;
    auto progress = [](void* user, unsigned long long, unsigned long long total) {
        static_cast<std::vector<unsigned long long>*>(user)->push_back(total);
    };
    char name[16];
    ASSERT_EQ(
        zv_put_stream(client.c, "label", read, &pieces, 0, name, sizeof name, progress, &totals),
        ZV_OK)
        << zv_last_error(client.c);
    EXPECT_STREQ(name, "3");
    // The size was not given: it is reported as unknown.
    EXPECT_EQ(totals, (std::vector<unsigned long long>{0, 0, 0}));

    std::string got;
    auto write = [](void* sink, const void* bytes, size_t size) {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(bytes), size);
        return 0;
    };
    ASSERT_EQ(zv_get_stream(client.c, "3", 2, write, &got, nullptr, nullptr), ZV_OK)
        << zv_last_error(client.c);
    EXPECT_EQ(got, data);
}

TEST(LibraryStreams, ASourceOrSinkThatFailsEndsTheTransfer) {
    FakeGateway gateway([](Peer& peer) {
        // Nothing was asked for the source that failed at once; the get's first chunk came.
        auto [code, text] = peer.receive();
        EXPECT_EQ(code, 25u);
        peer.send(24, peer.name());
        for (int i = 0; i < 5; ++i) std::tie(code, text) = peer.receive();
        peer.send(194, "- \"\" \"\" 3 0 0 1 0 4 data");
    });
    Client client(gateway.port());
    auto broken_read = [](void*, void*, size_t) -> long long { return -1; };
    char name[16] = "?";
    EXPECT_EQ(
        zv_put_stream(client.c, "x", broken_read, nullptr, 0, name, sizeof name, nullptr, nullptr),
        ZV_EFILE);
    EXPECT_STREQ(name, "");
    auto broken_write = [](void*, const void*, size_t) { return 1; };
    EXPECT_EQ(zv_get_stream(client.c, "3", 4, broken_write, nullptr, nullptr, nullptr), ZV_EFILE);
    EXPECT_EQ(zv_get_stream(client.c, "3", 9, broken_write, nullptr, nullptr, nullptr), ZV_EINVAL);
}

TEST(LibraryNames, TypedNamesGoAsGivenOnlyWithTheirFlag) {
    FakeGateway gateway([](Peer& peer) {
        auto [code, text] = peer.receive();
        EXPECT_EQ(code, 197u);
        // A name with a blank stays one word.
        EXPECT_EQ(text, "- \"sub/my file\"");
        peer.send(198, "- OK");
    });
    Client client(gateway.port());
    // Without the flag a name is used only when plain, as with zv_delete.
    EXPECT_EQ(zv_delete_name(client.c, "sub/my file"), ZV_ENAME);
    ASSERT_EQ(zv_set_flags(client.c, ZV_FLAG_TYPED_NAMES), ZV_OK);
    // A double quote could not be sent as one word.
    EXPECT_EQ(zv_delete_name(client.c, "a\"b"), ZV_ENAME);
    EXPECT_EQ(zv_delete_name(client.c, "sub/my file"), ZV_OK) << zv_last_error(client.c);
    // The flag changes nothing for the call that has always checked.
    EXPECT_EQ(zv_delete(client.c, "sub/f"), ZV_ENAME);
    EXPECT_EQ(zv_set_flags(client.c, 4), ZV_EINVAL);
}

TEST(LibraryClient, WithItsFlagAnyNameAnswersTheRegistration) {
    FakeGateway gateway([](Peer& peer) {
        EXPECT_EQ(peer.receive().first, 25u);
        // Address translation: the gateway names the connection after another address.
        peer.send(24, "10.9.9.9:1234");
    });
    Client client(gateway.port());
    ASSERT_EQ(zv_set_flags(client.c, ZV_FLAG_ANY_OWN_NAME), ZV_OK);
    char name[ZV_NAME_SIZE];
    ASSERT_EQ(zv_register(client.c, 3, nullptr, nullptr, name, sizeof name), ZV_OK)
        << zv_last_error(client.c);
    EXPECT_STREQ(name, "10.9.9.9:1234");
}

TEST(LibrarySync, CountsTheFramesThatCameBeforeAndHandsThemOutWhole) {
    FakeGateway gateway([](Peer& peer) {
        // Never registered: a registration with role 0 is the marker.
        auto [code, text] = peer.receive();
        EXPECT_EQ(code, 25u);
        EXPECT_EQ(text, "0");
        peer.send_together(frame_bytes(300, "10.0.0.5:1 early") + frame_bytes(24, peer.name()));
        // Registered: a frame to its own name, which the gateway relays back.
        std::tie(code, text) = peer.receive();
        EXPECT_EQ(code, 65535u);
        EXPECT_EQ(text, peer.name() + " zv-sync 1");
        peer.send_together(frame_bytes(26, "10.0.0.7:2 0") + frame_bytes(301, "10.0.0.5:1") +
                           frame_bytes(65535, text) + frame_bytes(302, "10.0.0.5:1 late"));
    });
    Client client(gateway.port());
    EXPECT_EQ(zv_sync(client.c), 1) << zv_last_error(client.c);
    // Three before the marker (the one of the first sync among them); the one behind it is
    // not counted, though it came in the same read.
    EXPECT_EQ(zv_sync(client.c), 3) << zv_last_error(client.c);
    zv_frame frame;
    const std::pair<unsigned, const char*> expected[] = {{300, "10.0.0.5:1 early"},
                                                         {26, "10.0.0.7:2 0"},
                                                         {301, "10.0.0.5:1"},
                                                         {302, "10.0.0.5:1 late"}};
    for (const auto& [code, text] : expected) {
        ASSERT_EQ(zv_receive_raw(client.c, 1000, &frame), 1);
        EXPECT_EQ(frame.code, code);
        EXPECT_EQ(std::string(static_cast<const char*>(frame.payload), frame.size), text);
        // The sender as zv_receive gives it: none for the gateway's notice.
        if (code == 26) {
            EXPECT_EQ(frame.sender, nullptr);
        } else {
            EXPECT_STREQ(frame.sender, "10.0.0.5:1");
        }
    }
}

TEST(LibraryErrors, EveryCodeHasItsName) {
    EXPECT_STREQ(zv_error_name(ZV_OK), "ZV_OK");
    EXPECT_STREQ(zv_error_name(ZV_ETIMEDOUT), "ZV_ETIMEDOUT");
    EXPECT_STREQ(zv_error_name(ZV_EBUSY), "ZV_EBUSY");
    EXPECT_STREQ(zv_error_name(-1000), "ZV_E?");
    for (int code = ZV_ECANCELED; code < 0; ++code)
        EXPECT_STRNE(zv_error_name(code), "ZV_E?") << code;
    EXPECT_STREQ(zv_version(), "1.0.0");
}

TEST(LibraryConnect, FailuresSayWhy) {
    zv_client* c = reinterpret_cast<zv_client*>(1);
    char error[256];
    EXPECT_EQ(zv_connect_error("127.0.0.1", 1, 2000, &c, error, sizeof error), ZV_ECONNECT);
    EXPECT_EQ(c, nullptr);
    EXPECT_STREQ(error, "cannot connect to 127.0.0.1:1: Connection refused");
    EXPECT_EQ(zv_connect_error("no-such-host.invalid", 0, 2000, &c, error, sizeof error),
              ZV_ECONNECT);
    EXPECT_STREQ(error, "cannot resolve host name 'no-such-host.invalid'");
    EXPECT_EQ(zv_connect("127.0.0.1", 0, 0, &c), ZV_EINVAL);
}

TEST(LibraryStatus, OnlyAbsolutePathsAreRead) {
    char* document = nullptr;
    char error[256];
    EXPECT_EQ(zv_status("status", 1000, &document, nullptr, error, sizeof error), ZV_EINVAL);
    EXPECT_EQ(document, nullptr);
    EXPECT_STREQ(error, "refused the status channel path 'status': only an absolute path is used");
    const std::string missing = temp_path("no_channel");
    EXPECT_EQ(zv_status(missing.c_str(), 1000, &document, nullptr, error, sizeof error),
              ZV_ENOTFOUND);
}

}  // namespace
