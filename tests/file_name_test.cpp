// SPDX-License-Identifier: MIT
// The authority file name and its path cache. Each case that depends on a
// fresh cache runs in a child process of its own.
#include <string.h>

#include <gtest/gtest.h>

#include "alloc_watch.h"
#include "fake_system.h"
#include "fixtures.h"
#include "kwi.h"

namespace {

using kwi_test::alloc_watch;
using kwi_test::run_in_child;
using kwi_test::scoped_env;
using std::nullopt;
using std::optional;
using std::string;

struct environment {
    optional<string> authority, home, user;
};

// Sets exactly the three variables for the scope.
struct scoped_environment {
    explicit scoped_environment(const environment &e)
        : authority("KWIAUTHORITY", e.authority), home("HOME", e.home),
          user("USERNAME", e.user)
    {
    }
    scoped_env authority, home, user;
};

optional<string> file_name(alloc_watch &watch)
{
    const char *path = watch.call(KwiFileName);
    return path ? optional<string>(path) : nullopt;
}

TEST(FileName, FormsOrRefusesThePathFromTheEnvironment)
{
    const string long_user(200, 'u');
    const string long_home = "/" + string(9999, 'h');
    const struct {
        const char *what;
        environment env;
        optional<string> path;
        optional<size_t> allocated;  // the one block asked for, if any
    } cases[] = {
        {"KWIAUTHORITY wins, unchanged", {"/srv/a", "/home/u", "guest"}, "/srv/a", nullopt},
        {"KWIAUTHORITY empty", {"", "/home/u", nullopt}, "", nullopt},
        {"HOME", {nullopt, "/home/u", "guest"}, "/home/u/.Kwiauthority", 22},
        {"HOME of /", {nullopt, "/", nullopt}, "/.Kwiauthority", 16},
        {"HOME with a trailing slash", {nullopt, "/home/u/", nullopt}, "/home/u//.Kwiauthority", 23},
        {"HOME of two slashes", {nullopt, "//", nullopt}, "///.Kwiauthority", 17},
        {"HOME empty", {nullopt, "", "guest"}, "/.Kwiauthority", 15},
        {"USERNAME", {nullopt, nullopt, "guest"}, "/users/guest/.Kwiauthority", 27},
        {"USERNAME empty", {nullopt, nullopt, ""}, "/users//.Kwiauthority", 22},
        {"USERNAME of 200 characters", {nullopt, nullopt, long_user},
         "/users/" + long_user.substr(0, 120) + "/.Kwiauthority", 142},
        {"HOME of 10,000 characters", {nullopt, long_home, nullopt},
         long_home + "/.Kwiauthority", 10015},
        {"nothing set", {nullopt, nullopt, nullopt}, nullopt, nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_in_child([&] {
                      scoped_environment env(c.env);
                      alloc_watch watch;
                      EXPECT_EQ(file_name(watch), c.path);
                      std::vector<size_t> sizes;
                      for (const auto &a : watch.allocations())
                          sizes.push_back(a.size);
                      EXPECT_EQ(sizes, c.allocated ? std::vector<size_t>{*c.allocated}
                                                   : std::vector<size_t>{});
                      EXPECT_EQ(kwi_test::library_exit_handlers(), c.allocated ? 1u : 0u);
                  }),
                  0);
    }
}

TEST(FileName, ReusesTheBlockForAShorterPathAndGrowsToTheExactSize)
{
    // A fresh path cache: the case runs in a child of its own.
    EXPECT_EQ(run_in_child([] {
        scoped_env authority("KWIAUTHORITY", nullopt);
        scoped_env home("HOME", "/home/longer-name");
        alloc_watch watch;
        const char *first = watch.call(KwiFileName);
        ASSERT_NE(first, nullptr);

        setenv("HOME", "/home/u", 1);
        EXPECT_EQ(watch.call(KwiFileName), first);
        EXPECT_STREQ(first, "/home/u/.Kwiauthority");  // the held pointer sees the new path

        setenv("HOME", "/home/a-much-longer-name", 1);
        const char *grown = watch.call(KwiFileName);
        EXPECT_STREQ(grown, "/home/a-much-longer-name/.Kwiauthority");
        ASSERT_EQ(watch.allocation_count(), 2u);
        EXPECT_EQ(watch.allocations()[1].size, strlen(grown) + 1);
        ASSERT_EQ(watch.frees().size(), 1u);
        EXPECT_EQ(watch.frees()[0].pointer, first);  // released before the new one
        EXPECT_EQ(kwi_test::library_exit_handlers(), 1u);

        // KWIAUTHORITY is returned as it is; the cached path is left alone.
        scoped_env set("KWIAUTHORITY", "/srv/kwi");
        EXPECT_STREQ(watch.call(KwiFileName), "/srv/kwi");
        EXPECT_STREQ(grown, "/home/a-much-longer-name/.Kwiauthority");
    }),
              0);
}

TEST(FileName, RecoversFromAFailedAllocation)
{
    KWI_REQUIRE_ALLOCATION_FAILURES();
    // A fresh path cache: the case runs in a child of its own.
    EXPECT_EQ(run_in_child([] {
        scoped_env authority("KWIAUTHORITY", nullopt);
        scoped_env home("HOME", "/home/u");
        {
            alloc_watch watch(0);
            EXPECT_EQ(watch.call(KwiFileName), nullptr);
            EXPECT_EQ(kwi_test::library_exit_handlers(), 0u);
        }
        {
            alloc_watch watch;
            EXPECT_STREQ(watch.call(KwiFileName), "/home/u/.Kwiauthority");
            EXPECT_EQ(watch.allocation_count(), 1u);
            EXPECT_EQ(kwi_test::library_exit_handlers(), 1u);
        }
        // A held block is released before the failing request for a larger one.
        setenv("HOME", "/home/a-longer-one", 1);
        {
            alloc_watch watch(0);
            EXPECT_EQ(watch.call(KwiFileName), nullptr);
            EXPECT_EQ(watch.frees().size(), 0u);  // it was allocated before this watch
            EXPECT_EQ(watch.foreign_frees(), 1u);
        }
        // Size 0 after the failure: even a short path allocates again.
        setenv("HOME", "/h", 1);
        alloc_watch watch;
        EXPECT_STREQ(watch.call(KwiFileName), "/h/.Kwiauthority");
        ASSERT_EQ(watch.allocation_count(), 1u);
        EXPECT_EQ(watch.allocations()[0].size, 17u);
        EXPECT_EQ(kwi_test::library_exit_handlers(), 1u);
    }),
              0);
}

TEST(FileName, AllocatesAfreshAfterTheExitTimeRelease)
{
    // A fresh path cache: the case runs in a child of its own.
    EXPECT_EQ(run_in_child([] {
        scoped_env authority("KWIAUTHORITY", nullopt);
        scoped_env home("HOME", "/home/a-long-home");
        alloc_watch watch;
        const char *first = watch.call(KwiFileName);
        ASSERT_EQ(kwi_test::library_exit_handlers(), 1u);
        watch.call(kwi_test::run_library_exit_handlers);
        ASSERT_NE(watch.freed(first), nullptr);

        // The recorded size would fit; the missing block forces an allocation.
        setenv("HOME", "/h", 1);
        EXPECT_STREQ(watch.call(KwiFileName), "/h/.Kwiauthority");
        EXPECT_EQ(watch.allocation_count(), 2u);
        EXPECT_EQ(kwi_test::library_exit_handlers(), 1u);
    }),
              0);
}

}  // namespace
