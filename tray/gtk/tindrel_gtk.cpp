// The Linux front of the tray supervisor: GTK 3 main loop, dialogs and popup menu, a flock
// in place of the named mutex, and a spawned child in place of the hidden console process.
//
// The icon takes the first form the desktop can show:
//   1. a StatusNotifierItem, when a watcher owns its name on the session bus (KDE Plasma,
//      GNOME with its AppIndicator extension, most Wayland panels); GTK then runs on whatever
//      display the session offers, Wayland included;
//   2. otherwise the XEmbed icon, which needs the X11 backend (XWayland under Wayland) and
//      a tray that embeds it within kTrayHostWaitMs;
//   3. otherwise a window that says there is no tray. It stands in for the icon: the watch
//      goes on, and closing the window ends the gateway and the supervisor, as "Exit" does.
#include <fcntl.h>
#include <glib-unix.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tray/gtk/status_icon.h"
#include "tray/gtk/status_notifier.h"
#include "tray/posix/gateway_process.h"
#include "tray/supervisor.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace {

// How long the XEmbed icon may wait for a tray to take it in.
constexpr guint kTrayHostWaitMs = 5000;

constexpr char kTextNoTray[] =
    "No system tray is available, so Zelvanor cannot show its icon here.\n"
    "The gateway runs as long as this window stays open. Closing it ends the gateway and "
    "Zelvanor; so does ending Tindrel with a signal (Ctrl-C or SIGTERM).";

enum class IconForm { Absent, Notifier, StatusIcon, Notice };

struct GtkFront {
    bool display;          // gtk_init_check succeeded
    GDBusConnection* bus;  // the session bus, if there is one
    bool watcher;          // a StatusNotifierWatcher was on the bus at start
    IconForm form;
    GtkStatusIcon* icon;
    guint host_wait;  // pending check that a tray took the XEmbed icon
    GtkWidget* notice;
    GdkEvent* last_press;  // the press being handled, for the menu's grab
    GtkWidget* box;        // the message box being shown, which runs a loop of its own
    GtkWidget* menu;       // the popup menu being shown, likewise
    GMainLoop* loop;
    bool quit_requested;
    int exit_code;
    int lock_fd;
    GatewayProcess gateway;
};

GtkFront g_front;
Tray g_tray;

bool claim_single_copy(void*) {
    char path[PATH_MAX];
    if (!single_copy_lock_path(path, sizeof path)) return true;
    return single_copy_claim(path, &g_front.lock_fd) != LockResult::Taken;
}

// Every box is also written to standard error: the supervisor is often started from a
// terminal or a session log, and without a display this is the only way the message gets
// out. The first line names the caption; further lines of the text follow indented, and the
// text's final line break ends its last line.
void log_box(const char* text, const char* caption) {
    std::fprintf(stderr, "Tindrel: [%s] ", caption);
    for (const char* c = text; *c != '\0'; ++c) {
        std::fputc(*c, stderr);
        if (*c == '\n' && c[1] != '\0') std::fputs("  ", stderr);
    }
    const std::size_t length = std::strlen(text);
    if (length == 0 || text[length - 1] != '\n') std::fputc('\n', stderr);
    std::fflush(stderr);
}

// What caused the box that follows and what to do about it: kept until that box is logged,
// then written after the box's own text, before the box waits for its reader.
char g_pending_note[8192];

void note(void*, const char* text) {
    std::snprintf(g_pending_note, sizeof g_pending_note, "%s", text);
}

void log_pending_note() {
    if (g_pending_note[0] == '\0') return;
    std::fprintf(stderr, "Tindrel: %s\n", g_pending_note);
    std::fflush(stderr);
    g_pending_note[0] = '\0';
}

void message_box(void*, const char* text, const char* caption, TrayBoxIcon icon) {
    log_box(text, caption);
    log_pending_note();
    if (!g_front.display) return;
    GtkMessageType type = icon == TrayBoxIcon::Information ? GTK_MESSAGE_INFO
                          : icon == TrayBoxIcon::Error     ? GTK_MESSAGE_ERROR
                                                           : GTK_MESSAGE_OTHER;
    GtkWidget* box =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text);
    gtk_window_set_title(GTK_WINDOW(box), caption);
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    g_front.box = box;
    gtk_dialog_run(GTK_DIALOG(box));
    g_front.box = nullptr;
    gtk_widget_destroy(box);
}

