// SPDX-License-Identifier: MIT
#include "text_form.h"

#include <errno.h>
#include <string.h>

#include "arguments.h"
#include "encoding.h"
#include "files.h"
#include "text_line.h"

namespace kwi_tool {

const char text_form_header[] = "# kwi text";
const char text_form_end[] = "# kwi end";

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool plain_word(std::string_view bytes)
{
    if (bytes.empty() || bytes.rfind("hex:", 0) == 0 || !printable_here(bytes))
        return false;
    for (const char c : bytes)
        if (is_blank(c) || c == '"')
            return false;
    return true;
}

}  // namespace

// A string field as a word of the text form, appended to `out`.
template <typename Out> void append_text_word(Out &out, std::string_view bytes)
{
    if (bytes.empty()) {
        out.append("\"\"", 2);
    } else if (plain_word(bytes)) {
        out.append(bytes.data(), bytes.size());
    } else {
        out.append("hex:", 4);
        append_hex(out, bytes);
    }
}

std::string text_word(std::string_view bytes)
{
    std::string word;
    append_text_word(word, bytes);
    return word;
}

std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        if (is_blank(line[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < line.size() && !is_blank(line[end]))
            ++end;
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

std::string word_bytes(std::string_view word, const char *what)
{
    if (word == "\"\"")
        return {};
    if (word.rfind("hex:", 0) != 0) {
        require_length(word.size(), what);
        return std::string(word);
    }
    const secret_bytes decoded = parse_hex(word.substr(4), what);
    return std::string(decoded.begin(), decoded.end());
}

secret_bytes data_word(std::string_view word)
{
    if (word == "\"\"")
        return {};
    if (word.rfind("hex:", 0) == 0)
        word.remove_prefix(4);
    return parse_hex(word, "DATA");
}

text_entry parse_entry_words(const std::string_view *words)
{
    const std::string family(words[0]);
    text_entry entry{{parse_family(family.c_str()), word_bytes(words[1], "ADDRESS"),
                      word_bytes(words[2], "SELECTOR"), word_bytes(words[3], "METHOD")},
                     data_word(words[4])};
    return entry;
}

bool write_text_line(FILE *out, const KwiAuth &e)
{
    static text_line line;  // one buffer for every line, wiped as kwi exits
    line.number(e.family);
    for (const std::string_view field : {kwi::detail::view(e.address, e.address_length),
                                         kwi::detail::view(e.selector, e.selector_length),
                                         kwi::detail::view(e.name, e.name_length)}) {
        line.push_back(' ');
        append_text_word(line, field);
    }
    line.push_back(' ');
    if (e.data_length == 0)
        line.append("\"\"", 2);
    line.hex(kwi::detail::view(e.data, e.data_length));
    line.push_back('\n');
    return line.write(out);
}

std::string line_place(const std::string &name, uint64_t number)
{
    return name + ", line " + std::to_string(number) + ": ";
}

bool is_comment(std::string_view line)
{
    for (const char c : line) {
        if (c == '#')
            return true;
        if (!is_blank(c))
            return false;
    }
    return true;
}

}  // namespace kwi_tool
