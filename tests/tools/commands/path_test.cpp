// SPDX-License-Identifier: MIT
// kwi path: the file the options and the environment name.
#include "command_fixture.h"

namespace {

// Without --file the file comes from KWIAUTHORITY, else HOME.
TEST_F(KwiCommand, FindsTheFileFromTheEnvironment)
{
    const std::string home = dir_.file("home");
    // Nothing is put in this directory, so kwi must name the file even though none exists.
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const struct {
        const char *authority;  // nullptr: unset
        std::string expected;
    } cases[] = {
        {nullptr, home + "/.Kwiauthority"},
        {"/named/by/the/variable", "/named/by/the/variable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        // -u drops a KWIAUTHORITY inherited from the tester's shell, which would defeat the first
        // case. HOME is set in both cases, so the second shows that the variable wins over it.
        std::vector<std::string> args = {"env", "-u", "KWIAUTHORITY", "HOME=" + home};
        if (c.authority != nullptr)
            args.push_back(std::string("KWIAUTHORITY=") + c.authority);
        args.insert(args.end(), {KWI_COMMAND, "path"});
        // popen passes this to a shell: the quotes keep an argument with spaces as one word.
        const std::string command = [&] {
            std::string text;
            for (const std::string &a : args)
                text += "'" + a + "' ";
            return text;
        }();
        FILE *run = popen(command.c_str(), "r");
        ASSERT_NE(run, nullptr);
        char line[4096] = "";
        // Checked only after pclose, so that a failed read still reaps the child.
        const bool got = fgets(line, sizeof line, run) != nullptr;
        EXPECT_EQ(pclose(run), 0);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(line), c.expected + "\n");
    }
}

}  // namespace
