// SPDX-License-Identifier: MIT
// The data's sources: a file, standard input, random bytes, hex, and a
// terminal that does not echo.
#include "command_fixture.h"

namespace {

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
        if (n == 0)
            break;  // kwi has ended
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

}  // namespace
