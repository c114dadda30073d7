// SPDX-License-Identifier: MIT
// What a rewrite keeps of the file it replaces.
#include "command_fixture.h"

namespace {

// A group of the caller's other than its effective group, if it has one.
std::optional<gid_t> another_group_of_the_caller()
{
    if (geteuid() == 0)
        return getegid() == 65534 ? gid_t{1} : gid_t{65534};
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    for (gid_t group : groups)
        if (group != getegid())
            return group;
    return std::nullopt;
}

// A symbolic link's target is rewritten and the link stays; a dangling
// link is an error; a file with other hard links is not split silently.
TEST_F(KwiCommand, KeepsTheFilesIdentity)
{
    const std::string target = dir_.file("target");
    kwi_test::write_file(target, kwi_test::encode(kwi_test::sample_entries()));
    ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"})).status, 0);
    struct stat status;
    ASSERT_EQ(lstat(file_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(read_entries(target).size(), kwi_test::sample_entries().size() + 1);
    EXPECT_FALSE(kwi_test::file_exists(target + "-l"));  // the lock is beside the path given

    // A link made before its file (as dotfile managers make them) leads to
    // a new file at its target; one whose target has no directory fails.
    const std::string dangling = dir_.file("dangling");
    ASSERT_EQ(symlink(dir_.file("made-later").c_str(), dangling.c_str()), 0);
    const result later = kwi({"--file", dangling, "add", "258", "a", "0", "AUTH-ALPHA", "00"});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(read_entries(dir_.file("made-later")).size(), 1u);
    EXPECT_EQ(mode_of(dir_.file("made-later")), 0600u);
    ASSERT_EQ(lstat(dangling.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    const std::string nowhere = dir_.file("nowhere");
    ASSERT_EQ(symlink(dir_.file("no-dir/file").c_str(), nowhere.c_str()), 0);
    const result r = kwi({"--file", nowhere, "add", "258", "a", "0", "AUTH-ALPHA", "00"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("symbolic link to a file that does not exist, in a directory that does not exist"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(kwi_test::file_exists(dir_.file("no-dir")));

    // Owner, group and mode stay on a rewrite.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(target.c_str(), 0400), 0);
        ASSERT_EQ(kwi(on({"add", "258", "lab-9", "0", "AUTH-ALPHA", "d1"})).status, 0);
        ASSERT_EQ(stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
        EXPECT_EQ(status.st_mode & 07777, 0400u);
    }
    // The caller's own file, shared through another group of the caller's
    // (root is in every group), keeps that group.
    if (const std::optional<gid_t> group = another_group_of_the_caller()) {
        ASSERT_EQ(chown(target.c_str(), geteuid(), *group), 0);
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        ASSERT_EQ(kwi(on({"add", "258", "lab-10", "0", "AUTH-ALPHA", "d1"})).status, 0);
        ASSERT_EQ(stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, geteuid());
        EXPECT_EQ(status.st_gid, *group);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }

    const std::string second = dir_.file("second");
    ASSERT_EQ(link(target.c_str(), second.c_str()), 0);
    const bytes before = kwi_test::read_file(target);
    const result split = kwi({"--file", second, "remove", "258", "lab-7", "0"});
    EXPECT_EQ(split.status, 3);
    EXPECT_NE(split.err.find("hard links"), std::string::npos) << split.err;
    EXPECT_EQ(kwi_test::read_file(second), before);
    EXPECT_EQ(kwi({"--file", second, "remove", "--force", "258", "lab-7", "0"}).status, 0);
}

// A rewrite keeps the owner's and the group's bits, never others', and says
// when it took others' away.
TEST_F(KwiCommand, KeepsTheGroupsModeButNeverOthers)
{
    const struct {
        mode_t before;
        mode_t after;
    } modes[] = {{0600, 0600}, {0400, 0400}, {0640, 0640}, {0660, 0660},
                 {0644, 0640}, {0606, 0600}, {0666, 0660}};
    for (const auto &m : modes) {
        SCOPED_TRACE(m.before);
        kwi_test::write_file(file_, kwi_test::encode(kwi_test::sample_entries()));
        ASSERT_EQ(chmod(file_.c_str(), m.before), 0);
        const result r = kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mode_of(file_), m.after);
        EXPECT_EQ(r.err.find("others had access") != std::string::npos, (m.before & 0007) != 0)
            << r.err;
    }
}

std::optional<std::string> attribute_of(const std::string &path, const char *name)
{
    char value[4096];
    const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    if (size < 0)
        return std::nullopt;
    return std::string(value, static_cast<size_t>(size));
}

// Extended attributes, an access control list among them, survive a rewrite.
TEST_F(KwiCommand, KeepsExtendedAttributesAndAccessControlLists)
{
    kwi_test::write_file(file_, kwi_test::encode(kwi_test::sample_entries()));
    ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
    if (setxattr(file_.c_str(), "user.kwi-test", "kept", 4, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
    const std::string grant = "setfacl -m u:65534:r " + file_ + " 2>/dev/null";
    const bool with_acl = system(grant.c_str()) == 0;
    const std::optional<std::string> acl = attribute_of(file_, "system.posix_acl_access");
    const mode_t mode = mode_of(file_);

    const result r = kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(attribute_of(file_, "user.kwi-test"), std::optional<std::string>("kept"));
    EXPECT_EQ(mode_of(file_), mode);
    if (!with_acl)
        GTEST_SKIP() << "setfacl is missing or the file system has no ACLs: only the attribute was checked";
    ASSERT_TRUE(acl.has_value());
    EXPECT_EQ(attribute_of(file_, "system.posix_acl_access"), acl);
}

}  // namespace
