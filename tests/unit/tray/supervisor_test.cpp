// The supervisor's behaviour against a fake platform that records every call in order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tray/supervisor.h"

namespace {

// Plays the platform's part for the supervisor. SetUp hands each free function below to
// TrayPlatform with &f_ as its context. Each function appends its name to calls and returns the
// answer set in the fields here, so a test sets answers first and then compares the recorded
// sequence.
struct FakePlatform {
    // Answers.
    bool lock_free = true;
    std::string directory = "C:\\Program Files\\Zelvanor";
    bool gateway_present = true;
    int start_error = 0;
    // Starting at kStillActive makes poll report a running gateway until a test sets another code,
    // such as 0.
    std::uint32_t exit_code = kStillActive;
    int menu_choice = 0;
    // Called from inside a box or the menu, as a nested event loop would.
    void (*during_box)(FakePlatform*) = nullptr;
    void (*during_menu)(FakePlatform*) = nullptr;

    // The tray lives inside the fake so that close_window can reach it from the context pointer
    // alone and run tray_on_destroy.
    Tray tray{};
    std::vector<std::string> calls;
    std::vector<std::string> boxes;  // "caption|text|icon"
    std::vector<std::string> notes;  // the log's lines after the boxes
    std::string checked_path;
    std::string started_path;
    // Keeps during_box to the outermost box: a box opened by the hook itself is recorded but does
    // not run the hook again.
    int box_depth = 0;
};

FakePlatform* fake(void* context) {
    return static_cast<FakePlatform*>(context);
}

bool claim(void* c) {
    fake(c)->calls.push_back("claim");
    return fake(c)->lock_free;
}

void box(void* c, const char* text, const char* caption, TrayBoxIcon icon) {
    FakePlatform* f = fake(c);
    // Indexed by the icon's enum value, so the recorded names assume TrayBoxIcon numbers none,
    // information and error from 0.
    static const char* const kIcons[] = {"none", "information", "error"};
    f->calls.push_back("box");
    f->boxes.push_back(std::string(caption) + "|" + text + "|" + kIcons[static_cast<int>(icon)]);
    // Only a box opened at depth 0 runs the hook, which ends the recursion.
    if (f->during_box != nullptr && f->box_depth == 0) {
        ++f->box_depth;
        f->during_box(f);
        --f->box_depth;
    }
}

std::size_t directory(void* c, char* buffer, std::size_t limit) {
    FakePlatform* f = fake(c);
    f->calls.push_back("directory");
    // A buffer too small gets the size it would need, with the terminator, and no bytes. With a
    // 300-character directory the result is 301, which the DirectoryTooLong row depends on.
    if (f->directory.size() >= limit) return f->directory.size() + 1;
    std::memcpy(buffer, f->directory.c_str(), f->directory.size() + 1);
    return f->directory.size();
}

bool exists(void* c, const char* path) {
    fake(c)->calls.push_back("exists");
    fake(c)->checked_path = path;
    return fake(c)->gateway_present;
}

int start(void* c, const char* path) {
    fake(c)->calls.push_back("start");
    fake(c)->started_path = path;
    return fake(c)->start_error;
}

std::uint32_t poll(void* c) {
    fake(c)->calls.push_back("poll");
    return fake(c)->exit_code;
}

void terminate(void* c, std::uint32_t code) {
    fake(c)->calls.push_back("terminate " + std::to_string(code));
}
void icon_add(void* c) {
    fake(c)->calls.push_back("icon_add");
}
void icon_delete(void* c) {
    fake(c)->calls.push_back("icon_delete");
}
void timer(void* c, std::uint32_t id, std::uint32_t period) {
    fake(c)->calls.push_back("timer " + std::to_string(id) + " " + std::to_string(period));
}

int menu(void* c) {
    FakePlatform* f = fake(c);
    f->calls.push_back("menu");
    // The hook runs before the choice is returned, so a press made while the menu is open reaches
    // the supervisor first.
    if (f->during_menu != nullptr) f->during_menu(f);
    return f->menu_choice;
}

// Like DestroyWindow: the destruction handler runs inside the call.
void close_window(void* c) {
    // "close" is recorded before the destruction handler runs, so the expected order "close",
    // "terminate 2", "icon_delete", "quit 0" shows the ending nested inside the close.
    fake(c)->calls.push_back("close");
    tray_on_destroy(&fake(c)->tray);
}

void quit(void* c, int code) {
    fake(c)->calls.push_back("quit " + std::to_string(code));
}

// Log lines go to notes, not calls, so the call sequences stay free of logging.
void note(void* c, const char* text) {
    fake(c)->notes.push_back(text);
}

class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        // Positional, so the order follows TrayPlatform's members. Tests that need another gateway
        // name or separator assign those members by name before start_up.
        platform_ = {&f_,         "Quorvel.exe", '\\',  260,          claim,     box,
                     directory,   exists,        start, poll,         terminate, icon_add,
                     icon_delete, timer,         menu,  close_window, quit,      note};
        // Only tray_init runs here. Each test decides whether and how start-up happens.
        tray_init(&f_.tray, &platform_);
    }

    // Start-up as a front runs it; true when the supervisor reached the watch.
    bool start_up() {
        // Any answer other than kTrayContinue ends start-up before creation, as the
        // AnotherCopyRuns row shows with only "claim" and "box".
        if (tray_begin(&f_.tray) != kTrayContinue) return false;
        return tray_on_create(&f_.tray);
    }

    // Forget what start-up did, to look at one event's calls alone.
    void clear() {
        // Answers and hooks are kept; only the records are emptied.
        f_.calls.clear();
        f_.boxes.clear();
        f_.notes.clear();
    }

    using Calls = std::vector<std::string>;
    FakePlatform f_;
    TrayPlatform platform_{};
};

