// SPDX-License-Identifier: MIT
// The text form and JSON: every byte read back exactly, and the text form
// as people write it by hand.
#include "scripting_fixture.h"

namespace {

// Every byte value in every field, the empty strings and the longest ones
// go out as text or JSON and come back byte for byte, whatever the locale.
TEST_F(Scripting, RoundTripsEveryEntryThroughTextAndJson)
{
    const bytes original = kwi_test::encode(awkward_entries());
    kwi_test::write_file(file_, original);
    void (*const locales[])() = {[] { setenv("LC_ALL", "C", 1); },
                                 [] { setenv("LC_ALL", "C.UTF-8", 1); }};
    const struct {
        const char *name;
        std::vector<std::string> out;
    } forms[] = {
        {"text", {"export", "--format", "text"}},
        {"json", {"export", "--format", "json"}},
        {"list", {"list", "--json", "--reveal"}},
    };
    for (void (*locale)() : locales) {
        for (const auto &form : forms) {
            SCOPED_TRACE(form.name);
            const result out = kwi(on(form.out), {}, locale);
            ASSERT_EQ(out.status, 0) << out.err;
            const std::string copy = dir_.file(std::string("copy-") + form.name);
            unlink(copy.c_str());
            const result in = kwi(on({"import", "--empty-data", "-"}, copy), out.out, locale);
            ASSERT_EQ(in.status, 0) << in.err;
            EXPECT_EQ(kwi_test::read_file(copy), original);
        }
    }
}

TEST_F(Scripting, ReadsTheTextFormAsWrittenByHand)
{
    const std::string lines = "# written by hand\n"
                              "\n"
                              "258  lab-7\t0 AUTH-ALPHA 0102\r\n"
                              "wild \"\" \"\" hex:415554482d42455441 hex:0A0B\n"
                              "258 lab-8 0 AUTH-ALPHA \"\"\n"
                              "258\tlab-seven-long\t0\tAUTH-GAMMA-LONG\t0a0b0c\n";
    const result r = kwi(on({"import", "--format", "text", "--empty-data", "-"}), lines);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<entry_spec> expected = {{258, "lab-7", "0", "AUTH-ALPHA", "\x01\x02"},
                                              {65535, "", "", "AUTH-BETA", "\x0a\x0b"},
                                              {258, "lab-8", "0", "AUTH-ALPHA", ""},
                                              {258, "lab-seven-long", "0", "AUTH-GAMMA-LONG", "\x0a\x0b\x0c"}};
    EXPECT_EQ(read_entries(file_), expected);

    // JSON by hand: members in any order, others skipped whatever value they
    // hold, the text fields read as arguments are, every escape.
    const std::string json =
        "[{\"data\":\"0A0b\",\"note\":\"x\",\"n\":-2.5e3,\"t\":true,\"u\":null,\"family\":7,"
        "\"address\":\"caf\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\",\"selector\":\"hex:00ff\","
        "\"method\":\"M\\\"\\\\\"} ,\n {\"family\":8,\"address\":\"\",\"selector\":\"\",\"method\":\"N\","
        "\"method_hex\":\"4e4e\",\"data\":\"\",\"f\":false}]";
    const std::string other = dir_.file("from-json");
    const result from_json = kwi(on({"import", "--empty-data", "-"}, other), json);
    ASSERT_EQ(from_json.status, 0) << from_json.err;
    const std::vector<entry_spec> expected_json = {
        {7, "caf\xc3\xa9\xf0\x9f\x98\x80/\b\f\n\r\t", std::string("\x00\xff", 2), "M\"\\", "\x0a\x0b"},
        {8, "", "", "NN", ""}};
    EXPECT_EQ(read_entries(other), expected_json);

    const std::string longest_and_one(65536, 'a');
    const struct {
        std::string input;
        const char *format;
        const char *message;
    } refused[] = {
        {"258 lab-7 0 AUTH-ALPHA\n", "text", "line 1: an entry is FAMILY ADDRESS SELECTOR METHOD DATA, not 4"},
        {"# kwi text\n258 a 0 M 01\n70000 a 0 M 01\n", "text", "line 3: FAMILY must be 0-65535"},
        {"258 a 0 M 0g\n", "text", "line 1: DATA holds a character that is not a hex digit"},
        {"258 hex:4 0 M 01\n", "text", "line 1: ADDRESS has an odd number of hex digits"},
        {"[{\"family\":258,\"address\":\"a\",\"selector\":\"0\",\"method\":\"M\",\"data_length\":1}]",
         "json", "an entry without its data: list the file with --reveal"},
        {"[{\"family\":258,\"address\":\"a\"", "json", "byte 28: the input ends before the JSON does"},
        {"[] extra", "json", "byte 3: more follows the entries"},
        {"{\"family\":258,\"address\":\"\\ud800\"}", "json", "a lone surrogate"},
        {"{\"family\":70000}", "json", "the number is above 65535"},
        {"{\"family\":1.0}", "json", "a whole number expected, without a fraction or an exponent"},
        {"{\"family\":1e400}", "json", "a whole number expected, without a fraction or an exponent"},
        {"{\"family\":258,\"address\":\"\\q\"}", "json", "an unknown escape"},
        {"{\"family\":258,\"selector\":\"0\",\"method\":\"M\",\"data\":\"01\"}", "json",
         "an entry without its address"},
        {"{\"data\":\"01\"}", "json", "an entry without a family"},
        // Strict JSON: two readers of the text never disagree on an entry.
        {"{\"family\":1,\"family\":2,\"address\":\"a\"}", "json",
         "byte 12: the member \"family\" appears twice in one entry"},
        {"{\"note\":1,\"family\":1,\"no\\u0074e\":2}", "json", "the member \"note\" appears twice"},
        {"{\"family\":258,\"address\":\"caf\xe9\"}", "json", "byte 28: a string that is not UTF-8"},
        {"{\"family\":258,\"note\":\"\xc0\xaf\"}", "json", "byte 22: a string that is not UTF-8"},
        {"{\"family\":-1}", "json", "byte 10: a whole number expected"},
        {"{\"family\":\"258\"}", "json", "a whole number expected"},
        {"{\"family\":258,\"address\":7}", "json", "a string expected"},
        {"{\"family\":258,\"note\":{\"a\":1}}", "json", "byte 21: nested deeper than an entry"},
        {"{\"family\":258,\"tags\":[]}", "json", "nested deeper than an entry"},
        {"[[{\"family\":258}]]", "json", "byte 1: an entry expected"},
        {"{\"family\":258,\"n\":01}", "json", "not a JSON value"},
        {"{\"family\":258,\"t\":tru}", "json", "byte 18: not a JSON value"},
        {"{\"family\":258,\"address\":\"a\tb\"}", "json", "byte 26: a string with a control character"},
        {"{\"family\":258,\"address\":\"lab\tseven-long\"}", "json", "byte 28: a string with a control character"},
        {"{\"fam\x01ily-name\":258}", "json", "byte 5: a string with a control character"},
        {"[{\"family\":1,\"address\":\"a\",\"selector\":\"0\",\"method\":\"M\",\"data\":\"01\"},]", "json",
         "byte 68: an entry expected"},
        {"[{\"family\":0258,\"address\":\"a\",\"selector\":\"0\",\"method\":\"M\",\"data\":\"01\"}]", "json",
         "byte 11: not a JSON number (a leading zero)"},
        // The array as a whole is judged before its first entry is.
        {"[{\"family\":1,\"address\":\"a\",\"selector\":\"0\",\"method\":\"M\",\"data\":\"0g\"},{", "json",
         "byte 69: the input ends before the JSON does"},
        // A producer that died mid-line, or CR alone for line ends.
        {"# kwi text\n258 a 0 M c0ffee\n258 b 0 M c0", "text", "the last line has no line break"},
        {"# kwi text\r258 a 0 M 01\r258 b 0 M 02\r\n", "text", "a carriage return inside a line"},
        // No data, or data that its stated length contradicts.
        {"# kwi text\n258 a 0 M \"\"\n", "text", "entry 0 has no data"},
        {"[{\"family\":1,\"address\":\"a\",\"selector\":\"0\",\"method\":\"M\",\"data\":\"\"}]", "json",
         "entry 0 has no data"},
        {"[{\"family\":1,\"address\":\"a\",\"selector\":\"0\",\"method\":\"M\",\"data\":\"\",\"data_length\":16}]",
         "json", "data_length (16) is not the length of its data (0)"},
        // A field longer than a count holds is refused, not cut to fit.
        {"{\"family\":258,\"address\":\"" + longest_and_one + "\",\"selector\":\"0\",\"method\":\"M\",\"data\":\"01\"}",
         "json", "address is longer than 65535 bytes"},
        {"{\"family\":258,\"address\":\"a\",\"selector\":\"0\",\"method\":\"" + longest_and_one + "\",\"data\":\"01\"}",
         "json", "method is longer than 65535 bytes"},
        {"# kwi text\n258 a " + longest_and_one + " M 01\n", "text", "SELECTOR is longer than 65535 bytes"},
    };
    const bytes before = kwi_test::read_file(file_);
    for (const auto &c : refused) {
        SCOPED_TRACE(c.input.substr(0, 80));
        for (const char *format : {c.format, "automatic"}) {
            if (std::string(format) == "automatic" && std::string(c.format) == "text")
                continue;  // without its header, text is taken for the file format
            std::vector<std::string> args = {"import", "-"};
            if (std::string(format) != "automatic")
                args.insert(args.end(), {"--format", format});
            const result bad = kwi(on(args), c.input);
            EXPECT_EQ(bad.status, 2);
            EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
        }
    }
    const result empty = kwi(on({"import", "--format", "json", "-"}), " \n");
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("no JSON"), std::string::npos) << empty.err;
    EXPECT_EQ(kwi_test::read_file(file_), before);
}

