// SPDX-License-Identifier: MIT
// The kwi command's file-path unit: where a file's companions and
// temporary files go, and under what name.
#include <string>

#include <gtest/gtest.h>

#include "file_path.h"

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

}  // namespace
