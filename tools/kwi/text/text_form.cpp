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

// The blanks of the 64 bytes at `base` of `line`, bit i for byte base + i;
// bytes past the line's end count as blanks.
uint64_t blanks_of_64(std::string_view line, size_t base)
{
    uint64_t blanks = 0;
    for (size_t step = 0; step < 64 / blank_step; ++step) {
        const size_t from = base + step * blank_step;
        uint64_t bits = (uint64_t{1} << blank_step) - 1;
        if (from + blank_step <= line.size())
            bits = blanks_of(line.data() + from);
        else if (from < line.size())
            bits = blanks_of_tail(line.data() + from, line.size() - from);
        blanks |= bits << (step * blank_step);
    }
    return blanks;
}

}  // namespace

// Where the line changes from blank to not and back, 64 bytes at a time: a
// word starts at each even change and ends at the next one, or at the
// line's end. One loop over the changes of 64 bytes costs fewer wrong
// guesses of its end than a loop for each word.
line_words::line_words(std::string_view line)
{
    constexpr size_t kept = 2 * most;  // the changes of the words kept
    size_t change_at[kept];
    size_t changes = 0;
    uint64_t blank_before = 1;  // the line starts as after a blank
    for (size_t base = 0; base < line.size(); base += 64) {
        const uint64_t blanks = blanks_of_64(line, base);
        uint64_t bits = blanks ^ (blanks << 1 | blank_before);
        blank_before = blanks >> 63;
        for (; bits != 0; bits &= bits - 1, ++changes)
            if (changes < kept)
                change_at[changes] = base + static_cast<size_t>(__builtin_ctzll(bits));
    }
    count_ = (changes + 1) / 2;
    for (size_t word = 0; word < count_ && word < most; ++word) {
        const size_t start = change_at[2 * word];
        const size_t end = 2 * word + 1 < changes ? change_at[2 * word + 1] : line.size();
        words_[word] = std::string_view(line.data() + start, end - start);
    }
}

void line_words::erase(size_t i)
{
    const size_t kept = count_ < most ? count_ : most;
    for (size_t at = i; at + 1 < kept; ++at)
        words_[at] = words_[at + 1];
    --count_;
}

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

std::string_view data_bytes(std::string_view word, secret_bytes *decoded)
{
    if (word == "\"\"")
        return {};
    if (word.rfind("hex:", 0) == 0)
        word.remove_prefix(4);
    parse_hex_into(word, "DATA", decoded);
    return {decoded->data(), decoded->size()};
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
