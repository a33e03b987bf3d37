// Whether the working directory may be served (Windows).
#include "platform/platform.h"

namespace platform {

// Windows decides who may write through the directory's access list, which the user's own
// data directory inherits from the profile (the user, SYSTEM and Administrators); there
// are no permission bits to judge here.
const char* working_directory_unfit() {
    return nullptr;
}

}  // namespace platform
