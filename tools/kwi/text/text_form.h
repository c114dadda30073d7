// SPDX-License-Identifier: MIT
// text_form.h - entries as lines of text that read back exactly.
//
// A line is FAMILY ADDRESS SELECTOR METHOD DATA, the arguments of `kwi add`,
// separated by spaces or tabs. A string field is its text when every
// character is printable in the current locale and none is a space, a tab
// or '"', and it does not start with "hex:"; otherwise "hex:" and its bytes
// in hex. "" is the empty string. DATA is hex, or "" for no data. Reading
// takes a field's bytes as they stand, whatever the locale, so a line read
// back gives the very bytes that were written. Blank lines and lines that
// start with '#' are comments; the first line of an exported file is the
// comment that tells the form ("# kwi text"), and its last the comment that
// shows nothing was cut off ("# kwi end"). Every line ends with a line
// break: a last line without one is taken for a producer that stopped
// mid-line, and refused.
#ifndef KWI_TOOLS_KWI_TEXT_FORM_H
#define KWI_TOOLS_KWI_TEXT_FORM_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>
#include <vector>

#include "entry_model.h"
#include "text_chunks.h"
#include "secret.h"
#include "status.h"

namespace kwi_tool {

// The first line of a file in the text form, and its last.
extern const char text_form_header[];
extern const char text_form_end[];

// The words of a line, split at spaces and tabs: views into the line. The
// first `most` are kept, and size() counts them all; nothing is allocated.
class line_words {
public:
    static constexpr size_t most = 8;
    explicit line_words(std::string_view line);
    size_t size() const { return count_; }
    std::string_view operator[](size_t i) const { return words_[i]; }
    const std::string_view *data() const { return words_; }
    // Drops the kept word `i`.
    void erase(size_t i);

private:
    std::string_view words_[most];
    size_t count_ = 0;
};

// A word's bytes: none for "", the bytes of the hex after "hex:", decoded
// into `decoded`, else the word as it stands. Throws status 2, naming
// `what`.
std::string_view field_bytes(std::string_view word, const char *what, secret_bytes *decoded);
// The data word's bytes: hex, with or without "hex:", or "". Throws
// status 2.
std::string_view data_bytes(std::string_view word, secret_bytes *decoded);

// An entry of the text form or of JSON: a record that points into what was
// read and into the blocks below, which hold the fields given in hex,
// decoded. It lasts until the next entry is read; the blocks are reused.
struct text_entry {
    KwiAuth entry{};
    secret_bytes address, selector, name, data;
};

// FAMILY ADDRESS SELECTOR METHOD DATA from five words, into `entry`, whose
// blocks are reused from line to line. Throws status 2.
void parse_entry_words(const std::string_view *words, text_entry *entry);

// Writes `entry` to `out` as one line; the data goes straight into the
// stream's buffer. False when the stream failed.
bool write_text_line(FILE *out, const KwiAuth &entry);

// What a reading of the text form saw besides its entries.
struct text_form_seen {
    bool header = false;  // a line that is text_form_header
    bool end = false;     // a line that is text_form_end
    uint64_t entries = 0;
};

// Reads the text form from the descriptor `fd` one line at a time, calling
// `each` for every entry. Throws status 2 for a line that is not an entry,
// naming `name` and the line's number, and for a last line cut short;
// status 3 when reading fails.
template <typename Each> text_form_seen read_text_form(int fd, const std::string &name, Each each);
// The same, with `chunk(parsed)` called before `each` for the entries of
// each chunk: they are in it whole, in the file format, with their keys'
// hashes.
template <typename Each, typename Chunk>
text_form_seen read_text_form(int fd, const std::string &name, Each each, Chunk chunk);

// The line number as a message's prefix: "NAME, line N: ".
std::string line_place(const std::string &name, uint64_t number);

// Whether a line of the text form is a comment or blank.
bool is_comment(std::string_view line);

template <typename Each> text_form_seen read_text_form(int fd, const std::string &name, Each each)
{
    return read_text_form(fd, name, each, [](const parsed_chunk &) {});
}

template <typename Each, typename Chunk>
text_form_seen read_text_form(int fd, const std::string &name, Each each, Chunk before_entries)
{
    text_form_seen seen;
    text_chunks chunks(fd, name);
    text_entry entry;
    for (uint64_t first_line = 1; const parsed_chunk *chunk = chunks.next(); first_line += chunk->line_count) {
        seen.header = seen.header || chunk->header;
        seen.end = seen.end || chunk->end;
        before_entries(*chunk);
        size_t offset = 0;
        for (const uint32_t line : chunk->entry_lines) {
            entry.entry = chunk->entry_at(&offset);
            try {
                each(static_cast<const text_entry &>(entry));
            } catch (const command_error &e) {
                if (e.status != status_usage)
                    throw;
                fail(status_usage, line_place(name, first_line + line) + e.message);
            }
            ++seen.entries;
        }
        chunk->fail_if_refused(name, first_line);
    }
    return seen;
}

}  // namespace kwi_tool

#endif
