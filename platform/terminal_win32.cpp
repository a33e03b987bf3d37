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

namespace {
DWORD g_saved_input_mode = 0;
bool g_keys_on = false;
}  // namespace

bool terminal_keys(bool on) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (!on) {
        if (g_keys_on) SetConsoleMode(input, g_saved_input_mode);
        g_keys_on = false;
        return true;
    }
    if (g_keys_on) return true;
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode) == 0) return false;
    g_saved_input_mode = mode;
    // Keys one at a time and unechoed; processed input keeps Ctrl-C a console event.
    if (SetConsoleMode(input, (mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                                  ENABLE_PROCESSED_INPUT) == 0) {
        return false;
    }
    g_keys_on = true;
    return true;
}

int terminal_key(int timeout_ms) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const DWORD start = GetTickCount();
    while (true) {
        const DWORD spent = GetTickCount() - start;
        const DWORD left =
            spent >= static_cast<DWORD>(timeout_ms) ? 0 : static_cast<DWORD>(timeout_ms) - spent;
        const DWORD waited = WaitForSingleObject(input, left);
        if (waited == WAIT_TIMEOUT) return -1;
        if (waited != WAIT_OBJECT_0) return -2;
        INPUT_RECORD record;
        DWORD count = 0;
        if (ReadConsoleInputA(input, &record, 1, &count) == 0) return -2;
        // Only a key going down that carries a character counts; mouse, focus, size
        // changes and the release of keys are passed over.
        if (count == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            record.Event.KeyEvent.uChar.AsciiChar != 0) {
            return static_cast<unsigned char>(record.Event.KeyEvent.uChar.AsciiChar);
        }
        if (left == 0) return -1;
    }
}

void binary_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace platform
