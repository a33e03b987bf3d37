#include "platform/terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform {
namespace {

HANDLE console_of(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// The visible part of the console's buffer; false for a pipe, a file or no console.
bool console_window(std::FILE* stream, SMALL_RECT* window) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(console_of(stream), &info) == 0) return false;
    *window = info.srWindow;
    return true;
}

}  // namespace

bool is_terminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

int terminal_width(std::FILE* stream) {
    SMALL_RECT window;
    return console_window(stream, &window) ? window.Right - window.Left + 1 : 80;
}

int terminal_height(std::FILE* stream) {
    SMALL_RECT window;
    return console_window(stream, &window) ? window.Bottom - window.Top + 1 : 24;
}

// Consoles before Windows 10 do not take escape sequences; the mode switch then fails.
bool terminal_escapes(std::FILE* stream) {
    const HANDLE console = console_of(stream);
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode) == 0) return false;
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void binary_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace platform