std::size_t current_directory(void*, char* buffer, std::size_t limit) {
    if (getcwd(buffer, limit) != nullptr) return std::strlen(buffer);
    return errno == ERANGE ? limit : 0;
}

bool file_exists(void*, const char* path) {
    // Readable, as the Windows front checks by opening the file for reading.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int process_start(void*, const char* path) {
    return gateway_process_start(&g_front.gateway, path);
}

std::uint32_t process_exit_code(void*) {
    return gateway_process_exit_code(&g_front.gateway, kStillActive);
}

// A forced end, as on Windows: SIGKILL cannot be caught, so the gateway stops at once. The
// Windows exit code 2 has no equivalent; the gateway keeps no state that a gentler end could
// save.
void process_terminate(void*, std::uint32_t) {
    gateway_process_terminate(&g_front.gateway);
}

void on_notice_response(GtkDialog*, gint, gpointer) {
    tray_on_destroy(&g_tray);
}

void show_notice() {
    log_box(kTextNoTray, kProductName);
    GtkWidget* box = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_WARNING,
                                            GTK_BUTTONS_NONE, "%s", kTextNoTray);
    gtk_dialog_add_button(GTK_DIALOG(box), ZV_TEXT_EXIT, GTK_RESPONSE_CLOSE);
    gtk_window_set_title(GTK_WINDOW(box), kProductName);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CLOSE);
    g_signal_connect(box, "response", G_CALLBACK(on_notice_response), nullptr);
    gtk_widget_show_all(box);
    g_front.notice = box;
    g_front.form = IconForm::Notice;
}

gboolean on_host_wait(gpointer) {
    g_front.host_wait = 0;
    if (g_front.form == IconForm::StatusIcon && !status_icon_embedded(g_front.icon)) {
        status_icon_delete(g_front.icon);
        g_front.icon = nullptr;
        show_notice();
    }
    return G_SOURCE_REMOVE;
}

bool x11_display() {
#ifdef GDK_WINDOWING_X11
    return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
    return false;
#endif
}

// The forms after the status notifier item: the XEmbed icon where there is X11, the notice.
void add_status_icon_or_notice() {
    if (!x11_display()) {
        show_notice();
        return;
    }
    g_front.icon = status_icon_add(&g_tray, &g_front.last_press);
    g_front.form = IconForm::StatusIcon;
    g_front.host_wait = g_timeout_add(kTrayHostWaitMs, on_host_wait, nullptr);
}

// The watcher would not take the item (the item has removed itself already).
void on_notifier_refused() {
    if (g_front.form != IconForm::Notifier) return;
    g_front.form = IconForm::Absent;
    add_status_icon_or_notice();
}

void icon_add(void*) {
    if (g_front.watcher && notifier_add(&g_tray, g_front.bus, on_notifier_refused)) {
        g_front.form = IconForm::Notifier;
        return;
    }
    add_status_icon_or_notice();
}

void icon_delete(void*) {
    switch (g_front.form) {
        case IconForm::Notifier:
            notifier_delete();
            break;
        case IconForm::StatusIcon:
            if (g_front.host_wait != 0) g_source_remove(g_front.host_wait);
            g_front.host_wait = 0;
            status_icon_delete(g_front.icon);
            g_front.icon = nullptr;
            break;
        case IconForm::Notice:
            gtk_widget_destroy(g_front.notice);
            g_front.notice = nullptr;
            break;
        case IconForm::Absent:
            break;
    }
    g_front.form = IconForm::Absent;
}

gboolean on_timer(gpointer id) {
    tray_on_timer(&g_tray, GPOINTER_TO_UINT(id));
    return G_SOURCE_CONTINUE;
}

void timer_start(void*, std::uint32_t id, std::uint32_t period_ms) {
    g_timeout_add(period_ms, on_timer, GUINT_TO_POINTER(id));
}

struct MenuRun {
    GMainLoop* loop;
    int choice;
    guint idle;  // the pending end_menu_loop, if any
};

