// SPDX-License-Identifier: MIT
// The kwi command, run end to end on scratch files.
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

namespace {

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
void limit_files_to_4096_bytes()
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

TEST_F(KwiCommand, AddsListsFindsAndRemoves)
{
    EXPECT_EQ(kwi(on({"path"})).out, file_ + "\n");
    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-BETA", "-"}), "0a0b\n").status, 0);
    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "-"}), "  c0ffee \n").status, 0);
    ASSERT_EQ(kwi(on({"add", "wild", "", "", "AUTH-GAMMA", "-", "--empty-data"}), "").status, 0);
    ASSERT_EQ(kwi(on({"add", "258", "lab-8", "0", "AUTH-ALPHA", "d1"})).status, 0);
    EXPECT_EQ(mode_of(file_), 0600u);

    const result list = kwi(on({"list"}));
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out,
              "0: family 258 address \"lab-7\" selector \"0\" method \"AUTH-BETA\" data (2 bytes)\n"
              "1: family 258 address \"lab-7\" selector \"0\" method \"AUTH-ALPHA\" data (3 bytes)\n"
              "2: family 65535 (wild) address \"\" selector \"\" method \"AUTH-GAMMA\" data (0 bytes)\n"
              "3: family 258 address \"lab-8\" selector \"0\" method \"AUTH-ALPHA\" data (1 byte)\n");
    EXPECT_EQ(list.out.find("c0ffee"), std::string::npos);
    const result json = kwi(on({"list", "--json", "--reveal"}));
    EXPECT_NE(json.out.find("\"index\":1,\"family\":258,\"address\":\"lab-7\",\"address_hex\":"
                            "\"6c61622d37\",\"selector\":\"0\",\"selector_hex\":\"30\",\"method\":"
                            "\"AUTH-ALPHA\",\"method_hex\":\"415554482d414c504841\",\"data_length\":3,"
                            "\"data\":\"c0ffee\"}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"family\":65535,"), std::string::npos);

    const result best = kwi(on({"find", "258", "lab-7", "0", "AUTH-ALPHA", "AUTH-BETA"}));
    EXPECT_EQ(best.status, 0);
    EXPECT_NE(best.out.find("AUTH-ALPHA"), std::string::npos);
    EXPECT_NE(kwi(on({"find", "258", "lab-7", "0"})).out.find("AUTH-BETA"), std::string::npos);
    EXPECT_EQ(kwi(on({"find", "259", "lab-7", "0", "AUTH-DELTA"})).status, 1);

    // Same key: replaced in place.
    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "-"}), "01").out, "replaced the entry\n");
    EXPECT_EQ(read_entries(file_)[1].data, "\x01");
    EXPECT_EQ(kwi(on({"remove", "258", "lab-7", "0"})).out, "removed 2 entries\n");
    EXPECT_EQ(kwi(on({"remove", "258", "lab-8", "0"})).out, "removed 1 entry\n");
    const bytes before = kwi_test::read_file(file_);
    EXPECT_EQ(kwi(on({"remove", "258", "lab-7", "0"})).status, 1);
    EXPECT_EQ(kwi_test::read_file(file_), before);
    EXPECT_EQ(read_entries(file_).size(), 1u);
}

// What a script reads: a secret only when revealed, null for no match, a
// text with a quote, a backslash or a byte outside printable ASCII as hex,
// and hex in either case.
TEST_F(KwiCommand, KeepsItsOutputPromises)
{
    kwi_test::write_file(file_, kwi_test::encode({{258, "lab-7", "0", "AUTH-ALPHA", "\xc0\xff\xee"}}));
    const result hidden = kwi(on({"list", "--json"}));
    EXPECT_EQ(hidden.status, 0);
    EXPECT_EQ(hidden.out.find("c0ffee"), std::string::npos) << hidden.out;
    EXPECT_NE(hidden.out.find("\"data_length\":3"), std::string::npos) << hidden.out;
    const result none = kwi(on({"find", "--json", "259", "lab-7", "0"}));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "null\n");

    // Text is what the locale can print; JSON is UTF-8 whatever the locale.
    void (*const plain_locale)() = [] { setenv("LC_ALL", "C", 1); };
    void (*const utf8_locale)() = [] { setenv("LC_ALL", "C.UTF-8", 1); };
    const struct {
        const char *address;
        void (*locale)();
        const char *shown;
        const char *json;
    } addresses[] = {
        {"plain-7", plain_locale, "address \"plain-7\"", "\"address\":\"plain-7\""},
        {"a\"b", plain_locale, "address hex:612262", "\"address\":\"a\\\"b\""},
        {"a\\b", plain_locale, "address hex:615c62", "\"address\":\"a\\\\b\""},
        {"caf\xc3\xa9", plain_locale, "address hex:636166c3a9", "\"address\":\"caf\xc3\xa9\""},
        {"caf\xc3\xa9", utf8_locale, "address \"caf\xc3\xa9\"", "\"address\":\"caf\xc3\xa9\""},
        {"caf\xe9", utf8_locale, "address hex:636166e9", "\"address\":\"hex:636166e9\""},
        {"a~b", plain_locale, "address \"a~b\"", "\"address\":\"a~b\""},
        {"a\x7f", utf8_locale, "address hex:617f", "\"address\":\"hex:617f\""},
        {"hex:00", utf8_locale, "address \"hex:00\"", "\"address\":\"hex:6865783a3030\""},
    };
    for (const auto &a : addresses) {
        SCOPED_TRACE(a.shown);
        kwi_test::write_file(file_, kwi_test::encode({{258, a.address, "0", "AUTH-ALPHA", "\x01"}}));
        EXPECT_NE(kwi(on({"list"}), {}, a.locale).out.find(a.shown), std::string::npos);
        const result json = kwi(on({"list", "--json"}), {}, a.locale);
        EXPECT_NE(json.out.find(a.json), std::string::npos) << json.out;
    }

    ASSERT_EQ(kwi(on({"add", "258", "hex:4C41422D37", "0", "AUTH-ALPHA", "C0FFEE"})).status, 0);
    const std::vector<entry_spec> entries = read_entries(file_);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].address, "LAB-7");
    EXPECT_EQ(entries[1].data, "\xc0\xff\xee");
}

// Without --file the file comes from KWIAUTHORITY, else HOME.
TEST_F(KwiCommand, FindsTheFileFromTheEnvironment)
{
    const std::string home = dir_.file("home");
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
        std::vector<std::string> args = {"env", "-u", "KWIAUTHORITY", "HOME=" + home};
        if (c.authority != nullptr)
            args.push_back(std::string("KWIAUTHORITY=") + c.authority);
        args.insert(args.end(), {KWI_COMMAND, "path"});
        const std::string command = [&] {
            std::string text;
            for (const std::string &a : args)
                text += "'" + a + "' ";
            return text;
        }();
        FILE *run = popen(command.c_str(), "r");
        ASSERT_NE(run, nullptr);
        char line[4096] = "";
        const bool got = fgets(line, sizeof line, run) != nullptr;
        EXPECT_EQ(pclose(run), 0);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(line), c.expected + "\n");
    }
}

// The data's other sources: a file's bytes, and random bytes shown only
// when asked for.
TEST_F(KwiCommand, TakesDataFromAFileOrMakesItAtRandom)
{
    const std::string data_file = dir_.file("secret");
    kwi_test::write_file(data_file, {0xd1, 0x00, 0xd2});
    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "--data-file", data_file})).status, 0);
    EXPECT_EQ(read_entries(file_)[0].data, std::string("\xd1\x00\xd2", 3));

    const result quiet = kwi(on({"add", "258", "lab-7", "0", "AUTH-BETA", "--random", "16"}));
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "added the entry\n");
    EXPECT_EQ(read_entries(file_)[1].data.size(), 16u);
    const result shown = kwi(on({"add", "--random=24", "--reveal", "258", "lab-7", "0", "AUTH-BETA"}));
    ASSERT_EQ(shown.status, 0);
    const std::string data = read_entries(file_)[1].data;
    ASSERT_EQ(data.size(), 24u);
    EXPECT_EQ(shown.out, "data: hex:" + kwi_test::hex_text(data) + "\nreplaced the entry\n");
}

