// SPDX-License-Identifier: MIT
// A file past 4 GiB: found in, reported on and rewritten like any other.
// On a 32-bit system the 32-bit calls refuse such a file and a 32-bit offset
// wraps; the file is sparse, so it costs little disk.
#include "command_fixture.h"

namespace {

// Entries with no address, selector or method and 65535 zero bytes of data:
// the zeros are a hole, only each entry's data count takes a page.
const size_t filler_size = 10 + 0xffff;

struct large_file {
    size_t fillers = 0;
    off_t last_entry_end = 0;  // where the stray tail begins
};

// ALPHA, then fillers to past 4 GiB, then BETA and one stray byte.
std::optional<large_file> write_large_file(const std::string &path, const entry_spec &alpha,
                                           const entry_spec &beta)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return std::nullopt;
    large_file made;
    const bytes head = kwi_test::encode(alpha);
    bool written = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    off_t at = static_cast<off_t>(head.size());
    const unsigned char filler_head[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    for (; written && at <= (off_t{1} << 32); at += static_cast<off_t>(filler_size), ++made.fillers)
        written = pwrite(fd, filler_head, sizeof filler_head, at) == sizeof filler_head;
    bytes tail = kwi_test::encode(beta);
    made.last_entry_end = at + static_cast<off_t>(tail.size());
    tail.push_back(0x01);
    written = written && pwrite(fd, tail.data(), tail.size(), at) == static_cast<ssize_t>(tail.size());
    if (close(fd) != 0 || !written)
        return std::nullopt;
    return made;
}

TEST_F(KwiCommand, FindsReportsAndRewritesAFilePast4GiB)
{
    if (kwi_test::slow_execution())
        GTEST_SKIP() << "reading 4 GiB takes minutes under valgrind or an emulator";
    const entry_spec alpha = {258, std::string("\x0a\x00\x00\x01", 4), "0", "AUTH-ALPHA", "\xd1\xd2"};
    const entry_spec beta = {259, std::string("\x0a\x00\x00\x02", 4), "0", "AUTH-BETA", "\xd3\xd4"};
    const std::optional<large_file> made = write_large_file(file_, alpha, beta);
    if (!made) {
        unlink(file_.c_str());
        GTEST_SKIP() << "no sparse file past 4 GiB here: " << strerror(errno);
    }
    const std::string cut_at = "offset " + std::to_string(made->last_entry_end);
    // Each run reads 4 GiB: about 2 s here, many more beside a busy build.
    const kwi_test::longer_runs reading_gigabytes(6);

    // BETA lies past 4 GiB: the lookup reads to it.
    const result found = kwi(on({"find", "259", "hex:0a000002", "0"}));
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_NE(found.out.find("AUTH-BETA"), std::string::npos) << found.out;

    const result refused = kwi(on({"remove", "0", "", ""}));
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("the 1 byte from " + cut_at + " on is not a whole entry"),
              std::string::npos)
        << refused.err;
    struct stat unchanged;
    ASSERT_EQ(stat(file_.c_str(), &unchanged), 0);
    EXPECT_EQ(unchanged.st_size, made->last_entry_end + 1);

    const result removed = kwi(on({"remove", "--force", "0", "", ""}));
    ASSERT_EQ(removed.status, 0) << removed.err;  // else the file is still 4 GiB
    EXPECT_NE(removed.out.find("removed " + std::to_string(made->fillers) + " entries"), std::string::npos)
        << removed.out;
    EXPECT_NE(removed.err.find(cut_at), std::string::npos) << removed.err;
    EXPECT_EQ(read_entries(file_), (std::vector<entry_spec>{alpha, beta}));
}

}  // namespace
