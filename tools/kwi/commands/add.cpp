// SPDX-License-Identifier: MIT
// add: one entry, its data from the command line, a file, standard input
// or random bytes; in place of the key's old entry, or first.
#include "commands.h"

#include <stdio.h>
#include <string.h>

#include <optional>
#include <string_view>

#include "arguments.h"
#include "command_support.h"
#include "output.h"
#include "secret.h"
#include "secret_input.h"
#include "shadow.h"
#include "status.h"

namespace kwi_tool {

using kwi::detail::view;

namespace {

// An entry's key in a sentence: "258 "lab-7" "0" "AUTH-ALPHA"".
std::string key_in_words(const KwiAuth &e)
{
    return family_text(e.family) + " " + shown(view(e.address, e.address_length)) + " "
        + shown(view(e.selector, e.selector_length)) + " " + shown(view(e.name, e.name_length));
}

// The data of a new entry, from the one source the options name; hex given
// on the command line is overwritten at once.
secret_bytes data_for_add(const options &o)
{
    if (o.random_bytes)
        return random_data(*o.random_bytes);
    if (o.data_file)
        return *o.data_file == "-" ? read_data_from_standard_input() : read_data_file(*o.data_file);
    if (strcmp(o.args[4], "-") == 0)
        return read_hex_from_standard_input(std::string(o.args[3]) + " of " + o.args[1]);
    char *text = o.args[4];
    const size_t length = strlen(text);
    secret_bytes data = parse_hex(std::string_view(text, length), "DATA");
    wipe(text, length);
    return data;
}

// What add did, and what it found on the way.
struct add_outcome {
    enum { added, replaced, unchanged, kept } result = added;
    bool changed = true;
    std::optional<uint64_t> shadowed_by;  // an earlier entry that answers first
    std::string shadow_key;               // its key, in words
    std::string shadow_key_json;
};

const char *result_name(const add_outcome &outcome)
{
    switch (outcome.result) {
    case add_outcome::replaced:
        return "replaced";
    case add_outcome::unchanged:
        return "unchanged";
    case add_outcome::kept:
        return "kept";
    case add_outcome::added:
        break;
    }
    return "added";
}

void print_add_report(const options &o, const add_outcome &outcome, const KwiAuth &entry,
                      const secret_bytes &data, bool show_data)
{
    if (o.json) {
        json_printer report;
        report.string("result", result_name(outcome));
        report.boolean("changed", outcome.changed);
        report.raw("entry", "{" + entry_key_json(entry) + ",\"data_length\":"
                                + std::to_string(entry.data_length) + "}");
        if (outcome.shadowed_by)
            report.raw("shadowed_by", "{\"index\":" + std::to_string(*outcome.shadowed_by) + ","
                                          + outcome.shadow_key_json + "}");
        if (show_data)
            report.secret_hex("data", std::string_view(data.data(), data.size()));
        report.end();
        return;
    }
    if (show_data) {
        fputs("data: hex:", stdout);
        print_hex(std::string_view(data.data(), data.size()));
        putchar('\n');
    }
    switch (outcome.result) {
    case add_outcome::unchanged:
        puts("unchanged: the file already holds this very entry");
        break;
    case add_outcome::kept:
        puts("unchanged: an entry of this key is there already (--if-missing)");
        break;
    default:
        printf("%s the entry\n", result_name(outcome));
    }
}

// The data of a new entry, its source checked against the options first.
secret_bytes checked_data(const options &o)
{
    const bool generated = o.random_bytes || o.data_file;
    if (o.random_bytes && o.data_file)
        fail(status_usage, "--random and --data-file are two sources of data: give one");
    if (o.if_missing && o.first)
        fail(status_usage, "--if-missing keeps an entry where it is and --first moves it: give one");
    expect_arguments(o, generated ? 4 : 5, generated ? 4 : 5);
    secret_bytes data = data_for_add(o);
    // An empty secret is almost always a producer that failed or a variable
    // that was never set: it is stored only when asked for.
    if (data.empty() && !o.empty_data)
        fail(status_usage, "no data: the source gave 0 bytes and nothing was changed "
                           "(--empty-data stores an entry without data)");
    return data;
}

// The rewrite that add makes: the new entry in place of the key's first
// one (or first, or at the end), the key's other entries dropped.
class add_edit {
public:
    add_edit(const options &o, const secret_bytes &data)
        : o_(o), data_(data), key_(parse_key(o.args.data(), true)), entry_(make_entry(key_, data))
    {
    }
    file_change change()
    {
        file_change c;
        if (o_.first)
            c.before = [this](rewrite &out) { out.write(entry_); };
        c.each = [this](const in_place_entry &e, uint64_t index, rewrite &out) { each(e, index, out); };
        // An entry of another method neither has the key nor hides the new one.
        c.only_method = key_.name;
        c.after = [this](rewrite &out) { return after(out); };
        return c;
    }
    const add_outcome &outcome() const { return outcome_; }
    const kwi::auth &entry() const { return entry_; }

private:
    void each(const in_place_entry &e, uint64_t index, rewrite &out)
    {
        if (!key_.matches(e.auth)) {
            if (!o_.first && matches_ == 0 && !outcome_.shadowed_by && shadows(e.auth, entry_.get())) {
                outcome_.shadowed_by = index;
                outcome_.shadow_key = key_in_words(e.auth);
                outcome_.shadow_key_json = entry_key_json(e.auth);
            }
            out.write(e);
            return;
        }
        ++matches_;
        if (o_.if_missing) {
            out.write(e);
        } else if (matches_ == 1) {
            kept_as_it_was_ = same_data(e.auth, data_) && (!o_.first || index == 0);
            if (!o_.first)
                out.write(entry_);  // in the old one's place; later copies go
        }
    }
    bool after(rewrite &out)
    {
        if (matches_ == 0 && !o_.first)
            out.write(entry_);
        if (matches_ == 0)
            outcome_.result = add_outcome::added;
        else if (o_.if_missing)
            outcome_.result = add_outcome::kept;
        else
            outcome_.result = matches_ == 1 && kept_as_it_was_ ? add_outcome::unchanged : add_outcome::replaced;
        outcome_.changed = outcome_.result == add_outcome::added || outcome_.result == add_outcome::replaced;
        // A new secret that nobody saw must not be stored: it is shown,
        // and standard output flushed, before the file is replaced.
        if (o_.random_bytes && o_.reveal) {
            print_add_report(o_, outcome_, entry_.get(), data_, true);
            flush_standard_output();
        }
        return outcome_.changed;
    }

    const options &o_;
    const secret_bytes &data_;
    const entry_key key_;
    const kwi::auth entry_;
    add_outcome outcome_;
    uint64_t matches_ = 0;         // entries of the key in the file
    bool kept_as_it_was_ = false;  // the one entry of the key is this very entry, in its place
};

}  // namespace

int command_add(const options &o)
{
    const secret_bytes data = checked_data(o);
    add_edit edit(o, data);
    change_file(o, edit.change());
    const add_outcome &outcome = edit.outcome();
    if (outcome.shadowed_by)
        fprintf(stderr,
                "kwi: warning: entry %llu (%s) comes before this one and answers every lookup "
                "that it could: no client will use it (--first puts it first)\n",
                static_cast<unsigned long long>(*outcome.shadowed_by), outcome.shadow_key.c_str());
    if (!(o.random_bytes && o.reveal))
        print_add_report(o, outcome, edit.entry().get(), data, false);
    return status_ok;
}

}  // namespace kwi_tool
