// SPDX-License-Identifier: MIT
// The file name from the environment, on every platform.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "kwi.h"

namespace {

using kwi_test::scoped_env;
using std::nullopt;
using std::optional;
using std::string;

// Turns a null result into nullopt, so that the comparison is by content and a missing name can be
// expected like any other.
optional<string> file_name()
{
    const char *path = KwiFileName();
    return path ? optional<string>(path) : nullopt;
}

TEST(PortableFileName, FollowsTheEnvironment)
{
    const string long_user(200, 'u');
    // The rows fix the precedence: authority is taken verbatim, then home, then user. A home of
    // "/" gains no second slash, while "/home/u/" keeps its own and gets another; a 200-character
    // user is cut to 120.
    const struct {
        optional<string> authority, home, user;
        optional<string> path;
    } cases[] = {
        {"C:/srv/authority", "/home/u", "guest", "C:/srv/authority"},
        {nullopt, "/home/u", "guest", "/home/u/.Kwiauthority"},
        {nullopt, "/", nullopt, "/.Kwiauthority"},
        {nullopt, "/home/u/", nullopt, "/home/u//.Kwiauthority"},
        {nullopt, nullopt, "guest", "/users/guest/.Kwiauthority"},
        {nullopt, nullopt, long_user, "/users/" + long_user.substr(0, 120) + "/.Kwiauthority"},
        {nullopt, nullopt, nullopt, nullopt},
    };
    for (const auto &c : cases) {
        scoped_env authority("KWIAUTHORITY", c.authority);
        scoped_env home("HOME", c.home);
        scoped_env user("USERNAME", c.user);
        EXPECT_EQ(file_name(), c.path);
    }
}

}  // namespace