void on_item(GtkMenuItem* item, gpointer run) {
    static_cast<MenuRun*>(run)->choice =
        GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "zv-command"));
}

gboolean end_menu_loop(gpointer data) {
    MenuRun* run = static_cast<MenuRun*>(data);
    run->idle = 0;
    g_main_loop_quit(run->loop);
    return G_SOURCE_REMOVE;
}

// The menu shell deactivates before the chosen item's "activate" runs; leaving the nested
// loop from an idle callback lets that activation land first.
void on_deactivate(GtkMenuShell*, gpointer data) {
    MenuRun* run = static_cast<MenuRun*>(data);
    if (run->idle == 0) run->idle = g_idle_add(end_menu_loop, run);
}

void add_item(GtkWidget* menu, const char* label, int command, MenuRun* run) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_object_set_data(G_OBJECT(item), "zv-command", GINT_TO_POINTER(command));
    g_signal_connect(item, "activate", G_CALLBACK(on_item), run);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

// Like a popup menu that returns its command: shows the menu at the pointer, waits in a
// nested loop until it closes, and returns the chosen command or 0.
int popup_menu(void*) {
    MenuRun run{g_main_loop_new(nullptr, FALSE), 0, 0};
    GtkWidget* menu = gtk_menu_new();
    add_item(menu, ZV_TEXT_VERSION_INFO, kCmdVersionInfo, &run);
    add_item(menu, ZV_TEXT_EXIT, kCmdExit, &run);
    g_signal_connect(menu, "deactivate", G_CALLBACK(on_deactivate), &run);
    gtk_widget_show_all(menu);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), g_front.last_press);
    // Without a pointer grab the menu is not shown and no deactivation will come.
    g_front.menu = menu;
    if (gtk_widget_get_visible(menu)) g_main_loop_run(run.loop);
    g_front.menu = nullptr;
    // run lives on this stack frame: nothing may reach it once the function returns.
    g_signal_handlers_disconnect_by_data(menu, &run);
    gtk_widget_destroy(menu);
    if (run.idle != 0) g_source_remove(run.idle);
    g_main_loop_unref(run.loop);
    return run.choice;
}

void close_front(void*) {
    tray_on_destroy(&g_tray);
}

void quit(void*, int exit_code) {
    g_front.quit_requested = true;
    g_front.exit_code = exit_code;
    if (g_front.loop != nullptr) g_main_loop_quit(g_front.loop);
}

// A terminal's Ctrl-C or a session's SIGTERM ends the supervisor the way "Exit" does, so the
// gateway does not outlive it.
void end_on_signal() {
    if (g_tray.phase == TrayPhase::Watching) {
        tray_on_destroy(&g_tray);
    } else {
        quit(nullptr, 0);
    }
}

gboolean end_after_nested_loop(gpointer) {
    end_on_signal();
    return G_SOURCE_REMOVE;
}

// A box or menu that is up runs a loop of its own, which quitting the main loop does not
// end: left alone, it would keep the supervisor waiting for a reader who may never come
// (a session that is ending, a terminal's Ctrl-C). It is closed as its reader would close
// it, and the end follows once its loop has returned, from the main loop: the code that
// opened it is still on the stack (a menu inside the icon's own event handler), so the
// icon must not be torn down beneath it. Where the box was opened on the way to ending
// anyway (the gateway missing or gone), that code ends the supervisor itself.
gboolean on_signal(gpointer) {
    const bool nested = g_front.box != nullptr || g_front.menu != nullptr;
    if (g_front.box != nullptr) gtk_dialog_response(GTK_DIALOG(g_front.box), GTK_RESPONSE_CLOSE);
    if (g_front.menu != nullptr) gtk_menu_shell_deactivate(GTK_MENU_SHELL(g_front.menu));
    if (nested) {
        g_idle_add(end_after_nested_loop, nullptr);
    } else {
        end_on_signal();
    }
    return G_SOURCE_CONTINUE;
}

