// SPDX-License-Identifier: MIT
// What kwi prints: its promises, a failed write, and JSON for any path.
#include "command_fixture.h"

namespace {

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
    const std::string no_utf8 = kwi_test::make_utf8_locale_loadable();
    if (!no_utf8.empty())
        GTEST_SKIP() << no_utf8;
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
        // Longer ones, whose first eight bytes are looked at in one step.
        {"lab-7\"seven-x", plain_locale, "address hex:6c61622d3722736576656e2d78",
         "\"address\":\"lab-7\\\"seven-x\""},
        {"lab\\seven-xy", plain_locale, "address hex:6c61625c736576656e2d7879",
         "\"address\":\"lab\\\\seven-xy\""},
        {"lab\x7fseven-x", utf8_locale, "address hex:6c61627f736576656e2d78",
         "\"address\":\"hex:6c61627f736576656e2d78\""},
        {"la\x01-seven-x", utf8_locale, "address hex:6c61012d736576656e2d78",
         "\"address\":\"hex:6c61012d736576656e2d78\""},
        {"caf\xc3\xa9-seven-x", utf8_locale, "address \"caf\xc3\xa9-seven-x\"",
         "\"address\":\"caf\xc3\xa9-seven-x\""},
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

}  // namespace
