// SPDX-License-Identifier: MIT
#include "text_form.h"

#include <errno.h>
#include <string.h>

#include "arguments.h"
#include "byte_words.h"
#include "encoding.h"
#include "files.h"
#include "text_line.h"

namespace kwi_tool {

const char text_form_header[] = "# kwi text";
const char text_form_end[] = "# kwi end";

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Where the first space or tab at or after `at` stands, or the line's end:
// eight bytes a step, then one.
size_t blank_from(std::string_view line, size_t at)
{
    return at + passing_run(
                    line.data() + at, line.size() - at,
                    [](uint64_t word) { return any_byte(word, ' ') | any_byte(word, '\t'); },
                    [](unsigned char c) { return !is_blank(static_cast<char>(c)); });
}

bool plain_word(std::string_view bytes)
{
    if (bytes.empty() || bytes.rfind("hex:", 0) == 0 || !printable_here(bytes))
        return false;
    for (const char c : bytes)
        if (is_blank(c) || c == '"')
            return false;
    return true;
}

// A string field as a word of the text form (text, "hex:..." or ""),
// appended to `out`.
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

}  // namespace

line_words::line_words(std::string_view line)
{
    size_t at = 0;
    while (at < line.size()) {
        if (is_blank(line[at])) {
            ++at;
            continue;
        }
        const size_t end = blank_from(line, at);
        if (count_ < most)
            words_[count_] = line.substr(at, end - at);
        ++count_;
        at = end;
    }
}

void line_words::erase(size_t i)
{
    const size_t kept = count_ < most ? count_ : most;
    for (size_t at = i; at + 1 < kept; ++at)
        words_[at] = words_[at + 1];
    --count_;
}

namespace {

// A word's bytes into `out`, its block reused; `scratch` holds hex decoded.
void word_bytes_into(std::string_view word, const char *what, std::string *out, secret_bytes *scratch)
{
    if (word == "\"\"") {
        out->clear();
    } else if (word.rfind("hex:", 0) != 0) {
        require_length(word.size(), what);
        out->assign(word.data(), word.size());
    } else {
        parse_hex_into(word.substr(4), what, scratch);
        out->assign(scratch->data(), scratch->size());
    }
}

void data_word_into(std::string_view word, secret_bytes *out)
{
    if (word == "\"\"") {
        out->clear();
        return;
    }
    if (word.rfind("hex:", 0) == 0)
        word.remove_prefix(4);
    parse_hex_into(word, "DATA", out);
}

}  // namespace

std::string word_bytes(std::string_view word, const char *what)
{
    std::string bytes;
    secret_bytes scratch;
    word_bytes_into(word, what, &bytes, &scratch);
    return bytes;
}

secret_bytes data_word(std::string_view word)
{
    secret_bytes data;
    data_word_into(word, &data);
    return data;
}

void parse_entry_words(const std::string_view *words, text_entry *entry)
{
    entry->key.family = parse_family(std::string(words[0]).c_str());
    // An address or selector in hex is no secret: the scratch block is the data's.
    word_bytes_into(words[1], "ADDRESS", &entry->key.address, &entry->data);
    word_bytes_into(words[2], "SELECTOR", &entry->key.selector, &entry->data);
    if (!entry->key.name)
        entry->key.name.emplace();
    word_bytes_into(words[3], "METHOD", &*entry->key.name, &entry->data);
    data_word_into(words[4], &entry->data);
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
