// SPDX-License-Identifier: MIT
// The kwi command, run end to end on scratch files.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kwi.h"

#ifndef KWI_COMMAND
#error "KWI_COMMAND names the built kwi command"
#endif

namespace {

using kwi_test::bytes;
using kwi_test::entry_spec;

struct result {
    int status;
    std::string out;
    std::string err;
};

std::string drain(int fd)
{
    std::string text;
    char block[4096];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0)
        text.append(block, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Runs kwi with `args`, feeding `input` on standard input. `before_exec`
// runs in the child, for limits.
result kwi(const std::vector<std::string> &args, const std::string &input = {},
           void (*before_exec)() = nullptr)
{
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return {-1, "", "pipe"};
    const pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (before_exec != nullptr)
            before_exec();
        std::vector<char *> argv = {const_cast<char *>(KWI_COMMAND)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(KWI_COMMAND, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    result r{0, drain(out[0]), drain(err[0])};
    int status = 0;
    waitpid(child, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::vector<entry_spec> read_entries(const std::string &path, bool *whole = nullptr)
{
    std::vector<entry_spec> entries;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return entries;
    while (KwiAuth *a = KwiReadAuth(f)) {
        auto s = [](const char *p, uint16_t n) { return n ? std::string(p, n) : std::string(); };
        entries.push_back({a->family, s(a->address, a->address_length),
                           s(a->selector, a->selector_length), s(a->name, a->name_length),
                           s(a->data, a->data_length)});
        KwiDisposeAuth(a);
    }
    if (whole != nullptr)
        *whole = feof(f) && !ferror(f) && fgetc(f) == EOF;
    fclose(f);
    return entries;
}

mode_t mode_of(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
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
    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-BETA", "0a0b"})).status, 0);
    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "c0ffee"})).status, 0);
    ASSERT_EQ(kwi(on({"add", "wild", "", "", "AUTH-GAMMA", ""})).status, 0);
    EXPECT_EQ(mode_of(file_), 0600u);

    const result list = kwi(on({"list"}));
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out,
              "0: family 258 address \"lab-7\" selector \"0\" method \"AUTH-BETA\" data (2 bytes)\n"
              "1: family 258 address \"lab-7\" selector \"0\" method \"AUTH-ALPHA\" data (3 bytes)\n"
              "2: family wild address \"\" selector \"\" method \"AUTH-GAMMA\" data (0 bytes)\n");
    EXPECT_EQ(list.out.find("c0ffee"), std::string::npos);
    const result json = kwi(on({"list", "--json", "--reveal"}));
    EXPECT_NE(json.out.find("\"index\":1,\"family\":258,\"address\":\"6c61622d37\",\"selector\":\"30\","
                            "\"method\":\"415554482d414c504841\",\"data_length\":3,\"data\":\"c0ffee\"}"),
              std::string::npos)
        << json.out;

    const result best = kwi(on({"find", "258", "lab-7", "0", "AUTH-ALPHA", "AUTH-BETA"}));
    EXPECT_EQ(best.status, 0);
    EXPECT_NE(best.out.find("AUTH-ALPHA"), std::string::npos);
    EXPECT_NE(kwi(on({"find", "258", "lab-7", "0"})).out.find("AUTH-BETA"), std::string::npos);
    EXPECT_EQ(kwi(on({"find", "259", "lab-7", "0", "AUTH-DELTA"})).status, 1);

    // Same key: replaced in place.
    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "01"})).out, "replaced the entry\n");
    EXPECT_EQ(read_entries(file_)[1].data, "\x01");
    EXPECT_EQ(kwi(on({"remove", "258", "lab-7", "0"})).out, "removed 2 entries\n");
    EXPECT_EQ(kwi(on({"remove", "258", "lab-7", "0"})).status, 1);
    EXPECT_EQ(read_entries(file_).size(), 1u);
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
        {{"frobnicate"}, 2, "unknown command"},
        {{"list", "--retries", "x"}, 2, "--retries must be a whole number"},
        {{"list"}, 3, "No such file or directory"},
        {{"check"}, 3, "No such file or directory"},
        {{"find", "258", "a", "b"}, 3, "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        const result r = kwi(on(c.args));
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n') <= 12, true);
    }
    // Secrets never appear in an error.
    const result bad = kwi(on({"add", "258", "a", "b", "AUTH-ALPHA", "5ec12e7zz"}));
    EXPECT_EQ(bad.err.find("5ec12e7"), std::string::npos);
    EXPECT_EQ(kwi({"--help"}).status, 0);
    EXPECT_NE(kwi({"add", "--help"}).out.find("usage: kwi [--file PATH] add"), std::string::npos);
    EXPECT_EQ(kwi({}).status, 2);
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
    EXPECT_NE(check.out.find("unreadable tail: from byte " + std::to_string(whole) + " (3 bytes)"),
              std::string::npos)
        << check.out;

    const result refused = kwi(on({"add", "258", "a", "b", "AUTH-ALPHA", "00"}));
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("offset " + std::to_string(whole)), std::string::npos);
    EXPECT_EQ(kwi_test::read_file(file_), content);  // byte for byte as it was

    const result forced = kwi(on({"add", "--force", "258", "a", "b", "AUTH-ALPHA", "00"}));
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("dropping"), std::string::npos);
    bool read_whole = false;
    EXPECT_EQ(read_entries(file_, &read_whole).size(), kwi_test::sample_entries().size() + 1);
    EXPECT_TRUE(read_whole);
    EXPECT_EQ(mode_of(file_), 0400u);  // the old, stricter mode is kept
}

