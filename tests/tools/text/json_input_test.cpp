// SPDX-License-Identifier: MIT
// Objects as export writes them are read from their text, the others the
// parser's way: the entries given, and the refusal, are the same as when
// every object is read the parser's way. Slices read on several threads
// give what slices read one at a time give.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_watch.h"
#include "fixtures.h"
#include "json_input.h"
#include "status.h"

namespace {

struct reading {
    std::vector<std::string> entries;  // family, address, selector, method and data of each
    std::string refusal;
    bool operator==(const reading &other) const { return entries == other.entries && refusal == other.refusal; }
};

reading read_json(const std::string &json, bool plain_first, size_t slice_bytes = kwi_tool::json_slice_bytes,
                  size_t in_flight = 1)
{
    reading r;
    FILE *in = fmemopen(const_cast<char *>(json.data()), json.size(), "rb");
    EXPECT_NE(in, nullptr);
    try {
        kwi_tool::read_json_entries(in, "input", [&](const kwi_tool::text_entry &t) {
            const KwiAuth &e = t.entry;
            r.entries.push_back(std::to_string(e.family) + "/" + std::string(e.address, e.address_length) + "/"
                                + std::string(e.selector, e.selector_length) + "/"
                                + std::string(e.name, e.name_length) + "/" + std::string(e.data, e.data_length));
        }, slice_bytes, plain_first, in_flight);
    } catch (const kwi_tool::command_error &e) {
        r.refusal = e.message;
    }
    fclose(in);
    return r;
}

std::string entry(int i, const std::string &selector = "\"0\"")
{
    return "{\"family\":258,\"address\":\"lab-" + std::to_string(i) + "\",\"selector\":" + selector
        + ",\"method\":\"AUTH-ALPHA\",\"data\":\"0a\"}";
}

TEST(JsonInput, ReadsPlainObjectsAsTheParserDoes)
{
    const std::string plain = entry(0) + ",\n " + entry(1);
    const struct {
        const char *what;
        std::string json;
        size_t given;  // entries, before a refusal if any
        bool refused;
    } cases[] = {
        {"plain", "[" + plain + "]\n", 2, false},
        {"an escape after plain ones", "[" + plain + "," + entry(2, "\"\\u0030\"") + "," + entry(3) + "]", 4, false},
        {"a member kwi does not read", "[" + plain + ",{\"note\":true," + entry(4).substr(1) + "]", 3, false},
        {"blanks everywhere", "[ { \"family\" : 258 , \"address\" : \"a\" , \"selector\" : \"0\" , "
                              "\"method\" : \"M\" , \"data\" : \"01\" } ]", 1, false},
        {"a string left open after plain ones", "[" + plain + "," + entry(5).substr(0, 20) + "]", 0, true},
        {"an entry kwi refuses after plain ones", "[" + plain + ",{\"family\":258}]", 2, true},
        {"an array cut short", "[" + plain + ",", 0, true},
        {"text after the array", "[" + plain + "] x", 0, true},
        {"a duplicate member", "[" + plain + ",{\"family\":1," + entry(6).substr(1) + "]", 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const reading careful = read_json(c.json, false);
        EXPECT_EQ(read_json(c.json, true), careful);
        EXPECT_EQ(careful.entries.size(), c.given);
        EXPECT_EQ(!careful.refusal.empty(), c.refused) << careful.refusal;
    }
}

TEST(JsonInput, ReadsSlicesOnSeveralThreadsAsOneAtATime)
{
    // 300 entries, one of them replaced by `odd`, and what follows the array.
    const auto array = [](size_t odd_at, const std::string &odd, const std::string &after = "]\n") {
        std::string json = "[";
        for (size_t i = 0; i < 300; ++i)
            json += (i == 0 ? "" : ",\n") + (i == odd_at ? odd : entry(static_cast<int>(i)));
        return json + after;
    };
    const struct {
        const char *what;
        std::string json;
    } cases[] = {
        {"plain", array(300, "")},
        {"an escape", array(100, entry(100, "\"\\u0030\""))},
        {"a comma between braces in a string", array(40, entry(40, "\"},{\""))},
        {"a duplicate member", array(150, "{\"family\":1," + entry(150).substr(1))},
        {"an entry without data", array(120, "{\"family\":258,\"address\":\"a\",\"selector\":\"0\",\"method\":\"M\"}")},
        {"a string that is not UTF-8", array(170, entry(170, "\"caf\xe9\""))},
        {"a string left open", array(200, entry(200).substr(0, 30))},
        {"cut short", array(300, "", ",")},
        {"text after the array", array(300, "", "] x")},
    };
    // Slices far smaller than an entry, in a window of eight: the slices
    // in flight fill it, and where a slice ends is still found as one read
    // at a time finds it, whatever the entries' lengths. An entry without
    // its method, then a string with a control character.
    for (size_t pad = 0; pad < 80; ++pad) {
        SCOPED_TRACE(pad);
        std::string short_array = "[";
        for (int i = 0; i < 8; ++i) {
            const std::string noted = "{\"note\":\"" + std::string(i == 1 ? pad : 0, 'n') + "\"," + entry(i).substr(1);
            short_array += (i == 0 ? "" : ",\n") + (i == 2 ? "{\"family\":258,\"address\":\"a\",\"data\":\"01\"}"
                                                   : i == 5 ? entry(i, "\"a\x01\"") : noted);
        }
        short_array += "]";
        EXPECT_EQ(read_json(short_array, true, 31, 3), read_json(short_array, true, 31, 1));
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const size_t slice : {size_t{24}, size_t{64}, size_t{333}, size_t{2000}}) {
            SCOPED_TRACE(slice);
            const reading alone = read_json(c.json, true, slice, 1);
            EXPECT_EQ(read_json(c.json, true, slice, 4), alone);
            EXPECT_EQ(read_json(c.json, false, slice, 3), read_json(c.json, false, slice, 1));
        }
    }
}

// A long array read in slices on several threads: no block freed holds a
// secret, raw or in hex; nor does one freed where the slices are read one
// at a time.
TEST(JsonInput, NoFreedBlockOfASliceHoldsASecret)
{
    const std::string mark = "\xd7\xc3\xa5\x96\x5e\x11";
    kwi_test::temp_dir dir;
    const std::string path = dir.file("entries.json");
    // Written by a child, so that no block of this process's heap held the
    // secrets before they were read.
    ASSERT_EQ(kwi_test::run_in_child([&] {
                  std::string json = "[";
                  for (int i = 0; i < 20000; ++i)
                      json += (i == 0 ? "" : ",\n") + std::string("{\"family\":258,\"address\":\"lab-")
                          + std::to_string(i) + "\",\"selector\":\"0\",\"method\":\"AUTH-ALPHA\",\"data\":\""
                          + kwi_test::hex_text(mark + std::to_string(i)) + kwi_test::hex_text(mark) + "\"}";
                  json += "]\n";
                  kwi_test::write_file(path, kwi_test::bytes(json.begin(), json.end()));
              }),
              0);
    for (const size_t in_flight : {size_t{3}, size_t{1}}) {
        SCOPED_TRACE(in_flight);
        FILE *in = fopen(path.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        size_t entries = 0;
        kwi_test::alloc_watch watch;
        watch.call([&] {
            kwi_tool::read_json_entries(in, "input", [&](const kwi_tool::text_entry &) { ++entries; },
                                        kwi_tool::json_slice_bytes, true, in_flight);
        });
        fclose(in);
        ASSERT_EQ(entries, 20000u);
        ASSERT_FALSE(watch.frees().empty());
        for (const kwi_test::freed_block &block : watch.frees())
            for (const std::string &secret : {mark, kwi_test::hex_text(mark)})
                ASSERT_FALSE(block.holds_new(std::vector<unsigned char>(secret.begin(), secret.end())))
                    << "a freed block of " << block.size << " bytes holds a secret";
    }
}

}  // namespace
