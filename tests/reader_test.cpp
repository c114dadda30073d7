// SPDX-License-Identifier: MIT
// The entry reader, proven at every byte where a stream can end or fail and
// at every allocation an entry makes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "alloc_watch.h"
#include "fixtures.h"
#include "kwi.h"
#include "memory_stream.h"

namespace {

using kwi_test::alloc_watch;
using kwi_test::at_limit;
using kwi_test::bytes;
using kwi_test::entry_spec;
using kwi_test::memory_stream;
using kwi_test::stream_request;

bytes as_bytes(const std::string &s) { return {s.begin(), s.end()}; }

// The four strings of an entry in file order; data is the last.
std::vector<const std::string *> strings_of(const entry_spec &e)
{
    return {&e.address, &e.selector, &e.name, &e.data};
}

// What the reader must release when it gives up inside `e` after `consumed`
// of its bytes (0 < consumed < its size): the strings read before, as they
// were, and the string being read, zeroed over its whole count.
std::vector<bytes> releases_when_cut(const entry_spec &e, size_t consumed)
{
    std::vector<bytes> released;
    size_t at = 2;  // past the family
    for (const std::string *s : strings_of(e)) {
        const size_t bytes_start = at + 2;
        const size_t end = bytes_start + s->size();
        if (consumed < bytes_start)
            break;  // its count is incomplete: nothing allocated yet
        if (consumed < end) {
            released.push_back(bytes(s->size(), 0));
            break;
        }
        if (!s->empty())
            released.push_back(as_bytes(*s));
        at = end;
    }
    return released;
}

// What releasing a whole entry frees: data zeroed, the rest as they were.
void add_disposed(std::vector<bytes> &released, const entry_spec &e)
{
    for (const std::string *s : strings_of(e)) {
        if (s->empty())
            continue;
        released.push_back(s == &e.data ? bytes(s->size(), 0) : as_bytes(*s));
    }
}

// The contents of every block released, but for the records themselves,
// told by their place among the releases: by address they could not be, as
// a later string may reuse a released record's block (on a 32-bit machine a
// record is as large as some data).
std::vector<bytes> freed_strings(const alloc_watch &watch,
                                 const std::vector<size_t> &record_frees = {})
{
    std::vector<bytes> out;
    const auto &frees = watch.frees();
    for (size_t i = 0; i < frees.size(); ++i)
        if (std::find(record_frees.begin(), record_frees.end(), i) == record_frees.end())
            out.push_back(frees[i].bytes);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ReadAuth, DecodesKnownEncodings)
{
    const struct {
        const char *what;
        bytes encoded;
        entry_spec expected;
    } cases[] = {
        {"the 18-byte example",
         kwi_test::hex("01 02 00 04 0a 00 00 01 00 01 30 00 03 61 62 63 00 00"),
         {258, std::string("\x0a\x00\x00\x01", 4), "\x30", "abc", ""}},
        {"ten zero bytes", bytes(10, 0), {0, "", "", "", ""}},
        {"family ff ff", kwi_test::hex("ff ff 00 00 00 00 00 00 00 00"),
         {65535, "", "", "", ""}},
        {"a count of 01 00", [] {
             bytes b = kwi_test::hex("00 07 00 00 00 00 00 00 01 00");
             b.insert(b.end(), 256, 0xd6);
             return b;
         }(),
         {7, "", "", "", std::string(256, '\xd6')}},
        {"a 65535-byte string", kwi_test::encode(entry_spec{1, std::string(65535, 'a'), "", "", ""}),
         {1, std::string(65535, 'a'), "", "", ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memory_stream stream = memory_stream::reader(c.encoded);
        KwiAuth *auth = KwiReadAuth(stream.file());
        EXPECT_EQ(kwi_test::describe(auth), kwi_test::describe(c.expected));
        EXPECT_EQ(stream.position(), c.encoded.size());
        KwiDisposeAuth(auth);
    }
}

TEST(ReadAuth, ReadsEachEntryWithOneRequestPerItemAndOneBlockPerString)
{
    KWI_REQUIRE_ONE_REQUEST_PER_ITEM();
    const std::vector<entry_spec> entries = kwi_test::sample_entries();
    memory_stream stream = memory_stream::reader(kwi_test::encode(entries));
    for (const entry_spec &e : entries) {
        SCOPED_TRACE(describe(e));
        stream.forget_requests();
        alloc_watch watch;
        KwiAuth *auth = watch.call(KwiReadAuth, stream.file());
        EXPECT_EQ(kwi_test::describe(auth), kwi_test::describe(e));

        std::vector<stream_request> expected = {{stream_request::read, 2, 1, 1}};
        std::vector<size_t> sizes;
        for (const std::string *s : strings_of(e)) {
            expected.push_back({stream_request::read, 2, 1, 1});
            if (!s->empty()) {
                expected.push_back({stream_request::read, 1, s->size(), s->size()});
                sizes.push_back(s->size());
            }
        }
        sizes.push_back(sizeof(KwiAuth));
        EXPECT_EQ(stream.requests(), expected);
        std::vector<size_t> allocated;
        for (const auto &a : watch.allocations())
            allocated.push_back(a.size);
        EXPECT_EQ(allocated, sizes);
        // The blocks the stream filled are the ones handed out.
        const char *const fields[] = {auth->address, auth->selector, auth->name, auth->data};
        size_t next = 0;
        for (const char *field : fields)
            if (field != nullptr) {
                EXPECT_EQ(field, watch.allocations()[next++].pointer);
            }
        KwiDisposeAuth(auth);
    }
    stream.forget_requests();
    alloc_watch watch;
    EXPECT_EQ(watch.call(KwiReadAuth, stream.file()), nullptr);
    EXPECT_EQ(watch.allocation_count(), 0u);
    EXPECT_EQ(stream.requests().size(), 1u);
    EXPECT_TRUE(feof(stream.file()));
}

// Cut the stream at every byte of a multi-entry file, once as an end of
// file and once as a read error, unbuffered and through buffers of several
// sizes.
TEST(ReadAuth, GivesUpCleanlyWhereverTheStreamEndsOrFails)
{
    const std::vector<entry_spec> entries = kwi_test::sample_entries();
    const bytes file = kwi_test::encode(entries);
    for (size_t buffer_size : kwi_test::sweep_buffer_sizes(kwi_test::encode(entries[0]).size()))
    for (at_limit how : {at_limit::end, at_limit::error}) {
        for (size_t cut = 0; cut <= file.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << "cut at byte " << cut
                                            << (how == at_limit::end ? " (end)" : " (error)")
                                            << ", buffer " << buffer_size);
            memory_stream stream = memory_stream::reader(file, cut, how, buffer_size);
            std::vector<bytes> expected;
            size_t whole = 0;
            size_t start = 0;
            for (const entry_spec &e : entries) {
                const size_t size = kwi_test::encode(e).size();
                if (start + size <= cut) {
                    ++whole;
                    add_disposed(expected, e);
                } else if (start < cut) {
                    const auto partial = releases_when_cut(e, cut - start);
                    expected.insert(expected.end(), partial.begin(), partial.end());
                }
                start += size;
            }
            std::sort(expected.begin(), expected.end());

            alloc_watch watch;
            size_t read = 0;
            std::vector<size_t> record_frees;
            while (KwiAuth *auth = watch.call(KwiReadAuth, stream.file())) {
                EXPECT_EQ(kwi_test::describe(auth), kwi_test::describe(entries[read]));
                ++read;
                watch.call(KwiDisposeAuth, auth);
                // The record itself goes last.
                record_frees.push_back(watch.frees().size() - 1);
            }
            EXPECT_EQ(read, whole);
            EXPECT_EQ(stream.position(), cut);
            EXPECT_EQ(watch.live(), 0u);
            EXPECT_EQ(watch.foreign_frees(), 0u);
            EXPECT_EQ(watch.frees().size(), watch.allocation_count());
            EXPECT_EQ(freed_strings(watch, record_frees), expected);
            if (how == at_limit::error && cut < file.size()) {
                EXPECT_TRUE(ferror(stream.file()));
            }
        }
    }
}

// Fail every allocation of every entry in turn.
TEST(ReadAuth, ReleasesEverythingWhenAnAllocationFails)
{
    KWI_REQUIRE_ALLOCATION_FAILURES();
    const std::vector<entry_spec> entries = kwi_test::sample_entries();
    const bytes file = kwi_test::encode(entries);
    size_t start = 0;
    for (size_t k = 0; k < entries.size(); ++k) {
        const entry_spec &e = entries[k];
        // Where each allocation happens: after the count of each non-empty
        // string, and after the whole entry for the record.
        std::vector<size_t> stops;
        std::vector<std::vector<bytes>> releases;
        std::vector<bytes> before;
        size_t at = 2;
        for (const std::string *s : strings_of(e)) {
            if (!s->empty()) {
                stops.push_back(start + at + 2);
                releases.push_back(before);
                before.push_back(as_bytes(*s));
            }
            at += 2 + s->size();
        }
        stops.push_back(start + at);
        std::vector<bytes> all;
        add_disposed(all, e);
        releases.push_back(all);

        for (size_t buffer_size : kwi_test::sweep_buffer_sizes(kwi_test::encode(entries[0]).size()))
        for (size_t fail = 0; fail < stops.size(); ++fail) {
            SCOPED_TRACE(testing::Message() << "entry " << k << ", allocation " << fail
                                            << ", buffer " << buffer_size);
            memory_stream stream =
                memory_stream::reader(file, SIZE_MAX, at_limit::end, buffer_size);
            for (size_t skip = 0; skip < k; ++skip)
                KwiDisposeAuth(KwiReadAuth(stream.file()));
            std::vector<bytes> expected = releases[fail];
            std::sort(expected.begin(), expected.end());

            alloc_watch watch(fail);
            EXPECT_EQ(watch.call(KwiReadAuth, stream.file()), nullptr);
            EXPECT_EQ(watch.allocation_count(), fail + 1);
            EXPECT_EQ(stream.position(), stops[fail]);
            EXPECT_EQ(watch.live(), 0u);
            EXPECT_EQ(watch.foreign_frees(), 0u);
            EXPECT_EQ(freed_strings(watch), expected);
        }
        start += kwi_test::encode(e).size();
    }
}

TEST(ReadAuth, ShortStreams)
{
    const struct {
        const char *what;
        bytes content;
        size_t consumed;
    } cases[] = {
        {"empty", {}, 0},
        {"a single byte", kwi_test::hex("01"), 1},
        {"a family and half a count", kwi_test::hex("01 02 00"), 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memory_stream stream = memory_stream::reader(c.content);
        alloc_watch watch;
        EXPECT_EQ(watch.call(KwiReadAuth, stream.file()), nullptr);
        EXPECT_EQ(watch.allocation_count(), 0u);
        EXPECT_EQ(stream.position(), c.consumed);
    }
}

}  // namespace

namespace {

// Every string size the in-buffer decoder tells apart comes out whole from
// a stream whose buffer holds each entry.
TEST(ReadAuth, DecodesEveryStringSizeFromTheBuffer)
{
    const std::vector<entry_spec> entries = kwi_test::entries_of_every_string_size();
    bytes file = kwi_test::encode(entries);
    FILE *stream = fmemopen(file.data(), file.size(), "rb");
    ASSERT_NE(stream, nullptr);
    std::vector<char> buffer(1 << 16);
    setvbuf(stream, buffer.data(), _IOFBF, buffer.size());
    for (const entry_spec &e : entries) {
        KwiAuth *auth = KwiReadAuth(stream);
        ASSERT_NE(auth, nullptr) << e;
        EXPECT_EQ(kwi_test::describe(auth), kwi_test::describe(e));
        KwiDisposeAuth(auth);
    }
    EXPECT_EQ(KwiReadAuth(stream), nullptr);
    fclose(stream);
}

// Buffered streams let items be served straight from the stream's buffer:
// with buffers of every small size, so that items straddle refills, and cut
// at every byte, a file reads the same as through single requests.
TEST(ReadAuth, ReadsTheSameThroughBufferedStreams)
{
    const std::vector<entry_spec> entries = kwi_test::sample_entries();
    bytes file = kwi_test::encode(entries);
    for (size_t buffer_size : {1, 2, 3, 7, 16, 4096}) {
        for (size_t cut = 0; cut <= file.size(); cut += (buffer_size == 4096 ? 1 : 11)) {
            SCOPED_TRACE(testing::Message() << "buffer " << buffer_size << ", cut at " << cut);
            FILE *stream = fmemopen(file.data(), cut, "rb");
            ASSERT_NE(stream, nullptr);
            std::vector<char> buffer(buffer_size);
            setvbuf(stream, buffer.data(), _IOFBF, buffer.size());
            size_t whole = 0;
            for (size_t end = 0; whole < entries.size(); ++whole) {
                end += kwi_test::encode(entries[whole]).size();
                if (end > cut)
                    break;
            }
            size_t read = 0;
            while (KwiAuth *auth = KwiReadAuth(stream)) {
                EXPECT_EQ(kwi_test::describe(auth), kwi_test::describe(entries[read]));
                ++read;
                KwiDisposeAuth(auth);
            }
            EXPECT_EQ(read, whole);
            EXPECT_EQ(ftell(stream), static_cast<long>(cut));
            fclose(stream);
        }
    }
}

}  // namespace

namespace {

// The stream's buffer ends where a page that may not be read begins, and
// that end falls at every byte of the second entry: the reader looks at
// nothing past the buffer, not even the second byte of a count whose first
// byte is the buffer's last. An over-read is a crash here, in any build.
TEST(ReadAuth, LoadsNoBytePastTheStreamsBuffer)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    char *const buffer = static_cast<char *>(pages);
    ASSERT_EQ(mprotect(buffer + page, page, PROT_NONE), 0);
    const entry_spec second = {258, "lab-7", "0", "AUTH-ALPHA", "\xd1\xd2"};
    const size_t second_size = kwi_test::encode(second).size();
    const size_t first_fixed = kwi_test::encode(entry_spec{259, "lab-11", "", "AUTH-BETA", ""}).size();
    for (size_t into = 1; into < second_size; ++into) {
        SCOPED_TRACE(into);
        const entry_spec first = {259, "lab-11", "", "AUTH-BETA",
                                  std::string(page - into - first_fixed, '\xd4')};
        bytes file = kwi_test::encode(std::vector<entry_spec>{first, second});
        FILE *stream = fmemopen(file.data(), file.size(), "rb");
        ASSERT_NE(stream, nullptr);
        setvbuf(stream, buffer, _IOFBF, page);
        for (const entry_spec *expected : {&first, &second}) {
            KwiAuth *auth = KwiReadAuth(stream);
            EXPECT_EQ(kwi_test::describe(auth), kwi_test::describe(*expected));
            KwiDisposeAuth(auth);
        }
        EXPECT_EQ(KwiReadAuth(stream), nullptr);
        fclose(stream);
    }
    munmap(pages, 2 * page);
}

// Each of two threads reads entries from `stream` until it ends; every
// entry must come out whole, once, to one of them.
void expect_two_threads_read_whole_entries(FILE *stream, int entries)
{
    auto reader = [stream](std::vector<std::string> *read) {
        while (KwiAuth *auth = KwiReadAuth(stream)) {
            const std::string address(auth->address, auth->address_length);
            read->push_back(std::string(auth->data, auth->data_length) == address + "-data"
                                ? address
                                : "damaged");
            KwiDisposeAuth(auth);
        }
    };
    std::vector<std::string> by_a, by_b;
    std::thread a(reader, &by_a);
    std::thread b(reader, &by_b);
    a.join();
    b.join();
    EXPECT_TRUE(feof(stream));
    EXPECT_FALSE(ferror(stream));
    std::set<std::string> seen(by_a.begin(), by_a.end());
    seen.insert(by_b.begin(), by_b.end());
    EXPECT_EQ(by_a.size() + by_b.size(), static_cast<size_t>(entries));
    EXPECT_EQ(seen.size(), static_cast<size_t>(entries));
    EXPECT_EQ(seen.count("damaged"), 0u);
}

// Entries of one size, so that the harness knows where each begins.
bytes numbered_entries(int count)
{
    bytes content;
    for (int i = 0; i < count; ++i) {
        char address[16];
        snprintf(address, sizeof address, "n%05d", i);
        const bytes encoded = kwi_test::encode(
            entry_spec{258, address, "0", "AUTH-ALPHA", std::string(address) + "-data"});
        content.insert(content.end(), encoded.begin(), encoded.end());
    }
    return content;
}

// The harness holds one thread inside an entry until the other asks for
// bytes of its own: the other must never get in, whatever the machine's
// load, because the reader keeps the stream to itself for a whole entry.
TEST(ReadAuth, TwoThreadsOnOneStreamReadWholeEntries)
{
    constexpr int entries = 200;
    const bytes content = numbered_entries(entries);
    memory_stream stream = memory_stream::reader(content);
    stream.meet_inside_entries(content.size() / entries, 5);
    expect_two_threads_read_whole_entries(stream.file(), entries);
    EXPECT_EQ(stream.met(), 0) << "a thread read inside another's entry";
}

// The same through a real file's buffer, where entries are also taken
// from the buffer in one step.
TEST(ReadAuth, TwoThreadsOnOneBufferedFileReadWholeEntries)
{
    constexpr int entries = 40000;
    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    const bytes content = numbered_entries(entries);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), stream), content.size());
    rewind(stream);
    expect_two_threads_read_whole_entries(stream, entries);
    fclose(stream);
}

}  // namespace

