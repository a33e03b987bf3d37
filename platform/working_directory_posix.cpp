// Whether the working directory may be served: whoever else can write there can swap a
// name between the file service's open and its checks, or plant files for it to serve.
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace platform {

const char* working_directory_unfit() {
    struct stat facts {};
    if (::stat(".", &facts) != 0) return "cannot look at the working directory";
    // A POSIX ACL that lets another user write shows in the group bits as its mask.
    if ((facts.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "the working directory can be written by group or others; make it writable by "
               "its owner alone (chmod go-w)";
    }
    const uid_t user = ::geteuid();
    if (user != 0 && facts.st_uid != user) {
        return "the working directory belongs to another user; run the gateway as that user "
               "or in a directory of its own";
    }
    return nullptr;
}

}  // namespace platform
