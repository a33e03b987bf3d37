#include <windows.h>

#include <cctype>
#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

// Paths compare without regard to case and with either slash, as the file system does.
bool same_path(const char* a, const char* b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        char x = a[i] == '/' ? '\\' : a[i];
        char y = b[i] == '/' ? '\\' : b[i];
        if (std::tolower(static_cast<unsigned char>(x)) !=
            std::tolower(static_cast<unsigned char>(y))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool started_without_arguments(int argc) {
    if (argc < 2) return true;
    // A line that starts with a quote was written by someone who quoted the program's name:
    // whatever follows it is meant as arguments.
    const char* line = GetCommandLineA();
    if (line == nullptr || line[0] == '"') return false;
    char module[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameA(nullptr, module, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    std::size_t length = std::strlen(line);
    while (length > 0 && line[length - 1] == ' ') --length;
    return length == n && same_path(line, module, n);
}

}  // namespace platform
