#include "tools/client/status_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tools/client/cli.h"
#include "tools/client/json_reader.h"

namespace {

using zvc::FetchOutcome;

// A listener in a fresh directory that answers one reader with the given bytes and
// closes, as the gateway's channel does (or, with hold, keeps the connection open).
class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zv-status-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/status";
    }
    void TearDown() override {
        if (server_.joinable()) server_.join();
        if (listener_ >= 0) ::close(listener_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    void listen_at(const std::string& path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener_, 4), 0);
    }
    void serve(std::string bytes, int hold_ms = 0) {
        listen_at(path_);
        server_ = std::thread([this, bytes, hold_ms] {
            const int reader = ::accept(listener_, nullptr, nullptr);
            if (reader < 0) return;
            // In pieces, as a busy gateway may hand them over.
            for (std::size_t at = 0; at < bytes.size(); at += 1000) {
                const std::size_t n = bytes.size() - at < 1000 ? bytes.size() - at : 1000;
                if (::send(reader, bytes.data() + at, n, MSG_NOSIGNAL) < 0) break;
            }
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
    const zvc::FetchResult result = zvc::fetch_status(path_, 2000, false);
    ASSERT_EQ(result.outcome, FetchOutcome::Ok) << result.message;
    EXPECT_EQ(result.document, document);
}

TEST_F(Channel, TellsRefusalsApart) {
    serve("error: only the gateway's user or root may read the status\n");
    zvc::FetchResult result = zvc::fetch_status(path_, 2000, false);
    EXPECT_EQ(result.outcome, FetchOutcome::Denied);
    EXPECT_EQ(result.message, "the gateway at " + path_ +
                                  " refused: only the gateway's user or root may read the "
                                  "status; run it as the gateway's user or as root");
    server_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
    serve("error: too many status readers; try again\n");
    result = zvc::fetch_status(path_, 2000, false);
    EXPECT_EQ(result.outcome, FetchOutcome::Refused);
    EXPECT_NE(result.message.find("too many status readers"), std::string::npos);
}

TEST_F(Channel, NoGatewayAndSilentOnes) {
    zvc::FetchResult result = zvc::fetch_status(path_, 500, false);
    EXPECT_EQ(result.outcome, FetchOutcome::Missing);
    // A socket file nobody listens on: a gateway that crashed.
    listen_at(path_);
    ::close(listener_);
    listener_ = -1;
    result = zvc::fetch_status(path_, 500, false);
    EXPECT_EQ(result.outcome, FetchOutcome::NoReader);
    EXPECT_NE(result.message.find("no longer running"), std::string::npos);
    ::unlink(path_.c_str());
    // A file that is no socket.
    FILE* plain = std::fopen(path_.c_str(), "w");
    std::fclose(plain);
    EXPECT_EQ(zvc::fetch_status(path_, 500, false).outcome, FetchOutcome::NoReader);
    ::unlink(path_.c_str());
    // A listener that never writes: the wait ends at the time-out.
    serve("", 700);
    result = zvc::fetch_status(path_, 300, false);
    EXPECT_EQ(result.outcome, FetchOutcome::Failed);
    EXPECT_NE(result.message.find("sent no whole status within 0.3 s"), std::string::npos);
}

TEST_F(Channel, EmptyAndOversizedAnswersFail) {
    serve("");
    EXPECT_NE(zvc::fetch_status(path_, 2000, false).message.find("without a word"),
              std::string::npos);
    server_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
    serve(std::string(zvc::kJsonMaxBytes + 2000, ' '));
    const zvc::FetchResult result = zvc::fetch_status(path_, 5000, false);
    EXPECT_EQ(result.outcome, FetchOutcome::Failed);
    EXPECT_NE(result.message.find("sent more than"), std::string::npos);
}

TEST_F(Channel, LooksInTheUsualPlaces) {
    // Absolute places only: nothing relative to where the client happens to run.
    EXPECT_EQ(zvc::status_socket_candidates("/run/user/1000", "/tmp/zelvanor-1000/status"),
              (std::vector<std::string>{"/run/user/1000/zelvanor/status",
                                        "/tmp/zelvanor-1000/status", "/run/zelvanor/status"}));
    EXPECT_EQ(zvc::status_socket_candidates("", ""),
              std::vector<std::string>{"/run/zelvanor/status"});
    EXPECT_EQ(zvc::status_socket_candidates("run/user", "").size(), 1u);
    EXPECT_EQ(zvc::status_socket_candidates(nullptr, "/tmp/zelvanor-0/status").size(), 2u);

    // The gateway of this user is found through XDG_RUNTIME_DIR.
    ASSERT_EQ(::mkdir((dir_ + "/zelvanor").c_str(), 0700), 0);
    path_ = dir_ + "/zelvanor/status";
    serve("{}\n");
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string kept = saved != nullptr ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    std::string used;
    const zvc::FetchResult result = zvc::fetch_status_any("", 2000, false, &used);
    if (saved != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(result.outcome, FetchOutcome::Ok) << result.message;
    EXPECT_EQ(used, path_);
    server_.join();
    ::close(listener_);
    listener_ = -1;
    ::unlink(path_.c_str());
    ::rmdir((dir_ + "/zelvanor").c_str());
    // Named with --socket, a missing channel says what to check.
    EXPECT_NE(
        zvc::fetch_status_any(path_, 500, false, &used).message.find("is the gateway running?"),
        std::string::npos);
}

TEST(StatusOptions, ParseAndRefuse) {
    auto parse = [](std::vector<const char*> args, zvc::Invocation* inv, std::string* error) {
        args.insert(args.begin(), "quorvel-client");
        return zvc::parse_command_line(static_cast<int>(args.size()), args.data(), inv, error);
    };
    zvc::Invocation inv;
    std::string error;
    ASSERT_TRUE(
        parse({"status", "--prometheus", "--socket", "/x/s", "--timeout", "2"}, &inv, &error))
        << error;
    EXPECT_EQ(inv.command, zvc::Command::Status);
    EXPECT_TRUE(inv.options.prometheus);
    EXPECT_EQ(inv.options.socket, "/x/s");
    ASSERT_TRUE(parse({"top", "--interval=0.5", "--count", "3", "--socket=/y"}, &inv, &error));
    EXPECT_EQ(inv.options.interval_ms, 500);
    EXPECT_EQ(inv.options.count, 3);
    const struct {
        std::vector<const char*> args;
        const char* error;
    } bad[] = {
        {{"status", "--json", "--prometheus"}, "--json and --prometheus exclude each other"},
        {{"status", "extra"}, "status takes no operands"},
        {{"status", "--host", "10.0.0.1"}, "option --host does not apply to status"},
        {{"top", "--port", "1"}, "option --port does not apply to top"},
        {{"top", "--prometheus"}, "option --prometheus does not apply to top"},
        {{"status", "--interval", "1"}, "option --interval does not apply to status"},
        {{"top", "--interval", "0.05"}, "--interval must be from 0.1 to 86400 seconds"},
        {{"top", "--socket="}, "--socket needs a path"},
        {{"devices", "--socket", "/x"}, "option --socket does not apply to devices"},
    };
    for (const auto& c : bad) {
        EXPECT_FALSE(parse(c.args, &inv, &error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
