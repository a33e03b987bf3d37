#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {
namespace {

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

}  // namespace platform
