// Names that are not regular files: a FIFO, a character device or a directory where a file
// is expected. Each is answered as the command answers a missing file, is left as it was,
// and never makes a handler wait.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "tests/unit/commands/file_fixture.h"

namespace {

using FileKindTest = FileServiceTest;

enum class Kind { Fifo, CharDevice, Directory };

// False when this machine does not allow it (a device node needs root).
bool make(Kind kind, const char* name) {
    switch (kind) {
        case Kind::Fifo:
            return mkfifo(name, 0666) == 0;
        case Kind::CharDevice:
            return mknod(name, S_IFCHR | 0666, makedev(1, 3)) == 0;  // what /dev/null is
        case Kind::Directory:
            return mkdir(name, 0777) == 0;
    }
    return false;
}

std::filesystem::file_type type_of(Kind kind) {
    switch (kind) {
        case Kind::Fifo:
            return std::filesystem::file_type::fifo;
        case Kind::CharDevice:
            return std::filesystem::file_type::character;
        case Kind::Directory:
            return std::filesystem::file_type::directory;
    }
    return std::filesystem::file_type::none;
}

// Runs a handler on its own thread. One still inside after two seconds waits in the open of
// a FIFO: opening the other end (which itself never waits) lets it go, and the case fails.
bool finishes_without_waiting(const std::function<void()>& body, const char* fifo) {
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return true;
    int reader = open(fifo, O_RDONLY | O_NONBLOCK);  // lets a waiting writer go
    int writer = open(fifo, O_WRONLY | O_NONBLOCK);  // lets a waiting reader go
    if (writer >= 0) close(writer);                  // and gives it its end of file
    done.wait();
    if (reader >= 0) close(reader);
    return false;
}

TEST_F(FileKindTest, NonRegularFilesAreAnsweredLikeMissingOnesAndLeftInPlace) {
    struct Command {
        const char* what;
        CommandHandler handler;
        std::uint32_t code;
        const char* payload;
        std::string answer;
    };
    // The thing is named 7, and the counter stands at 7, so that 191 meets it too.
    const Command commands[] = {
        {"read a chunk", read_chunk, kCodeChunkRequest, "P \"a\" \"b\" 7 0 0 0 1024", ""},
        {"write a chunk", write_chunk, kCodeChunk, "P a b 7 0 0 1 0 5 hello",
         "\x00\x1a\x03\xe7"
         "P 194 \"Cannnot open file.\""s},
        // The name is in use: it is stepped over, and the next one is made.
        {"create the next file", create_temp_file, kCodeCreateFile, "P a b 0",
         "\x00\x16\x00\xc1"
         "P \"a\" \"b\" 8 0 0 0 1024"s},
        {"delete", delete_file, kCodeDeleteFile, "P 7",
         "\x00\x17\x03\xe7"
         "P 197 \"File not exist.\""s},
    };
    const std::pair<Kind, const char*> kinds[] = {{Kind::Fifo, "FIFO"},
                                                  {Kind::CharDevice, "character device"},
                                                  {Kind::Directory, "directory"}};

    int peers = 0;
    for (const auto& [kind, kind_name] : kinds) {
        for (const Command& command : commands) {
            SCOPED_TRACE(std::string(kind_name) + ": " + command.what);
            std::filesystem::remove_all("7");
            std::filesystem::remove_all("8");
            if (!make(kind, "7")) {
                ADD_FAILURE() << "cannot make the " << kind_name << " here";
                continue;
            }
            TestPeer r = add_peer(("R" + std::to_string(++peers)).c_str());
            services_.files.counter = 7;
            EXPECT_TRUE(finishes_without_waiting(
                [&] { run(command.handler, r.peer, command.code, command.payload); }, "7"));
            EXPECT_EQ(r.sent(), command.answer);
            EXPECT_EQ(std::filesystem::symlink_status("7").type(), type_of(kind));
        }
    }
}

}  // namespace
