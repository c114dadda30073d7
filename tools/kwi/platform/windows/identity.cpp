// SPDX-License-Identifier: MIT
// Whose rights kwi uses on Windows: the process's own. Windows has no
// switch to another user within a process, and no symbolic link of
// another user that an administrator's kwi would follow unasked; rights
// are judged by the security descriptor.
#include "system_headers.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "files.h"
#include "identity.h"
#include "status.h"
#include "win32_support.h"

namespace kwi_tool {

using namespace os::windows;

os::user_id os::current_user()
{
    std::vector<unsigned char> sid = my_sid();
    return sid.empty() ? 0 : number_of(sid.data());
}

void become_user(const std::string &)
{
    fail(status_usage, "--user is not available on Windows: run kwi as that user");
}

std::string describe_user(os::user_id uid) { return "the user numbered " + std::to_string(uid); }

bool may_follow(os::user_id, os::user_id) { return true; }

bool home_owner(const std::string &, os::user_id *, os::group_id *) { return false; }

namespace {

std::string account_name(PSID sid)
{
    char name[256];
    char domain[256];
    DWORD name_size = sizeof name;
    DWORD domain_size = sizeof domain;
    SID_NAME_USE use;
    if (LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use))
        return domain_size > 0 ? std::string(domain) + "\\" + name : std::string(name);
    char *text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return "an unknown user";
    std::string result = text;
    LocalFree(text);
    return result;
}

}  // namespace

std::optional<std::string> foreign_owner(const std::string &target, const os::file_status &)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(target.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<unsigned char> me = my_sid();
    std::optional<std::string> problem;
    if (owner != nullptr && !me.empty() && !EqualSid(owner, me.data()))
        problem = "the file belongs to " + account_name(owner) + ", not to " + account_name(me.data());
    LocalFree(descriptor);
    return problem;
}

std::string why_not_removable(const std::string &path)
{
    const std::string dir = os::directory_of(path);
    if (!os::may_write_directory(dir))
        return "you may not write to " + dir;
    return {};
}

}  // namespace kwi_tool
