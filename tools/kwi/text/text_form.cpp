// SPDX-License-Identifier: MIT
#include "text_form.h"

#include <errno.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "os.h"
#include "platform.h"
#include "output.h"

namespace kwi_tool {

const char text_form_header[] = "# kwi text";
const char text_form_end[] = "# kwi end";

namespace {

const char hex_digits[] = "0123456789abcdef";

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

bool printable_here(std::string_view bytes)
{
    mbstate_t state = {};
    while (!bytes.empty()) {
        // Printable ASCII stands for itself in every locale kwi meets; only
        // a shift, which starts with ESC, could change that.
        const auto c = static_cast<unsigned char>(bytes.front());
        if (c >= 0x20 && c <= 0x7e) {
            bytes.remove_prefix(1);
            continue;
        }
        wchar_t wide = 0;
        const size_t length = mbrtowc(&wide, bytes.data(), bytes.size(), &state);
        // A NUL, an invalid or an incomplete sequence is not text.
        if (length == 0 || length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2))
            return false;
        if (!iswprint(static_cast<wint_t>(wide)))
            return false;
        bytes.remove_prefix(length);
    }
    return true;
}

size_t utf8_sequence(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the bounds of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    return length;
}

bool valid_utf8(std::string_view text)
{
    while (!text.empty()) {
        const size_t length = utf8_sequence(text);
        if (length == 0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

bool printable_utf8(std::string_view text)
{
    while (!text.empty()) {
        const size_t length = utf8_sequence(text);
        const auto lead = static_cast<unsigned char>(text[0]);
        if (length == 0 || lead < 0x20 || lead == 0x7f)
            return false;
        // U+0080-U+009F, the C1 controls, are C2 80-C2 9F.
        if (lead == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string hex(std::string_view bytes)
{
    std::string out;
    out.reserve(2 * bytes.size());
    for (const unsigned char c : bytes) {
        out.push_back(hex_digits[c >> 4]);
        out.push_back(hex_digits[c & 15]);
    }
    return out;
}

std::string text_word(std::string_view bytes)
{
    if (bytes.empty())
        return "\"\"";
    return plain_word(bytes) ? std::string(bytes) : "hex:" + hex(bytes);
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
    const auto field = [](const char *bytes, uint16_t length) {
        return text_word(length == 0 ? std::string_view() : std::string_view(bytes, length));
    };
    fprintf(out, "%u ", static_cast<unsigned>(e.family));
    for (const std::string &word : {field(e.address, e.address_length),
                                    field(e.selector, e.selector_length), field(e.name, e.name_length)}) {
        fputs(word.c_str(), out);
        putc(' ', out);
    }
    if (e.data_length == 0)
        fputs("\"\"", out);
    write_hex(out, kwi::detail::view(e.data, e.data_length));
    return putc('\n', out) != EOF && !ferror(out);
}

bool read_line(FILE *in, const std::string &name, secret_string *line)
{
    line->clear();
    int c;
    // One lock for the line, not one a byte.
    kwi::platform::lock_stream(in);
    while ((c = os::read_char_unlocked(in)) != EOF && c != '\n')
        line->push_back(static_cast<char>(c));
    kwi::platform::unlock_stream(in);
    if (ferror(in))
        fail(status_file, name + ": read failed: " + cause(errno));
    if (c == EOF && line->size() == 0)
        return false;
    if (c == EOF)
        fail(status_usage, name + ": the last line has no line break, as when its producer stopped "
                                  "mid-line; nothing was changed");
    if (line->size() != 0 && line->data()[line->size() - 1] == '\r')
        line->pop_back();
    if (std::string_view(line->data(), line->size()).find('\r') != std::string_view::npos)
        fail(status_usage, name + ": a carriage return inside a line: lines must end in a line "
                                  "feed (or CR LF), not in a carriage return alone");
    return true;
}

void drop_byte_order_mark(secret_string *line)
{
    static constexpr char byte_order_mark[] = "\xef\xbb\xbf";
    if (std::string_view(line->data(), line->size()).rfind(byte_order_mark, 0) == 0)
        line->erase_front(sizeof byte_order_mark - 1);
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