// A producer that failed, a variable never set, an empty file: each gives
// no data, which is refused unless asked for, and the entry stays as it was.
TEST_F(KwiCommand, RefusesEmptyDataUnlessAskedFor)
{
    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "d1d2"})).status, 0);
    const bytes before = kwi_test::read_file(file_);
    const std::string empty_file = dir_.file("empty.bin");
    kwi_test::write_file(empty_file, {});
    const struct {
        std::vector<std::string> args;
        std::string input;
    } sources[] = {
        {{"-"}, ""},
        {{"-"}, " \n\t\n"},
        {{""}, ""},
        {{"--data-file", empty_file}, ""},
    };
    for (const auto &source : sources) {
        std::vector<std::string> args = {"add", "258", "lab-7", "0", "AUTH-ALPHA"};
        args.insert(args.end(), source.args.begin(), source.args.end());
        SCOPED_TRACE(args.back());
        const result r = kwi(on(args), source.input);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("no data"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(kwi_test::read_file(file_), before);
        args.push_back("--empty-data");
        EXPECT_EQ(kwi(on(args), source.input).status, 0);
        EXPECT_EQ(read_entries(file_).at(0).data, "");
        kwi_test::write_file(file_, before);
    }
}

// Hex on standard input may be broken anywhere by whitespace, as xxd -p
// and od print it.
TEST_F(KwiCommand, ReadsHexWithWhitespaceAnywhere)
{
    const struct {
        const char *input;
        const char *data;
    } forms[] = {
        {"d1d2d3\nd4\n", "\xd1\xd2\xd3\xd4"},
        {" d1 d2 d3\n d4\n", "\xd1\xd2\xd3\xd4"},
        {"d 1\td2\r\nD3d4", "\xd1\xd2\xd3\xd4"},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.input);
        ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "-"}), form.input).status, 0);
        EXPECT_EQ(read_entries(file_).at(0).data, form.data);
    }
    EXPECT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "-"}), "d1d\n2d3").status, 0);
    EXPECT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "-"}), "d1d2d").status, 2);
    EXPECT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "-"}), "d1 zz").status, 2);
}

// Reads `fd` until `wanted` has come, or for at most 10 s.
std::string read_until(int fd, const std::string &wanted)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char block[256];
        const ssize_t n = read(fd, block, sizeof block);
        if (n > 0)
            text.append(block, static_cast<size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return text;
}

// kwi with its standard input on a terminal, each text typed once what it
// waits for has come on standard error; returns kwi's status, what the
// terminal showed (as out) and what kwi said (as err).
struct typed_after {
    const char *wait_for;
    std::string text;
};
result run_at_a_terminal(const std::vector<std::string> &args, const std::vector<typed_after> &steps)
{
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0)
        return {-1, "", "no terminal"};
    const int typed = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    int err[2], out[2];
    if (typed < 0 || pipe(err) != 0 || pipe(out) != 0)
        return {-1, "", "pipe"};
    const pid_t child = start_kwi(args, typed, out[1], err[1]);
    close(typed);
    close(out[1]);
    close(err[1]);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    fcntl(terminal, F_SETFL, O_NONBLOCK);
    std::string said;
    for (const typed_after &step : steps) {
        said += read_until(err[0], step.wait_for);
        (void)!write(terminal, step.text.data(), step.text.size());
    }
    int status = 0;
    waitpid(child, &status, 0);
    fcntl(err[0], F_SETFL, 0);
    drain(out[0]);
    said += drain(err[0]);
    const std::string shown = drain(terminal);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown, said};
}

result add_at_a_terminal(const std::vector<std::string> &args, const std::string &first,
                         const std::string &second)
{
    return run_at_a_terminal(args, {{"not shown): ", first}, {"confirm: ", second}});
}

TEST_F(KwiCommand, PromptsForDataAtATerminalWithoutEcho)
{
    const result same = add_at_a_terminal(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "-"}),
                                          "d1d2 d3\n", "d1d2d3\n");
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_NE(same.err.find("data for AUTH-ALPHA of lab-7 (hex, not shown): "), std::string::npos);
    EXPECT_EQ(same.out.find("d1"), std::string::npos) << "the terminal echoed: " << same.out;
    EXPECT_EQ(read_entries(file_).at(0).data, "\xd1\xd2\xd3");

    const bytes before = kwi_test::read_file(file_);
    const result differ = add_at_a_terminal(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "-"}),
                                            "0102\n", "0103\n");
    EXPECT_EQ(differ.status, 2);
    EXPECT_NE(differ.err.find("differ"), std::string::npos) << differ.err;
    EXPECT_EQ(kwi_test::read_file(file_), before);

    // Changes typed into batch may hold secrets too: no echo of them.
    const result batch = run_at_a_terminal(on({"batch", "-"}),
                                           {{"without echo", "add 258 lab-9 0 AUTH-ALPHA c0ffee\n\x04"}});
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(batch.out.find("c0ffee"), std::string::npos) << "the terminal echoed: " << batch.out;
    EXPECT_EQ(read_entries(file_).back().data, "\xc0\xff\xee");
}

TEST_F(KwiCommand, ReportsUsageAndFileErrors)
{
    const struct {
        std::vector<std::string> args;
        int status;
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
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const result r = kwi(on(c.args));
        EXPECT_EQ(r.status, c.status);
        // check reports on standard output, as it reports every problem.
        EXPECT_NE((r.err + r.out).find(c.message), std::string::npos) << r.err;
    }
    // What a number's option refuses: nothing, a unit, an overflow, not a
    // number, no end.
    for (const char *option : {"--stale", "--timeout", "--random"}) {
        for (const char *value : {"", "5s", "99999999999999999999999", "nan", "inf", "1e999", "-0x1"}) {
            SCOPED_TRACE(std::string(option) + "=" + value);
            const result r = kwi(on({"add", std::string(option) + "=" + value, "258", "a", "b", "c", "00"}));
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(std::string(option) + " must be"), std::string::npos) << r.err;
        }
    }
    EXPECT_FALSE(kwi_test::file_exists(file_));
    // Data over the longest a count allows.
    const std::string big = dir_.file("big.bin");
    kwi_test::write_file(big, bytes(65536, 0x11));
    const result too_big = kwi(on({"add", "--data-file", big, "258", "a", "b", "c"}));
    EXPECT_EQ(too_big.status, 3);
    EXPECT_NE(too_big.err.find("holds more than 65535 bytes"), std::string::npos) << too_big.err;
    kwi_test::write_file(big, bytes(65535, 0x11));
    EXPECT_EQ(kwi(on({"add", "--data-file", big, "258", "a", "b", "c"})).status, 0);
    // A path the system takes whose lock names would not fit.
    std::string long_path;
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
    ASSERT_EQ(kwi({"add", "--file", file_, "--", "258", "-lab", "0", "AUTH-ALPHA", "d2"}).status, 0);
    ASSERT_EQ(kwi({"--timeout=5", "add", "258", "x", "0", "AUTH-ALPHA", "d3", "--file", file_}).status, 0);
    const std::vector<entry_spec> entries = read_entries(file_);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].address, "-lab");
}

TEST_F(KwiCommand, ReportsAFailedWriteToStandardOutput)
{
    kwi_test::write_file(file_, kwi_test::encode(kwi_test::sample_entries()));
    const result full = kwi(on({"list"}), {}, [] {
        const int device = open("/dev/full", O_WRONLY);
        dup2(device, 1);
    });
    EXPECT_EQ(full.status, 3);
    EXPECT_NE(full.err.find("standard output: write failed"), std::string::npos) << full.err;
    const result closed = kwi(on({"path"}), {}, [] { close(1); });
    EXPECT_EQ(closed.status, 3);
}

void to_full_device()
{
    const int device = open("/dev/full", O_WRONLY);
    dup2(device, 1);
}

void standard_output_closed() { close(1); }