// JSON of some megabytes is read a part at a time: what is imported, and
// where a fault is said to lie, are as for the whole, from a file or a
// pipe, also where "},{" stands in a string near where a part would end.
// Megabytes of the text form are read in chunks of whole lines, several
// at once: what is taken, and the first fault refused with its line, are
// those of a reading line by line, wherever a chunk ends.
TEST_F(Scripting, ReadsALongTextFormAsALineByLineReadingWould)
{
    const size_t count = 60000;
    const std::string longest(2 * 65535, 'e');
    const auto line = [&](size_t i) {
        // One line of the longest data, where a chunk of about a megabyte
        // is likely to end within it.
        const std::string data = i == 15000 ? longest : kwi_test::hex_text(std::to_string(i));
        return "258 lab-" + std::to_string(i) + " 0 AUTH-ALPHA " + data + "\n";
    };
    std::vector<entry_spec> expected;
    std::string text = "# kwi text\n";
    for (size_t i = 0; i < count; ++i) {
        text += line(i);
        expected.push_back({258, "lab-" + std::to_string(i), "0", "AUTH-ALPHA",
                            i == 15000 ? std::string(65535, '\xee') : std::to_string(i)});
    }
    text += "# kwi end\n";
    ASSERT_GT(text.size(), size_t{2} << 20);
    const result whole = kwi(on({"import", "-"}), text);
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(read_entries(file_), expected);
    // The file's text form back through a pipe: every entry, unchanged.
    const result same = kwi(on({"filter", "cat"}));
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(read_entries(file_), expected);

    // Line n of the text is at offset line_at(n).
    const auto line_at = [&](size_t n) {
        size_t at = 0;
        for (size_t seen = 1; seen < n; ++seen)
            at = text.find('\n', at) + 1;
        return at;
    };
    const auto with_line = [&](size_t n, const std::string &replacement) {
        std::string changed = text;
        const size_t at = line_at(n);
        return changed.replace(at, text.find('\n', at) + 1 - at, replacement);
    };
    const std::string later_fault = with_line(39000, "258 a 0 M 0g\n");
    const struct {
        std::string input;
        const char *message;
    } refused[] = {
        {with_line(30001, "70000 a 0 M 01\n"), "line 30001: FAMILY must be 0-65535"},
        {with_line(30001, "70000 a 0 M 01\n").substr(0, line_at(39000)) + "258 a 0 M 0g\n",
         "line 30001: FAMILY must be 0-65535"},
        {later_fault, "line 39000: DATA holds a character that is not a hex digit"},
        {with_line(20000, "258 a 0\n"), "line 20000: an entry is FAMILY ADDRESS SELECTOR METHOD DATA, not 3"},
        {with_line(25000, "258 a\r0 M 01\n"), "a carriage return inside a line"},
        {text.substr(0, text.size() - 1), "the last line has no line break"},
        {text.substr(0, line_at(35000) - 1), "the last line has no line break"},
    };
    const std::vector<entry_spec> before = read_entries(file_);
    for (const auto &r : refused) {
        SCOPED_TRACE(r.message);
        const result in = kwi(on({"import", "-"}), r.input);
        EXPECT_EQ(in.status, 2);
        EXPECT_NE(in.err.find(r.message), std::string::npos) << in.err;
        EXPECT_EQ(read_entries(file_), before);
    }
}

