// SPDX-License-Identifier: MIT
// Reads the input as kwi import reads the text form or JSON (by its first
// byte), and writes every entry it gives back in both forms: each must
// read back as the very same entry. JSON is read again in slices of a few
// bytes, as a long array is: it must give the same entries, or be refused
// too (input with several faults may be refused for another of them, one
// that an earlier slice holds); read in such slices on several threads, it
// must give exactly what they give one at a time. Refused input is fine;
// a crash, a leak, an entry that comes back different or a reading that
// depends on the slices is not.
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "json_input.h"
#include "output.h"
#include "status.h"
#include "text_form.h"

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// A stream of `bytes` on a file of its own: the text form is read through
// a descriptor, which a stream in memory does not have.
FILE *file_of(const void *bytes, size_t size)
{
    FILE *file = tmpfile();
    require(file != nullptr);
    require(fwrite(bytes, 1, size, file) == size && fflush(file) == 0);
    rewind(file);
    return file;
}

bool same(const KwiAuth &one, const KwiAuth &other)
{
    return kwi_tool::same_key(one, other) && kwi_tool::same_data(one, other);
}

// The entry written by `write` and read back by `read` is the entry.
template <typename Write, typename Read>
void comes_back(const kwi_tool::text_entry &entry, Write write, Read read)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    require(out != nullptr);
    write(out, entry.entry);
    require(fclose(out) == 0);
    FILE *in = file_of(text, size);
    int seen = 0;
    read(in, [&](const kwi_tool::text_entry &back) {
        require(same(back.entry, entry.entry));
        ++seen;
    });
    require(seen == 1);
    fclose(in);
    free(text);
}

// What reading JSON gives: the entries in order, each as key and data
// side by side, or the refusal.
struct json_outcome {
    std::vector<std::string> entries;
    int refused = 0;
    std::string message;
    bool operator==(const json_outcome &other) const
    {
        return refused == other.refused && (refused != 0 || entries == other.entries);
    }
};

std::string counted(const char *bytes, uint16_t length)
{
    return std::to_string(length) + ":" + std::string(bytes, length);
}

json_outcome read_json(const uint8_t *data, size_t size, size_t slice_bytes, bool plain_first = true,
                       size_t in_flight = 1)
{
    json_outcome outcome;
    FILE *in = file_of(data, size);
    try {
        kwi_tool::read_json_entries(in, "input", [&](const kwi_tool::text_entry &entry) {
            const KwiAuth &e = entry.entry;
            outcome.entries.push_back(std::to_string(e.family) + counted(e.address, e.address_length)
                                      + counted(e.selector, e.selector_length) + counted(e.name, e.name_length)
                                      + counted(e.data, e.data_length));
        }, slice_bytes, plain_first, in_flight);
    } catch (const kwi_tool::command_error &e) {
        outcome.refused = e.status;
        outcome.message = e.message;
    }
    fclose(in);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Printable text is judged by the locale: the UTF-8 one judges more.
    setlocale(LC_CTYPE, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *in = file_of(data, size);
    const std::string name = "input";
    const auto check = [&](const kwi_tool::text_entry &entry) {
        comes_back(
            entry, [](FILE *out, const KwiAuth &view) { require(kwi_tool::write_text_line(out, view)); },
            [&](FILE *back, auto each) { kwi_tool::read_text_form(fileno(back), name, each); });
        comes_back(
            entry, [](FILE *out, const KwiAuth &view) { kwi_tool::write_entry_json(out, view, std::nullopt, true); },
            [&](FILE *back, auto each) { kwi_tool::read_json_entries(back, name, each); });
    };
    try {
        if (data[0] == '[' || data[0] == '{')
            kwi_tool::read_json_entries(in, name, check);
        else
            kwi_tool::read_text_form(fileno(in), name, check);
    } catch (const kwi_tool::command_error &) {
        // Input that is not entries is refused: that is its job.
    }
    fclose(in);
    if (data[0] == '[' || data[0] == '{') {
        const json_outcome whole = read_json(data, size, kwi_tool::json_slice_bytes);
        const json_outcome sliced = read_json(data, size, 8 + size % 24);
        require(whole == sliced);
        // Slices read on several threads: what one at a time reads, word for word.
        const json_outcome threaded = read_json(data, size, 8 + size % 24, true, 3);
        require(sliced == threaded && sliced.message == threaded.message);
        // Plain objects read from their text are read as the parser would.
        const json_outcome careful = read_json(data, size, kwi_tool::json_slice_bytes, false);
        require(whole == careful && whole.message == careful.message);
    }
    return 0;
}
