/*
 * Tests zv_status_place, which reads one answer from the gateway's Unix stream socket within a
 * time-out and returns an error code, a document or a message, and the place it read from. The
 * Channel fixture makes a private directory and binds a listener in it, and serve starts one
 * thread that accepts a single reader, sends the given bytes in 1000-byte pieces and closes. The
 * tests check a whole document, "error:" refusals, missing, dead and silent channels, empty and
 * oversized answers, and finding the socket through XDG_RUNTIME_DIR. A second serve in one test
 * needs the thread joined, the listener closed and the socket unlinked first.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "libzelvanor/include/zelvanor.h"

namespace {

// One reading of the channel through the library: its code, the document or the words,
// and the place it names.
struct Read {
    // The code defaults to ZV_OK; every field is overwritten by read_status.
    int code = ZV_OK;
    std::string document;
    std::string message;
    std::string place;
};

// The library allocates the document and gives its size, so the bytes are copied by size before
// the document is released with zv_free.
Read read_status(const char* path, int timeout_ms) {
    char* document = nullptr;
    std::size_t size = 0;
    char place[512];
    char error[1024];
    Read read;
    read.code = zv_status_place(path, timeout_ms, &document, &size, place, sizeof place, error,
                                sizeof error);
    if (document != nullptr) read.document.assign(document, size);
    zv_free(document);
    read.message = error;
    read.place = place;
    return read;
}

// A listener in a fresh directory that answers one reader with the given bytes and
// closes, as the gateway's channel does (or, with hold, keeps the connection open).
class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in the array itself, so every run gets its own directory for
        // the socket.
        char pattern[] = "/tmp/zv-status-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/status";
    }
    void TearDown() override {
        // The server thread is joined before the listener is closed, so the thread never uses a
        // closed handle.
        if (server_.joinable()) server_.join();
        if (listener_ >= 0) ::close(listener_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    void listen_at(const std::string& path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zeroed and strncpy copies at most sun_path - 1 bytes, so the path always ends in
        // a NUL.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener_, 4), 0);
    }
    void serve(std::string bytes, int hold_ms = 0) {
        listen_at(path_);
        // The bytes are captured by value, so the thread owns its copy. Assigning to server_ while
        // it is still joinable would call std::terminate.
        server_ = std::thread([this, bytes, hold_ms] {
            const int reader = ::accept(listener_, nullptr, nullptr);
            if (reader < 0) return;
            // In pieces, as a busy gateway may hand them over.
            for (std::size_t at = 0; at < bytes.size(); at += 1000) {
                // The pieces are at most 1000 bytes: the 50,023-byte document below goes out as 50
                // full pieces and then 23 bytes.
                const std::size_t n = bytes.size() - at < 1000 ? bytes.size() - at : 1000;
                // MSG_NOSIGNAL turns a reader that has gone into an error instead of a SIGPIPE,
                // and the loop stops on that error.
                if (::send(reader, bytes.data() + at, n, MSG_NOSIGNAL) < 0) break;
            }
            // With hold, the connection stays open and silent, so only the reader's time-out can
            // end its wait.
            if (hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
            ::close(reader);
        });
    }
    std::string dir_;
    std::string path_;
    int listener_ = -1;
    std::thread server_;
};

TEST_F(Channel, ReadsTheWholeDocument) {
    const std::string document = "{\"version\":1,\"pad\":\"" + std::string(50000, 'x') + "\"}\n";
    serve(document);
    const Read result = read_status(path_.c_str(), 2000);
    ASSERT_EQ(result.code, ZV_OK) << result.message;
    EXPECT_EQ(result.document, document);
}

TEST_F(Channel, TellsRefusalsApart) {
    serve("error: only the gateway's user or root may read the status\n");
    Read result = read_status(path_.c_str(), 2000);
    EXPECT_EQ(result.code, ZV_EREFUSED);
    EXPECT_EQ(result.message, "the gateway at " + path_ +
                                  " refused: only the gateway's user or root may read the "
                                  "status; run it as the gateway's user or as root");
    // The first server is cleared away so that the same path can be bound again and server_ can
    // take a new thread.
    server_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
    serve("error: too many status readers; try again\n");
    result = read_status(path_.c_str(), 2000);
    EXPECT_EQ(result.code, ZV_EREFUSED);
    EXPECT_NE(result.message.find("too many status readers"), std::string::npos);
}

TEST_F(Channel, NoGatewayAndSilentOnes) {
    Read result = read_status(path_.c_str(), 500);
    EXPECT_EQ(result.code, ZV_ENOTFOUND);
    // A socket file nobody listens on: a gateway that crashed.
    listen_at(path_);
    ::close(listener_);
    // The listener is set to -1 so TearDown does not close it a second time.
    listener_ = -1;
    result = read_status(path_.c_str(), 500);
    EXPECT_EQ(result.code, ZV_ECONNECT);
    EXPECT_NE(result.message.find("no longer running"), std::string::npos);
    ::unlink(path_.c_str());
    // A file that is no socket.
    FILE* plain = std::fopen(path_.c_str(), "w");
    std::fclose(plain);
    // A regular file at the path gives ZV_ECONNECT, not ZV_ENOTFOUND.
    EXPECT_EQ(read_status(path_.c_str(), 500).code, ZV_ECONNECT);
    ::unlink(path_.c_str());
    // A listener that never writes: the wait ends at the time-out.
    serve("", 700);
    result = read_status(path_.c_str(), 300);
    EXPECT_EQ(result.code, ZV_ETIMEDOUT);
    EXPECT_NE(result.message.find("sent no whole status within 0.3 s"), std::string::npos);
}

TEST_F(Channel, EmptyAndOversizedAnswersFail) {
    serve("");
    EXPECT_NE(read_status(path_.c_str(), 2000).message.find("without a word"), std::string::npos);
    server_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
    // 4u << 20 is 4,194,304, so the answer is that many bytes plus 2000 spaces.
    serve(std::string((4u << 20) + 2000, ' '));
    const Read result = read_status(path_.c_str(), 5000);
    EXPECT_EQ(result.code, ZV_EPROTOCOL);
    EXPECT_NE(result.message.find("sent more than"), std::string::npos);
}

TEST_F(Channel, LooksInTheUsualPlaces) {
    // The gateway of this user is found through XDG_RUNTIME_DIR.
    ASSERT_EQ(::mkdir((dir_ + "/zelvanor").c_str(), 0700), 0);
    path_ = dir_ + "/zelvanor/status";
    serve("{}\n");
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // The value is copied, because setenv may make the pointer from getenv invalid.
    const std::string kept = saved != nullptr ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    const Read result = read_status(nullptr, 2000);
    // The variable is restored before any assertion, so a failure cannot leave it changed for
    // later tests.
    if (saved != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(result.code, ZV_OK) << result.message;
    // With a null path, the place reported is the socket under $XDG_RUNTIME_DIR/zelvanor.
    EXPECT_EQ(result.place, path_);
    server_.join();
    ::close(listener_);
    listener_ = -1;
    ::unlink(path_.c_str());
    ::rmdir((dir_ + "/zelvanor").c_str());
    // Named by the caller, a missing channel says what to check.
    EXPECT_NE(read_status(path_.c_str(), 500).message.find("is the gateway running?"),
              std::string::npos);
}

}  // namespace