TEST_F(Supervisor, StartsTheGatewayFromTheCurrentDirectoryThenShowsTheIconAndWatches) {
    ASSERT_TRUE(start_up());
    // The icon and the watch timer come only after the gateway has been checked and started.
    EXPECT_EQ(f_.calls,
              (Calls{"claim", "directory", "exists", "start", "icon_add", "timer 0 10000"}));
    // The path is directory + separator + gateway name: "C:\\Program Files\\Zelvanor" + '\\' +
    // "Quorvel.exe".
    EXPECT_EQ(f_.checked_path, "C:\\Program Files\\Zelvanor\\Quorvel.exe");
    EXPECT_EQ(f_.started_path, f_.checked_path);
    EXPECT_TRUE(f_.boxes.empty());
}

TEST_F(Supervisor, PathUsesThePlatformsSeparatorAndGatewayName) {
    // The tray is expected to read these at start-up, not at tray_init, so changing them after
    // SetUp still counts.
    platform_.gateway_name = "Quorvel";
    platform_.path_separator = '/';
    f_.directory = "/home/user/zelvanor";
    ASSERT_TRUE(start_up());
    // "/home/user/zelvanor" + '/' + "Quorvel" gives this path, with no extension added.
    EXPECT_EQ(f_.started_path, "/home/user/zelvanor/Quorvel");
}

// Every start-up failure: its message, and that nothing beyond it was started or shown.
struct StartFailure {
    const char* name;
    // Sets one answer so that start-up fails at that step.
    void (*arrange)(FakePlatform*);
    const char* box;
    // The full expected sequence. No row contains "icon_add" or "timer".
    std::vector<std::string> calls;
    // An empty string means no log line is expected.
    const char* note;  // what the log says after the box (nothing for another copy)
};

class StartFailures : public Supervisor, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailures, ShowTheirMessageAndQuitWithoutIconOrTimer) {
    GetParam().arrange(&f_);
    EXPECT_FALSE(start_up());
    EXPECT_EQ(f_.boxes, (Calls{GetParam().box}));
    EXPECT_EQ(f_.calls, GetParam().calls);
    // A const char* cannot say "no line", so an empty note stands for an empty vector here.
    EXPECT_EQ(f_.notes, GetParam().note[0] == '\0' ? Calls{} : Calls{GetParam().note});
    // Later events find nothing to do: no watch, no menu, nothing to end.
    clear();
    // After a failed start, neither a tick nor a right press records any call: no poll, no menu.
    tray_on_timer(&f_.tray, kWatchTimerId);
    tray_on_icon(&f_.tray, TrayMouse::RightDown);
    EXPECT_TRUE(f_.calls.empty());
}

