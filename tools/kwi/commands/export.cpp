// SPDX-License-Identifier: MIT
// export: the entries, or those of a key, in the file format, the text
// form or JSON; nothing is left written unless the whole selection was
// read.
#include "commands.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <optional>

#include "arguments.h"
#include "command_support.h"
#include "entry_runs.h"
#include "output.h"
#include "status.h"
#include "terminal.h"
#include "text_form.h"

namespace kwi_tool {

namespace {

// The entries that export writes, in one of the forms import reads.
class export_writer {
public:
    export_writer(FILE *out, entry_format format) : out_(out), format_(format)
    {
        if (format_ == entry_format::text)
            fprintf(out_, "%s\n", text_form_header);
        else if (format_ == entry_format::json)
            putc('[', out_);
    }
    export_writer(const export_writer &) = delete;
    export_writer &operator=(const export_writer &) = delete;
    // Entries that `from` shows next to one another go out in one request.
    void write_runs_of(entry_reader &from) { runs_.hold_runs_of(from); }
    // The file format is the entry's own bytes, as they were read.
    bool write(const in_place_entry &entry)
    {
        if (format_ == entry_format::binary) {
            runs_.add(entry.encoded, entry.encoded_size);
            return !ferror(out_);  // a run written as the window moved may have failed
        }
        return write(entry.auth);
    }
    bool write(const KwiAuth &entry)
    {
        switch (format_) {
        case entry_format::text:
            return write_text_line(out_, entry);
        case entry_format::json:
            if (count_++ != 0)
                fputs(",\n ", out_);
            write_entry_json(out_, entry, std::nullopt, true);
            return !ferror(out_);
        default:
            return kwi::write(out_, entry);
        }
    }
    bool finish()
    {
        runs_.flush();
        if (format_ == entry_format::json)
            fputs("]\n", out_);
        else if (format_ == entry_format::text)
            fprintf(out_, "%s\n", text_form_end);
        return !ferror(out_);
    }

private:
    FILE *out_;
    entry_format format_;
    uint64_t count_ = 0;
    // A short write leaves the stream's error set, which is checked.
    entry_runs runs_{[this](const char *bytes, size_t size) { os::write_unlocked(bytes, size, out_); }};
};

// Writes the selection's entries as `from` reads them, up to `limit`
// entries. Returns how many were written.
uint64_t write_entries(entry_reader &from, uint64_t limit, const std::optional<entry_key> &key,
                       export_writer &out, const std::string &name)
{
    uint64_t count = 0;
    out.write_runs_of(from);
    const in_place_entry *e;
    while (from.entries_read() < limit && (e = from.next_in_place()) != nullptr) {
        if (key && !key->matches(e->auth))
            continue;
        if (!out.write(*e))
            fail(status_file, name + ": write failed: " + cause(errno));
        ++count;
    }
    if (!out.finish())
        fail(status_file, name + ": write failed: " + cause(errno));
    return count;
}

// The selection's entries of `file`, read again from the start: it must
// be the very file that `in` read whole. Returns how many were written.
uint64_t write_selection(const authority_file &file, const entry_reader &in, const std::optional<entry_key> &key,
                         export_writer &out, const std::string &name)
{
    entry_reader again = entry_reader::open(file.target, false);
    if (!again.status().same_file_as(in.status()))
        fail(status_file, file.target + " was replaced while it was exported; nothing was written");
    const uint64_t count = write_entries(again, in.entries_read(), key, out, name);
    if (again.entries_read() < in.entries_read())
        fail(status_file, name + ": " + file.target + " changed while it was exported");
    return count;
}

// Standard output gets nothing until the whole selection was read: a
// damaged file gives its reader nothing, rather than the entries before
// the damage. So the file is read twice.
uint64_t export_to_standard_output(const authority_file &file, entry_reader &in, const options &o,
                                   const std::optional<entry_key> &key, entry_format format)
{
    while (in.next_in_place()) {
    }
    in.require_whole(o.force);
    export_writer out(stdout, format);
    return write_selection(file, in, key, out, "standard output");
}

// A file of its own is read once and written as it is read: it is removed
// unless the whole selection was read and written.
uint64_t export_to_file(const std::string &path, entry_reader &in, const options &o,
                        const std::optional<entry_key> &key, entry_format format)
{
    fresh_file out_file(path, false);
    export_writer out(out_file.stream(), format);
    const uint64_t count = write_entries(in, UINT64_MAX, key, out, path);
    in.require_whole(o.force);
    out_file.finish(path + ": write failed");
    out_file.keep();
    return count;
}

void report_export(const options &o, uint64_t count, entry_format format)
{
    if (!o.json) {
        fprintf(stderr, "exported %s\n", count_of(count, "entry", "entries").c_str());
        return;
    }
    // Standard output may carry the entries: the report goes beside them.
    FILE *report = o.output ? stdout : stderr;
    fprintf(report, "{\"exported\":%llu,\"output\":%s,\"format\":\"%s\"}\n",
            static_cast<unsigned long long>(count), o.output ? json_path(*o.output).c_str() : "null",
            format == entry_format::text ? "text" : format == entry_format::json ? "json" : "binary");
}

}  // namespace

int command_export(const options &o)
{
    if (o.args.size() != 0 && o.args.size() != 3 && o.args.size() != 4)
        fail(status_usage, "wrong number of arguments (see kwi export --help)");
    std::optional<entry_key> key;
    if (o.args.size() >= 3)
        key = parse_key(o.args.data(), o.args.size() == 4);
    const entry_format format = o.format == entry_format::automatic ? entry_format::binary : o.format;
    if (!o.output && os::is_terminal(STDOUT_FILENO))
        fail(status_usage, "will not write secret entries to a terminal: use -o FILE or a pipe");
    const authority_file file = authority_file::resolve(path_of(o));
    entry_reader in = open_to_read(file);
    if (!in.existed()) {
        say_missing(in);
        return status_no_match;
    }
    const uint64_t count = o.output ? export_to_file(*o.output, in, o, key, format)
                                    : export_to_standard_output(file, in, o, key, format);
    report_export(o, count, format);
    return count > 0 ? status_ok : status_no_match;
}

}  // namespace kwi_tool
