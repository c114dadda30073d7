// SPDX-License-Identifier: MIT
// kwi lock-status and unlock.
#include "command_fixture.h"

namespace {

TEST_F(KwiCommand, ShowsAndClearsTheLock)
{
    kwi_test::write_file(file_, kwi_test::encode(kwi_test::sample_entries()));
    EXPECT_NE(kwi(on({"lock-status"})).out.find("state: free"), std::string::npos);
    ASSERT_EQ(KwiLockAuth(file_.c_str(), 1, 0, 60), KWI_LOCK_SUCCESS);
    EXPECT_NE(kwi(on({"lock-status"})).out.find("state: held\nlock file: " + file_ + "-l, file, "),
              std::string::npos);

    // Held by another program: kwi gives up at its deadline, says who holds
    // the lock and how to clear it, and leaves no claim behind.
    const auto start = std::chrono::steady_clock::now();
    const result busy = kwi(on({"add", "--timeout", "1", "1", "a", "b", "c", "00"}));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(busy.status, 4);
    EXPECT_NE(busy.err.find(file_ + "-l holds the lock"), std::string::npos) << busy.err;
    EXPECT_NE(busy.err.find("kwi --file " + file_ + " unlock"), std::string::npos) << busy.err;
    EXPECT_GE(waited, 0.9);
    // kwi's own account of its wait, which no slow machine lengthens: the
    // deadline given, not the default's 20 s.
    EXPECT_NE(busy.err.find("gave up after 1."), std::string::npos) << busy.err;
    EXPECT_FALSE(kwi_test::file_exists(file_ + "-c"));

    // A dangling link at the claim's name shows, and unlock clears both.
    ASSERT_EQ(symlink(dir_.file("nowhere").c_str(), (file_ + "-c").c_str()), 0);
    const result status = kwi(on({"lock-status", "--json"}));
    EXPECT_NE(status.out.find("\"state\":\"held and claimed\""), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\"kind\":\"dangling symbolic link\""), std::string::npos) << status.out;
    const result unlocked = kwi(on({"unlock"}));
    EXPECT_NE(unlocked.out.find("removed " + file_ + "-l (file"), std::string::npos) << unlocked.out;
    EXPECT_NE(unlocked.out.find("removed " + file_ + "-c (dangling symbolic link"), std::string::npos);
    EXPECT_NE(kwi(on({"lock-status"})).out.find("state: free"), std::string::npos);
    EXPECT_EQ(kwi(on({"add", "1", "a", "b", "c", "00"})).status, 0);

    // A claim alone blocks as well, and the message says it is a claim;
    // unlock removes it and says the lock file was not there.
    kwi_test::write_file(file_ + "-c", {});
    const result claimed = kwi(on({"add", "--timeout", "0.3", "1", "a", "b", "c", "01"}));
    EXPECT_EQ(claimed.status, 4);
    EXPECT_NE(claimed.err.find(file_ + "-c claims the next turn"), std::string::npos) << claimed.err;
    const result only_claim = kwi(on({"unlock"}));
    EXPECT_EQ(only_claim.status, 0);
    EXPECT_NE(only_claim.out.find("no " + file_ + "-l"), std::string::npos) << only_claim.out;
    EXPECT_NE(only_claim.out.find("removed " + file_ + "-c"), std::string::npos) << only_claim.out;
    EXPECT_FALSE(kwi_test::file_exists(file_ + "-c"));
}

}  // namespace