namespace {

// An entry is taken from the stream's buffer in one step, with no request,
// only when the buffer holds all of it; otherwise item by item, with the
// same result: items the buffer holds inline, and the one request for the
// item that runs past the buffer's end.
TEST(ReadAuth, TakesAnEntryWholeFromTheBufferOnlyWhenItIsAllThere)
{
    const entry_spec first = {258, "lab-7", "0", "AUTH-ALPHA", "\xd1\xd2\xd3"};
    const entry_spec second = {259, "lab-11", "", "AUTH-BETA", std::string(20, '\xd4')};
    const bytes both = kwi_test::encode(std::vector<entry_spec>{first, second});
    bytes overlong = kwi_test::encode(first);
    const bytes cut_second = kwi_test::hex("01 03 00 00 00 00 00 00 00 14 d4 d4");  // claims 20
    overlong.insert(overlong.end(), cut_second.begin(), cut_second.end());
    const struct {
        const char *what;
        bytes file;
        size_t buffer_size;
        bool second_read;
        size_t second_requests;
    } cases[] = {
        {"it ends exactly at the buffer's end", both, both.size(), true, 0},
        {"it ends one byte past the buffer's end", both, both.size() - 1, true, 1},
        {"its count claims more than the buffer holds", overlong, overlong.size(), false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memory_stream stream = memory_stream::reader(c.file, SIZE_MAX, at_limit::end, c.buffer_size);
        KwiAuth *auth = KwiReadAuth(stream.file());
        EXPECT_EQ(kwi_test::describe(auth), kwi_test::describe(first));
        KwiDisposeAuth(auth);
        stream.forget_requests();
        auth = KwiReadAuth(stream.file());
        EXPECT_EQ(kwi_test::describe(auth), c.second_read ? kwi_test::describe(second) : "<null>");
        KwiDisposeAuth(auth);
        EXPECT_EQ(stream.requests().size(), c.second_requests);
        EXPECT_EQ(stream.position(), c.file.size());
    }
}

}  // namespace