TEST_F(KwiCommand, ChecksDuplicatesAndPermissions)
{
    const entry_spec e = {258, "lab-7", "0", "AUTH-ALPHA", "\xd1"};
    kwi_test::write_file(file_, kwi_test::encode({e, e}));
    chmod(file_.c_str(), 0644);
    chmod(dir_.path().c_str(), 0700);
    const result r = kwi(on({"check"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("entries: 2"), std::string::npos);
    EXPECT_NE(r.out.find("duplicate key: entries 0 and 1"), std::string::npos);
    EXPECT_NE(r.out.find("readable by group or others: the secrets leak"), std::string::npos);

    kwi_test::write_file(file_, kwi_test::encode({e}));
    chmod(file_.c_str(), 0600);
    const result clean = kwi(on({"check"}));
    EXPECT_EQ(clean.status, 0) << clean.out;
    EXPECT_NE(clean.out.find("clean"), std::string::npos);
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
    ASSERT_EQ(kwi({"--file", other, "import", copy}).status, 0);
    const std::vector<entry_spec> merged = read_entries(other);
    ASSERT_EQ(merged.size(), kwi_test::sample_entries().size() + 1);
    EXPECT_EQ(merged[0].data, replaced.data);  // the later import replaced it back
    EXPECT_EQ(merged[1].name, "AUTH-DELTA");
}

TEST_F(KwiCommand, ShowsAndClearsTheLock)
{
    kwi_test::write_file(file_, kwi_test::encode(kwi_test::sample_entries()));
    EXPECT_NE(kwi(on({"lock-status"})).out.find("state: free"), std::string::npos);
    ASSERT_EQ(KwiLockAuth(file_.c_str(), 1, 0, 60), KWI_LOCK_SUCCESS);
    EXPECT_NE(kwi(on({"lock-status"})).out.find("state: held\nlock file: " + file_ + "-l, "),
              std::string::npos);

    const result busy = kwi(on({"add", "--retries", "2", "--wait", "0", "1", "a", "b", "c", "00"}));
    EXPECT_EQ(busy.status, 4);
    EXPECT_NE(busy.err.find("lock not obtained"), std::string::npos);
    EXPECT_NE(kwi(on({"lock-status"})).out.find("state: held and claimed"), std::string::npos);

    EXPECT_EQ(kwi(on({"unlock"})).out, "removed the lock file\n");
    EXPECT_NE(kwi(on({"lock-status"})).out.find("state: claimed"), std::string::npos);
    // A fresh leftover claim blocks; with --stale 0 it is cleared.
    EXPECT_EQ(kwi(on({"add", "--retries", "1", "--wait", "0", "1", "a", "b", "c", "00"})).status, 4);
    EXPECT_EQ(kwi(on({"add", "--stale", "0", "1", "a", "b", "c", "00"})).status, 0);
    EXPECT_NE(kwi(on({"lock-status"})).out.find("state: free"), std::string::npos);
}

// 16 processes each add 50 distinct entries at once: none is lost.
TEST_F(KwiCommand, LosesNoUpdateUnderContention)
{
    std::vector<pid_t> children;
    for (int p = 0; p < 16; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            for (int i = 0; i < 50; ++i) {
                const result r = kwi(on({"add", "--retries", "1000000", "--wait", "0", "258",
                                         "p" + std::to_string(p), std::to_string(i), "AUTH-ALPHA",
                                         "0a0b"}));
                if (r.status != 0)
                    _exit(1);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(read_entries(file_).size(), 800u);
}

// Rewrites killed at random moments leave the old file or the new one,
// never a torn one.
TEST_F(KwiCommand, LeavesNoTornFileWhenKilled)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 10000; ++i)
        entries.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA", std::string(24, 'd')});
    kwi_test::write_file(file_, kwi_test::encode(entries));
    // Kill within about one rewrite's time, however fast this build runs.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kwi(on({"add", "258", "timing", "0", "AUTH-ALPHA", "00"})).status, 0);
    const auto rewrite_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    entries.push_back({258, "timing", "0", "AUTH-ALPHA", std::string(1, '\0')});
    std::mt19937 random(7);
    std::uniform_int_distribution<long> delay_us(0, rewrite_us * 3 / 2);
    size_t count = entries.size();
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = fork();
        if (child == 0) {
            const std::string key = "new-" + std::to_string(round);
            const char *argv[] = {KWI_COMMAND, "--file", file_.c_str(), "add", "--stale", "0", "258",
                                  key.c_str(), "0", "AUTH-ALPHA", "0a0b", nullptr};
            execv(KWI_COMMAND, const_cast<char **>(argv));
            _exit(127);
        }
        usleep(static_cast<useconds_t>(delay_us(random)));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        bool whole = false;
        const size_t now = read_entries(file_, &whole).size();
        EXPECT_TRUE(whole);
        EXPECT_TRUE(now == count || now == count + 1) << now << " entries, " << count << " before";
        count = now;
    }
    // Some rewrites finished and some were cut short: both cases were seen.
    EXPECT_GT(count, entries.size());
    EXPECT_LT(count, entries.size() + 50);
}

// A file system that refuses the write (a file size limit here) leaves the
// original as it was.
TEST_F(KwiCommand, LeavesTheFileAloneWhenTheWriteFails)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 2000; ++i)
        entries.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA", "\xd1\xd2"});
    const bytes content = kwi_test::encode(entries);
    kwi_test::write_file(file_, content);
    const result r = kwi(on({"add", "1", "a", "b", "c", "00"}), {}, [] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("the file is unchanged"), std::string::npos) << r.err;
    EXPECT_EQ(read_entries(file_).size(), entries.size());
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);  // no temporary file, no lock file left
}

}  // namespace
