// SPDX-License-Identifier: MIT
// command_fixture.h - the fixture of the kwi command's end-to-end tests:
// kwi run on a scratch file, and the helpers that several test files use.
#ifndef KWI_TESTS_TOOLS_COMMAND_FIXTURE_H
#define KWI_TESTS_TOOLS_COMMAND_FIXTURE_H

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <fstream>
#include <thread>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_watch.h"
#include "fixtures.h"
#include "kwi.h"
#include "kwi_runner.h"

// One fixture for the test files of a binary: GoogleTest asks that a
// suite's tests share it, so it is not file-local; the helpers are inline.
using kwi_test::bytes;
using kwi_test::drain;
using kwi_test::entry_spec;
using kwi_test::kwi;
using kwi_test::inode_of;
using kwi_test::mode_of;
using kwi_test::read_entries;
using kwi_test::result;
using kwi_test::running_kwi;
using kwi_test::start_kwi;

// For a kwi started from a test: no file it writes may grow past 4096
// bytes, as under a user's file size limit.
inline void limit_files_to_4096_bytes()
{
    kwi_test::keep_coverage_counts_apart();
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
}

class KwiCommand : public testing::Test {
protected:
    std::vector<std::string> on(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"--file", file_});
        return args;
    }
    kwi_test::temp_dir dir_;
    std::string file_ = dir_.file("authority");
};

#endif
