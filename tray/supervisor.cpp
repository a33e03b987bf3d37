/*
 * Runs the supervisor without touching the system directly: every box, file check, process, icon,
 * timer and menu goes through the callbacks of the TrayPlatform table, each given its context. The
 * Tray moves from Starting to Watching to Ending. tray_init comes first, then tray_begin, then
 * tray_on_create once a window can exist. After that, the timer, icon and command handlers act
 * only while Watching. menu_open keeps a press or command that arrives inside a nested loop from
 * starting a second one.
 */
#include "tray/supervisor.h"

#include <cstdio>
#include <cstring>

namespace {

// The user reads these; they stay exactly as they have always been worded.
constexpr char kTextExisted[] = "The application is existed!";
constexpr char kTextInitFailed[] = "Application initialization failed.";
constexpr char kFormatNotFound[] = "Can not find %s\nPlease reinstall!";
constexpr char kFormatCannotCreate[] = "Can not create Quorvel process (%d)";
constexpr char kFormatTerminated[] = "%s is terminated!\n";
constexpr char kFormatVersion[] = "%s Version %s Build %s";
constexpr char kCaptionError[] = "Error";
constexpr char kCaptionVersion[] = ZV_TEXT_VERSION_INFO;

// Texts longer than these buffers are cut short by snprintf rather than overrunning them.
constexpr std::size_t kMessageBufferSize = 512;
constexpr std::size_t kVersionBufferSize = 500;

// Builds "<current directory><separator><gateway name>" into tray->path. False when the
// directory cannot be named within the platform's limit: the gateway then counts as missing,
// since no path to it can be formed.
bool build_gateway_path(Tray* tray) {
    const TrayPlatform* p = tray->platform;
    std::size_t limit = p->directory_limit;
    std::size_t name_length = std::strlen(p->gateway_name);
    // Leaves room for the separator, the name and its terminator. For example, a 260-byte path and
    // the 7-letter name would bring the limit down to 251.
    if (limit + 1 + name_length + 1 > sizeof tray->path) {
        limit = sizeof tray->path - 1 - name_length - 1;
    }
    std::size_t length = p->current_directory(p->context, tray->path, limit);
    // Zero means the directory could not be read. A length that reaches the limit is taken as a
    // directory that did not fit, which is how the GTK front reports ERANGE.
    if (length == 0 || length >= limit) {
        tray->path[0] = '\0';
        return false;
    }
    // Overwrites the directory's terminator. The name is then copied with its own terminator, so
    // the path stays terminated.
    tray->path[length] = p->path_separator;
    std::memcpy(tray->path + length + 1, p->gateway_name, name_length + 1);
    return true;
}

// A line for the log, if the platform keeps one.
template <typename... Args>
void note(Tray* tray, const char* format, Args... args) {
    const TrayPlatform* p = tray->platform;
    if (p->note == nullptr) return;
    // Sized for a message plus a full path, since the notes below embed tray->path.
    char text[kMessageBufferSize + kTrayPathCapacity];
    std::snprintf(text, sizeof text, format, args...);
    p->note(p->context, text);
}

void note_ended(Tray* tray, std::uint32_t code) {
    const char* name = tray->platform->gateway_name;
    // Matches the 128 + signal encoding of a child ended by a signal. For example, 137 reads as
    // signal 9.
    if (code > 128 && code < 128 + 65) {
        note(tray, "%s ended with status %u (signal %u): something outside Zelvanor ended it.",
             name, code, code - 128);
    } else if (code == 1) {
        note(tray,
             "%s ended with exit status 1: it could not start or could not go on (for "
             "example, TCP port 52554 was taken by another gateway). It names the cause on its "
             "standard error, which the tray does not show: run %s in a terminal in the same "
             "directory to read it, then start the tray again.",
             name, tray->path);
    } else {
        note(tray, "%s ended with exit status %u; start the tray again to restart it.", name, code);
    }
}

void show_error(Tray* tray, const char* format, const char* argument) {
    char text[kMessageBufferSize];
    // Every format passed here takes exactly one %s.
    std::snprintf(text, sizeof text, format, argument);
    tray->platform->message_box(tray->platform->context, text, kCaptionError, TrayBoxIcon::Error);
}

void show_version(Tray* tray) {
    char text[kVersionBufferSize] = {};
    std::snprintf(text, sizeof text, kFormatVersion, kProductName, kProductVersion, kProductBuild);
    tray->platform->message_box(tray->platform->context, text, kCaptionVersion, TrayBoxIcon::None);
}

void remove_icon(Tray* tray) {
    // Both the end of the gateway and tray_on_destroy come here, so the flag keeps icon_delete
    // from running twice.
    if (!tray->icon_shown) return;
    tray->icon_shown = false;
    tray->platform->icon_delete(tray->platform->context);
}

// 0 from a menu closed without a choice, or any other value, does nothing.
void run_command(Tray* tray, int command) {
    if (command == kCmdVersionInfo) {
        show_version(tray);
    } else if (command == kCmdExit) {
        tray->platform->close(tray->platform->context);
    }
}

}  // namespace

