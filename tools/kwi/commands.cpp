// SPDX-License-Identifier: MIT
// The commands that read and change entries. Each reads, changes and
// writes the file entry by entry, and keeps only what it must remember:
// import an index of the entries it brings.
#include "commands.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "arguments.h"
#include "command_support.h"
#include "import_source.h"
#include "os.h"
#include "output.h"
#include "secret.h"
#include "secret_input.h"
#include "shadow.h"
#include "status.h"
#include "text_form.h"

namespace kwi_tool {

using kwi::detail::view;

namespace {

// An entry's key in a sentence: "258 "lab-7" "0" "AUTH-ALPHA"".
std::string key_words(const KwiAuth &e)
{
    // The bytes go through shown before they reach a message, and the family comes from
    // family_text. command_add builds this while the entry is at hand and prints it after
    // change_file has returned.
    return family_text(e.family) + " " + shown(view(e.address, e.address_length)) + " "
        + shown(view(e.selector, e.selector_length)) + " " + shown(view(e.name, e.name_length));
}

// The data of a new entry, from the one source the options name; hex given
// on the command line is overwritten at once.
secret_bytes data_for_add(const options &o)
{
    // The options are tested before args[4] is touched: with --random or --data-file the caller
    // has accepted four arguments, so a fifth does not exist. That makes expect_arguments a
    // precondition of this function.
    if (o.random_bytes)
        return random_data(*o.random_bytes);
    if (o.data_file)
        return *o.data_file == "-" ? read_data_from_standard_input() : read_data_file(*o.data_file);
    if (strcmp(o.args[4], "-") == 0)
        return read_hex_from_standard_input(std::string(o.args[3]) + " of " + o.args[1]);
    // The view handed to parse_hex and the wipe cover the same memory, so the parsing has to come
    // first. The length is measured once, up front, and serves both.
    char *text = o.args[4];
    const size_t length = strlen(text);
    secret_bytes data = parse_hex(std::string_view(text, length), "DATA");
    wipe(text, length);
    return data;
}

// What add did, and what it found on the way.
struct add_outcome {
    // The defaults describe a plain addition. The after step of command_add overwrites both fields
    // once the whole file has been seen.
    enum { added, replaced, unchanged, kept } result = added;
    bool changed = true;
    // Counted from 0, as command_list counts. Empty means that no entry in front of the new one
    // was found to hide it.
    std::optional<uint64_t> shadowed_by;  // an earlier entry that answers first
    std::string shadow_key;               // its key, in words
    std::string shadow_key_json;
};

const char *result_name(const add_outcome &outcome)
{
    // There is no default, so a compiler can point out an enumerator that is added later and not
    // handled. The added case leaves the switch for the return below it.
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

// Runs once per add, but at one of two moments: inside the change when show_data is set, after it
// otherwise. The outcome must therefore be final before either call.
void print_add_report(const options &o, const add_outcome &outcome, const KwiAuth &entry,
                      const secret_bytes &data, bool show_data)
{
    if (o.json) {
        json_printer report;
        report.string("result", result_name(outcome));
        report.boolean("changed", outcome.changed);
        report.raw("entry", "{" + entry_key_json(entry) + ",\"data_length\":"
                                + std::to_string(entry.data_length) + "}");
        // The member is left out when nothing shadows the entry, rather than written as null.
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
    // Covers added and replaced, the two results that change the file.
    default:
        printf("%s the entry\n", result_name(outcome));
    }
}

}  // namespace

// Prints the path that the other commands would work on, without opening the file.
int command_path(const options &o)
{
    expect_arguments(o, 0, 0);
    const std::string path = path_of(o);
    if (o.json) {
        json_printer report;
        report.raw("path", json_path(path));
        report.end();
    } else {
        printf("%s\n", path.c_str());
    }
    return status_ok;
}

// Prints entries as they are read, so a large file is not held in memory. Why the reading stopped
// is looked at after the loop, because a clean end, a missing file and damage all end it in the
// same way.
int command_list(const options &o)
{
    expect_arguments(o, 0, 0);
    const authority_file file = authority_file::resolve(path_of(o));
    entry_reader in = open_to_read(file);
    if (o.json)
        putchar('[');
    uint64_t index = 0;
    while (const kwi::auth e = in.next()) {
        if (o.json) {
            // The separator goes in front of an entry, not behind it, since the loop cannot know
            // which entry is the last. A file without entries gives an empty array.
            if (index != 0)
                fputs(",\n ", stdout);
            print_entry_json(e, index, o.reveal);
        } else {
            print_entry(e, index, o.reveal);
        }
        ++index;
    }
    if (o.json)
        puts("]");
    // The array is closed by now, so with --json a missing file still prints [] on standard output
    // and is told apart by the status.
    if (!in.existed()) {
        say_missing(in);
        return status_no_match;
    }
    // A damaged tail lists what is whole and ends as check would: status 1.
    in.require_whole(true);
    if (in.end().kind == read_end::damaged_tail) {
        fprintf(stderr, "kwi: %s: %s\n", file.target.c_str(), damage_of(file.target, in).c_str());
        return status_no_match;
    }
    return status_ok;
}

int command_find(const options &o)
{
    if (o.args.size() < 3)
        fail(status_usage, "wrong number of arguments (see kwi find --help)");
    // The flag says whether a fourth argument belongs to the key. Here it does not: whatever
    // follows the first three arguments is a method name.
    const entry_key key = parse_key(o.args.data(), false);
    std::vector<std::string> names;
    for (auto arg = o.args.begin() + 3; arg != o.args.end(); ++arg)
        names.push_back(parse_method(*arg));
    const std::string path = path_of(o);
    // Opened here, not only by the lookup: a FIFO would block it, and a
    // missing or unreadable file would only read as no match.
    const authority_file file = authority_file::resolve(path);
    entry_reader in = open_to_read(file);
    // The views point into the strings of names, so they are taken once that vector is complete. A
    // later push_back could move the strings and leave the views dangling.
    std::vector<std::string_view> methods(names.begin(), names.end());
    // The lookup takes no path argument, so the variable is set before the call to point it at the
    // file this command was asked to use.
    os::set_environment("KWIAUTHORITY", path);
    // A missing file skips the lookup and leaves found empty, which leads to the no-match answer
    // below.
    const kwi::auth found = in.existed()
        ? kwi::get_best_auth_by_addr(key.family, key.address, key.selector, methods)
        : kwi::auth();
    if (!in.existed()) {
        // A hit for the first method asked for, or any hit when no methods were given, needs no
        // second look. With methods A and B, a hit for B means that A was searched for further on,
        // so damage there may have hidden a better answer.
        say_missing(in);
    } else if (!found || (!methods.empty() && found.name() != methods.front())) {
        // The lookup read on to the end, or to damage that hid the rest.
        while (in.next()) {
        }
        if (in.end().kind != read_end::clean)
            fprintf(stderr, "kwi: %s: %s: the lookup saw none of what lies past it\n",
                    file.target.c_str(), damage_of(file.target, in).c_str());
    }
    if (!found) {
        if (o.json)
            puts("null");
        return status_no_match;
    }
    if (o.json) {
        print_entry_json(found, std::nullopt, o.reveal);
        putchar('\n');
    } else {
        print_entry(found, std::nullopt, o.reveal);
    }
    return status_ok;
}

// Stores one entry under its key in a single pass over the file. The before, each and after steps
// share matches, kept_as_it_was and outcome by reference, so these locals must outlive the call to
// change_file.
int command_add(const options &o)
{
    const bool generated = o.random_bytes || o.data_file;
    if (o.random_bytes && o.data_file)
        fail(status_usage, "--random and --data-file are two sources of data: give one");
    if (o.if_missing && o.first)
        fail(status_usage, "--if-missing keeps an entry where it is and --first moves it: give one");
    // The key takes four arguments. The fifth is the data, and it must be absent when an option
    // supplies that.
    expect_arguments(o, generated ? 4 : 5, generated ? 4 : 5);
    // The data is obtained and checked before change_file starts, so waiting for input or refusing
    // an empty secret happens before any rewriting.
    const secret_bytes data = data_for_add(o);
    // An empty secret is almost always a producer that failed or a variable
    // that was never set: it is stored only when asked for.
    if (data.empty() && !o.empty_data)
        fail(status_usage, "no data: the source gave 0 bytes and nothing was changed "
                           "(--empty-data stores an entry without data)");
    const entry_key key = parse_key(o.args.data(), true);
    const kwi::auth entry = make_entry(key, data);
    const bool show_data = o.random_bytes && o.reveal;
    add_outcome outcome;
    uint64_t matches = 0;        // entries of the key in the file
    bool kept_as_it_was = false;  // the one entry of the key is this very entry, in its place
    file_change change;
    // With --first the new entry is written ahead of all old ones. The each step then writes no
    // entry of this key, or there would be two.
    if (o.first)
        change.before = [&](rewrite &out) { out.write(entry); };
    // An entry stays in the file by being written to out, and goes by not being written.
    change.each = [&](const in_place_entry &e, uint64_t index, rewrite &out) {
        if (!key.matches(e.auth)) {
            // Looks for the earliest entry that hides the new one. Once matches is above 0 the new
            // entry's place has been passed, and what follows cannot answer before it. With
            // --first nothing comes before it at all.
            if (!o.first && matches == 0 && !outcome.shadowed_by && shadows(e.auth, entry.get())) {
                outcome.shadowed_by = index;
                outcome.shadow_key = key_words(e.auth);
                outcome.shadow_key_json = entry_key_json(e.auth);
            }
            out.write(e);
            return;
        }
        // Take a key found at indexes 1 and 3, without --first or --if-missing. At 1 the new entry
        // is written, at 3 nothing is, and matches ends at 2.
        ++matches;
        if (o.if_missing) {
            out.write(e);
        } else if (matches == 1) {
            // With --first, equal data is not enough: an entry at index 2 still has to move to the
            // front, which is a change.
            kept_as_it_was = same_data(e.auth, data) && (!o.first || index == 0);
            if (!o.first)
                out.write(entry);  // in the old one's place; later copies go
        }
    };
    change.after = [&](rewrite &out) {
        // No entry of the key was met. The new one goes to the end, unless --first has already put
        // it at the start.
        if (matches == 0) {
            if (!o.first)
                out.write(entry);
            outcome.result = add_outcome::added;
        } else if (o.if_missing) {
            outcome.result = add_outcome::kept;
        } else {
            // Equal data counts as unchanged only if there was a single copy. With two copies the
            // second has been dropped, so the file differs and the result is replaced.
            outcome.result = matches == 1 && kept_as_it_was ? add_outcome::unchanged
                                                            : add_outcome::replaced;
        }
        outcome.changed = outcome.result == add_outcome::added || outcome.result == add_outcome::replaced;
        // A new secret that nobody saw must not be stored: it is shown,
        // and standard output flushed, before the file is replaced.
        if (show_data) {
            print_add_report(o, outcome, entry.get(), data, true);
            flush_standard_output();
        }
        // False for unchanged and kept, which tells change_file that there is nothing new to
        // store, even though entries were passed to out.
        return outcome.changed;
    };
    change_file(o, change);
    // Goes to standard error, so that a JSON report on standard output stays a single object.
    if (outcome.shadowed_by)
        fprintf(stderr,
                "kwi: warning: entry %llu (%s) comes before this one and answers every lookup "
                "that it could: no client will use it (--first puts it first)\n",
                static_cast<unsigned long long>(*outcome.shadowed_by), outcome.shadow_key.c_str());
    if (!show_data)
        print_add_report(o, outcome, entry.get(), data, false);
    return status_ok;
}

// Takes out all entries that match the key, duplicates included. With three arguments the key is
// made without a name, with four the name is part of it.
int command_remove(const options &o)
{
    expect_arguments(o, 3, 4);
    const entry_key key = parse_key(o.args.data(), o.args.size() == 4);
    uint64_t removed = 0;
    file_change change;
    change.each = [&](const in_place_entry &e, uint64_t, rewrite &out) {
        if (key.matches(e.auth))
            ++removed;
        else
            out.write(e);
    };
    // When nothing matched, the entries written to out equal the old ones, so no change is
    // reported to change_file.
    change.after = [&](rewrite &) { return removed > 0; };
    change_file(o, change);
    if (o.json) {
        json_printer report;
        report.boolean("changed", removed > 0);
        report.number("removed", removed);
        report.end();
    } else {
        printf("removed %s\n", count_of(removed, "entry", "entries").c_str());
    }
    return removed > 0 ? status_ok : status_no_match;
}

namespace {

// The entries that export writes, in one of the forms import reads.
class export_writer {
public:
    // Writes the opening of the chosen form at once; the binary form has none. The calls then run
    // in a fixed order: write for the entries, finish once at the end.
    export_writer(FILE *out, entry_format format) : out_(out), format_(format)
    {
        if (format_ == entry_format::text)
            fprintf(out_, "%s\n", text_form_header);
        else if (format_ == entry_format::json)
            putc('[', out_);
    }
    bool write(const KwiAuth &entry)
    {
        switch (format_) {
        case entry_format::text:
            return write_text_line(out_, entry);
        case entry_format::json:
            // The count exists for the comma alone and moves only in the JSON form.
            if (count_++ != 0)
                fputs(",\n ", out_);
            write_entry_json(out_, entry, std::nullopt, true);
            // The error flag of a stream stays set until it is cleared, so this also reports a
            // failure of the separator just before.
            return !ferror(out_);
        // This is the binary form. command_export turns automatic into binary before it builds the
        // writer.
        default:
            return kwi::write(out_, entry);
        }
    }
    // Closes the array or writes the end line of the text form. It is needed even when no entry
    // was written: JSON then gives [].
    bool finish()
    {
        if (format_ == entry_format::json)
            fputs("]\n", out_);
        else if (format_ == entry_format::text)
            fprintf(out_, "%s\n", text_form_end);
        return !ferror(out_);
    }

private:
    // Borrowed: the class never closes it, so the stream has to outlive the writer.
    FILE *out_;
    entry_format format_;
    uint64_t count_ = 0;
};

}  // namespace

// Reads the file twice: a first pass to check it and count its whole entries, a second to write
// the selected ones. No selection is held in memory between them.
int command_export(const options &o)
{
    if (o.args.size() != 0 && o.args.size() != 3 && o.args.size() != 4)
        fail(status_usage, "wrong number of arguments (see kwi export --help)");
    std::optional<entry_key> key;
    // Left empty without arguments, and then every entry is exported.
    if (o.args.size() >= 3)
        key = parse_key(o.args.data(), o.args.size() == 4);
    const entry_format format = o.format == entry_format::automatic ? entry_format::binary : o.format;
    // Refused before the file is opened. With -o the entries do not go to standard output, so a
    // terminal there does not matter.
    if (!o.output && os::is_terminal(STDOUT_FILENO))
        fail(status_usage, "will not write secret entries to a terminal: use -o FILE or a pipe");
    const authority_file file = authority_file::resolve(path_of(o));
    entry_reader in = open_to_read(file);
    // The whole selection is read before a byte is written: a damaged file
    // gives its reader nothing, rather than the entries before the damage.
    while (in.next()) {
    }
    if (!in.existed()) {
        say_missing(in);
        return status_no_match;
    }
    in.require_whole(o.force);
    // The second pass stops at this count. If --force lets a file with five whole entries and a
    // damaged tail through, five are read again and the damage is not reached.
    const uint64_t whole_entries = in.entries_read();
    // Optional, because standard output needs no file of its own. It is declared before the
    // writer, which uses its stream and so must be destroyed first.
    std::optional<fresh_file> out_file;
    if (o.output)
        out_file.emplace(*o.output, false);
    const std::string name = o.output ? *o.output : "standard output";
    export_writer out(out_file ? out_file->stream() : stdout, format);
    // Read again, it must be the very file: one replaced since is not the
    // one that was checked.
    entry_reader again = entry_reader::open(file.target, false);
    if (!again.status().same_file_as(in.status()))
        fail(status_file, file.target + " was replaced while it was exported; nothing was written");
    uint64_t count = 0;
    for (uint64_t read = 0; read < whole_entries; ++read) {
        const kwi::auth e = again.next();
        // The first pass found this many entries, so an early end means that the contents changed
        // in between, although the file is still the same one.
        if (!e)
            fail(status_file, name + ": " + file.target + " changed while it was exported");
        if (key && !key->matches(e))
            continue;
        if (!out.write(e.get()))
            fail(status_file, name + ": write failed: " + cause(errno));
        // Counts what was written, not what was read. An entry skipped by the key leaves it alone,
        // so a key without a match ends in status_no_match.
        ++count;
    }
    if (!out.finish())
        fail(status_file, name + ": write failed: " + cause(errno));
    if (out_file) {
        // The file is kept as the last step, after the closing text and finish have gone through.
        // A failure on the way leaves by fail before keep is reached.
        out_file->finish(name + ": write failed");
        out_file->keep();
    }
    if (o.json) {
        // Standard output may carry the entries: the report goes beside them.
        FILE *report = o.output ? stdout : stderr;
        fprintf(report, "{\"exported\":%llu,\"output\":%s,\"format\":\"%s\"}\n",
                static_cast<unsigned long long>(count), o.output ? json_path(*o.output).c_str() : "null",
                format == entry_format::text ? "text" : format == entry_format::json ? "json" : "binary");
    } else {
        fprintf(stderr, "exported %s\n", count_of(count, "entry", "entries").c_str());
    }
    return count > 0 ? status_ok : status_no_match;
}

// Merges the entries of a source into the file in one pass. The source is set up first, then asked
// about each old entry, and at the end for whatever it still has.
int command_import(const options &o)
{
    expect_arguments(o, 1, 1);
    const authority_file file = authority_file::resolve(path_of(o));
    import_source source(o.args[0], directory_of(file.target), o.force, o.format, o.empty_data);
    uint64_t replaced = 0;
    uint64_t unchanged = 0;
    uint64_t added = 0;
    file_change change;
    change.each = [&](const in_place_entry &e, uint64_t, rewrite &out) {
        // For replaced and identical the source deals with the output itself, so nothing is
        // written here. Only none leaves the old entry to be passed on as it is.
        switch (source.write_replacement(e, out)) {
        case import_source::replaced:
            ++replaced;
            break;
        case import_source::identical:
            ++unchanged;
            break;
        case import_source::none:
            out.write(e);
        }
    };
    change.after = [&](rewrite &out) {
        // Must follow the pass over the old entries: only then is it known which of the source's
        // entries met none of them.
        added = source.write_the_rest(out);
        // Identical entries do not count as a change. Importing the same source a second time can
        // so end with 0 replaced and 0 added, and false is returned.
        return replaced + added > 0;
    };
    const bool changed = change_file(o, change);
    if (o.json) {
        json_printer report;
        report.boolean("changed", changed);
        report.string("format", source.format_name());
        // The sum of the three counts: 1 replaced, 2 added and 4 unchanged are reported as 7
        // imported.
        report.number("imported", replaced + added + unchanged);
        report.number("replaced", replaced);
        report.number("added", added);
        report.number("unchanged", unchanged);
        report.end();
        return status_ok;
    }
    printf("imported %s: %llu replaced, %llu added, %llu unchanged\n",
           count_of(replaced + added + unchanged, "entry", "entries").c_str(),
           static_cast<unsigned long long>(replaced), static_cast<unsigned long long>(added),
           static_cast<unsigned long long>(unchanged));
    // An import that changes nothing still succeeds, unlike command_remove, which answers
    // status_no_match when it removed nothing.
    return status_ok;
}

}  // namespace kwi_tool
