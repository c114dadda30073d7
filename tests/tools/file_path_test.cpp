// SPDX-License-Identifier: MIT
// The kwi command's file-path unit: where a file's companions and
// temporary files go, and under what name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "file_path.h"
#include "fixtures.h"

namespace {

// A file directly in the root directory has "/" as its directory, not the
// empty string that would put its temporary file in the current one.
TEST(FilePath, SplitsAPathIntoItsDirectoryAndName)
{
    const struct {
        const char *path, *directory, *name;
    } cases[] = {
        {"/authority", "/", "authority"},
        {"authority", ".", "authority"},
        {"home/authority", "home", "authority"},
        {"/home/user/.authority", "/home/user", ".authority"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(kwi_tool::directory_of(c.path), c.directory);
        EXPECT_EQ(kwi_tool::base_name(c.path), c.name);
    }
}

// A writer that came, wrote and went between kwi's first look at a named
// pipe and its second open is still read, not waited for in vain.
TEST(FilePath, ReadsWhatAPipesWriterLeftBeforeTheSecondOpen)
{
    kwi_test::temp_dir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int probe = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "ab", 2), 2);
    close(writer);
    kwi_tool::os::file_status looked_at;
    ASSERT_TRUE(kwi_tool::os::examine(probe, &looked_at));
    const int status = kwi_test::run_in_child([&] {
        alarm(10);  // a second open that waits for a writer never returns
        const int fd = kwi_tool::reopen_pipe_for_reading(fifo, looked_at);
        char got[4] = {};
        if (read(fd, got, sizeof got) != 2 || std::string(got) != "ab" || read(fd, got, sizeof got) != 0)
            _exit(1);
    });
    EXPECT_EQ(status, 0);
    close(probe);
}

}  // namespace
