// Terminals, for the command-line tools (the gateway itself never asks): whether a stream is
// one, its size, whether it takes cursor-movement escape sequences, and standard input and
// output switched to carry bytes unchanged. terminal_posix.cpp and terminal_win32.cpp
// implement them.
#pragma once

#include <cstdio>

namespace platform {

bool is_terminal(std::FILE* stream);
// Width in columns (80 when unknown) and height in lines (24 when unknown).
int terminal_width(std::FILE* stream);
int terminal_height(std::FILE* stream);
// Whether the usual cursor-movement escape sequences work; switched on where the console
// needs it.
bool terminal_escapes(std::FILE* stream);
void binary_stdio();

// Standard input switched to hand over each key at once, without echo (on), and back to
// what it was (off), for a full-screen view. Ctrl-C still raises the interrupt. False when
// standard input is no terminal (nothing is changed then).
bool terminal_keys(bool on);
// Waits at most timeout_ms for a key on standard input: its byte, -1 when none came or a
// signal ended the wait, -2 when standard input has ended or failed.
int terminal_key(int timeout_ms);

}  // namespace platform
