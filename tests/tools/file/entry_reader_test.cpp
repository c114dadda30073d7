// SPDX-License-Identifier: MIT
// Only regular files are read.
#include "command_fixture.h"

namespace {

// Only regular files: the others are refused at once, without blocking.
TEST_F(KwiCommand, RefusesWhatIsNotAnAuthorityFile)
{
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        const char *message;
    } cases[] = {
        {fifo, "is a FIFO"},
        {"/dev/zero", "is a device"},
        {dir_.path(), "is a directory"},
    };
    for (const auto &c : cases) {
        for (const std::vector<std::string> &command :
             {std::vector<std::string>{"list"}, {"check"}, {"find", "258", "a", "0"},
              {"add", "258", "a", "0", "AUTH-ALPHA", "00"}}) {
            SCOPED_TRACE(c.path + " " + command[0]);
            std::vector<std::string> args = {"--file", c.path};
            args.insert(args.end(), command.begin(), command.end());
            const result r = kwi(args);
            EXPECT_EQ(r.status, 3);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
    // A rewrite tells so before it asks for the lock, which it may not be
    // able to take there (beside a device, a user cannot make its files):
    // a lock held already changes nothing.
    ASSERT_EQ(KwiLockAuth(fifo.c_str(), 1, 0, 60), KWI_LOCK_SUCCESS);
    const result r = kwi({"--file", fifo, "--timeout", "0", "add", "258", "a", "0", "AUTH-ALPHA", "00"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("is a FIFO"), std::string::npos) << r.err;
    KwiUnlockAuth(fifo.c_str());
}

}  // namespace