TEST_F(Scripting, ReadsALongJsonArrayAsAWhole)
{
    const size_t count = 50000;
    const auto selector = [](size_t i, size_t braces_from) { return std::string(i < braces_from ? "0" : "},{"); };
    // Entries from `braces_from` on begin with such a selector; entry
    // `fault_at` with `fault`, at `*fault_offset`.
    const auto array = [&](size_t braces_from, const std::string &fault, size_t fault_at, size_t *fault_offset) {
        std::string json = "[\n";
        for (size_t i = 0; i < count; ++i) {
            if (i != 0)
                json += ",\n";
            json += "{\"selector\":\"" + selector(i, braces_from) + "\",";
            if (i == fault_at)
                *fault_offset = json.size();
            json += (i == fault_at ? fault : "") + "\"family\":258,\"address\":\"lab-" + std::to_string(i)
                    + "\",\"method\":\"AUTH-ALPHA\",\"data\":\"" + kwi_test::hex_text(std::to_string(i)) + "\"}";
        }
        return json + "]\n";
    };
    const std::string as_file = dir_.file("source.json");
    for (const size_t braces_from : {count, count / 3, size_t{0}}) {
        SCOPED_TRACE(braces_from);
        std::vector<entry_spec> expected;
        for (size_t i = 0; i < count; ++i)
            expected.push_back({258, "lab-" + std::to_string(i), selector(i, braces_from), "AUTH-ALPHA", std::to_string(i)});
        size_t unused = 0;
        const std::string json = array(braces_from, "", count, &unused);
        ASSERT_GT(json.size(), size_t{4} << 20);
        kwi_test::write_file(as_file, bytes(json.begin(), json.end()));
        for (const bool piped : {true, false}) {
            const std::string copy = dir_.file(piped ? "piped" : "from-file");
            unlink(copy.c_str());
            const result in = kwi(on({"import", piped ? "-" : as_file.c_str()}, copy), piped ? json : "");
            ASSERT_EQ(in.status, 0) << in.err;
            EXPECT_EQ(read_entries(copy), expected);
        }
    }
    // Objects as export writes them are read from their text; at the first
    // other one (an escape, here) the slice is read again the parser's way,
    // past the entries it gave: each comes once, in order.
    {
        std::string json = "[";
        std::vector<entry_spec> expected;
        for (size_t i = 0; i < 3000; ++i) {
            json += std::string(i == 0 ? "" : ",") + "{\"family\":258,\"address\":\"lab-" + std::to_string(i)
                    + "\",\"selector\":\"" + (i % 1000 == 999 ? "\\u0030" : "0")
                    + "\",\"method\":\"AUTH-ALPHA\",\"data\":\"0a\"}";
            expected.push_back({258, "lab-" + std::to_string(i), "0", "AUTH-ALPHA", "\n"});
        }
        const std::string copy = dir_.file("escaped");
        const result in = kwi(on({"import", "-"}, copy), json + "]");
        ASSERT_EQ(in.status, 0) << in.err;
        EXPECT_EQ(in.out, "imported 3000 entries: 0 replaced, 3000 added, 0 unchanged\n");
        EXPECT_EQ(read_entries(copy), expected);
    }
    const struct {
        const char *fault;
        size_t at;  // the byte of it that the message names
        const char *message;
    } faults[] = {
        {"\"family\":1,", 11, "the member \"family\" appears twice in one entry"},
        {"\"tag\":\"\xc3\x28\",", 7, "a string that is not UTF-8"},
        {"\"tag\":\"a\tb\",", 8, "a string with a control character"},
        {"\"tag\":[],", 6, "nested deeper than an entry"},
    };
    // Each fault in a later window: halfway, or in the last entry.
    for (size_t i = 0; i < sizeof faults / sizeof faults[0]; ++i) {
        const auto &f = faults[i];
        const size_t fault_at = i % 2 == 0 ? count / 2 : count - 1;
        SCOPED_TRACE(std::to_string(fault_at) + f.message);
        size_t offset = 0;
        const std::string json = array(count / 2 + 100, f.fault, fault_at, &offset);
        const std::string where = "byte " + std::to_string(offset + f.at) + ": ";
        const result bad = kwi(on({"import", "-"}), json);
        EXPECT_EQ(bad.status, 2);
        EXPECT_NE(bad.err.find(where + f.message), std::string::npos) << bad.err;
    }
    size_t unused = 0;
    const std::string whole = array(count, "", count, &unused);
    const std::string cut = whole.substr(0, whole.size() - 1000);
    const result short_input = kwi(on({"import", "-"}), cut);
    EXPECT_EQ(short_input.status, 2);
    EXPECT_NE(short_input.err.find("byte " + std::to_string(cut.size()) + ": the input ends before the JSON does"),
              std::string::npos)
        << short_input.err;
    EXPECT_FALSE(std::filesystem::exists(file_));
}

}  // namespace
