// SPDX-License-Identifier: MIT
// Every command reports in JSON when asked.
#include "scripting_fixture.h"

namespace {

// The cases share one authority file and run in order, each building on what the earlier ones
// left. Entry a is added and stays, b is added and removed, c is imported and removed by batch, so
// filter counts 1 entry before and after, export writes 1, and find still meets a. Moving or
// dropping a case changes those counts.
TEST_F(Scripting, ReportsInJsonFromEveryCommand)
{
    const struct {
        std::vector<std::string> args;
        std::string input;
        // Only the opening of the report, since what follows can vary from run to run, such as a
        // path in the scratch directory.
        const char *starts;
    } cases[] = {
        {{"path"}, "", "{\"path\":"},
        {{"add", "--random", "4", "--reveal", "258", "a", "0", "AUTH-ALPHA"}, "", "{\"result\":\"added\",\"changed\":true,"},
        {{"add", "258", "b", "0", "AUTH-ALPHA", "--data-file", "-"}, "\x01\x02", "{\"result\":\"added\","},
        {{"remove", "258", "b", "0"}, "", "{\"changed\":true,\"removed\":1}"},
        {{"import", "--format", "text", "-"}, "258 c 0 AUTH-ALPHA 01\n", "{\"changed\":true,\"format\":\"text\","},
        {{"batch", "-"}, "remove 258 c 0\n", "{\"changed\":true,\"changes\":1,"},
        {{"filter", "cat"}, "", "{\"changed\":false,\"entries_before\":1,\"entries_after\":1}"},
        {{"export", "-o", dir_.file("exported")}, "", "{\"exported\":1,\"output\":\""},
        {{"unlock"}, "", "{\"changed\":false,\"lock\":{"},
        {{"lock-status"}, "", "{\"state\":\"free\","},
        {{"check"}, "", "{\"path\":"},
        {{"find", "258", "a", "0"}, "", "{\"family\":258,\"address\":\"a\","},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = on(c.args);
        args.push_back("--json");
        const result r = kwi(args, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        // With position 0, rfind can match only at the very start, so text printed before the JSON
        // fails the case.
        EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
    }
    // The secret of a random add is in its report, and nowhere else.
    const result random = kwi(on({"add", "--random", "8", "--reveal", "--json", "258", "r", "0", "AUTH-ALPHA"}));
    // The secret is random, so the expected hex comes from the file, where the entry just added is
    // last, after a.
    const std::string data = read_entries(file_).back().data;
    EXPECT_NE(random.out.find(",\"data\":\"" + kwi_test::hex_text(data) + "\"}"), std::string::npos)
        << random.out;
}

}  // namespace
