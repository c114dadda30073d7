// SPDX-License-Identifier: MIT
// The lock on a real file system, on every platform.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "kwi.h"

namespace {

using kwi_test::file_exists;

TEST(PortableLock, TakesTimesOutClearsAndReleases)
{
    kwi_test::temp_dir dir;
    const std::string file = dir.file("authority");
    ASSERT_EQ(KwiLockAuth(file.c_str(), 1, 0, 60), KWI_LOCK_SUCCESS);
    EXPECT_TRUE(file_exists(file + "-l"));
    EXPECT_FALSE(file_exists(file + "-c"));

    // Busy: the move finds the lock file; the claim stays.
    EXPECT_EQ(KwiLockAuth(file.c_str(), 2, 0, 60), KWI_LOCK_TIMEOUT);
    EXPECT_TRUE(file_exists(file + "-c"));
    EXPECT_EQ(KwiLockAuth(file.c_str(), 0, 0, 60), KWI_LOCK_TIMEOUT);

    // A stale age of 0 clears both and takes the lock.
    EXPECT_EQ(KwiLockAuth(file.c_str(), 1, 0, 0), KWI_LOCK_SUCCESS);
    EXPECT_FALSE(file_exists(file + "-c"));
    EXPECT_EQ(KwiUnlockAuth(file.c_str()), 1);
    EXPECT_FALSE(file_exists(file + "-l"));
    EXPECT_EQ(KwiUnlockAuth(file.c_str()), 1);
}

TEST(PortableLock, RefusesBadPathsAndMissingDirectories)
{
    kwi_test::temp_dir dir;
    const std::string too_long = dir.path() + "/" + std::string(1023 - dir.path().size() - 1, 'a');
    ASSERT_EQ(too_long.size(), 1023u);
    EXPECT_EQ(KwiLockAuth(too_long.c_str(), 1, 0, 0), KWI_LOCK_ERROR);
    EXPECT_EQ(KwiUnlockAuth(too_long.c_str()), 0);
    EXPECT_EQ(KwiLockAuth(nullptr, 1, 0, 0), KWI_LOCK_ERROR);
    const std::string missing = dir.file("no-such-dir/authority");
    EXPECT_EQ(KwiLockAuth(missing.c_str(), 3, 1, 60), KWI_LOCK_ERROR);
}

}  // namespace