const char kTrayUsage[] = "Usage: Tindrel [--help | --version]\n";

const char kTrayHelp[] =
    "The Zelvanor tray supervisor. Started without arguments, it starts the gateway Quorvel\n"
    "found in its current directory (not beside its own program), hidden, shows an icon in\n"
    "the notification area whose menu offers \"Version Info\" and \"Exit\", checks every 10\n"
    "seconds that the gateway still runs, and ends the gateway on \"Exit\". One copy runs at\n"
    "a time.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 when it ends by \"Exit\" or a signal, because the gateway ended, could\n"
    "not be found or could not be started, or because another copy runs; 1 when its window\n"
    "cannot be made (on Linux: no display); 2 for an unknown argument.\n";

namespace {

TrayRequest option_of(const char* arg) {
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return TrayRequest::Help;
    if (std::strcmp(arg, "--version") == 0) return TrayRequest::Version;
    return TrayRequest::Unknown;
}

}  // namespace

TrayRequest tray_request(int argc, const char* const* argv) {
    // More than one argument is Unknown even when each is a valid option. tray_unknown_argument
    // then finds none and the caller reports the count.
    if (argc <= 1) return TrayRequest::Run;
    return argc == 2 ? option_of(argv[1]) : TrayRequest::Unknown;
}

const char* tray_unknown_argument(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (option_of(argv[i]) == TrayRequest::Unknown) return argv[i];
    }
    return nullptr;  // only options, one too many
}

void tray_version_text(char* buffer, std::size_t size) {
    std::snprintf(buffer, size,
                  "Tindrel %s (the package's version)\n"
                  "%s Version %s Build %s (the version \"Version Info\" shows)\n",
                  ZV_VERSION, kProductName, kProductVersion, kProductBuild);
}

void tray_init(Tray* tray, const TrayPlatform* platform) {
    // Zeroing starts gateway_running, icon_shown and menu_open as false.
    std::memset(tray, 0, sizeof *tray);
    tray->platform = platform;
    tray->phase = TrayPhase::Starting;
}

int tray_begin(Tray* tray) {
    const TrayPlatform* p = tray->platform;
    // False means another copy holds the lock. The answer is a box and exit status 0, as the help
    // text states.
    if (!p->claim_single_copy(p->context)) {
        p->message_box(p->context, kTextExisted, kProductName, TrayBoxIcon::Information);
        return 0;
    }
    return kTrayContinue;
}

int tray_init_failed(Tray* tray) {
    const TrayPlatform* p = tray->platform;
    p->message_box(p->context, kTextInitFailed, kProductName, TrayBoxIcon::Error);
    return kTrayInitFailedCode;
}

