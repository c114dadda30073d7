// SPDX-License-Identifier: MIT
#include "text_form.h"

#include <errno.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

constexpr size_t blank_step = 16;

// The spaces and tabs of the sixteen bytes at `bytes`: bit i for byte i.
inline uint32_t blanks_of(const char *bytes)
{
#if defined(__SSE2__)
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(' ')),
                                       _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\t')));
    return static_cast<uint32_t>(_mm_movemask_epi8(blank));
#else
    uint32_t bits = 0;
    for (size_t half = 0; half < 2; ++half) {
        const uint64_t word = ordered_word_at(bytes + 8 * half);
        const uint64_t high = bytes_equal(word, ' ') | bytes_equal(word, '\t');
        // The high bit of byte k to bit k.
        bits |= static_cast<uint32_t>(((high >> 7) * 0x0102040810204080) >> 56) << (8 * half);
    }
    return bits;
#endif
}

// The same for the last `size` bytes of a line; those past its end count
// as blanks.
uint32_t blanks_of_tail(const char *bytes, size_t size)
{
    char padded[blank_step];
    memset(padded, ' ', sizeof padded);
    memcpy(padded, bytes, size);
    return blanks_of(padded);
}

}  // namespace

inline void line_words::keep(std::string_view word)
{
    if (count_ < most)
        words_[count_] = word;
    ++count_;
}

// Sixteen bytes a step: their blanks tell where a word starts (a byte that
// is not blank) and where it ends (the next blank).
line_words::line_words(std::string_view line)
{
    constexpr uint32_t step_bits = (uint32_t{1} << blank_step) - 1;
    bool in_word = false;
    size_t start = 0;
    for (size_t base = 0; base < line.size(); base += blank_step) {
        const size_t left = line.size() - base;
        const uint32_t blanks =
            left >= blank_step ? blanks_of(line.data() + base) : blanks_of_tail(line.data() + base, left);
        const uint32_t others = ~blanks & step_bits;
        uint32_t changes = in_word ? blanks : others;
        while (changes != 0) {
            const uint32_t bit = changes & (0 - changes);
            const size_t at = base + static_cast<size_t>(__builtin_ctz(bit));
            if (in_word)
                keep(std::string_view(line.data() + start, at - start));
            start = at;
            in_word = !in_word;
            changes = (in_word ? blanks : others) & ~((bit << 1) - 1);  // beyond `bit`
        }
    }
    if (in_word)
        keep(line.substr(start));
}

void line_words::erase(size_t i)
{
    const size_t kept = count_ < most ? count_ : most;
    for (size_t at = i; at + 1 < kept; ++at)
        words_[at] = words_[at + 1];
    --count_;
}

namespace {

// A field's bytes: none for "", the hex after "hex:" decoded into
// `decoded`, else the word itself.
std::string_view field_bytes(std::string_view word, const char *what, secret_bytes *decoded)
{
    if (word == "\"\"")
        return {};
    if (word.rfind("hex:", 0) != 0) {
        require_length(word.size(), what);
        return word;
    }
    parse_hex_into(word.substr(4), what, decoded);
    return {decoded->data(), decoded->size()};
}

// The data: hex, with or without "hex:", or "".
std::string_view data_bytes(std::string_view word, secret_bytes *decoded)
{
    if (word == "\"\"")
        return {};
    if (word.rfind("hex:", 0) == 0)
        word.remove_prefix(4);
    parse_hex_into(word, "DATA", decoded);
    return {decoded->data(), decoded->size()};
}

}  // namespace

std::string word_bytes(std::string_view word, const char *what)
{
    secret_bytes decoded;
    return std::string(field_bytes(word, what, &decoded));
}

secret_bytes data_word(std::string_view word)
{
    secret_bytes data;
    data_bytes(word, &data);
    return data;
}

void parse_entry_words(const std::string_view *words, text_entry *entry)
{
    const uint16_t family = parse_family(words[0]);
    const std::string_view address = field_bytes(words[1], "ADDRESS", &entry->address);
    const std::string_view selector = field_bytes(words[2], "SELECTOR", &entry->selector);
    const std::string_view name = field_bytes(words[3], "METHOD", &entry->name);
    entry->entry = entry_view(family, address, selector, name, data_bytes(words[4], &entry->data));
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