// AnotherCopyRuns stops right after claim with an information box and no quit. The others go as
// far as their failing step, show an error box and quit with 0. DirectoryTooLong has no "exists"
// because no path could be built, and GatewayCannotStart shows start_error's 193 in the box.
INSTANTIATE_TEST_SUITE_P(
    Table, StartFailures,
    ::testing::Values(StartFailure{"AnotherCopyRuns",
                                   [](FakePlatform* f) { f->lock_free = false; },
                                   "Zelvanor|The application is existed!|information",
                                   {"claim", "box"},
                                   ""},
                      StartFailure{
                          "GatewayMissing",
                          [](FakePlatform* f) { f->gateway_present = false; },
                          "Error|Can not find Quorvel.exe\nPlease reinstall!|error",
                          {"claim", "directory", "exists", "box", "quit 0"},
                          "looked for the gateway at C:\\Program Files\\Zelvanor\\Quorvel.exe, "
                          "in the current directory only (not beside the tray's own "
                          "program): start the tray in the directory that holds "
                          "Quorvel.exe."},
                      StartFailure{"DirectoryTooLong",
                                   [](FakePlatform* f) { f->directory = std::string(300, 'd'); },
                                   "Error|Can not find Quorvel.exe\nPlease reinstall!|error",
                                   {"claim", "directory", "box", "quit 0"},
                                   "the current directory could not be named, so there was no "
                                   "place to look for Quorvel.exe; start the tray in a shorter "
                                   "directory that holds it."},
                      StartFailure{"GatewayCannotStart",
                                   [](FakePlatform* f) { f->start_error = 193; },
                                   "Error|Can not create Quorvel process (193)|error",
                                   {"claim", "directory", "exists", "start", "box", "quit 0"},
                                   "the system refused to start C:\\Program "
                                   "Files\\Zelvanor\\Quorvel.exe (error 193); check that it is "
                                   "a program this system can run and that you may run it."}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Supervisor, WindowThatCannotBeMadeEndsWithCodeOne) {
    // Needs no start-up. Only the return value and the box are checked.
    EXPECT_EQ(tray_init_failed(&f_.tray), 1);
    EXPECT_EQ(f_.boxes, (Calls{"Zelvanor|Application initialization failed.|error"}));
}

TEST_F(Supervisor, WatchLeavesARunningGatewayAlone) {
    ASSERT_TRUE(start_up());
    clear();
    tray_on_timer(&f_.tray, kWatchTimerId);
    // Any id other than kWatchTimerId is ignored before polling.
    tray_on_timer(&f_.tray, 7);  // not the watch: not even a poll
    EXPECT_EQ(f_.calls, (Calls{"poll"}));
}

TEST_F(Supervisor, GatewayEndedByItselfIsReportedOnceAndTheIconGoes) {
    ASSERT_TRUE(start_up());
    clear();
    f_.exit_code = 0;
    // The timer keeps firing while the box is up.
    f_.during_box = [](FakePlatform* f) { tray_on_timer(&f->tray, kWatchTimerId); };
    tray_on_timer(&f_.tray, kWatchTimerId);
    EXPECT_EQ(f_.calls, (Calls{"poll", "box", "icon_delete", "quit 0"}));
    EXPECT_EQ(f_.boxes, (Calls{"Error|Quorvel.exe is terminated!\n|error"}));

    // It is gone already: a later destruction terminates nothing and removes no icon again.
    clear();
    // Once the gateway has ended, a tick polls nothing, and destruction neither terminates nor
    // removes the icon again. Only "quit 0" remains.
    tray_on_timer(&f_.tray, kWatchTimerId);
    tray_on_destroy(&f_.tray);
    EXPECT_EQ(f_.calls, (Calls{"quit 0"}));
}

// The log says how the gateway ended and what to do next; the box stays the same.
struct Ending {
    const char* name;
    std::uint32_t exit_code;
    const char* says;
};

class Endings : public Supervisor, public ::testing::WithParamInterface<Ending> {};

TEST_P(Endings, AreExplainedAfterTheBox) {
    ASSERT_TRUE(start_up());
    // The code is set after start-up, so the very next tick finds the gateway ended with it.
    f_.exit_code = GetParam().exit_code;
    tray_on_timer(&f_.tray, kWatchTimerId);
    EXPECT_EQ(f_.boxes, (Calls{"Error|Quorvel.exe is terminated!\n|error"}));
    ASSERT_EQ(f_.notes.size(), 1u);
    // Each row looks for one substring of the single note. The two rows with code 1 check two
    // different parts of the same note.
    EXPECT_NE(f_.notes[0].find(GetParam().says), std::string::npos) << f_.notes[0];
}

INSTANTIATE_TEST_SUITE_P(
    Table, Endings,
    ::testing::Values(
        Ending{"CannotStart", 1,
               "Quorvel.exe ended with exit status 1: it could not start or could not go on"},
        Ending{"CannotStartNamesWhereToRunIt", 1,
               "run C:\\Program Files\\Zelvanor\\Quorvel.exe in a terminal"},
        Ending{"Signal", 137, "Quorvel.exe ended with status 137 (signal 9)"},
        Ending{"Normal", 0, "Quorvel.exe ended with exit status 0; start the tray again"}),
    [](const auto& row) { return std::string(row.param.name); });

// The command line: the shortcut's (none) runs, two options answer, anything else is a
// usage error that names the argument.
struct Arguments {
    const char* name;
    std::vector<const char*> argv;
    TrayRequest request;
    // The argument tray_unknown_argument should name, or null when none is named.
    const char* unknown;
};

class CommandLine : public ::testing::TestWithParam<Arguments> {};

TEST_P(CommandLine, IsReadAsTheShortcutOrAnOption) {
    std::vector<const char*> argv = GetParam().argv;
    // The program name becomes argv[0] and is counted in argc, so the rows list only the
    // arguments.
    argv.insert(argv.begin(), "Tindrel");
    const int argc = static_cast<int>(argv.size());
    EXPECT_EQ(tray_request(argc, argv.data()), GetParam().request);
    const char* unknown = tray_unknown_argument(argc, argv.data());
    // EXPECT_STREQ treats two null pointers as equal, so the null rows expect no argument to be
    // named.
    EXPECT_STREQ(unknown, GetParam().unknown);
}

// An empty argument is unknown and is named itself. Two known options together are unknown but
// name nothing, while an unknown word after an option is the one named.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(Arguments{"None", {}, TrayRequest::Run, nullptr},
                      Arguments{"Help", {"--help"}, TrayRequest::Help, nullptr},
                      Arguments{"ShortHelp", {"-h"}, TrayRequest::Help, nullptr},
                      Arguments{"Version", {"--version"}, TrayRequest::Version, nullptr},
                      Arguments{"Unknown", {"--verbose"}, TrayRequest::Unknown, "--verbose"},
                      Arguments{"Empty", {""}, TrayRequest::Unknown, ""},
                      Arguments{
                          "TwoOptions", {"--help", "--version"}, TrayRequest::Unknown, nullptr},
                      Arguments{"UnknownAfterOption", {"--help", "x"}, TrayRequest::Unknown, "x"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TrayVersion, NamesBothVersionsAndWhichIsWhich) {
    char text[256];
    tray_version_text(text, sizeof text);
    // ZV_VERSION is spliced in as a string literal, so the first line follows the build's package
    // version.
    EXPECT_STREQ(text,
                 "Tindrel " ZV_VERSION
                 " (the package's version)\n"
                 "Zelvanor Version 1.0 Build 11010610 (the version \"Version Info\" shows)\n");
}

TEST_F(Supervisor, OnlyARightButtonPressOpensTheMenu) {
    ASSERT_TRUE(start_up());
    clear();
    // Every event but RightDown is ignored, including a value outside the named ones.
    for (TrayMouse event :
         {TrayMouse::Move, TrayMouse::LeftDown, TrayMouse::LeftUp, TrayMouse::LeftDouble,
          TrayMouse::RightUp, TrayMouse::RightDouble, TrayMouse::MiddleDown, TrayMouse::MiddleUp,
          TrayMouse::MiddleDouble, static_cast<TrayMouse>(0x0400)}) {
        tray_on_icon(&f_.tray, event);
    }
    EXPECT_TRUE(f_.calls.empty());
    tray_on_icon(&f_.tray, TrayMouse::RightDown);
    EXPECT_EQ(f_.calls, (Calls{"menu"}));
}

TEST_F(Supervisor, DismissedMenuOrUnknownCommandDoesNothing) {
    ASSERT_TRUE(start_up());
    // None of these choices is expected to match kCmdVersionInfo or kCmdExit, so each press
    // records only the menu.
    for (int choice : {0, 1, 40004, 57666}) {
        clear();
        f_.menu_choice = choice;
        tray_on_icon(&f_.tray, TrayMouse::RightDown);
        EXPECT_EQ(f_.calls, (Calls{"menu"})) << choice;
    }
}

TEST_F(Supervisor, VersionInfoShowsTheVersionAndKeepsWatching) {
    ASSERT_TRUE(start_up());
    clear();
    f_.menu_choice = kCmdVersionInfo;
    tray_on_icon(&f_.tray, TrayMouse::RightDown);
    EXPECT_EQ(f_.calls, (Calls{"menu", "box"}));
    // The version box uses no icon, and the next tick still polls, so the watch goes on.
    EXPECT_EQ(f_.boxes, (Calls{"Version Info|Zelvanor Version 1.0 Build 11010610|none"}));
    clear();
    tray_on_timer(&f_.tray, kWatchTimerId);
    EXPECT_EQ(f_.calls, (Calls{"poll"}));
}

TEST_F(Supervisor, PressesInsideTheMenuOrItsBoxOpenNothingMore) {
    ASSERT_TRUE(start_up());
    clear();
    f_.menu_choice = kCmdVersionInfo;
    // Presses made while the menu or its box is open must open nothing. Once both have closed, a
    // press opens the menu again, so whatever blocks them is cleared on both paths.
    f_.during_menu = [](FakePlatform* f) { tray_on_icon(&f->tray, TrayMouse::RightDown); };
    f_.during_box = [](FakePlatform* f) { tray_on_icon(&f->tray, TrayMouse::RightDown); };
    tray_on_icon(&f_.tray, TrayMouse::RightDown);
    EXPECT_EQ(f_.calls, (Calls{"menu", "box"}));
    // Once both are closed the icon answers again.
    f_.during_menu = nullptr;
    f_.during_box = nullptr;
    f_.menu_choice = 0;
    clear();
    tray_on_icon(&f_.tray, TrayMouse::RightDown);
    EXPECT_EQ(f_.calls, (Calls{"menu"}));
}

TEST_F(Supervisor, ExitTerminatesTheGatewayWithCodeTwoRemovesTheIconAndQuits) {
    ASSERT_TRUE(start_up());
    clear();
    f_.menu_choice = kCmdExit;
    tray_on_icon(&f_.tray, TrayMouse::RightDown);
    // The terminate with 2 and the icon's removal happen inside close, through the destruction
    // handler, before the final quit.
    EXPECT_EQ(f_.calls, (Calls{"menu", "close", "terminate 2", "icon_delete", "quit 0"}));
    EXPECT_TRUE(f_.boxes.empty());

    // After the end nothing is watched, opened or terminated again.
    clear();
    // After Exit only destruction's "quit 0" is left: no poll, menu or second terminate.
    tray_on_timer(&f_.tray, kWatchTimerId);
    tray_on_icon(&f_.tray, TrayMouse::RightDown);
    tray_on_destroy(&f_.tray);
    EXPECT_EQ(f_.calls, (Calls{"quit 0"}));
}

// Where the desktop draws the icon's menu, the choice arrives as a command on its own.
TEST_F(Supervisor, CommandsFromTheDesktopsMenuActAsTheSameChoiceInThePopup) {
    ASSERT_TRUE(start_up());
    clear();
    // Unknown command numbers record nothing, as they do from the popup.
    for (int command : {0, 1, 40004, 57666}) tray_on_command(&f_.tray, command);
    EXPECT_TRUE(f_.calls.empty());
    // A second choice while the version box is up opens nothing more.
    f_.during_box = [](FakePlatform* f) {
        tray_on_command(&f->tray, kCmdVersionInfo);
        tray_on_command(&f->tray, kCmdExit);
    };
    tray_on_command(&f_.tray, kCmdVersionInfo);
    EXPECT_EQ(f_.calls, (Calls{"box"}));
    EXPECT_EQ(f_.boxes, (Calls{"Version Info|Zelvanor Version 1.0 Build 11010610|none"}));

    clear();
    tray_on_command(&f_.tray, kCmdExit);
    // A command alone gives the same ending as the menu's Exit, minus the "menu" call.
    EXPECT_EQ(f_.calls, (Calls{"close", "terminate 2", "icon_delete", "quit 0"}));
    clear();
    tray_on_command(&f_.tray, kCmdVersionInfo);
    // After the end, commands do nothing at all.
    tray_on_command(&f_.tray, kCmdExit);
    EXPECT_TRUE(f_.calls.empty());
}

TEST_F(Supervisor, CommandsBeforeTheWatchDoNothing) {
    f_.gateway_present = false;
    // A command before start-up does nothing, and neither do commands after a failed one.
    tray_on_command(&f_.tray, kCmdExit);
    EXPECT_FALSE(start_up());
    clear();
    tray_on_command(&f_.tray, kCmdVersionInfo);
    tray_on_command(&f_.tray, kCmdExit);
    EXPECT_TRUE(f_.calls.empty());
}

TEST_F(Supervisor, SecondCreationStartsNothing) {
    ASSERT_TRUE(start_up());
    clear();
    // A second creation returns false and calls nothing, so the gateway is started at most once.
    EXPECT_FALSE(tray_on_create(&f_.tray));
    EXPECT_TRUE(f_.calls.empty());
}

}  // namespace
