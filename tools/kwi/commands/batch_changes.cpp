// SPDX-License-Identifier: MIT
#include "batch_changes.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "arguments.h"
#include "files.h"
#include "line_reader.h"
#include "secret_input.h"
#include "status.h"
#include "terminal.h"
#include "text_form.h"

namespace kwi_tool {

namespace {

const char batch_syntax[] =
    "a change is one of: add [--if-missing] FAMILY ADDRESS SELECTOR METHOD DATA; "
    "remove FAMILY ADDRESS SELECTOR [METHOD]; set-family FAMILY ADDRESS SELECTOR METHOD "
    "NEW-FAMILY; set-data FAMILY ADDRESS SELECTOR METHOD DATA";

// A change's key and data as words give them: views of the words, or of
// the blocks of `decoded` where a word is hex.
struct change_fields {
    uint16_t family = 0;
    std::string_view address, selector, name, data;
};

void key_from_words(const line_words &words, size_t first, bool with_name, text_entry *decoded,
                    change_fields *fields)
{
    fields->family = parse_family(words[first]);
    fields->address = field_bytes(words[first + 1], "ADDRESS", &decoded->address);
    fields->selector = field_bytes(words[first + 2], "SELECTOR", &decoded->selector);
    if (with_name)
        fields->name = method_named(field_bytes(words[first + 3], "METHOD", &decoded->name));
}

// An empty secret is almost always a producer that failed or a variable
// that was never set: as for add, it is taken only when asked for.
void refuse_empty_data(std::string_view data, bool empty_data)
{
    if (data.empty() && !empty_data)
        fail(status_usage, "DATA is empty (--empty-data stores an entry without data)");
}

// The change on one line, its key and data put in `list`'s arena;
// `decoded`'s blocks hold its hex words meanwhile.
change parse_change(line_words words, uint64_t line, bool empty_data, text_entry *decoded,
                    change_list *list)
{
    const std::string_view verb = words[0];
    change c{change::add, true, 0, line, {}};
    const auto need = [&](size_t low, size_t high) {
        if (words.size() < low || words.size() > high)
            fail(status_usage, std::string(verb) + " takes " + std::to_string(low - 1)
                                   + (low == high ? "" : " or " + std::to_string(high - 1))
                                   + " words here, not " + std::to_string(words.size() - 1));
    };
    change_fields f;
    if (verb == "add") {
        if (words.size() > 1 && words[1] == "--if-missing") {
            c.kind = change::add_if_missing;
            words.erase(1);
        }
        need(6, 6);
        key_from_words(words, 1, true, decoded, &f);
        f.data = data_bytes(words[5], &decoded->data);
        refuse_empty_data(f.data, empty_data);
    } else if (verb == "remove") {
        c.kind = change::remove;
        need(4, 5);
        c.with_name = words.size() == 5;
        key_from_words(words, 1, c.with_name, decoded, &f);
    } else if (verb == "set-family") {
        c.kind = change::set_family;
        need(6, 6);
        key_from_words(words, 1, true, decoded, &f);
        c.new_family = parse_family(words[5]);
    } else if (verb == "set-data") {
        c.kind = change::set_data;
        need(6, 6);
        key_from_words(words, 1, true, decoded, &f);
        f.data = data_bytes(words[5], &decoded->data);
        refuse_empty_data(f.data, empty_data);
    } else {
        fail(status_usage, "\"" + std::string(verb).substr(0, 40) + "\" is no change: " + batch_syntax);
    }
    c.entry = list->entries.add(entry_view(f.family, f.address, f.selector, f.name, f.data));
    return c;
}

// Changes typed at a terminal may hold secrets: the terminal does not echo
// them while batch reads, and has its echo back however batch ends.
class unechoed_terminal {
public:
    explicit unechoed_terminal(bool at_terminal) : quiet_(at_terminal)
    {
        if (!quiet_)
            return;
        turn_standard_input_echo_off();
        fputs("kwi: reading the changes, one a line, without echo (they may hold secrets); "
              "end them with Ctrl-D\n",
              stderr);
    }
    ~unechoed_terminal()
    {
        if (quiet_)
            os::echo_on();
    }
    unechoed_terminal(const unechoed_terminal &) = delete;
    unechoed_terminal &operator=(const unechoed_terminal &) = delete;

private:
    bool quiet_;
};

}  // namespace

void read_changes(const std::string &path, bool empty_data, change_list *list)
{
    const unechoed_terminal quiet(path == "-" && os::is_terminal(STDIN_FILENO));
    // The lines may hold secrets: they pass through a buffer that is wiped.
    const std::string name = path == "-" ? "standard input" : path;
    const int fd = path == "-" ? os::duplicate(STDIN_FILENO) : os::open_for_reading(path, true);
    if (fd < 0)
        fail(status_file, name + ": " + cause(errno));
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } closed{fd};
    line_reader lines(fd, name);
    text_entry decoded;  // the blocks a line's hex words are decoded into
    std::string_view text;
    for (uint64_t number = 1; lines.next(&text); ++number) {
        if (is_comment(text))
            continue;
        try {
            list->changes.push_back(parse_change(line_words(text), number, empty_data, &decoded, list));
        } catch (const command_error &e) {
            fail(e.status, line_place(name, number) + e.message);
        }
    }
}

hash_filter named_addresses(const change_list &list)
{
    std::vector<uint64_t> hashes;
    hashes.reserve(2 * list.changes.size());
    for (const change &c : list.changes) {
        KwiAuth address = list.entry(c);
        hashes.push_back(address_hash(address));
        address.family = c.new_family;
        if (c.kind == change::set_family)
            hashes.push_back(address_hash(address));
    }
    hash_filter named(hashes.size());
    named.add_all(hashes);
    return named;
}

}  // namespace kwi_tool
