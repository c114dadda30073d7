// SPDX-License-Identifier: MIT
// The text form read in chunks of whole lines: the same entries on one
// thread as on several; no block freed holds a secret, in its lines or
// in a line carried over to the next chunk, whether the caller hands the
// chunks back or keeps them; and an allocation that fails
// anywhere leaves nothing allocated behind.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_watch.h"
#include "fixtures.h"
#include "text_chunks.h"

namespace {

// Every secret starts with these bytes, so that a freed block is searched
// for them once, not for each secret.
const std::string secret_mark = "\xd7\xc3\xa5\x96\x5e\x11";

std::string secret_of(size_t i)
{
    return secret_mark + std::to_string(i);
}

// The text form of `count` entries, a few megabytes, with lines of every
// length up to the longest data, so that chunks end within lines.
std::string long_text(size_t count)
{
    std::string text = "# kwi text\n";
    for (size_t i = 0; i < count; ++i) {
        // Mostly secret, so that a line a chunk ends in holds one before
        // its end.
        std::string data;
        for (int copy = 0; copy < 4; ++copy)
            data += kwi_test::hex_text(secret_of(i));
        if (i % 997 == 0)
            data += std::string(2 * (i % 30000), 'e');
        text += "258 lab-" + std::to_string(i) + " 0 AUTH-ALPHA " + data + "\n";
    }
    return text + "# kwi end\n";
}

struct read_result {
    std::vector<std::string> data;  // kept only when asked for
    size_t entries = 0, chunks = 0;
};

// Reads the file's chunks, `in_flight` at once; the data is kept, when
// `keep`, without the watch seeing it, and the chunks themselves, as batch
// keeps them, when `keep_chunks`.
read_result read_chunks(const std::string &path, size_t in_flight, bool keep, bool keep_chunks = false)
{
    read_result result;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return result;
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } closing{fd};
    const std::string name = "source";
    kwi_tool::text_chunks chunks(fd, name, in_flight);
    std::vector<std::unique_ptr<kwi_tool::parsed_chunk>> kept;
    while (const kwi_tool::parsed_chunk *chunk = chunks.next()) {
        ++result.chunks;
        size_t offset = 0;
        for (size_t i = 0; i < chunk->entry_lines.size(); ++i, ++result.entries) {
            const KwiAuth e = chunk->entry_at(&offset);
            if (keep) {
                const kwi_test::allocator_pause unwatched;
                result.data.emplace_back(e.data, e.data_length);
            }
        }
        if (keep_chunks)
            kept.push_back(chunks.keep_current());
    }
    return result;
}

bool holds_secret(const kwi_test::freed_block &block)
{
    for (const std::string &mark : {secret_mark, kwi_test::hex_text(secret_mark)})
        if (block.holds_new(std::vector<unsigned char>(mark.begin(), mark.end())))
            return true;
    return false;
}

class TextChunks : public testing::Test {
protected:
    void SetUp() override { write_text(30000); }

    // Written by a child where there is one, so that no block of this
    // process's heap held the secrets before they were read.
    void write_text(size_t count)
    {
        const auto write = [&] {
            const std::string text = long_text(count);
            ASSERT_GT(text.size(), size_t{1} << 20);
            kwi_test::write_file(path_, kwi_test::bytes(text.begin(), text.end()));
        };
#ifndef _WIN32
        ASSERT_EQ(kwi_test::run_in_child(write), 0);
#else
        write();
#endif
    }

    kwi_test::temp_dir dir_;
    const std::string path_ = dir_.file("entries.txt");
};

}  // namespace

TEST_F(TextChunks, GiveTheSameEntriesOnOneThreadAsOnSeveral)
{
    const read_result alone = read_chunks(path_, 1, true);
    ASSERT_EQ(alone.data.size(), 30000u);
    EXPECT_GT(alone.chunks, 2u);
    for (size_t i = 0; i < alone.data.size(); i += 997)
        EXPECT_EQ(alone.data[i].substr(0, 2 * secret_of(i).size()), secret_of(i) + secret_of(i));
    EXPECT_EQ(read_chunks(path_, 4, true).data, alone.data);
}

TEST_F(TextChunks, NoFreedBlockHoldsASecret)
{
    for (const bool keep_chunks : {false, true}) {
        SCOPED_TRACE(keep_chunks ? "the chunks kept" : "the chunks handed back");
        kwi_test::alloc_watch watch;
        const read_result read = watch.call([&] { return read_chunks(path_, 1, false, keep_chunks); });
        ASSERT_EQ(read.entries, 30000u);
        ASSERT_FALSE(watch.frees().empty());
        for (const kwi_test::freed_block &block : watch.frees())
            ASSERT_FALSE(holds_secret(block)) << "a freed block of " << block.size << " bytes holds a secret";
    }
}

TEST_F(TextChunks, AFailedAllocationLeavesNothingAllocated)
{
    KWI_REQUIRE_ALLOCATION_FAILURES();
    // Two chunks, the second after a line carried over: each allocation is
    // made at least once.
    write_text(16000);
    size_t allocations = 0;
    {
        kwi_test::alloc_watch count;
        count.call([&] { return read_chunks(path_, 1, false); });
        allocations = count.allocation_count();
    }
    ASSERT_GT(allocations, 0u);
    for (size_t fail = 0; fail < allocations; ++fail) {
        SCOPED_TRACE(testing::Message() << "allocation " << fail << " of " << allocations);
        kwi_test::alloc_watch watch(fail);
        // The failure ends the reading, or, where the reading did without
        // that allocation (a first use that allocated once), every entry is
        // read.
        bool threw = false;
        size_t entries = 0;
        watch.call([&] {
            try {
                entries = read_chunks(path_, 1, false).entries;
            } catch (...) {
                threw = true;
            }
        });
        EXPECT_TRUE(threw || entries == 16000);
        EXPECT_EQ(watch.live(), 0u);
    }
}