// A change that was made is never reported as one that was not, and a new
// secret that could not be shown is never stored.
TEST_F(KwiCommand, TellsAChangeMadeFromOneNotMadeWhenTheReportFails)
{
    const entry_spec kept = {258, "lab-7", "0", "AUTH-BETA", "\xd1"};
    const struct {
        const char *what;
        std::vector<std::string> args;
        void (*output)();
        int status;
        size_t entries_after;
        bool new_file = false;  // the file does not exist before
    } cases[] = {
        {"add, standard output closed", {"add", "258", "lab-7", "0", "AUTH-ALPHA", "d2"},
         standard_output_closed, 5, 2},
        {"remove, standard output full", {"remove", "258", "lab-7", "0", "AUTH-BETA"},
         to_full_device, 5, 0},
        {"a revealed secret, standard output full",
         {"add", "258", "lab-7", "0", "AUTH-ALPHA", "--random", "8", "--reveal"}, to_full_device, 3, 1},
        {"a revealed secret, standard output closed",
         {"add", "258", "lab-7", "0", "AUTH-ALPHA", "--random", "8", "--reveal"},
         standard_output_closed, 3, 1},
        // Nothing else is open then: the first file kwi opens would take
        // the closed output's number, and the secret would go into it.
        {"a revealed secret for a new file, standard output closed",
         {"add", "258", "lab-7", "0", "AUTH-ALPHA", "--random", "8", "--reveal"},
         standard_output_closed, 3, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(file_.c_str());
        if (!c.new_file)
            kwi_test::write_file(file_, kwi_test::encode({kept}));
        const result r = kwi(on(c.args), {}, c.output);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(read_entries(file_).size(), c.entries_after);
        if (c.status == 5)
            EXPECT_NE(r.err.find("the change was made"), std::string::npos) << r.err;
        else if (c.new_file)
            EXPECT_FALSE(kwi_test::file_exists(file_));
        else
            EXPECT_EQ(kwi_test::read_file(file_), kwi_test::encode({kept}));
        EXPECT_TRUE(kwi_test::leftover_named(dir_.path(), "authority.").empty());
    }
}

TEST_F(KwiCommand, RefusesToRewriteADamagedFileUnlessForced)
{
    bytes content = kwi_test::encode(kwi_test::sample_entries());
    const size_t whole = content.size();
    content.insert(content.end(), {0x01, 0x02, 0x00});
    kwi_test::write_file(file_, content);
    chmod(file_.c_str(), 0400);

    const result check = kwi(on({"check"}));
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("the 3 bytes from offset " + std::to_string(whole) + " on are not a whole entry"),
              std::string::npos)
        << check.out;
    // list shows the whole entries and ends as check does.
    const result list = kwi(on({"list"}));
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'),
              static_cast<long>(kwi_test::sample_entries().size()));

    const result refused = kwi(on({"add", "258", "a", "b", "AUTH-ALPHA", "00"}));
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("offset " + std::to_string(whole)), std::string::npos);
    EXPECT_EQ(kwi_test::read_file(file_), content);  // byte for byte as it was

    const result forced = kwi(on({"add", "--force", "258", "a", "b", "AUTH-ALPHA", "00"}));
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find(": the 3 bytes from offset " + std::to_string(whole)
                              + " on are not a whole entry: they are dropped, and kept in "),
              std::string::npos)
        << forced.err;
    bool read_whole = false;
    EXPECT_EQ(read_entries(file_, &read_whole).size(), kwi_test::sample_entries().size() + 1);
    EXPECT_TRUE(read_whole);
    EXPECT_EQ(mode_of(file_), 0400u);  // the old, stricter mode is kept
}

// Damage in the middle: entry 5 of 100 claims 65535 bytes of data. kwi
// says that whole entries follow, and a forced rewrite keeps every byte it
// drops in a side file.
// Entry 5 of 100 claims more data than the file holds. With these data a
// start one byte inside entry 5's data also parses as a run of (false)
// entries to the end: the true run is the longest.
TEST_F(KwiCommand, FindsTheEntriesAfterDamageInTheMiddle)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 100; ++i)
        entries.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA", std::string(8, '\x11')});
    bytes content = kwi_test::encode(entries);
    const size_t entry_size = kwi_test::encode({entries[5]}).size();
    const size_t damaged_at = kwi_test::encode({entries.begin(), entries.begin() + 5}).size();
    content[damaged_at + entry_size - 10] = 0xff;  // the data count
    content[damaged_at + entry_size - 9] = 0xff;
    kwi_test::write_file(file_, content);
    const result check = kwi(on({"check"}));
    EXPECT_NE(check.out.find("(the damage is in the middle: 94 whole entries follow it from offset "
                             + std::to_string(damaged_at + entry_size) + ")"),
              std::string::npos)
        << check.out;

    // A damaged last entry has nothing after it.
    kwi_test::write_file(file_, kwi_test::encode({entries.begin(), entries.begin() + 3}));
    bytes cut = kwi_test::read_file(file_);
    cut.resize(cut.size() - 1);
    kwi_test::write_file(file_, cut);
    const result tail = kwi(on({"check"}));
    EXPECT_NE(tail.out.find("not a whole entry\n"), std::string::npos) << tail.out;
}

TEST_F(KwiCommand, KeepsWhatAForcedRewriteDropsInASideFile)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 100; ++i)
        entries.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA", "\xd1\xd2"});
    bytes content = kwi_test::encode(entries);
    const size_t entry_size = kwi_test::encode({entries[5]}).size();
    const size_t damaged_at = kwi_test::encode({entries.begin(), entries.begin() + 5}).size();
    content[damaged_at + entry_size - 4] = 0xff;  // the data count
    content[damaged_at + entry_size - 3] = 0xff;
    kwi_test::write_file(file_, content);
    const bytes dropped(content.begin() + static_cast<long>(damaged_at), content.end());
    const std::string middle = "(the damage is in the middle: 94 whole entries follow it from offset "
        + std::to_string(damaged_at + entry_size) + ")";

    const result check = kwi(on({"check"}));
    EXPECT_NE(check.out.find("the " + std::to_string(dropped.size()) + " bytes from offset "
                             + std::to_string(damaged_at) + " on are not a whole entry " + middle),
              std::string::npos)
        << check.out;
    const result refused = kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "d3"}));
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find(middle), std::string::npos) << refused.err;
    EXPECT_EQ(kwi_test::read_file(file_), content);
    EXPECT_TRUE(kwi_test::leftover_named(dir_.path(), "authority.kwi-dropped-").empty());

    const result forced = kwi(on({"add", "--force", "258", "lab-7", "0", "AUTH-ALPHA", "d3"}));
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(read_entries(file_).size(), 6u);
    const std::vector<std::string> sides = kwi_test::leftover_named(dir_.path(), "authority.kwi-dropped-");
    ASSERT_EQ(sides.size(), 1u);
    const std::string side = dir_.file(sides[0]);
    EXPECT_EQ(kwi_test::read_file(side), dropped);
    EXPECT_EQ(mode_of(side), 0600u);
    EXPECT_NE(forced.err.find("they are dropped, and kept in " + side), std::string::npos) << forced.err;
    EXPECT_NE(forced.err.find(middle), std::string::npos) << forced.err;
    // The side file is not a rewrite's leftover: the next rewrite keeps it.
    ASSERT_EQ(kwi(on({"add", "258", "lab-8", "0", "AUTH-ALPHA", "d4"})).status, 0);
    EXPECT_EQ(kwi_test::read_file(side), dropped);
}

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
}

// A group of the caller's other than its effective group, if it has one.
std::optional<gid_t> another_group_of_the_caller()
{
    if (geteuid() == 0)
        return getegid() == 65534 ? gid_t{1} : gid_t{65534};
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    for (gid_t group : groups)
        if (group != getegid())
            return group;
    return std::nullopt;
}

