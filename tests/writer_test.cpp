// SPDX-License-Identifier: MIT
// The entry writer: the exact bytes, nine requests, and a stop at the first
// item the stream does not take.
#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "alloc_watch.h"
#include "fixtures.h"
#include "kwi.h"
#include "memory_stream.h"

namespace {

using kwi_test::bytes;
using kwi_test::entry_spec;
using kwi_test::memory_stream;
using kwi_test::stream_request;

TEST(WriteAuth, EncodesKnownEntries)
{
    bytes name_300 = kwi_test::hex("00 09 00 00 00 00 01 2c");
    name_300.insert(name_300.end(), 300, 'n');
    name_300.insert(name_300.end(), {0, 0});
    bytes long_string = kwi_test::hex("00 01 ff ff");
    long_string.insert(long_string.end(), 65535, 'a');
    long_string.insert(long_string.end(), 6, 0);
    const struct {
        const char *what;
        entry_spec entry;
        bytes encoded;
    } cases[] = {
        {"the 18-byte example", {258, std::string("\x0a\x00\x00\x01", 4), "\x30", "abc", ""},
         kwi_test::hex("01 02 00 04 0a 00 00 01 00 01 30 00 03 61 62 63 00 00")},
        {"four empty strings", {0x1234, "", "", "", ""},
         kwi_test::hex("12 34 00 00 00 00 00 00 00 00")},
        {"the wild family", {KWI_FAMILY_WILD, "", "", "", ""},
         kwi_test::hex("ff ff 00 00 00 00 00 00 00 00")},
        {"a name of 300 bytes", {9, "", "", std::string(300, 'n'), ""}, name_300},
        {"an address of 65535 bytes", {1, std::string(65535, 'a'), "", "", ""}, long_string},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const KwiAuth auth = kwi_test::view(c.entry);
        memory_stream stream = memory_stream::writer();
        kwi_test::alloc_watch watch;
        EXPECT_EQ(watch.call(KwiWriteAuth, stream.file(), &auth), 1);
        EXPECT_EQ(watch.allocation_count(), 0u);
        EXPECT_EQ(stream.written(), c.encoded);
    }
}

TEST(WriteAuth, MakesNineRequestsEmptyStringsIncluded)
{
    const entry_spec entry = {258, "\x0a\x01", "", "AUTH-ALPHA", "\xd1\xd2\xd3"};
    const KwiAuth auth = kwi_test::view(entry);
    memory_stream stream = memory_stream::writer();
    ASSERT_EQ(KwiWriteAuth(stream.file(), &auth), 1);
    const auto w = stream_request::write;
    const std::vector<stream_request> expected = {
        {w, 2, 1, 1}, {w, 2, 1, 1}, {w, 1, 2, 2}, {w, 2, 1, 1}, {w, 1, 0, 0},
        {w, 2, 1, 1}, {w, 1, 10, 10}, {w, 2, 1, 1}, {w, 1, 3, 3}};
    EXPECT_EQ(stream.requests(), expected);
}

// A stream that takes only `limit` bytes, for every limit short of the whole
// entry: 0, exactly that prefix on the stream, and no request after the one
// that fell short.
TEST(WriteAuth, StopsAtTheFirstItemTheStreamDoesNotTake)
{
    const entry_spec entry = {300, "\x0a\x01\x01", "", "AUTH-BETA", "\xd1\xd2"};
    const KwiAuth auth = kwi_test::view(entry);
    const bytes full = kwi_test::encode(entry);
    const size_t items[] = {2, 2, 3, 2, 0, 2, 9, 2, 2};
    for (size_t limit = 0; limit < full.size(); ++limit) {
        SCOPED_TRACE(testing::Message() << "stream takes " << limit << " bytes");
        memory_stream stream = memory_stream::writer(limit);
        EXPECT_EQ(KwiWriteAuth(stream.file(), &auth), 0);
        EXPECT_EQ(stream.written(), bytes(full.begin(), full.begin() + limit));
        size_t end = 0;
        size_t requests = 0;
        for (size_t item : items) {
            ++requests;
            end += item;
            if (end > limit)
                break;
        }
        EXPECT_EQ(stream.requests().size(), requests);
        EXPECT_TRUE(ferror(stream.file()));
    }
}

// The same sweep through a stream's buffer, over several entries: what
// reaches the stream is exactly the prefix it could take, every entry that
// was reported whole fits within that prefix and the buffer, and the
// failure shows in the result or at the flush.
TEST(WriteAuth, BufferedStreamsTakeExactlyThePrefixTheyCan)
{
    const std::vector<entry_spec> entries = kwi_test::sample_entries();
    const bytes full = kwi_test::encode(entries);
    for (size_t buffer_size : kwi_test::sweep_buffer_sizes(kwi_test::encode(entries[0]).size())) {
        for (size_t limit = 0; limit <= full.size(); ++limit) {
            SCOPED_TRACE(testing::Message() << "stream takes " << limit << " bytes, buffer "
                                            << buffer_size);
            memory_stream stream = memory_stream::writer(limit, buffer_size);
            size_t reported = 0;  // bytes of the entries reported whole
            bool failed = false;
            for (const entry_spec &e : entries) {
                const KwiAuth auth = kwi_test::view(e);
                if (KwiWriteAuth(stream.file(), &auth) == 0) {
                    failed = true;
                    break;
                }
                reported += kwi_test::encode(e).size();
            }
            const bool flushed = fflush(stream.file()) == 0;
            const size_t taken = std::min(limit, full.size());
            EXPECT_EQ(stream.written(), bytes(full.begin(), full.begin() + taken));
            EXPECT_LE(reported, limit + buffer_size);
            EXPECT_EQ(failed || !flushed, limit < full.size());
            EXPECT_EQ(ferror(stream.file()) != 0, limit < full.size());
        }
    }
}

TEST(WriteAuth, EntriesReadBackInOrderWithEmptyStringsAsNull)
{
    std::vector<entry_spec> entries = kwi_test::sample_entries();
    memory_stream out = memory_stream::writer();
    for (const entry_spec &e : entries) {
        KwiAuth auth = kwi_test::view(e);
        // A pointer beside a length of 0 is neither read nor kept.
        static const char unused[] = "not written";
        if (auth.data_length == 0)
            auth.data = const_cast<char *>(unused);
        ASSERT_EQ(KwiWriteAuth(out.file(), &auth), 1);
    }
    ASSERT_EQ(out.written(), kwi_test::encode(entries));

    memory_stream in = memory_stream::reader(out.written());
    for (const entry_spec &e : entries) {
        KwiAuth *auth = KwiReadAuth(in.file());
        EXPECT_EQ(kwi_test::describe(auth), kwi_test::describe(e));
        KwiDisposeAuth(auth);
    }
    EXPECT_EQ(KwiReadAuth(in.file()), nullptr);
}

}  // namespace

