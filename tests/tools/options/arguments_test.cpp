// SPDX-License-Identifier: MIT
// What the command line refuses, and the help that a person asks for.
#include "scripting_fixture.h"

namespace {

// What the command line refuses, and the help that a person asks for.
TEST_F(Scripting, RefusesWhatALineCannotMean)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } refused[] = {
        {{"--file", "a", "--file", "b", "list"}, "--file is given twice"},
        {{"--version", "extra"}, "--version takes nothing else"},
        {{"add", "258", "a", "0", "", "01"}, "METHOD is empty"},
        {{"add", "258", "a", "0", "hex:", "01"}, "METHOD is empty"},
        {{"remove", "258", "a", "0", ""}, "METHOD is empty"},
        {{"find", "258", "a", "0", "AUTH-ALPHA", ""}, "METHOD is empty"},
        {{"export", "258", "a", "0", "", "-o", "x"}, "METHOD is empty"},
        {{"export", "--format", "yaml"}, "--format is binary, text or json"},
        {{"add", "--if-missing", "--first", "258", "a", "0", "M", "01"}, "give one"},
        {{"help", "add", "remove"}, "help takes one command at most"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const result r = kwi(on(c.args));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(kwi({"help", "add"}).out, kwi({"add", "--help"}).out);
    EXPECT_EQ(kwi({"help"}).out, kwi({"--help"}).out);
    EXPECT_EQ(kwi({"help"}).status, 0);

    // METHOD in hex, as list shows a name that is not text.
    kwi_test::write_file(file_, kwi_test::encode({{258, "caf\xc3\xa9", "0", "\xff\xfe", "\x01"}}));
    EXPECT_NE(kwi(on({"list"}), {}, [] { setenv("LC_ALL", "C", 1); }).out.find("method hex:fffe"),
              std::string::npos);
    EXPECT_EQ(kwi(on({"remove", "258", "hex:636166c3a9", "0", "hex:fffe"})).out, "removed 1 entry\n");
}

}  // namespace
