// Whether the working directory may be served (Windows): whoever else can write there can
// swap a name between the file service's open and its checks, or plant files for it to
// serve. Windows has no permission bits; the directory's owner and access list decide.
#include "platform/platform.h"
#include "platform/process_user_win32.h"
#include "platform/socket_native.h"

// aclapi.h wants windows.h (socket_native.h) first.
#include <aclapi.h>

namespace platform {

namespace {

// What lets a holder put, replace or remove names in a directory, or give itself that.
constexpr ACCESS_MASK kWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The principals that may write there: the gateway's own user, and those who can do
// anything on the machine anyway (SYSTEM, Administrators). A per-user data directory
// inherits exactly these from the profile.
struct Trusted {
    PSID user;
    unsigned char system[SECURITY_MAX_SID_SIZE];
    unsigned char administrators[SECURITY_MAX_SID_SIZE];
    unsigned char creator_owner[SECURITY_MAX_SID_SIZE];  // stands for the owner (above)
};

bool well_known(WELL_KNOWN_SID_TYPE type, unsigned char (&sid)[SECURITY_MAX_SID_SIZE]) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    return CreateWellKnownSid(type, nullptr, sid, &size) != 0;
}

bool is_trusted(const Trusted& trusted, PSID sid) {
    return EqualSid(sid, trusted.user) || EqualSid(sid, PSID(trusted.system)) ||
           EqualSid(sid, PSID(trusted.administrators)) ||
           EqualSid(sid, PSID(trusted.creator_owner));
}

// True when an entry that applies to the directory itself lets someone untrusted write.
bool others_may_write(const Trusted& trusted, const ACL* dacl) {
    if (dacl == nullptr) return true;  // no access list: everyone may do anything
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) return true;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // Denials only take rights away; entries only for what is made inside do not
        // apply to the directory.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kWriteRights) == 0) continue;
        if (!is_trusted(trusted, PSID(const_cast<DWORD*>(&allowed->SidStart)))) return true;
    }
    return false;
}

}  // namespace

const char* working_directory_unfit() {
    unsigned char own_user[native::kTokenUserSize];
    const bool known = native::token_user(GetCurrentProcess(), own_user);
    Trusted trusted{};
    if (!known || !well_known(WinLocalSystemSid, trusted.system) ||
        !well_known(WinBuiltinAdministratorsSid, trusted.administrators) ||
        !well_known(WinCreatorOwnerSid, trusted.creator_owner)) {
        return "cannot tell which user runs the gateway";
    }
    trusted.user = reinterpret_cast<TOKEN_USER*>(own_user)->User.Sid;

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    char here[] = ".";
    if (GetNamedSecurityInfoA(here, SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return "cannot look at the working directory's access list";
    }
    const char* unfit = nullptr;
    if (owner == nullptr || !is_trusted(trusted, owner)) {
        unfit =
            "the working directory belongs to another user; run the gateway as that user or in "
            "a directory of its own";
    } else if (others_may_write(trusted, dacl)) {
        unfit =
            "the working directory can be written by other users; let only its owner write "
            "there";
    }
    LocalFree(descriptor);
    return unfit;
}

}  // namespace platform
