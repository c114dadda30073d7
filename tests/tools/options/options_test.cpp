// SPDX-License-Identifier: MIT
// The command line: usage errors, file errors and options anywhere.
#include "command_fixture.h"

namespace {

// The order of the parts matters: the table and the loop of bad numbers need an authority file
// that does not exist yet, and the first add that succeeds comes only after them. A case that
// expects "does not exist yet" must therefore stay in the table.
TEST_F(KwiCommand, ReportsUsageAndFileErrors)
{
    // Status 2 goes with a line that is wrong in itself, 3 with data that cannot be read, and 1
    // with a command that needs entries when there is no file.
    const struct {
        std::vector<std::string> args;
        int status;
        // Matched as a part of the output, so a trailing space counts: "unknown option -x " fails
        // if the message for -xh names the whole cluster.
        const char *message;
    } cases[] = {
        {{"add", "65536", "a", "b", "AUTH-ALPHA", "00"}, 2, "FAMILY must be 0-65535"},
        {{"add", "-1", "a", "b", "AUTH-ALPHA", "00"}, 2, "unknown option"},
        {{"add", "258", "a", "b", "AUTH-ALPHA", "abc"}, 2, "odd number of hex digits"},
        {{"add", "258", "a", "b", "AUTH-ALPHA", "zz"}, 2, "not a hex digit"},
        {{"add", "258", "hex:0", "b", "AUTH-ALPHA", "00"}, 2, "odd number"},
        {{"add", "258", "a"}, 2, "wrong number of arguments"},
        {{"add", "258", "a", "b", "c", "--random", "0"}, 2, "--random must be a whole number from 1"},
        {{"add", "258", "a", "b", "c", "--random", "4", "--data-file", "x"}, 2, "give one"},
        {{"add", "--timeout", "-1", "258", "a", "b", "c", "00"}, 2, "--timeout must be"},
        // A number is its digits alone, as FAMILY is.
        {{"add", "--random", " 5", "258", "a", "b", "c"}, 2, "--random must be a whole number"},
        {{"add", "--stale", "+3", "258", "a", "b", "c", "00"}, 2, "--stale must be a whole number"},
        {{"add", "--timeout", "0x10", "258", "a", "b", "c", "00"}, 2, "--timeout must be"},
        {{"add", " 258", "a", "b", "c", "00"}, 2, "FAMILY must be 0-65535"},
        {{"add", "--stale=-5", "258", "a", "b", "c", "00"}, 2, "--stale must be"},
        {{"add", "--stale", "99999999999", "258", "a", "b", "c", "00"}, 2, "--stale must be"},
        {{"add", "--retries", "3", "258", "a", "b", "c", "00"}, 2, "--retries and --wait are gone"},
        {{"list", "--timeout", "5"}, 2, "--timeout is not an option of kwi list"},
        {{"list", "--force"}, 2, "--force is not an option of kwi list"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"add", "258", "a", "b", "c", "00", "extra"}, 2, "wrong number of arguments"},
        {{"add", "--data-file", "/nonexistent/data", "258", "a", "b", "c"}, 3, "No such file or directory"},
        {{"add", "--data-file", "/", "258", "a", "b", "c"}, 3, "not a regular file"},
        {{"-xh", "list"}, 2, "unknown option -x "},
        {{"-hx", "list"}, 2, "unknown option -x "},
        {{"list", "--bogus"}, 2, "unknown option --bogus "},
        {{"list"}, 1, "does not exist yet: it holds no entries"},
        {{"check"}, 1, "does not exist yet: it holds no entries"},
        {{"find", "258", "a", "b"}, 1, "does not exist yet: it holds no entries"},
        {{"export", "-o", "/dev/null"}, 1, "does not exist yet: it holds no entries"},
    };
    for (const auto &c : cases) {
        // Reads the first and last argument, so a case needs at least one; the empty command line
        // is tested apart, at the end.
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const result r = kwi(on(c.args));
        EXPECT_EQ(r.status, c.status);
        // check reports on standard output, as it reports every problem.
        EXPECT_NE((r.err + r.out).find(c.message), std::string::npos) << r.err;
    }
    // What a number's option refuses: nothing, a unit, an overflow, not a
    // number, no end.
    for (const char *option : {"--stale", "--timeout", "--random"}) {
        // Joined with "=", the empty value still reaches kwi, as "--stale=". The line also carries
        // 00 as data, yet with --random the complaint must be about the number.
        for (const char *value : {"", "5s", "99999999999999999999999", "nan", "inf", "1e999", "-0x1"}) {
            SCOPED_TRACE(std::string(option) + "=" + value);
            const result r = kwi(on({"add", std::string(option) + "=" + value, "258", "a", "b", "c", "00"}));
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(std::string(option) + " must be"), std::string::npos) << r.err;
        }
    }
    // Checked here because a later add creates the file: no refusal so far may have left one
    // behind.
    EXPECT_FALSE(kwi_test::file_exists(file_));
    // Data over the longest a count allows.
    const std::string big = dir_.file("big.bin");
    // One byte over the limit; the same file is then rewritten with 65535 bytes, which must be
    // taken, so both sides of the boundary are tried.
    kwi_test::write_file(big, bytes(65536, 0x11));
    const result too_big = kwi(on({"add", "--data-file", big, "258", "a", "b", "c"}));
    EXPECT_EQ(too_big.status, 3);
    EXPECT_NE(too_big.err.find("holds more than 65535 bytes"), std::string::npos) << too_big.err;
    kwi_test::write_file(big, bytes(65535, 0x11));
    EXPECT_EQ(kwi(on({"add", "--data-file", big, "258", "a", "b", "c"})).status, 0);
    // A path the system takes whose lock names would not fit.
    std::string long_path;
    // Each "./" names the same directory, so the path grows without leading elsewhere: 515 rounds
    // of two characters give 1030, already over 1022 before the directory and the name are added.
    while (long_path.size() < 1030)
        long_path += "./";
    long_path = dir_.path() + "/" + long_path + "authority";
    const result too_long = kwi({"--file", long_path, "add", "258", "a", "b", "c", "00"});
    EXPECT_EQ(too_long.status, 3);
    EXPECT_NE(too_long.err.find("too long to lock (1022 characters at most)"), std::string::npos)
        << too_long.err;
    // Standard input that fails to read: nothing is changed.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"add", "258", "a", "b", "c", "-"}, {"import", "-"}}) {
        // A directory can be opened for reading, but read on it fails with EISDIR, which gives a
        // real read error on descriptor 0 rather than an empty input.
        const result unreadable = kwi(on(args), {}, [] {
            const int directory = open("/", O_RDONLY);
            dup2(directory, 0);
        });
        EXPECT_EQ(unreadable.status, 3) << args[0];
        EXPECT_NE(unreadable.err.find(std::string("standard input: read failed: ") + strerror(EISDIR)),
                  std::string::npos)
            << unreadable.err;
    }
    // The path: given empty, or without a value, is a usage error.
    EXPECT_EQ(kwi({"--file", "", "list"}).status, 2);
    EXPECT_EQ(kwi({"--file=", "list"}).status, 2);
    EXPECT_EQ(kwi({"list", "--file"}).status, 2);
    // Secrets never appear in an error.
    const result bad = kwi(on({"add", "258", "a", "b", "AUTH-ALPHA", "5ec12e7zz"}));
    // The search is for the valid digits alone, without the "zz" that gets the argument refused,
    // so quoting even that part of it fails the test.
    EXPECT_EQ(bad.err.find("5ec12e7"), std::string::npos);
    EXPECT_EQ(kwi({"--help"}).status, 0);
    EXPECT_NE(kwi({"add", "--help"}).out.find("usage: kwi [--file PATH] add"), std::string::npos);
    EXPECT_EQ(kwi({"--version"}).out, "kwi 6.0.0\n");
    EXPECT_EQ(kwi({}).status, 2);
}

// Options go before or after the command, as --opt value or --opt=value,
// and "--" lets an argument start with "-".
TEST_F(KwiCommand, TakesOptionsAnywhere)
{
    ASSERT_EQ(kwi({"--file=" + file_, "add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"}).status, 0);
    // Without "--", -lab would be taken for an option, as -1 is in the table of errors.
    ASSERT_EQ(kwi({"add", "--file", file_, "--", "258", "-lab", "0", "AUTH-ALPHA", "d2"}).status, 0);
    ASSERT_EQ(kwi({"--timeout=5", "add", "258", "x", "0", "AUTH-ALPHA", "d3", "--file", file_}).status, 0);
    const std::vector<entry_spec> entries = read_entries(file_);
    // Stops the test before entries[1] is read from a shorter list. The three addresses differ, so
    // no add replaces another's entry.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].address, "-lab");
}

}  // namespace
