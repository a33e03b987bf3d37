// Files a client keeps for its user alone: created only where nothing of that name is,
// readable and writable by the owner only, and given their final name without replacing
// what already carries it. What a peer on the network sends decides their names, so
// nothing here may empty, overwrite or follow anything that is there already.
#pragma once

#include <cstdio>

#include "platform/file_rules.h"

namespace platform {

// Opens path for writing ("wb") when no file, directory or link of that name exists; mode
// 0600 on POSIX (Windows: the folder's inherited rights). nullptr when it cannot be made,
// with *error_number an errno value (EEXIST: the name is taken).
std::FILE* create_private_file(const char* path, int* error_number);

// Gives the file at from the name to, atomically where the system can, and never over
// anything that carries that name. Taken: to exists, from is left as it was.
enum class KeepResult { Kept, Taken, Failed };
KeepResult keep_file_as(const char* from, const char* to, int* error_number);

// The room on the file system that holds folder. False when the system does not say.
bool space_of_folder(const char* folder, SpaceFacts* space);

}  // namespace platform
