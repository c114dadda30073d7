// SPDX-License-Identifier: MIT
// batch: many changes, read one a line and checked before the file is
// touched, applied in order under one lock and one rewrite: all or none.
//
// The file is read twice. The first reading copies only the entries whose
// address (family, address and selector) a change names; the changes apply
// to those, with an index by key, so that each costs the same however many
// entries and changes there are. The second reading writes every other
// entry as it was read, and the copies in their places. Memory grows with
// the changes, not with the file.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arguments.h"
#include "command_support.h"
#include "commands.h"
#include "os.h"
#include "output.h"
#include "owned_stream.h"
#include "secret.h"
#include "status.h"
#include "text_form.h"

namespace kwi_tool {

namespace {

struct change {
    enum kind_t { add, add_if_missing, remove, set_family, set_data } kind;
    uint64_t line;
    entry_key key;  // no name: remove with any method
    secret_bytes data;
    uint16_t new_family = 0;
};

const char batch_syntax[] =
    "a change is one of: add [--if-missing] FAMILY ADDRESS SELECTOR METHOD DATA; "
    "remove FAMILY ADDRESS SELECTOR [METHOD]; set-family FAMILY ADDRESS SELECTOR METHOD "
    "NEW-FAMILY; set-data FAMILY ADDRESS SELECTOR METHOD DATA";

entry_key key_from_words(const std::vector<std::string_view> &words, size_t first, bool with_name)
{
    const std::string family(words[first]);
    entry_key key{parse_family(family.c_str()), word_bytes(words[first + 1], "ADDRESS"),
                  word_bytes(words[first + 2], "SELECTOR"), std::nullopt};
    if (with_name)
        key.name = method_named(word_bytes(words[first + 3], "METHOD"));
    return key;
}

// An empty secret is almost always a producer that failed or a variable
// that was never set: as for add, it is taken only when asked for.
void refuse_empty_data(const secret_bytes &data, bool empty_data)
{
    if (data.empty() && !empty_data)
        fail(status_usage, "DATA is empty (--empty-data stores an entry without data)");
}

change parse_change(std::vector<std::string_view> words, uint64_t line, bool empty_data)
{
    const std::string_view verb = words[0];
    change c{change::add, line, {}, {}, 0};
    const auto need = [&](size_t low, size_t high) {
        if (words.size() < low || words.size() > high)
            fail(status_usage, std::string(verb) + " takes " + std::to_string(low - 1)
                                   + (low == high ? "" : " or " + std::to_string(high - 1))
                                   + " words here, not " + std::to_string(words.size() - 1));
    };
    if (verb == "add") {
        if (words.size() > 1 && words[1] == "--if-missing") {
            c.kind = change::add_if_missing;
            words.erase(words.begin() + 1);
        }
        need(6, 6);
        c.key = key_from_words(words, 1, true);
        c.data = data_word(words[5]);
        refuse_empty_data(c.data, empty_data);
    } else if (verb == "remove") {
        c.kind = change::remove;
        need(4, 5);
        c.key = key_from_words(words, 1, words.size() == 5);
    } else if (verb == "set-family") {
        c.kind = change::set_family;
        need(6, 6);
        c.key = key_from_words(words, 1, true);
        c.new_family = parse_family(std::string(words[5]).c_str());
    } else if (verb == "set-data") {
        c.kind = change::set_data;
        need(6, 6);
        c.key = key_from_words(words, 1, true);
        c.data = data_word(words[5]);
        refuse_empty_data(c.data, empty_data);
    } else {
        fail(status_usage, "\"" + std::string(verb).substr(0, 40) + "\" is no change: " + batch_syntax);
    }
    return c;
}

// Changes typed at a terminal may hold secrets: the terminal does not echo
// them while batch reads, and has its echo back however batch ends.
class unechoed_terminal {
public:
    explicit unechoed_terminal(bool at_terminal) : quiet_(at_terminal && os::echo_off(STDIN_FILENO))
    {
        if (quiet_)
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

std::vector<change> read_changes(const std::string &path, bool empty_data)
{
    const unechoed_terminal quiet(path == "-" && os::is_terminal(STDIN_FILENO));
    // The lines may hold secrets: they pass through a buffer that is wiped.
    const std::string name = path == "-" ? "standard input" : path;
    const int fd = path == "-" ? os::duplicate(STDIN_FILENO) : os::open_for_reading(path, true);
    if (fd < 0)
        fail(status_file, name + ": " + cause(errno));
    owned_stream stream(fd, "rb", name);
    FILE *in = stream.file();
    std::vector<change> changes;
    secret_string line;
    for (uint64_t number = 1; read_line(in, name, &line); ++number) {
        if (number == 1)
            drop_byte_order_mark(&line);
        const std::string_view text(line.data(), line.size());
        if (is_comment(text))
            continue;
        try {
            changes.push_back(parse_change(split_words(text), number, empty_data));
        } catch (const command_error &e) {
            fail(e.status, line_place(name, number) + e.message);
        }
    }
    return changes;
}

// A hash of the entry's family, address and selector: what a change names.
uint64_t address_hash(const KwiAuth &e)
{
    KwiAuth without_name = e;
    without_name.name_length = 0;
    return key_hash(without_name);
}

// The addresses that the changes name, as sorted hashes: the entries of
// the file that a change may touch have one of them.
std::vector<uint64_t> named_addresses(const std::vector<change> &changes)
{
    std::vector<uint64_t> named;
    named.reserve(2 * changes.size());
    for (const change &c : changes) {
        entry_key key = c.key;
        key.name.reset();
        named.push_back(address_hash(entry_view(key)));
        key.family = c.new_family;
        if (c.kind == change::set_family)
            named.push_back(address_hash(entry_view(key)));
    }
    std::sort(named.begin(), named.end());
    return named;
}

// The entries the changes may touch: copies of the file's, in order, with
// their places in the file, then those the changes add; and the places of
// each key by its hash, with and without the method.
class entry_table {
public:
    // One of the file's entries, the one at `file_place`, before any change.
    void load(kwi::auth entry, uint64_t file_place)
    {
        file_places_.push_back(file_place);
        entries_.push_back(std::move(entry));
        loaded_ = entries_.size();
    }
    // Once the file's entries are loaded: they are indexed, with room for
    // `more`, and their keys kept to tell them when they are read again.
    void index_loaded(size_t more)
    {
        by_key_.reserve(loaded_ + more);
        by_address_.reserve(loaded_ + more);
        loaded_hashes_.reserve(loaded_);
        for (size_t place = 0; place < loaded_; ++place) {
            index(entries_[place].get(), place);
            loaded_hashes_.push_back(key_hash(entries_[place].get()));
        }
    }
    void append(kwi::auth entry)
    {
        const size_t place = entries_.size();
        index(entry.get(), place);
        entries_.push_back(std::move(entry));
    }
    // The places of the live entries that `key` names, in order.
    std::vector<size_t> find(const entry_key &key) const
    {
        const KwiAuth wanted = entry_view(key);
        const auto &index = key.name ? by_key_ : by_address_;
        const auto range = index.equal_range(key.name ? key_hash(wanted) : address_hash(wanted));
        std::vector<size_t> places;
        for (auto at = range.first; at != range.second; ++at)
            if (entries_[at->second] && key.matches(entries_[at->second]))
                places.push_back(at->second);
        std::sort(places.begin(), places.end());
        places.erase(std::unique(places.begin(), places.end()), places.end());
        return places;
    }
    void replace(size_t place, kwi::auth entry)
    {
        const bool moved = !same_key(entry.get(), entries_[place].get());
        if (place < loaded_ && originals_.find(place) == originals_.end())
            originals_.emplace(place, std::move(entries_[place]));
        entries_[place] = std::move(entry);
        if (moved)
            index(entries_[place].get(), place);  // the old place stays listed, and is checked
    }
    void remove(size_t place)
    {
        lost_loaded_ = lost_loaded_ || place < loaded_;
        entries_[place] = kwi::auth();
    }
    const std::vector<kwi::auth> &entries() const { return entries_; }
    // For the file's entries in order, read again: the copy that stands for
    // `e`, at `file_place`, as the changes left it (empty where it went), or
    // null when no change touched it. Throws status 3 when the entry there
    // is not the one the first reading copied.
    const kwi::auth *in_place_of(const KwiAuth &e, uint64_t file_place, const std::string &name)
    {
        if (next_loaded_ >= loaded_ || file_places_[next_loaded_] != file_place)
            return nullptr;
        if (key_hash(e) != loaded_hashes_[next_loaded_])
            fail(status_file, name + " changed while batch read it; nothing was changed");
        return &entries_[next_loaded_++];
    }
    // After the second reading: throws status 3 unless it met every copy.
    void require_all_met(const std::string &name) const
    {
        if (next_loaded_ != loaded_)
            fail(status_file, name + " changed while batch read it; nothing was changed");
    }
    // Where the entries that the changes added start.
    size_t first_added() const { return loaded_; }
    // Whether the changes cancel out: the file's entries in their places,
    // as they were, and nothing more.
    bool same_as_loaded() const
    {
        if (lost_loaded_)
            return false;
        for (size_t place = loaded_; place < entries_.size(); ++place)
            if (entries_[place])
                return false;
        for (const auto &[place, original] : originals_)
            if (!same_key(entries_[place].get(), original.get()) || entries_[place].data() != original.data())
                return false;
        return true;
    }

private:
    void index(const KwiAuth &e, size_t place)
    {
        by_key_.emplace(key_hash(e), place);
        by_address_.emplace(address_hash(e), place);
    }

    std::vector<kwi::auth> entries_;  // empty where an entry went
    std::vector<uint64_t> file_places_;    // of the loaded entries
    std::vector<uint64_t> loaded_hashes_;  // their keys' hashes, as loaded
    size_t loaded_ = 0;
    size_t next_loaded_ = 0;  // the first not yet written again
    bool lost_loaded_ = false;                          // a loaded entry was removed
    std::unordered_map<size_t, kwi::auth> originals_;  // loaded entries that were replaced
    std::unordered_multimap<uint64_t, size_t> by_key_;
    std::unordered_multimap<uint64_t, size_t> by_address_;
};

struct tally {
    uint64_t added = 0, replaced = 0, removed = 0, unchanged = 0;
};

// Applies one change; throws status 1 for a change that cannot apply.
void apply(const change &c, entry_table &table, tally &counts, const std::string &name)
{
    const std::vector<size_t> places = table.find(c.key);
    const auto refuse = [&](const std::string &why) {
        fail(status_no_match, line_place(name, c.line) + why + "; nothing was changed");
    };
    switch (c.kind) {
    case change::add:
    case change::add_if_missing:
        if (places.empty()) {
            table.append(make_entry(c.key, c.data));
            ++counts.added;
        } else if (c.kind == change::add_if_missing
                   || (places.size() == 1 && same_data(table.entries()[places[0]].get(), c.data))) {
            ++counts.unchanged;
        } else {
            table.replace(places[0], make_entry(c.key, c.data));
            for (size_t i = 1; i < places.size(); ++i)
                table.remove(places[i]);
            ++counts.replaced;
        }
        return;
    case change::remove:
        for (const size_t place : places)
            table.remove(place);
        counts.removed += places.size();
        return;
    case change::set_family:
    case change::set_data:
        break;
    }
    if (places.empty())
        refuse("no entry has this key");
    if (c.kind == change::set_family && c.new_family != c.key.family) {
        entry_key moved = c.key;
        moved.family = c.new_family;
        if (!table.find(moved).empty())
            refuse("an entry of the key with family " + std::to_string(c.new_family) + " exists already");
    }
    for (const size_t place : places) {
        const kwi::auth &old = table.entries()[place];
        entry_key key = c.key;
        secret_bytes data(old.data().begin(), old.data().end());
        if (c.kind == change::set_family)
            key.family = c.new_family;
        else
            data = c.data;
        if (key.family == old.family() && same_data(old.get(), data)) {
            ++counts.unchanged;
            continue;
        }
        table.replace(place, make_entry(key, data));
        ++counts.replaced;
    }
}

}  // namespace

int command_batch(const options &o)
{
    expect_arguments(o, 1, 1);
    const std::string source = o.args[0];
    const std::string name = source == "-" ? "standard input" : source;
    const std::vector<change> changes = read_changes(source, o.empty_data);
    tally counts;
    entry_table table;
    const std::vector<uint64_t> named = named_addresses(changes);
    const std::string file_name = path_of(o);
    file_change edit;
    edit.survey = [&](const in_place_entry &e, uint64_t place) {
        if (std::binary_search(named.begin(), named.end(), address_hash(e.auth)))
            table.load(copy_entry(e.auth), place);
    };
    edit.before = [&](rewrite &) {
        table.index_loaded(changes.size());
        for (const change &c : changes)
            apply(c, table, counts, name);
    };
    edit.each = [&](const in_place_entry &e, uint64_t place, rewrite &out) {
        const kwi::auth *now = table.in_place_of(e.auth, place, file_name);
        if (now == nullptr)
            out.write(e);
        else if (*now)
            out.write(*now);
    };
    edit.after = [&](rewrite &out) {
        table.require_all_met(file_name);
        for (size_t place = table.first_added(); place < table.entries().size(); ++place)
            if (table.entries()[place])
                out.write(table.entries()[place]);
        return !table.same_as_loaded();
    };
    const bool changed = change_file(o, edit);
    if (o.json) {
        json_printer report;
        report.boolean("changed", changed);
        report.number("changes", changes.size());
        report.number("added", counts.added);
        report.number("replaced", counts.replaced);
        report.number("removed", counts.removed);
        report.number("unchanged", counts.unchanged);
        report.end();
    } else {
        printf("%s: %s, %llu added, %llu replaced, %llu removed, %llu unchanged\n",
               changed ? "changed" : "unchanged", count_of(changes.size(), "change", "changes").c_str(),
               static_cast<unsigned long long>(counts.added),
               static_cast<unsigned long long>(counts.replaced),
               static_cast<unsigned long long>(counts.removed),
               static_cast<unsigned long long>(counts.unchanged));
    }
    return status_ok;
}

}  // namespace kwi_tool