namespace {

// The same sizes go into a stream's buffer byte for byte.
TEST(WriteAuth, EncodesEveryStringSizeIntoTheBuffer)
{
    const std::vector<entry_spec> entries = kwi_test::entries_of_every_string_size();
    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    std::vector<char> buffer(1 << 16);
    setvbuf(stream, buffer.data(), _IOFBF, buffer.size());
    for (const entry_spec &e : entries) {
        const KwiAuth auth = kwi_test::view(e);
        EXPECT_EQ(KwiWriteAuth(stream, &auth), 1) << e;
    }
    ASSERT_EQ(fflush(stream), 0);
    rewind(stream);
    const bytes expected = kwi_test::encode(entries);
    bytes written(expected.size() + 1);
    written.resize(fread(written.data(), 1, written.size(), stream));
    fclose(stream);
    EXPECT_EQ(written, expected);
}

// Buffered streams take items straight into the stream's buffer: with
// buffers of every small size the bytes are the same.
TEST(WriteAuth, WritesTheSameThroughBufferedStreams)
{
    const std::vector<entry_spec> entries = kwi_test::sample_entries();
    for (size_t buffer_size : {1, 2, 3, 7, 16, 4096}) {
        SCOPED_TRACE(testing::Message() << "buffer " << buffer_size);
        FILE *stream = tmpfile();
        ASSERT_NE(stream, nullptr);
        std::vector<char> buffer(buffer_size);
        setvbuf(stream, buffer.data(), _IOFBF, buffer.size());
        for (const entry_spec &e : entries) {
            const KwiAuth auth = kwi_test::view(e);
            EXPECT_EQ(KwiWriteAuth(stream, &auth), 1);
        }
        ASSERT_EQ(fflush(stream), 0);
        rewind(stream);
        bytes written(kwi_test::encode(entries).size() + 1);
        written.resize(fread(written.data(), 1, written.size(), stream));
        fclose(stream);
        EXPECT_EQ(written, kwi_test::encode(entries));
    }
}

}  // namespace

