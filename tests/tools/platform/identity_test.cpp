// SPDX-License-Identifier: MIT
// Root and --user: whose links are followed, whose rights are used.
#include "command_fixture.h"

namespace {

// Whether uid 65534 can reach `directory`: a scratch directory under a
// private home (root's, mode 0700) is out of its reach.
bool reachable_by_nobody(const std::string &directory)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(setgid(65534) == 0 && setuid(65534) == 0 && access(directory.c_str(), X_OK) == 0 ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Why kwi cannot be run as uid 65534 on `directory` here, or empty: that
// needs root, and the directory (opened to others) within the user's reach.
std::string why_not_as_nobody(const std::string &directory)
{
    if (geteuid() != 0)
        return "needs root to run kwi as another user";
    if (chmod(directory.c_str(), 0755) != 0 || !reachable_by_nobody(directory))
        return directory + " is out of reach of uid 65534";
    return {};
}

// A new directory at `path` that belongs to uid 65534.
void make_nobodys_directory(const std::string &path, mode_t mode)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
}

// Root writes nothing its user could not: a user's link to a file of
// another owner is not followed, and check says why.
TEST_F(KwiCommand, AsRootFollowsALinkOnlyToItsOwnersFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string home = dir_.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    const std::string roots = dir_.file("roots-file");
    kwi_test::write_file(roots, {'k', 'e', 'e', 'p'});
    const std::string link = home + "/.Kwiauthority";
    ASSERT_EQ(symlink(roots.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);

    const result refused = kwi({"--file", link, "add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("(uid 65534) owns, to " + roots), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("(uid 0) owns"), std::string::npos) << refused.err;
    EXPECT_EQ(kwi_test::read_file(roots), (bytes{'k', 'e', 'e', 'p'}));
    const result check = kwi({"--file", link, "check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("kwi will not follow it"), std::string::npos) << check.out;

    // A link to its owner's own file is followed.
    const std::string users = dir_.file("users-file");
    kwi_test::write_file(users, {});
    ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(users.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    EXPECT_EQ(kwi({"--file", link, "add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"}).status, 0);
    EXPECT_EQ(read_entries(users).size(), 1u);

    // A new file in another user's directory that is not a home stays
    // root's, and kwi says so.
    const result made = kwi({"--file", home + "/made", "add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"});
    EXPECT_EQ(made.status, 0);
    EXPECT_NE(made.err.find("the new file belongs to root, in a directory of "), std::string::npos)
        << made.err;

    // The same rule for a link in a directory's place: the user's link to
    // root's directory leads root nowhere, to a file there or a new one,
    // and nothing is made there, not even the lock's files.
    const std::string roots_dir = dir_.file("roots-dir");
    ASSERT_EQ(mkdir(roots_dir.c_str(), 0700), 0);
    kwi_test::write_file(roots_dir + "/empty", {});
    const std::string dir_link = home + "/d";
    ASSERT_EQ(symlink(roots_dir.c_str(), dir_link.c_str()), 0);
    ASSERT_EQ(lchown(dir_link.c_str(), 65534, 65534), 0);
    for (const char *name : {"/empty", "/newfile"}) {
        SCOPED_TRACE(name);
        const result through = kwi({"--file", dir_link + name, "add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"});
        EXPECT_EQ(through.status, 3);
        EXPECT_NE(through.err.find("will not follow the symbolic link " + dir_link + ", which nobody (uid 65534) owns"),
                  std::string::npos)
            << through.err;
        const result forced = kwi({"--file", dir_link + name, "add", "--force", "258", "lab-7", "0", "AUTH-ALPHA", "d1"});
        EXPECT_EQ(forced.status, 3);
        EXPECT_NE(kwi({"--file", dir_link + name, "check"}).out.find("[link-refused]"), std::string::npos);
    }
    // Nor does the user's link to a file not made yet in root's directory.
    const std::string dangling = home + "/dangling";
    ASSERT_EQ(symlink((roots_dir + "/made-for-root").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(lchown(dangling.c_str(), 65534, 65534), 0);
    const result not_made = kwi({"--file", dangling, "add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"});
    EXPECT_EQ(not_made.status, 3);
    EXPECT_NE(not_made.err.find("would be made in a directory that root (uid 0) owns"), std::string::npos)
        << not_made.err;
    EXPECT_EQ(kwi_test::read_file(roots_dir + "/empty"), bytes{});
    size_t in_roots_dir = 0;
    for (const auto &e : std::filesystem::directory_iterator(roots_dir)) {
        (void)e;
        ++in_roots_dir;
    }
    EXPECT_EQ(in_roots_dir, 1u);
}

// --user runs the whole command as the user: the file is theirs, made
// with their rights alone.
TEST_F(KwiCommand, RunsAsTheUserThatUserNames)
{
    if (geteuid() != 0) {
        EXPECT_EQ(kwi(on({"--user", "65534", "list"})).status, 2);
        GTEST_SKIP() << "needs root for the rest";
    }
    if (const std::string why = why_not_as_nobody(dir_.path()); !why.empty())
        GTEST_SKIP() << why;
    const std::string home = dir_.file("home");
    make_nobodys_directory(home, 0755);
    const std::string file = home + "/auth";
    const result r = kwi({"--user", "65534", "--file", file, "add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const struct passwd *nobody = getpwuid(65534);
    ASSERT_NE(nobody, nullptr);
    // Root scripting many users' files sees whose each one is.
    EXPECT_EQ(r.err, "kwi: as " + std::string(nobody->pw_name) + " (uid 65534): " + file + "\n");
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Root checking for the user judges ownership against the user.
    const result check = kwi({"--user", "65534", "--file", file, "check"});
    EXPECT_EQ(check.out.find("foreign-owner"), std::string::npos) << check.out;
    EXPECT_NE(kwi({"--file", file, "check"}).out.find("[foreign-owner]: the file belongs to"),
              std::string::npos);
    // Root's rights are gone: a file only root may write stays as it was.
    const std::string roots = dir_.file("roots");
    kwi_test::write_file(roots, {});
    ASSERT_EQ(chmod(roots.c_str(), 0644), 0);
    EXPECT_EQ(kwi({"--user", "65534", "--file", roots, "add", "258", "a", "0", "AUTH-ALPHA", "d1"}).status, 3);
    EXPECT_EQ(kwi_test::read_file(roots), bytes{});
    EXPECT_EQ(kwi(on({"--user", "no-such-user-here", "list"})).status, 2);
    // The user's own default file, whatever root's environment names; and
    // root is a user like any other.
    setenv("KWIAUTHORITY", dir_.file("roots-shared").c_str(), 1);
    const result own_default = kwi({"--user", "65534", "path"});
    const result as_root = kwi({"--user", "root", "path"});
    unsetenv("KWIAUTHORITY");
    EXPECT_EQ(own_default.out, std::string(nobody->pw_dir) + "/.Kwiauthority\n") << own_default.err;
    EXPECT_EQ(as_root.status, 0) << as_root.err;
    // Nor do root's groups go with the user: a directory that only root's
    // group may enter stays shut, whatever groups root held.
    const std::string group_only = dir_.file("group-only");
    ASSERT_EQ(mkdir(group_only.c_str(), 0750), 0);
    ASSERT_EQ(chown(group_only.c_str(), 0, 0), 0);
    kwi_test::write_file(group_only + "/auth", kwi_test::encode(kwi_test::sample_entries()));
    ASSERT_EQ(chmod((group_only + "/auth").c_str(), 0644), 0);
    const result shut = kwi({"--user", "65534", "--file", group_only + "/auth", "list"}, {},
                            [] { (void)!setgroups(1, std::vector<gid_t>{0}.data()); });
    EXPECT_EQ(shut.status, 3) << shut.out;
    EXPECT_NE(shut.err.find("Permission denied"), std::string::npos) << shut.err;
    chmod(dir_.path().c_str(), 0700);
}

// A rewrite as the user keeps the group the file is shared with, or
// changes nothing: a service that reads it through the group keeps it.
TEST_F(KwiCommand, KeepsTheGroupTheFileIsSharedWith)
{
    if (const std::string why = why_not_as_nobody(dir_.path()); !why.empty())
        GTEST_SKIP() << why;
    const std::string home = dir_.file("home");
    make_nobodys_directory(home, 0755);
    const std::string file = home + "/auth";
    const bytes before = kwi_test::encode(kwi_test::sample_entries());
    const struct {
        mode_t mode;
        int status;
        const char *said;
    } cases[] = {
        // root's group, which the user is not in
        {0640, 3, "the file is shared with the group "},
        {0600, 0, "cannot keep the group"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        kwi_test::write_file(file, before);
        ASSERT_EQ(chown(file.c_str(), 65534, 0), 0);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        const ino_t inode = inode_of(file);
        const result r = kwi({"--user", "65534", "--file", file, "add", "258", "lab-9", "0", "AUTH-ALPHA", "d1"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(inode_of(file) == inode, c.status != 0);
    }
    EXPECT_NE(kwi({"--file", file, "check"}).out.find("mode 0600"), std::string::npos);
    chmod(dir_.path().c_str(), 0700);
}

// In a sticky shared directory, another user's companion file blocks a
// writer that may not remove it: kwi says whose it is and why it stays.
TEST_F(KwiCommand, NamesTheOwnerOfACompanionItCannotRemove)
{
    if (const std::string why = why_not_as_nobody(dir_.path()); !why.empty())
        GTEST_SKIP() << why;
    const std::string shared = dir_.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string file = shared + "/auth";
    kwi_test::write_file(file, kwi_test::encode({{258, "lab-7", "0", "AUTH-ALPHA", "\xd1"}}));
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    kwi_test::write_file(file + "-l", {});  // root's
    const std::string why = "it belongs to root (uid 0), in the sticky directory " + shared;

    const result add = kwi({"--user", "65534", "--file", file, "add", "258", "lab-8", "0", "AUTH-ALPHA",
                            "d2", "--stale", "0", "--timeout", "0.2"});
    EXPECT_EQ(add.status, 4);
    EXPECT_NE(add.err.find("kwi cannot clear it: " + why), std::string::npos) << add.err;
    const result unlock = kwi({"--user", "65534", "--file", file, "unlock"});
    EXPECT_EQ(unlock.status, 3);
    EXPECT_NE(unlock.err.find("Operation not permitted; " + why), std::string::npos) << unlock.err;
    const result check = kwi({"--user", "65534", "--file", file, "check", "--stale", "0"});
    EXPECT_NE(check.out.find("kwi cannot remove it: " + why), std::string::npos) << check.out;
    EXPECT_TRUE(kwi_test::file_exists(file + "-l"));
    chmod(dir_.path().c_str(), 0700);
}

// A claim refused for permission is an error at once, not a wait: run as
// an unprivileged user (root may write anywhere) in a directory it may not
// write to. A wait would end at the deadline as a busy lock (status 4, "gave
// up after"); no clock is asked, which a slow machine would fool.
TEST_F(KwiCommand, RefusesAClaimThatCannotBeMadeAtOnce)
{
    chmod(dir_.path().c_str(), 0755);
    // As another user through --user: kwi starts as root, so that user need
    // not reach the build tree, wherever it lies.
    std::vector<std::string> args = on({"add", "1", "a", "b", "c", "00"});
    if (geteuid() == 0)
        args.insert(args.begin(), {"--user", "65534"});
    const result r = kwi(args);
    chmod(dir_.path().c_str(), 0700);
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run kwi as another user";
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("gave up after"), std::string::npos) << r.err;
}

}  // namespace
