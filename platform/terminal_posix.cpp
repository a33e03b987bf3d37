#include "platform/terminal.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {
namespace {

// The settings terminal_keys(true) found, put back by terminal_keys(false).
termios g_saved_keys{};
bool g_keys_on = false;

// A pipe or a file has no window; its size is then 0 by 0, and the callers' defaults apply.
winsize window_size(std::FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return winsize{};
    return size;
}

}  // namespace

bool is_terminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

int terminal_width(std::FILE* stream) {
    const winsize size = window_size(stream);
    return size.ws_col > 0 ? size.ws_col : 80;
}

int terminal_height(std::FILE* stream) {
    const winsize size = window_size(stream);
    return size.ws_row > 0 ? size.ws_row : 24;
}

bool terminal_escapes(std::FILE* stream) {
    return is_terminal(stream);
}

// POSIX streams carry bytes unchanged already.
void binary_stdio() {}

bool terminal_keys(bool on) {
    if (!on) {
        if (g_keys_on) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_keys);
        g_keys_on = false;
        return true;
    }
    if (g_keys_on) return true;
    termios mode{};
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &mode) != 0) return false;
    g_saved_keys = mode;
    // Keys one at a time and unechoed; ISIG stays, so Ctrl-C is still a signal.
    mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) return false;
    g_keys_on = true;
    return true;
}

int terminal_key(int timeout_ms) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeout_ms);
    if (ready < 0) return errno == EINTR ? -1 : -2;
    if (ready == 0) return -1;
    unsigned char byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) return -1;
    return -2;
}

}  // namespace platform