namespace {

// Entries of one size, so that the harness knows where each begins.
std::string numbered(char tag, int i)
{
    char name[16];
    snprintf(name, sizeof name, "%c%05d", tag, i);
    return name;
}

// Each of two threads writes `per_thread` entries to `stream`.
void write_from_two_threads(FILE *stream, int per_thread)
{
    auto writer = [stream, per_thread](char tag) {
        for (int i = 0; i < per_thread; ++i) {
            const entry_spec e = {258, numbered(tag, i), "0", "AUTH-ALPHA", numbered(tag, i) + "-data"};
            const KwiAuth auth = kwi_test::view(e);
            if (KwiWriteAuth(stream, &auth) != 1)
                return;
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
}

// What `stream` holds from its start must be every entry whole, in some
// order.
void expect_whole_entries(FILE *stream, int count)
{
    std::set<std::string> seen;
    while (KwiAuth *auth = KwiReadAuth(stream)) {
        const std::string address(auth->address, auth->address_length);
        EXPECT_EQ(std::string(auth->data, auth->data_length), address + "-data");
        seen.insert(address);
        KwiDisposeAuth(auth);
    }
    EXPECT_TRUE(feof(stream));
    EXPECT_EQ(seen.size(), static_cast<size_t>(count));
}

// The harness holds one thread inside an entry until the other hands over
// bytes of its own: the other must never get in, whatever the machine's
// load, because the writer keeps the stream to itself for a whole entry.
TEST(WriteAuth, TwoThreadsOnOneStreamWriteWholeEntries)
{
    constexpr int per_thread = 100;
    const size_t entry_size = kwi_test::encode(
        entry_spec{258, numbered('a', 0), "0", "AUTH-ALPHA", numbered('a', 0) + "-data"}).size();
    memory_stream stream = memory_stream::writer();
    stream.meet_inside_entries(entry_size, 5);
    write_from_two_threads(stream.file(), per_thread);
    EXPECT_EQ(stream.met(), 0) << "a thread wrote inside another's entry";
    memory_stream written = memory_stream::reader(stream.written());
    expect_whole_entries(written.file(), 2 * per_thread);
}

// The same through a real file's buffer, where entries also go into the
// buffer in one step.
TEST(WriteAuth, TwoThreadsOnOneBufferedFileWriteWholeEntries)
{
    constexpr int per_thread = 20000;
    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    write_from_two_threads(stream, per_thread);
    rewind(stream);
    expect_whole_entries(stream, 2 * per_thread);
    fclose(stream);
}

}  // namespace

namespace {

// An entry goes into the stream's buffer in one step, with no request,
// only when the buffer has room to spare for all of it; otherwise item by
// item, with requests for the item that meets the buffer's end and for the
// empty selector.
TEST(WriteAuth, PutsAnEntryWholeIntoTheBufferOnlyWithRoomToSpare)
{
    const entry_spec first = {258, "lab-7", "0", "AUTH-ALPHA", "\xd1\xd2\xd3"};
    const entry_spec second = {259, "lab-11", "", "AUTH-BETA", std::string(20, '\xd4')};
    const size_t size = kwi_test::encode(second).size();
    const struct {
        const char *what;
        size_t buffer_size;
        size_t requests;
    } cases[] = {
        {"room for it and a byte more", size + 1, 0},
        {"room for exactly it", size, 2},
        {"room for all but its last byte", size - 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memory_stream stream = memory_stream::writer(SIZE_MAX, c.buffer_size);
        const KwiAuth one = kwi_test::view(first);
        EXPECT_EQ(KwiWriteAuth(stream.file(), &one), 1);
        ASSERT_EQ(fflush(stream.file()), 0);  // the buffer is empty and whole
        stream.forget_requests();
        const KwiAuth two = kwi_test::view(second);
        EXPECT_EQ(KwiWriteAuth(stream.file(), &two), 1);
        EXPECT_EQ(stream.requests().size(), c.requests);
        ASSERT_EQ(fflush(stream.file()), 0);
        EXPECT_EQ(stream.written(), kwi_test::encode(std::vector<entry_spec>{first, second}));
    }
}

}  // namespace