bool tray_on_create(Tray* tray) {
    const TrayPlatform* p = tray->platform;
    // A second call does nothing and returns false.
    if (tray->phase != TrayPhase::Starting) return false;

    // Each failure below sets Ending before its box. The box runs its own loop, and Ending keeps
    // the handlers inert meanwhile. Each failure also queues its note first, so the log writes the
    // note right after the box.
    if (!build_gateway_path(tray)) {
        tray->phase = TrayPhase::Ending;
        note(tray,
             "the current directory could not be named, so there was no place to look for %s; "
             "start the tray in a shorter directory that holds it.",
             p->gateway_name);
        show_error(tray, kFormatNotFound, p->gateway_name);
        p->quit(p->context, 0);
        return false;
    }
    if (!p->file_exists(p->context, tray->path)) {
        tray->phase = TrayPhase::Ending;
        note(tray,
             "looked for the gateway at %s, in the current directory only (not beside the "
             "tray's own program): start the tray in the directory that holds %s.",
             tray->path, p->gateway_name);
        show_error(tray, kFormatNotFound, p->gateway_name);
        p->quit(p->context, 0);
        return false;
    }

    int error = p->process_start(p->context, tray->path);
    if (error != 0) {
        tray->phase = TrayPhase::Ending;
        char text[kMessageBufferSize];
        std::snprintf(text, sizeof text, kFormatCannotCreate, error);
        note(tray,
             "the system refused to start %s (error %d); check that it is a program "
             "this system can run and that you may run it.",
             tray->path, error);
        p->message_box(p->context, text, kCaptionError, TrayBoxIcon::Error);
        p->quit(p->context, 0);
        return false;
    }
    // Set as soon as the child exists, so tray_on_destroy ends it from here on.
    tray->gateway_running = true;

    p->icon_add(p->context);
    // Set only after icon_add, so remove_icon calls icon_delete only for an icon that was added.
    tray->icon_shown = true;
    p->timer_start(p->context, kWatchTimerId, kWatchPeriodMs);
    tray->phase = TrayPhase::Watching;
    return true;
}

void tray_on_timer(Tray* tray, std::uint32_t timer_id) {
    const TrayPlatform* p = tray->platform;
    // The timer keeps running while the box below is up (boxes run their own event loop),
    // so the phase, not the timer, makes sure the message comes once.
    if (timer_id != kWatchTimerId || tray->phase != TrayPhase::Watching) return;
    // The platform returns kStillActive until the child has been reaped.
    const std::uint32_t code = p->process_exit_code(p->context);
    if (code == kStillActive) return;

    tray->phase = TrayPhase::Ending;
    // Cleared so that a later tray_on_destroy does not try to terminate a gateway that has already
    // ended.
    tray->gateway_running = false;
    note_ended(tray, code);
    show_error(tray, kFormatTerminated, p->gateway_name);
    // Left as it is, a dead icon would stay in the tray until the pointer passes over it.
    remove_icon(tray);
    p->quit(p->context, 0);
}

void tray_on_icon(Tray* tray, TrayMouse event) {
    const TrayPlatform* p = tray->platform;
    if (event != TrayMouse::RightDown) return;
    // The menu and the version box run their own event loops; a press arriving inside them
    // must not stack a second menu or box on top.
    if (tray->phase != TrayPhase::Watching || tray->menu_open) return;

    // The flag covers run_command as well, so the version box's nested loop also blocks a second
    // menu.
    tray->menu_open = true;
    run_command(tray, p->popup_menu(p->context));
    tray->menu_open = false;
}

void tray_on_command(Tray* tray, int command) {
    // Commands that come straight from a menu the panel drew share the same guard as the popup.
    if (tray->phase != TrayPhase::Watching || tray->menu_open) return;
    tray->menu_open = true;
    run_command(tray, command);
    tray->menu_open = false;
}

void tray_on_destroy(Tray* tray) {
    const TrayPlatform* p = tray->platform;
    // The flag is cleared before terminating, so a repeated call kills nothing twice. The icon and
    // quit steps still run each time, and remove_icon ignores the repeat.
    tray->phase = TrayPhase::Ending;
    if (tray->gateway_running) {
        tray->gateway_running = false;
        p->process_terminate(p->context, kGatewayTerminateCode);
    }
    remove_icon(tray);
    p->quit(p->context, 0);
}
