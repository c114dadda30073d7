// SPDX-License-Identifier: MIT
// kwi export and import, from a file or a pipe.
#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>

#include "command_fixture.h"

namespace {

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
// Writes `content` into the named pipe `fifo` only some time after a
// reader has opened it, so that a reader that does not wait for its
// writer finds it empty; gives up after 20 s. `opened` is an inotify
// descriptor that watches the pipe being opened, made before the reader
// was started. (Its /proc entries would tell too, but not to another user:
// kwi cannot be dumped, so only root may read them, and the test runs as
// anyone. A writer's open that does not wait would tell, but would also be
// the writer that a reader must wait for.)
void feed_once_read(int opened, const std::string &fifo, const bytes &content)
{
    struct pollfd event = {opened, POLLIN, 0};
    if (poll(&event, 1, 20000) != 1)
        return;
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

// A source of many windows' worth, in the file's order or the reverse:
// each replacement is read back from the source and written in runs,
// which must be whole before the window they lie in moves on. The source's
// entries are the longer, so that its window moves on more often than the
// file's.
TEST_F(KwiCommand, ReplacesEveryEntryOfALongSourceInEitherOrder)
{
    std::vector<entry_spec> old_entries, new_entries;
    for (int i = 0; i < 20000; ++i) {
        const std::string address = "host-" + std::to_string(i);
        old_entries.push_back({258, address, "0", "AUTH-ALPHA", "o"});
        new_entries.push_back({258, address, "0", "AUTH-ALPHA", std::string(100, static_cast<char>('A' + i % 26))});
    }
    const std::string source = dir_.file("source"), text_source = dir_.file("source.txt");
    kwi_test::write_file(source, kwi_test::encode(new_entries));
    // The same source in the text form, whose entries are hashed as they
    // are parsed.
    ASSERT_EQ(kwi({"--file", source, "export", "--format", "text", "-o", text_source}).status, 0);
    for (const std::string *from : {&source, &text_source}) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(*from + (reversed ? ", reversed" : ""));
            std::vector<entry_spec> file = old_entries, expected = new_entries;
            if (reversed) {
                std::reverse(file.begin(), file.end());
                std::reverse(expected.begin(), expected.end());
            }
            kwi_test::write_file(file_, kwi_test::encode(file));
            const result r = kwi(on({"import", from->c_str()}));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "imported 20000 entries: 20000 replaced, 0 added, 0 unchanged\n");
            EXPECT_EQ(kwi_test::read_file(file_), kwi_test::encode(expected));
        }
    }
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
        // The feeder is a process, not a thread: kwi is started by a fork,
        // and a fork beside a running thread can hang in an emulator.
        const int opened = path == fifo ? inotify_init1(IN_CLOEXEC) : -1;
        if (path == fifo) {
            ASSERT_GE(opened, 0);
            ASSERT_GE(inotify_add_watch(opened, fifo.c_str(), IN_OPEN), 0);
        }
        const pid_t feeder = path == fifo ? fork() : -1;
        if (feeder == 0) {
            feed_once_read(opened, fifo, source);
            _exit(0);
        }
        const result r = kwi(on({"import", path}));
        if (feeder > 0)
            waitpid(feeder, nullptr, 0);
        if (opened >= 0)
            close(opened);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "imported 3 entries: 1 replaced, 2 added, 0 unchanged\n");
        EXPECT_EQ(read_entries(file_), expected);
        EXPECT_EQ(kwi_test::leftover_named(dir_.path(), "authority"), std::vector<std::string>{"authority"});
    }

    // The same in the file's order, where each replacement is looked for
    // just after the last one found: a key's earlier entry there is not its
    // last, and an entry found once is not found again for the file's
    // second entry of its key; nor is a key that differs in its last byte.
    entry_spec other_source = other;
    other_source.data = "\xd1";
    entry_spec near_key = kept_twice;
    near_key.name = "AUTH-ALPHB";
    const struct {
        std::vector<entry_spec> file, source, expected;
    } in_order[] = {
        {{kept_twice, other}, {first_source, last_source, other_source}, {last_source, other_source}},
        {{other, kept_twice, other}, {last_source, other_source}, {other_source, last_source, other}},
        {{kept_twice}, {near_key}, {kept_twice, near_key}},
    };
    for (const auto &c : in_order) {
        kwi_test::write_file(file_, kwi_test::encode(c.file));
        kwi_test::write_file(from_file, kwi_test::encode(c.source));
        const result r = kwi(on({"import", from_file}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_entries(file_), c.expected);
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

}  // namespace
