/*
 * Tells, on POSIX, whether the program was started with no arguments.
 */
#include "platform/platform.h"

namespace platform {

bool started_without_arguments(int argc) {
    // argc includes the program's name, so argc 1 means none.
    return argc < 2;
}

}  // namespace platform