// Without a display no box can be shown, and the box's own words do not say what is
// missing; this is written to standard error after it.
void explain_no_display() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool x11_set = x11 != nullptr && *x11 != '\0';
    const bool wayland_set = wayland != nullptr && *wayland != '\0';
    if (!x11_set && !wayland_set) {
        std::fputs("Tindrel: no display was found: neither DISPLAY nor WAYLAND_DISPLAY is set.\n",
                   stderr);
    } else {
        std::fprintf(stderr, "Tindrel: no display was found: none could be opened at %s%s%s%s%s.\n",
                     x11_set ? "DISPLAY=" : "", x11_set ? x11 : "",
                     x11_set && wayland_set ? " or " : "", wayland_set ? "WAYLAND_DISPLAY=" : "",
                     wayland_set ? wayland : "");
    }
    std::fputs(
        "Tindrel: it shows its icon on a desktop: start it from a desktop session (its menu entry "
        "runs zelvanor-tray), or set DISPLAY to a running X server (for example DISPLAY=:0) or "
        "WAYLAND_DISPLAY to a Wayland compositor's socket. Without a desktop, run the gateway "
        "on its own (Quorvel, or the quorvel service).\n",
        stderr);
    std::fflush(stderr);
}

const TrayPlatform kGtkPlatform = {
    .context = nullptr,
    .gateway_name = "Quorvel",
    .path_separator = '/',
    .directory_limit = PATH_MAX - 1,
    .claim_single_copy = claim_single_copy,
    .message_box = message_box,
    .current_directory = current_directory,
    .file_exists = file_exists,
    .process_start = process_start,
    .process_exit_code = process_exit_code,
    .process_terminate = process_terminate,
    .icon_add = icon_add,
    .icon_delete = icon_delete,
    .timer_start = timer_start,
    .popup_menu = popup_menu,
    .close = close_front,
    .quit = quit,
    .note = note,
};

bool name_has_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace

// --help, --version and usage errors: answered before any bus, display or lock is touched.
int answer_request(TrayRequest request, int argc, char** argv) {
    switch (request) {
        case TrayRequest::Help:
            std::fputs(kTrayUsage, stdout);
            std::fputs(kTrayHelp, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case TrayRequest::Version: {
            char text[256];
            tray_version_text(text, sizeof text);
            std::fputs(text, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        case TrayRequest::Unknown:
            if (const char* arg = tray_unknown_argument(argc, argv)) {
                std::fprintf(stderr, "Tindrel: unknown argument '%s'\n", arg);
            } else {
                std::fputs("Tindrel: one argument at most\n", stderr);
            }
            std::fputs(kTrayUsage, stderr);
            return kTrayUsageErrorCode;
        case TrayRequest::Run:
            break;
    }
    return -1;
}

int main(int argc, char** argv) {
    const TrayRequest request = tray_request(argc, argv);
    if (request != TrayRequest::Run) return answer_request(request, argc, argv);
    g_front.lock_fd = -1;
    // Which icon the desktop can show decides the display backend, so it is asked first.
    g_front.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (g_front.bus != nullptr) {
        // A session bus that goes away must not take the supervisor (and the watch) with it.
        g_dbus_connection_set_exit_on_close(g_front.bus, FALSE);
        g_front.watcher = name_has_owner(g_front.bus, kNotifierWatcherName);
    }
    // The XEmbed icon exists only on X11 (under Wayland that means XWayland), so X11 comes
    // first when it is the icon to try; a Wayland session without XWayland still gets the
    // notice that there is no tray.
    if (!g_front.watcher) gdk_set_allowed_backends("x11,*");
    g_front.display = gtk_init_check(&argc, &argv);
    tray_init(&g_tray, &kGtkPlatform);

    // Before the first box (another copy runs), which a signal must be able to end as well.
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGHUP, on_signal, nullptr);

    int early = tray_begin(&g_tray);
    if (early != kTrayContinue) return early;
    if (!g_front.display) {
        const int code = tray_init_failed(&g_tray);
        explain_no_display();
        return code;
    }

    tray_on_create(&g_tray);
    if (!g_front.quit_requested) {
        g_front.loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(g_front.loop);
        g_main_loop_unref(g_front.loop);
        g_front.loop = nullptr;
    }
    return g_front.exit_code;
}
