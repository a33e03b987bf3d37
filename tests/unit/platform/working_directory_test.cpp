// Whether a directory is fit to be the working directory the file service serves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "tests/unit/support/scratch_dir.h"

namespace {

class WorkingDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.enter("zv-workdir-")); }
    void TearDown() override { scratch_.leave(); }

    // The verdict on the current directory: "" when fit, else the cause.
    static std::string verdict() {
        const char* unfit = platform::working_directory_unfit();
        return unfit == nullptr ? "" : unfit;
    }
    // The verdict as user 1501 sees it, from a child that has become that user.
    static std::string verdict_of_another_user() {
        int out[2];
        if (::pipe(out) != 0) return "<no pipe>";
        pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(1501) != 0 || ::setuid(1501) != 0) _exit(2);
            const std::string seen = verdict();
            _exit(::write(out[1], seen.data(), seen.size()) < 0 ? 3 : 0);
        }
        ::close(out[1]);
        std::string seen;
        char part[256];
        for (ssize_t n; (n = ::read(out[0], part, sizeof part)) > 0;) seen.append(part, n);
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seen : "<child failed>";
    }

    ScratchDir scratch_;
};

TEST_F(WorkingDirectoryTest, OnlyItsOwnerMayWriteThere) {
    struct Case {
        mode_t mode;
        const char* cause;  // a part of the cause, or "" when fit
    };
    const Case cases[] = {
        {0755, ""},
        {0700, ""},
        {0555, ""},
        {0775, "group or others"},
        {0757, "group or others"},
        {0730, "group or others"},
        {01777, "group or others"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::chmod(".", c.mode), 0);
        const std::string seen = verdict();
        if (*c.cause == '\0') {
            EXPECT_EQ(seen, "") << std::oct << c.mode;
        } else {
            EXPECT_NE(seen.find(c.cause), std::string::npos) << std::oct << c.mode << ": " << seen;
        }
    }
}

// Root may serve another user's directory, as long as nobody else can write there; an
// ordinary user may not serve another user's directory at all.
TEST_F(WorkingDirectoryTest, ADirectoryOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners and users";
    ASSERT_EQ(::chmod(".", 0755), 0);
    EXPECT_NE(verdict_of_another_user().find("another user"), std::string::npos)
        << "a user served root's directory";

    ASSERT_EQ(::chown(".", 1501, 1501), 0);
    EXPECT_EQ(verdict_of_another_user(), "");
    EXPECT_EQ(verdict(), "") << "root serving user 1501's directory";
    ASSERT_EQ(::chmod(".", 0775), 0);
    EXPECT_NE(verdict().find("group or others"), std::string::npos);
    EXPECT_NE(verdict_of_another_user().find("group or others"), std::string::npos);
}

}  // namespace
