#include "gateway/args.h"

#include <cstring>

namespace {

// Characters that end an unquoted argument.
constexpr const char* kDelimiters = " \t\r\n";

// Vertical tab and form feed are skipped but do not end an argument.
char* skip_space(char* p) {
    while (is_text_space(*p)) ++p;
    return p;
}

// An argument as the three readers see it: a quoted one runs from after its opening
// quote to the next quote, any other to the next delimiter. end is null when nothing ends
// it (an open quote, or an unquoted argument that runs to the end of the text); nothing is
// written yet, since each reader ends the argument its own way.
struct ArgSpan {
    char* start;
    char* end;
    bool quoted;
};

ArgSpan argument_at(char* p) {
    if (*p == '"') return {p + 1, std::strchr(p + 1, '"'), true};
    return {p, std::strpbrk(p, kDelimiters), false};
}

}  // namespace

int split_args(char* text, char** args, int max) {
    if (text == nullptr) return -1;
    char* p = skip_space(text);
    int count = 0;
    while (*p != '\0' && count < max) {
        const ArgSpan arg = argument_at(p);
        args[count++] = arg.start;
        if (arg.end == nullptr) return arg.quoted ? -1 : count;
        *arg.end = '\0';
        p = arg.end + 1;
        if (arg.quoted) {
            if (*p == '\0') return count;
            // Whatever follows the closing quote is taken as the separator, even a letter.
            ++p;
        }
        p = skip_space(p);
    }
    return count;
}

int split_fields(char* text, char** args, char** rest) {
    if (text == nullptr) return -1;
    char* p = skip_space(text);
    int count = 0;
    for (;;) {
        // Past the 9th field nothing is examined: raw data may follow, leading blanks and
        // quotes included.
        if (*p == '\0' || count >= kMaxFields) {
            *rest = p;
            return count;
        }
        const ArgSpan arg = argument_at(p);
        args[count++] = arg.start;
        if (arg.end == nullptr) {
            if (arg.quoted) return -1;
            *rest = nullptr;
            return count;
        }
        *arg.end = '\0';
        p = arg.end + 1;
        if (arg.quoted) {
            if (*p == '\0') {
                *rest = p;
                return count;
            }
            ++p;  // the separator after the closing quote, whatever it is
        }
        // No white space is skipped: a second delimiter starts an empty field.
    }
}

char* next_arg(char** cursor) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    char* p = skip_space(*cursor);
    if (*p == '\0') return nullptr;

    const ArgSpan arg = argument_at(p);
    if (arg.end == nullptr) {
        // Unterminated: the argument (for an open quote, everything after it) runs to the
        // end of the text.
        *cursor = nullptr;
        return arg.start;
    }
    *arg.end = '\0';
    char* next = skip_space(arg.end + 1);
    *cursor = *next == '\0' ? nullptr : next;
    return arg.start;
}
