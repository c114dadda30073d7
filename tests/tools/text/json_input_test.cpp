// SPDX-License-Identifier: MIT
// Objects as export writes them are read from their text, the others the
// parser's way: the entries given, and the refusal, are the same as when
// every object is read the parser's way.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_input.h"
#include "status.h"

namespace {

struct reading {
    std::vector<std::string> entries;  // family, address, selector, method and data of each
    std::string refusal;
    bool operator==(const reading &other) const { return entries == other.entries && refusal == other.refusal; }
};

reading read_json(const std::string &json, bool plain_first)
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
        }, kwi_tool::json_slice_bytes, plain_first);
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

}  // namespace