// A symbolic link's target is rewritten and the link stays; a dangling
// link is an error; a file with other hard links is not split silently.
TEST_F(KwiCommand, KeepsTheFilesIdentity)
{
    const std::string target = dir_.file("target");
    kwi_test::write_file(target, kwi_test::encode(kwi_test::sample_entries()));
    ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"})).status, 0);
    struct stat status;
    ASSERT_EQ(lstat(file_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(read_entries(target).size(), kwi_test::sample_entries().size() + 1);
    EXPECT_FALSE(kwi_test::file_exists(target + "-l"));  // the lock is beside the path given

    // A link made before its file (as dotfile managers make them) leads to
    // a new file at its target; one whose target has no directory fails.
    const std::string dangling = dir_.file("dangling");
    ASSERT_EQ(symlink(dir_.file("made-later").c_str(), dangling.c_str()), 0);
    const result later = kwi({"--file", dangling, "add", "258", "a", "0", "AUTH-ALPHA", "00"});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(read_entries(dir_.file("made-later")).size(), 1u);
    EXPECT_EQ(mode_of(dir_.file("made-later")), 0600u);
    ASSERT_EQ(lstat(dangling.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    const std::string nowhere = dir_.file("nowhere");
    ASSERT_EQ(symlink(dir_.file("no-dir/file").c_str(), nowhere.c_str()), 0);
    const result r = kwi({"--file", nowhere, "add", "258", "a", "0", "AUTH-ALPHA", "00"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("symbolic link to a file that does not exist, in a directory that does not exist"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(kwi_test::file_exists(dir_.file("no-dir")));

    // Owner, group and mode stay on a rewrite.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(target.c_str(), 0400), 0);
        ASSERT_EQ(kwi(on({"add", "258", "lab-9", "0", "AUTH-ALPHA", "d1"})).status, 0);
        ASSERT_EQ(stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
        EXPECT_EQ(status.st_mode & 07777, 0400u);
    }
    // The caller's own file, shared through another group of the caller's
    // (root is in every group), keeps that group.
    if (const std::optional<gid_t> group = another_group_of_the_caller()) {
        ASSERT_EQ(chown(target.c_str(), geteuid(), *group), 0);
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        ASSERT_EQ(kwi(on({"add", "258", "lab-10", "0", "AUTH-ALPHA", "d1"})).status, 0);
        ASSERT_EQ(stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, geteuid());
        EXPECT_EQ(status.st_gid, *group);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }

    const std::string second = dir_.file("second");
    ASSERT_EQ(link(target.c_str(), second.c_str()), 0);
    const bytes before = kwi_test::read_file(target);
    const result split = kwi({"--file", second, "remove", "258", "lab-7", "0"});
    EXPECT_EQ(split.status, 3);
    EXPECT_NE(split.err.find("hard links"), std::string::npos) << split.err;
    EXPECT_EQ(kwi_test::read_file(second), before);
    EXPECT_EQ(kwi({"--file", second, "remove", "--force", "258", "lab-7", "0"}).status, 0);
}

// A rewrite keeps the owner's and the group's bits, never others', and says
// when it took others' away.
TEST_F(KwiCommand, KeepsTheGroupsModeButNeverOthers)
{
    const struct {
        mode_t before;
        mode_t after;
    } modes[] = {{0600, 0600}, {0400, 0400}, {0640, 0640}, {0660, 0660},
                 {0644, 0640}, {0606, 0600}, {0666, 0660}};
    for (const auto &m : modes) {
        SCOPED_TRACE(m.before);
        kwi_test::write_file(file_, kwi_test::encode(kwi_test::sample_entries()));
        ASSERT_EQ(chmod(file_.c_str(), m.before), 0);
        const result r = kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mode_of(file_), m.after);
        EXPECT_EQ(r.err.find("others had access") != std::string::npos, (m.before & 0007) != 0)
            << r.err;
    }
}

std::optional<std::string> attribute_of(const std::string &path, const char *name)
{
    char value[4096];
    const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    if (size < 0)
        return std::nullopt;
    return std::string(value, static_cast<size_t>(size));
}

// Extended attributes, an access control list among them, survive a rewrite.
TEST_F(KwiCommand, KeepsExtendedAttributesAndAccessControlLists)
{
    kwi_test::write_file(file_, kwi_test::encode(kwi_test::sample_entries()));
    ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
    if (setxattr(file_.c_str(), "user.kwi-test", "kept", 4, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
    const std::string grant = "setfacl -m u:65534:r " + file_ + " 2>/dev/null";
    const bool with_acl = system(grant.c_str()) == 0;
    const std::optional<std::string> acl = attribute_of(file_, "system.posix_acl_access");
    const mode_t mode = mode_of(file_);

    const result r = kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(attribute_of(file_, "user.kwi-test"), std::optional<std::string>("kept"));
    EXPECT_EQ(mode_of(file_), mode);
    if (!with_acl)
        GTEST_SKIP() << "setfacl is missing or the file system has no ACLs: only the attribute was checked";
    ASSERT_TRUE(acl.has_value());
    EXPECT_EQ(attribute_of(file_, "system.posix_acl_access"), acl);
}

TEST_F(KwiCommand, ChecksDamageDuplicatesPermissionsAndLeftovers)
{
    const entry_spec e = {258, "lab-7", "0", "AUTH-ALPHA", "\xd1"};
    kwi_test::write_file(file_, kwi_test::encode({e, e}));
    chmod(file_.c_str(), 0666);
    chmod(dir_.path().c_str(), 0777);
    kwi_test::write_file(file_ + ".kwi-rewrite-Ab12Cd", {});
    kwi_test::write_file(file_ + "-c", {});
    kwi_test::write_file(dir_.file(".fuse_hidden0000000300000001"), {});
    const result r = kwi(on({"check", "--stale", "0"}));
    EXPECT_EQ(r.status, 1);
    // The claim's age is not asserted: a slow run may cross a second.
    const std::vector<std::string> problems = {
        "2 entries", "entries 0 and 1 have the same key", "readable by group or others",
        "writable by group or others", "is writable by group or others and not sticky",
        "a killed rewrite left ", "a stale file " + file_ + "-c (",
        dir_.file(".fuse_hidden0000000300000001") + " may be an old copy"};
    for (const std::string &problem : problems) {
        EXPECT_NE(r.out.find(problem), std::string::npos) << problem << "\n" << r.out;
    }
    const result json = kwi(on({"check", "--json"}));
    EXPECT_NE(json.out.find("\"entries\":2,\"mode\":\"0666\",\"clean\":false,\"problems\":["),
              std::string::npos)
        << json.out;

    chmod(dir_.path().c_str(), 01777);  // sticky: others cannot replace the file
    unlink((file_ + ".kwi-rewrite-Ab12Cd").c_str());
    unlink((file_ + "-c").c_str());
    unlink(dir_.file(".fuse_hidden0000000300000001").c_str());
    kwi_test::write_file(file_, kwi_test::encode({e}));
    chmod(file_.c_str(), 0600);
    const result clean = kwi(on({"check"}));
    EXPECT_EQ(clean.status, 0) << clean.out;
    EXPECT_NE(clean.out.find("clean"), std::string::npos);
    chmod(dir_.path().c_str(), 0700);
}

// The group's bits count as much as others': each bit alone is reported.
TEST_F(KwiCommand, ChecksWhatTheGroupAloneMayDo)
{
    kwi_test::write_file(file_, kwi_test::encode({{258, "lab-7", "0", "AUTH-ALPHA", "\xd1"}}));
    const std::string file_read = "the file is readable by group or others";
    const std::string file_write = "the file is writable by group or others";
    const std::string dir_write = "is writable by group or others and not sticky";
    const struct {
        mode_t file, dir;
        std::vector<std::string> reported;
    } cases[] = {
        {0600, 0700, {}},
        {0640, 0700, {file_read}},
        {0620, 0700, {file_write}},
        {0604, 0700, {file_read}},
        {0602, 0700, {file_write}},
        {0600, 0770, {dir_write}},
        {0600, 0707, {dir_write}},
        {0600, 01770, {}},
        {0600, 0750, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "file 0" << c.file << ", directory 0" << c.dir);
        chmod(file_.c_str(), c.file);
        chmod(dir_.path().c_str(), c.dir);
        const result r = kwi(on({"check"}));
        EXPECT_EQ(r.status, c.reported.empty() ? 0 : 1) << r.out;
        for (const std::string &problem : {file_read, file_write, dir_write}) {
            const bool expected = std::find(c.reported.begin(), c.reported.end(), problem) != c.reported.end();
            EXPECT_EQ(r.out.find(problem) != std::string::npos, expected) << problem << "\n" << r.out;
        }
    }
    chmod(dir_.path().c_str(), 0700);
}

// Only files that kwi made go: a user's files beside the authority file
// stay, whatever their names, and a rewrite's file under a held lock is
// not called a leftover.
TEST_F(KwiCommand, RemovesOnlyTheLeftoversItMade)
{
    kwi_test::write_file(file_, kwi_test::encode({{258, "lab-8", "0", "AUTH-BETA", "\xd2"}}));
    const std::string users[] = {file_ + ".kwi-backup", file_ + ".kwi-notes1",
                                 file_ + ".kwi-rewrite-notes.txt", file_ + ".kwi-rewrite-a.b.c."};
    for (const std::string &own : users)
        kwi_test::write_file(own, {0x01});
    const std::string linked = file_ + ".kwi-rewrite-Linked";
    kwi_test::write_file(file_ + ".mine", {0x02});
    ASSERT_EQ(link((file_ + ".mine").c_str(), linked.c_str()), 0);
    const std::string left = file_ + ".kwi-rewrite-Zq09Xy";
    kwi_test::write_file(left, {});
    // Of the rewrite's very form, but not a regular file: kwi made neither.
    const std::string link_of_that_form = file_ + ".kwi-rewrite-Sym123";
    ASSERT_EQ(symlink((file_ + ".mine").c_str(), link_of_that_form.c_str()), 0);
    const std::string fifo_of_that_form = file_ + ".kwi-rewrite-Fifo12";
    ASSERT_EQ(mkfifo(fifo_of_that_form.c_str(), 0600), 0);
    // Another user's file of that very form is not this user's leftover
    // (only root can make one to try).
    const std::string others = file_ + ".kwi-rewrite-Other1";
    kwi_test::write_file(others, {});
    const bool others_owned = geteuid() == 0 && chown(others.c_str(), 65534, 65534) == 0;

    const result free = kwi(on({"check"}));
    EXPECT_NE(free.out.find("a killed rewrite left " + left), std::string::npos) << free.out;
    EXPECT_EQ(free.out.find("notes"), std::string::npos) << free.out;
    kwi_test::write_file(file_ + "-l", {});
    const result busy = kwi(on({"check"}));
    EXPECT_NE(busy.out.find("cannot tell whether " + left), std::string::npos) << busy.out;
    unlink((file_ + "-l").c_str());

    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"})).status, 0);
    EXPECT_FALSE(kwi_test::file_exists(left));
    for (const std::string &own : users)
        EXPECT_TRUE(kwi_test::file_exists(own)) << own;
    EXPECT_TRUE(kwi_test::file_exists(linked));
    EXPECT_EQ(kwi_test::file_exists(others), others_owned);
    struct stat status;
    EXPECT_EQ(lstat(link_of_that_form.c_str(), &status), 0);
    EXPECT_EQ(lstat(fifo_of_that_form.c_str(), &status), 0);
}

// A path that is not UTF-8 comes out of every JSON output as a string a
// parser takes: exactly, in hex, where it is a path; with U+FFFD in text.
TEST_F(KwiCommand, WritesValidJsonForAPathThatIsNotUtf8)
{
    const std::string name = "auth-\xff\xfe";
    const std::string file = dir_.file(name);
    kwi_test::write_file(file, kwi_test::encode({{258, "lab-7", "0", "AUTH-ALPHA", "\xd1"}}));
    chmod(file.c_str(), 0644);
    kwi_test::write_file(file + "-c", {});
    const std::string hex_path = "hex:" + kwi_test::hex_text(file);
    for (const char *command : {"check", "lock-status"}) {
        SCOPED_TRACE(command);
        const result r = kwi({"--file", file, command, "--json"});
        EXPECT_EQ(r.out.find('\xff'), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"path\":\"" + (std::string(command) == "check" ? hex_path : hex_path + "2d63")
                             + "\""),
                  std::string::npos)
            << r.out;
    }
    const result stale = kwi({"--file", file, "check", "--json", "--stale", "0"});
    EXPECT_NE(stale.out.find("auth-\\ufffd\\ufffd-c"), std::string::npos) << stale.out;
}

TEST_F(KwiCommand, ExportsAndImports)
{
    kwi_test::write_file(file_, kwi_test::encode(kwi_test::sample_entries()));
    const std::string copy = dir_.file("copy");
    ASSERT_EQ(kwi(on({"export", "-o", copy})).status, 0);
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_EQ(read_entries(copy).size(), kwi_test::sample_entries().size());
    EXPECT_EQ(kwi(on({"export", "-o", copy})).status, 3);  // never overwrites

    const result one = kwi(on({"export", "258", "hex:0a010107", "0"}));
    EXPECT_EQ(one.out, std::string(reinterpret_cast<const char *>(
                                       kwi_test::encode(kwi_test::sample_entries()[0]).data()),
                                   kwi_test::encode(kwi_test::sample_entries()[0]).size()));

    const std::string other = dir_.file("other");
    const entry_spec replaced = kwi_test::sample_entries()[0];
    entry_spec changed = replaced;
    changed.data = "\xee\xee";
    const entry_spec added = {7, "new", "", "AUTH-DELTA", "\xd9"};
    const bytes incoming = kwi_test::encode({changed, added});
    const result imported = kwi({"--file", other, "import", "-"},
                                std::string(incoming.begin(), incoming.end()));
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "imported 2 entries: 0 replaced, 2 added, 0 unchanged\n");
    // The sample's entry without data comes in only when asked for.
    const bytes imported_once = kwi_test::read_file(other);
    const result no_data = kwi({"--file", other, "import", copy});
    EXPECT_EQ(no_data.status, 2);
    EXPECT_NE(no_data.err.find("has no data; nothing was changed (--empty-data"), std::string::npos)
        << no_data.err;
    EXPECT_EQ(kwi_test::read_file(other), imported_once);
    ASSERT_EQ(kwi({"--file", other, "import", "--empty-data", copy}).status, 0);
    const std::vector<entry_spec> merged = read_entries(other);
    ASSERT_EQ(merged.size(), kwi_test::sample_entries().size() + 1);
    EXPECT_EQ(merged[0].data, replaced.data);  // the later import replaced it back
    EXPECT_EQ(merged[1].name, "AUTH-DELTA");

    // A failed export leaves no partial file of secrets.
    const std::string partial = dir_.file("partial");
    std::vector<entry_spec> many(2000, {258, "host", "0", "AUTH-ALPHA", std::string(20, '\xd1')});
    kwi_test::write_file(file_, kwi_test::encode(many));
    const result cut = kwi(on({"export", "-o", partial}), {}, limit_files_to_4096_bytes);
    EXPECT_EQ(cut.status, 3) << cut.err;
    EXPECT_FALSE(kwi_test::file_exists(partial));
}

// Whether any process has `path` open.
bool opened_by_some_process(const std::string &path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::directory_iterator process("/proc", error); !error && process != fs::directory_iterator();
         process.increment(error)) {
        std::error_code unreadable;
        fs::directory_iterator fd(process->path() / "fd", unreadable);
        for (; !unreadable && fd != fs::directory_iterator(); fd.increment(unreadable)) {
            std::error_code gone;
            if (fs::read_symlink(fd->path(), gone) == path)
                return true;
        }
    }
    return false;
}

// Writes `content` into the named pipe `fifo` only some time after a
// reader has opened it, so that a reader that does not wait for its
// writer finds it empty; gives up after 20 s.
void feed_once_read(const std::string &fifo, const bytes &content)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!opened_by_some_process(fifo)) {
        if (std::chrono::steady_clock::now() > deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;  // the reader has gone
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    for (size_t put = 0; put < content.size();) {
        const ssize_t n = write(fd, content.data() + put, content.size() - put);
        if (n <= 0)
            break;
        put += static_cast<size_t>(n);
    }
    close(fd);
}

// The source is read in passes, not held: the last entry of each of its
// keys replaces the file's first entry of that key or is appended, in the
// source's order, from a file as from a pipe that can be read only once, whose writer
// comes after kwi has opened it.
TEST_F(KwiCommand, ImportsTheLastEntryOfEachKeyFromAFileOrAPipe)
{
    const entry_spec kept_twice = {258, "host-a", "0", "AUTH-ALPHA", "\x01"};
    const entry_spec other = {258, "host-b", "0", "AUTH-ALPHA", "\x02"};
    entry_spec first_source = kept_twice;
    first_source.data = "\xa1";
    entry_spec last_source = kept_twice;
    last_source.data = "\xa2";
    const entry_spec fresh_one = {259, "host-c", "", "AUTH-BETA", "\xb1"};
    entry_spec fresh_last = fresh_one;
    fresh_last.data = "\xb2";
    const entry_spec fresh_two = {259, "host-d", "", "AUTH-BETA", "\xc1"};
    const bytes source = kwi_test::encode({fresh_one, first_source, fresh_two, last_source, fresh_last});
    const std::vector<entry_spec> expected = {last_source, other, kept_twice, fresh_two, fresh_last};

    const std::string from_file = dir_.file("source");
    kwi_test::write_file(from_file, source);
    const std::string fifo = dir_.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {from_file, fifo}) {
        SCOPED_TRACE(path);
        kwi_test::write_file(file_, kwi_test::encode({kept_twice, other, kept_twice}));
        std::thread feeder;
        if (path == fifo)
            feeder = std::thread([&] { feed_once_read(fifo, source); });
        const result r = kwi(on({"import", path}));
        if (feeder.joinable())
            feeder.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "imported 3 entries: 1 replaced, 2 added, 0 unchanged\n");
        EXPECT_EQ(read_entries(file_), expected);
        EXPECT_EQ(kwi_test::leftover_named(dir_.path(), "authority"), std::vector<std::string>{"authority"});
    }

    // A damaged tail is refused, naming where it starts, unless --force.
    bytes damaged = source;
    damaged.resize(damaged.size() - 1);
    kwi_test::write_file(from_file, damaged);
    kwi_test::write_file(file_, kwi_test::encode({other}));
    const result refused = kwi(on({"import", from_file}));
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_EQ(read_entries(file_), std::vector<entry_spec>{other});
    const result forced = kwi(on({"import", "--force", from_file}));
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(read_entries(file_).size(), 4u);  // other, fresh_one, fresh_two, last_source
}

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
    EXPECT_LT(waited, 5.0);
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

// A lock file that a killed command left is cleared by the next writer once
// it is older than --stale; a fresh one is waited for.
TEST_F(KwiCommand, ClearsALoneLockFileOlderThanTheStaleAge)
{
    kwi_test::write_file(file_ + "-l", {});
    EXPECT_EQ(kwi(on({"add", "--timeout", "0", "1", "a", "b", "c", "00"})).status, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // Two seconds old is not stale when the stale age is longer.
    EXPECT_EQ(kwi(on({"add", "--timeout", "0", "--stale", "60", "1", "a", "b", "c", "00"})).status, 4);
    EXPECT_EQ(kwi(on({"add", "--timeout", "0", "--stale", "1", "1", "a", "b", "c", "00"})).status, 0);
    EXPECT_FALSE(kwi_test::file_exists(file_ + "-l"));
}

// A claim left by a killed writer that goes stale while kwi waits is
// cleared then, not waited for until the deadline.
TEST_F(KwiCommand, ClearsAClaimThatGoesStaleWhileItWaits)
{
    kwi_test::write_file(file_ + "-c", {});
    const result r = kwi(on({"add", "--timeout", "20", "--stale", "1", "258", "a", "b", "c", "00"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(kwi_test::file_exists(file_ + "-c"));
}

// A claim refused for permission is an error at once, not a wait: run as
// an unprivileged user (root may write anywhere) in a directory it may not
// write to.
// Whether uid 65534 can reach `directory`: a scratch directory under a
// private home (root's, mode 0700) is out of its reach.
bool reachable_by_nobody(const std::string &directory)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(setgid(65534) == 0 && setuid(65534) == 0 && access(directory.c_str(), X_OK) == 0 ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Root writes nothing its user could not: a user's link to a file of
// another owner is not followed, and check says why.
TEST_F(KwiCommand, AsRootFollowsALinkOnlyToItsOwnersFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string home = dir_.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    const std::string roots = dir_.file("roots-file");
    kwi_test::write_file(roots, {'k', 'e', 'e', 'p'});
    const std::string link = home + "/.Kwiauthority";
    ASSERT_EQ(symlink(roots.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);

    const result refused = kwi({"--file", link, "add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("(uid 65534) owns, to " + roots), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("(uid 0) owns"), std::string::npos) << refused.err;
    EXPECT_EQ(kwi_test::read_file(roots), (bytes{'k', 'e', 'e', 'p'}));
    const result check = kwi({"--file", link, "check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("kwi will not follow it"), std::string::npos) << check.out;

    // A link to its owner's own file is followed.
    const std::string users = dir_.file("users-file");
    kwi_test::write_file(users, {});
    ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(users.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    EXPECT_EQ(kwi({"--file", link, "add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"}).status, 0);
    EXPECT_EQ(read_entries(users).size(), 1u);

    // A new file in another user's directory that is not a home stays
    // root's, and kwi says so.
    const result made = kwi({"--file", home + "/made", "add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"});
    EXPECT_EQ(made.status, 0);
    EXPECT_NE(made.err.find("the new file belongs to root, in a directory of "), std::string::npos)
        << made.err;

    // The same rule for a link in a directory's place: the user's link to
    // root's directory leads root nowhere, to a file there or a new one,
    // and nothing is made there, not even the lock's files.
    const std::string roots_dir = dir_.file("roots-dir");
    ASSERT_EQ(mkdir(roots_dir.c_str(), 0700), 0);
    kwi_test::write_file(roots_dir + "/empty", {});
    const std::string dir_link = home + "/d";
    ASSERT_EQ(symlink(roots_dir.c_str(), dir_link.c_str()), 0);
    ASSERT_EQ(lchown(dir_link.c_str(), 65534, 65534), 0);
    for (const char *name : {"/empty", "/newfile"}) {
        SCOPED_TRACE(name);
        const result through = kwi({"--file", dir_link + name, "add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"});
        EXPECT_EQ(through.status, 3);
        EXPECT_NE(through.err.find("will not follow the symbolic link " + dir_link + ", which nobody (uid 65534) owns"),
                  std::string::npos)
            << through.err;
        const result forced = kwi({"--file", dir_link + name, "add", "--force", "258", "lab-7", "0", "AUTH-ALPHA", "d1"});
        EXPECT_EQ(forced.status, 3);
        EXPECT_NE(kwi({"--file", dir_link + name, "check"}).out.find("[link-refused]"), std::string::npos);
    }
    // Nor does the user's link to a file not made yet in root's directory.
    const std::string dangling = home + "/dangling";
    ASSERT_EQ(symlink((roots_dir + "/made-for-root").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(lchown(dangling.c_str(), 65534, 65534), 0);
    const result not_made = kwi({"--file", dangling, "add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"});
    EXPECT_EQ(not_made.status, 3);
    EXPECT_NE(not_made.err.find("would be made in a directory that root (uid 0) owns"), std::string::npos)
        << not_made.err;
    EXPECT_EQ(kwi_test::read_file(roots_dir + "/empty"), bytes{});
    size_t in_roots_dir = 0;
    for (const auto &e : std::filesystem::directory_iterator(roots_dir)) {
        (void)e;
        ++in_roots_dir;
    }
    EXPECT_EQ(in_roots_dir, 1u);
}

// --user runs the whole command as the user: the file is theirs, made
// with their rights alone.
TEST_F(KwiCommand, RunsAsTheUserThatUserNames)
{
    if (geteuid() != 0) {
        EXPECT_EQ(kwi(on({"--user", "65534", "list"})).status, 2);
        GTEST_SKIP() << "needs root for the rest";
    }
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    if (!reachable_by_nobody(dir_.path()))
        GTEST_SKIP() << dir_.path() << " is out of reach of uid 65534";
    const std::string home = dir_.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    const std::string file = home + "/auth";
    const result r = kwi({"--user", "65534", "--file", file, "add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const struct passwd *nobody = getpwuid(65534);
    ASSERT_NE(nobody, nullptr);
    // Root scripting many users' files sees whose each one is.
    EXPECT_EQ(r.err, "kwi: as " + std::string(nobody->pw_name) + " (uid 65534): " + file + "\n");
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Root checking for the user judges ownership against the user.
    const result check = kwi({"--user", "65534", "--file", file, "check"});
    EXPECT_EQ(check.out.find("foreign-owner"), std::string::npos) << check.out;
    EXPECT_NE(kwi({"--file", file, "check"}).out.find("[foreign-owner]: the file belongs to"),
              std::string::npos);
    // Root's rights are gone: a file only root may write stays as it was.
    const std::string roots = dir_.file("roots");
    kwi_test::write_file(roots, {});
    ASSERT_EQ(chmod(roots.c_str(), 0644), 0);
    EXPECT_EQ(kwi({"--user", "65534", "--file", roots, "add", "258", "a", "0", "AUTH-ALPHA", "d1"}).status, 3);
    EXPECT_EQ(kwi_test::read_file(roots), bytes{});
    EXPECT_EQ(kwi(on({"--user", "no-such-user-here", "list"})).status, 2);
    // The user's own default file, whatever root's environment names; and
    // root is a user like any other.
    setenv("KWIAUTHORITY", dir_.file("roots-shared").c_str(), 1);
    const result own_default = kwi({"--user", "65534", "path"});
    const result as_root = kwi({"--user", "root", "path"});
    unsetenv("KWIAUTHORITY");
    EXPECT_EQ(own_default.out, std::string(nobody->pw_dir) + "/.Kwiauthority\n") << own_default.err;
    EXPECT_EQ(as_root.status, 0) << as_root.err;
    // Nor do root's groups go with the user: a directory that only root's
    // group may enter stays shut, whatever groups root held.
    const std::string group_only = dir_.file("group-only");
    ASSERT_EQ(mkdir(group_only.c_str(), 0750), 0);
    ASSERT_EQ(chown(group_only.c_str(), 0, 0), 0);
    kwi_test::write_file(group_only + "/auth", kwi_test::encode(kwi_test::sample_entries()));
    ASSERT_EQ(chmod((group_only + "/auth").c_str(), 0644), 0);
    const result shut = kwi({"--user", "65534", "--file", group_only + "/auth", "list"}, {},
                            [] { (void)!setgroups(1, std::vector<gid_t>{0}.data()); });
    EXPECT_EQ(shut.status, 3) << shut.out;
    EXPECT_NE(shut.err.find("Permission denied"), std::string::npos) << shut.err;
    chmod(dir_.path().c_str(), 0700);
}

// A rewrite as the user keeps the group the file is shared with, or
// changes nothing: a service that reads it through the group keeps it.
TEST_F(KwiCommand, KeepsTheGroupTheFileIsSharedWith)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run kwi as another user";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    if (!reachable_by_nobody(dir_.path()))
        GTEST_SKIP() << dir_.path() << " is out of reach of uid 65534";
    const std::string home = dir_.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    const std::string file = home + "/auth";
    const bytes before = kwi_test::encode(kwi_test::sample_entries());
    const struct {
        mode_t mode;
        int status;
        const char *said;
    } cases[] = {
        // root's group, which the user is not in
        {0640, 3, "the file is shared with the group "},
        {0600, 0, "cannot keep the group"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        kwi_test::write_file(file, before);
        ASSERT_EQ(chown(file.c_str(), 65534, 0), 0);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        const ino_t inode = inode_of(file);
        const result r = kwi({"--user", "65534", "--file", file, "add", "258", "lab-9", "0", "AUTH-ALPHA", "d1"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(inode_of(file) == inode, c.status != 0);
    }
    EXPECT_NE(kwi({"--file", file, "check"}).out.find("mode 0600"), std::string::npos);
    chmod(dir_.path().c_str(), 0700);
}

// In a sticky shared directory, another user's companion file blocks a
// writer that may not remove it: kwi says whose it is and why it stays.
TEST_F(KwiCommand, NamesTheOwnerOfACompanionItCannotRemove)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make another user's file";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    if (!reachable_by_nobody(dir_.path()))
        GTEST_SKIP() << dir_.path() << " is out of reach of uid 65534";
    const std::string shared = dir_.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string file = shared + "/auth";
    kwi_test::write_file(file, kwi_test::encode({{258, "lab-7", "0", "AUTH-ALPHA", "\xd1"}}));
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    kwi_test::write_file(file + "-l", {});  // root's
    const std::string why = "it belongs to root (uid 0), in the sticky directory " + shared;

    const result add = kwi({"--user", "65534", "--file", file, "add", "258", "lab-8", "0", "AUTH-ALPHA",
                            "d2", "--stale", "0", "--timeout", "0.2"});
    EXPECT_EQ(add.status, 4);
    EXPECT_NE(add.err.find("kwi cannot clear it: " + why), std::string::npos) << add.err;
    const result unlock = kwi({"--user", "65534", "--file", file, "unlock"});
    EXPECT_EQ(unlock.status, 3);
    EXPECT_NE(unlock.err.find("Operation not permitted; " + why), std::string::npos) << unlock.err;
    const result check = kwi({"--user", "65534", "--file", file, "check", "--stale", "0"});
    EXPECT_NE(check.out.find("kwi cannot remove it: " + why), std::string::npos) << check.out;
    EXPECT_TRUE(kwi_test::file_exists(file + "-l"));
    chmod(dir_.path().c_str(), 0700);
}

TEST_F(KwiCommand, RefusesAClaimThatCannotBeMadeAtOnce)
{
    chmod(dir_.path().c_str(), 0755);
    const auto start = std::chrono::steady_clock::now();
    // As another user through --user: kwi starts as root, so that user need
    // not reach the build tree, wherever it lies.
    std::vector<std::string> args = on({"add", "1", "a", "b", "c", "00"});
    if (geteuid() == 0)
        args.insert(args.begin(), {"--user", "65534"});
    const result r = kwi(args);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    chmod(dir_.path().c_str(), 0700);
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run kwi as another user";
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_LT(waited, 2.0);
}

// Writers queue for the lock with kwi's own waits: with the defaults, every
// command of many at once goes through and no update is lost.
// Process p names the file as spellings[p % spellings.size()].
// Under memcheck every command runs some 30 times slower, so the queue
// behind the lock outlasts the default wait of 20 s: there fewer writers
// take part, each waiting as long as the run's time limit allows. The
// plain and sanitized builds run the full load with the defaults.
// Returns the number of entries the writers add.
size_t run_adds(const std::vector<std::vector<std::string>> &spellings, int processes,
                int per_process)
{
    std::vector<std::string> wait;
    if (kwi_test::under_valgrind()) {
        processes = std::min(processes, 6);
        per_process = std::min(per_process, 2);
        wait = {"--timeout", std::to_string(kwi_test::run_limit_seconds() * 4 / 5)};
    }
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            for (int i = 0; i < per_process; ++i) {
                std::vector<std::string> args = spellings[static_cast<size_t>(p) % spellings.size()];
                args.insert(args.end(), wait.begin(), wait.end());
                args.insert(args.end(), {"add", "258", "p" + std::to_string(p), std::to_string(i),
                                         "AUTH-ALPHA", "0a0b"});
                if (kwi(args).status != 0)
                    _exit(1);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    int failed = 0;
    for (pid_t child : children) {
        int status = -1;
        waitpid(child, &status, 0);
        failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    EXPECT_EQ(failed, 0);
    return static_cast<size_t>(processes) * static_cast<size_t>(per_process);
}

TEST_F(KwiCommand, LosesNoUpdateUnderContentionWithTheDefaults)
{
    const size_t added = run_adds({on({})}, 16, 50);
    EXPECT_EQ(read_entries(file_).size(), added);
    const std::string other = dir_.file("other");
    const size_t others = run_adds({{"--file", other}}, 40, 1);
    EXPECT_EQ(read_entries(other).size(), others);
}

// One file under three names: itself, a symbolic link to it, and a path
// through a linked directory. Every name shares one lock.
TEST_F(KwiCommand, LocksOneFileOnceHoweverItIsNamed)
{
    ASSERT_EQ(mkdir(dir_.file("real").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.file("links").c_str(), 0700), 0);
    ASSERT_EQ(symlink("../real/auth", dir_.file("links/auth").c_str()), 0);
    ASSERT_EQ(symlink("real", dir_.file("alias").c_str()), 0);
    const std::string real = dir_.file("real/auth");
    kwi_test::write_file(real, kwi_test::encode({{258, "first", "0", "AUTH-ALPHA", "\xd1"}}));
    const size_t added = run_adds(
        {{"--file", real}, {"--file", dir_.file("links/auth")}, {"--file", dir_.file("alias/auth")}},
        60, 4);
    EXPECT_EQ(read_entries(real).size(), 1 + added);
    struct stat status;
    ASSERT_EQ(lstat(dir_.file("links/auth").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_TRUE(kwi_test::leftover_named(dir_.file("real"), "auth-").empty());
    EXPECT_TRUE(kwi_test::leftover_named(dir_.file("links"), "auth-").empty());
}

// Against a program that holds the lock through the library, kwi waits its
// turn; and the secret on its command line is overwritten while it waits.
TEST_F(KwiCommand, WaitsForTheLibrarysLockAndHidesItsArguments)
{
    if (kwi_test::under_valgrind())
        GTEST_SKIP() << "under valgrind, /proc shows valgrind's own copy of kwi's arguments";
    ASSERT_EQ(KwiLockAuth(file_.c_str(), 1, 0, 60), KWI_LOCK_SUCCESS);
    running_kwi run;
    ASSERT_TRUE(run.start(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "5ec12e75ec12e7"})));
    const pid_t child = run.child;
    // kwi waits with its claim made, after its arguments are hidden: poll
    // for the claim rather than guess how long kwi takes to start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!kwi_test::file_exists(file_ + "-c") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(kwi_test::file_exists(file_ + "-c")) << "kwi never started to wait";
    std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
    const std::string seen((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_NE(seen.find("AUTH-ALPHA"), std::string::npos);
    EXPECT_EQ(seen.find("5ec12e7"), std::string::npos);
    // No core dump may hold the secret.
    std::ifstream limits("/proc/" + std::to_string(child) + "/limits");
    const std::string limit_text((std::istreambuf_iterator<char>(limits)), std::istreambuf_iterator<char>());
    EXPECT_NE(limit_text.find("Max core file size        0                    0"), std::string::npos)
        << limit_text;
    EXPECT_EQ(KwiUnlockAuth(file_.c_str()), 1);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << drain(run.errors);
    EXPECT_EQ(read_entries(file_).size(), 1u);
}

// SIGINT, SIGTERM and SIGHUP during a rewrite of a large file: the fresh
// file goes, the lock and the claim go, the file is whole.
TEST_F(KwiCommand, CleansUpWhenSignalled)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 100000; ++i)
        entries.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA", std::string(24, 'd')});
    kwi_test::write_file(file_, kwi_test::encode(entries));
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        // A rewrite takes milliseconds: when one ends before it is seen,
        // it is tried again, so that the signal lands while it runs.
        bool begun = false;
        for (int attempt = 0; attempt < 20 && !begun; ++attempt) {
            running_kwi run;
            ASSERT_TRUE(run.start(on({"add", "258", "new", "0", "AUTH-ALPHA", "00"})));
            const pid_t child = run.child;
            int status = -1;
            bool ended = false;
            while (!begun && !ended) {
                begun = !kwi_test::leftover_named(dir_.path(), "authority.kwi-rewrite-").empty();
                ended = !begun && waitpid(child, &status, WNOHANG) == child;
            }
            if (begun) {
                kill(child, signal_number);
                waitpid(child, &status, 0);
                if (WIFSIGNALED(status)) {
                    EXPECT_EQ(WTERMSIG(status), signal_number);
                }
            }
            bool whole = false;
            const size_t count = read_entries(file_, &whole).size();
            EXPECT_TRUE(whole);
            EXPECT_TRUE(count == entries.size() || count == entries.size() + 1) << count;
            EXPECT_TRUE(kwi_test::leftover_named(dir_.path(), "authority.kwi-rewrite-").empty());
            EXPECT_FALSE(kwi_test::file_exists(file_ + "-l"));
            EXPECT_FALSE(kwi_test::file_exists(file_ + "-c"));
            kwi(on({"remove", "258", "new", "0"}));
        }
        EXPECT_TRUE(begun) << "no rewrite was seen running";
    }
}

// An interrupt that comes once the file is replaced ends kwi with the
// status of a change made, not of one abandoned: a script that retried on
// 130 would make the change twice.
TEST_F(KwiCommand, ReportsACommittedChangeAsMadeWhenSignalled)
{
    // Enough changes that kwi is still releasing them when the signal
    // comes; a slower build needs fewer for the same time.
    const int adds = 200000 / kwi_test::build_slowdown();
    std::string changes;
    for (int i = 0; i < adds; ++i)
        changes += "add 258 host-" + std::to_string(i) + " 0 AUTH-ALPHA 0a0b\n";
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        bool landed = false;
        for (int attempt = 0; attempt < 20 && !landed; ++attempt) {
            kwi_test::write_file(file_, kwi_test::encode({{258, "first", "0", "AUTH-ALPHA", "\xd1"}}));
            const ino_t before = inode_of(file_);
            running_kwi run;
            ASSERT_TRUE(run.start(on({"batch", "-"})));
            ASSERT_EQ(write(run.input, changes.data(), changes.size()), static_cast<ssize_t>(changes.size()));
            run.close_input();
            int status = -1;
            bool ended = false;
            while (!ended && inode_of(file_) == before)
                ended = waitpid(run.child, &status, WNOHANG) == run.child;
            if (ended || waitpid(run.child, &status, WNOHANG) == run.child)
                continue;  // it ended before the signal could land: again
            kill(run.child, signal_number);
            ASSERT_EQ(waitpid(run.child, &status, 0), run.child);
            landed = true;
            EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 5))
                << WEXITSTATUS(status);
            EXPECT_EQ(read_entries(file_).size(), static_cast<size_t>(adds) + 1);
            EXPECT_FALSE(kwi_test::file_exists(file_ + "-l"));
        }
        EXPECT_TRUE(landed) << "every run ended before it was signalled";
    }
}

// Rewrites killed outright (SIGKILL) at random moments leave the old file
// or the new one, never a torn one; the next writer clears what they left.
TEST_F(KwiCommand, LeavesNoTornFileWhenKilled)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 10000; ++i)
        entries.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA", std::string(24, 'd')});
    kwi_test::write_file(file_, kwi_test::encode(entries));
    // Kill within about one rewrite's time, however fast this build runs
    // and however loaded the machine: the window starts at one timed
    // rewrite and follows what the kills find, shrinking after a rewrite
    // that finished and growing after one cut short, until both were seen.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kwi(on({"add", "258", "timing", "0", "AUTH-ALPHA", "00"})).status, 0);
    double window_us = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
    entries.push_back({258, "timing", "0", "AUTH-ALPHA", std::string(1, '\0')});
    std::mt19937 random(7);
    size_t count = entries.size();
    int finished = 0, cut_short = 0;
    for (int round = 0; round < 400 && (finished < 5 || cut_short < 5); ++round) {
        SCOPED_TRACE(round);
        const pid_t child = fork();
        if (child == 0) {
            const std::string key = "new-" + std::to_string(round);
            // A killed writer leaves its lock file: --stale 0 clears it.
            const char *argv[] = {KWI_COMMAND, "--file", file_.c_str(), "add", "--stale", "0", "258",
                                  key.c_str(), "0", "AUTH-ALPHA", "0a0b", nullptr};
            execv(KWI_COMMAND, const_cast<char **>(argv));
            _exit(127);
        }
        std::uniform_real_distribution<double> delay_us(0, window_us * 3 / 2);
        usleep(static_cast<useconds_t>(delay_us(random)));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        bool whole = false;
        const size_t now = read_entries(file_, &whole).size();
        EXPECT_TRUE(whole);
        EXPECT_TRUE(now == count || now == count + 1) << now << " entries, " << count << " before";
        if (now > count) {
            ++finished;
            window_us = window_us * 0.8;
        } else {
            ++cut_short;
            window_us = window_us * 1.25 + 50;
        }
        count = now;
    }
    EXPECT_GE(finished, 5);
    EXPECT_GE(cut_short, 5);
    ASSERT_EQ(kwi(on({"add", "--stale", "0", "258", "last", "0", "AUTH-ALPHA", "00"})).status, 0);
    EXPECT_TRUE(kwi_test::leftover_named(dir_.path(), "authority.kwi-rewrite-").empty());
}

// A file system that refuses the write (a file size limit here, whose
// signal kwi ignores) leaves the original as it was.
TEST_F(KwiCommand, LeavesTheFileAloneWhenTheWriteFails)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 2000; ++i)
        entries.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA", "\xd1\xd2"});
    const bytes content = kwi_test::encode(entries);
    kwi_test::write_file(file_, content);
    const result r = kwi(on({"add", "1", "a", "b", "c", "00"}), {}, limit_files_to_4096_bytes);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("the file is unchanged"), std::string::npos) << r.err;
    EXPECT_EQ(kwi_test::read_file(file_), content);
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);  // no temporary file, no lock file left
}

}  // namespace
