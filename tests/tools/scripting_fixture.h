// SPDX-License-Identifier: MIT
// scripting_fixture.h - the fixture of the tests of kwi as scripts and
// administrators use it, and the entries that a careless text form would
// take for something else.
#ifndef KWI_TESTS_TOOLS_SCRIPTING_FIXTURE_H
#define KWI_TESTS_TOOLS_SCRIPTING_FIXTURE_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kwi_runner.h"

// One fixture for the test files of a binary: GoogleTest asks that a
// suite's tests share it, so it is not file-local; the helpers are inline.
using kwi_test::bytes;
using kwi_test::entry_spec;
using kwi_test::kwi;
using kwi_test::read_entries;
using kwi_test::inode_of;
using kwi_test::result;

inline std::string every_byte()
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    return all;
}

// Strings that a careless text form would take for something else.
inline std::vector<entry_spec> awkward_entries()
{
    const std::string longest(65535, 'x');
    return {
        {258, every_byte(), every_byte(), every_byte(), every_byte()},
        {0, "", "", "", ""},
        {65535, "", "", "AUTH-GAMMA", "\x03"},
        {258, "hex:41", "\"\"", "a b", "\x01"},
        {259, "#lab", "0\t1", "AUTH-ALPHA\r", "\x02"},
        {260, "caf\xc3\xa9", "\xe9", "\xc2\x85", std::string(1, '\0')},
        {261, "-", "\\", "hex:", "\x04"},
        {262, longest, std::string(65535, '\xff'), longest, std::string(65535, '\0')},
    };
}

class Scripting : public testing::Test {
protected:
    std::vector<std::string> on(std::vector<std::string> args, const std::string &file) const
    {
        args.insert(args.begin(), {"--file", file});
        return args;
    }
    std::vector<std::string> on(std::vector<std::string> args) const { return on(std::move(args), file_); }

    kwi_test::temp_dir dir_;
    std::string file_ = dir_.file("authority");
};

#endif
