// SPDX-License-Identifier: MIT
// What a rewrite keeps of the file it replaces, on Windows: the old
// file's security descriptor as it was; a new file gets one that lets its
// owner alone in.
#include "system_headers.h"

#include <aclapi.h>

#include <stdio.h>
#include <string.h>

#include "attributes.h"
#include "status.h"
#include "win32_support.h"

namespace kwi_tool {

uint32_t kept_mode(const os::file_status *) { return 0600; }

namespace {

// A file's owner, group and access list, with whether the list is
// protected from what its directory passes on.
struct security {
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    bool protected_dacl = false;
    PSECURITY_DESCRIPTOR descriptor = nullptr;

    security() = default;
    security(const security &) = delete;
    security &operator=(const security &) = delete;
    ~security()
    {
        if (descriptor != nullptr)
            LocalFree(descriptor);
    }
    bool read(DWORD result)
    {
        if (result != ERROR_SUCCESS)
            return false;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(descriptor, &control, &revision);
        protected_dacl = (control & SE_DACL_PROTECTED) != 0;
        return true;
    }
    bool same_as(const security &other) const
    {
        const auto same_sid = [](PSID a, PSID b) { return a == b || (a != nullptr && b != nullptr && EqualSid(a, b)); };
        const auto same_list = [](PACL a, PACL b) {
            return a == b || (a != nullptr && b != nullptr && a->AclSize == b->AclSize
                              && memcmp(a, b, a->AclSize) == 0);
        };
        return same_sid(owner, other.owner) && same_sid(group, other.group) && same_list(dacl, other.dacl)
            && protected_dacl == other.protected_dacl;
    }
};

constexpr SECURITY_INFORMATION kept_security
    = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

}  // namespace

void keep_attributes(int fd, const std::string &old_path, const os::file_status &old,
                     const std::string &name)
{
    security was;
    if (!was.read(GetNamedSecurityInfoA(old_path.c_str(), SE_FILE_OBJECT, kept_security, &was.owner,
                                        &was.group, &was.dacl, nullptr, &was.descriptor)))
        fail(status_file, name + ": cannot read the file's security descriptor");
    const HANDLE handle = os::windows::handle_of(fd);
    security fresh;
    // The descriptor is set only where it differs: one written again may
    // come back otherwise where rights are kept in another form.
    if (fresh.read(GetSecurityInfo(handle, SE_FILE_OBJECT, kept_security, &fresh.owner, &fresh.group,
                                   &fresh.dacl, nullptr, &fresh.descriptor))
        && fresh.same_as(was))
        return;
    const SECURITY_INFORMATION protection
        = was.protected_dacl ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
    DWORD result = SetSecurityInfo(handle, SE_FILE_OBJECT, kept_security | protection, was.owner,
                                   was.group, was.dacl, nullptr);
    if (result != ERROR_SUCCESS) {
        fprintf(stderr, "kwi: %s: cannot keep the owner and group (error %lu); the new file is yours\n",
                name.c_str(), static_cast<unsigned long>(result));
        result = SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection, nullptr,
                                 nullptr, was.dacl, nullptr);
    }
    if (result != ERROR_SUCCESS)
        fail(status_file, name + ": cannot give the new file the old one's security descriptor");
    if ((old.mode & 0066) != 0)
        fprintf(stderr, "kwi: %s: its security descriptor lets others at the file, and the new "
                        "file keeps it (kwi check reports it)\n",
                name.c_str());
}

void give_new_file_owner(int, const std::string &) {}

}  // namespace kwi_tool
