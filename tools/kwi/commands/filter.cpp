// SPDX-License-Identifier: MIT
// filter: the whole file through a command of the user's, under the lock.
// The command reads the entries in the text form on its standard input
// and writes the new entries, in the same form, on its standard output;
// the file is replaced by them only when it exits 0 and what it wrote is
// the whole text form: its header and end lines there, every other line an
// entry or a comment, and the last one ended.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "command_support.h"
#include "commands.h"
#include "files.h"
#include "output.h"
#include "owned_stream.h"
#include "process.h"
#include "status.h"
#include "text_form.h"

namespace kwi_tool {

namespace {

// The command, started with standard input from `input` and standard output
// into a pipe; waited for when this goes.
class filter_process {
public:
    filter_process(const std::string &command, int input)
    {
        if (!os::start_shell(command, input, &output_, &child_))
            fail(status_file, "cannot start the filter: " + cause(errno));
    }
    filter_process(const filter_process &) = delete;
    filter_process &operator=(const filter_process &) = delete;
    ~filter_process()
    {
        if (output_ >= 0)
            ::close(output_);
        // kwi gives up on the filter (an output refused, a failure): the
        // command and what it started end now, not whenever they would.
        if (child_.handle != -1)
            os::end_child(&child_);
    }

    // The read end of its standard output, handed over.
    int take_output()
    {
        const int fd = output_;
        output_ = -1;
        return fd;
    }

    // Its exit status; 128 + N when signal N ended it.
    int wait_for_exit() { return os::wait_for(&child_); }

private:
    os::child_process child_;
    int output_ = -1;
};

// The filter's output read as the text form, each entry written to `out`
// and compared with the file's own in turn. Returns what was seen, and sets
// `same` when the entries are the file's, in order, and no more. A line
// that is no entry or is cut short is an I/O failure of the command's:
// status 3.
text_form_seen read_output(int output, const std::string &target, rewrite &out, bool *same)
{
    entry_reader old = entry_reader::open(target, true);
    *same = true;
    try {
        const text_form_seen seen = read_text_form(output, "the filter's output", [&](const text_entry &e) {
            const KwiAuth &entry = e.entry;
            const in_place_entry *was = *same ? old.next_in_place() : nullptr;
            *same = was != nullptr && same_key(was->auth, entry)
                && kwi::detail::view(was->auth.data, was->auth.data_length)
                    == kwi::detail::view(entry.data, entry.data_length);
            out.write(entry);
        });
        *same = *same && old.next_in_place() == nullptr;
        return seen;
    } catch (const command_error &e) {
        if (e.status != status_usage)
            throw;
        fail(status_file, e.message + "; the file is unchanged");
    }
}

// Output is taken only when it proves it is whole: a command that failed,
// stopped early or wrote nothing (a typo in a pipeline's first command, a
// `head`) must not empty the file.
void require_whole_output(const text_form_seen &seen, bool allow_empty)
{
    const char *missing = !seen.header ? text_form_header : !seen.end ? text_form_end : nullptr;
    if (missing != nullptr)
        fail(status_file, std::string("the filter's output has no line \"") + missing
                              + "\": it is not the whole text form, so the command failed or "
                                "stopped early; the file is unchanged");
    if (seen.entries == 0 && !allow_empty)
        fail(status_file, "the filter's output holds no entry; the file is unchanged "
                          "(--allow-empty lets a filter empty the file)");
}

// Hands the entries (at the start of `text`) to the filter, and writes
// what it gives back to `out`, once it proves whole; how many entries that
// is in `*after`, and whether it is the very entries in `*same`.
void run_filter(const options &o, const std::string &command, int text, const authority_file &file,
                rewrite &out, uint64_t *after, bool *same)
{
    if (lseek(text, 0, SEEK_SET) != 0)
        fail(status_file, "the entries for the filter: " + cause(errno));
    filter_process filter(command, text);
    owned_stream output(filter.take_output(), "rb", "the filter's output");
    const text_form_seen seen = read_output(fileno(output.file()), file.target, out, same);
    *after = seen.entries;
    const int status = filter.wait_for_exit();
    if (status != 0)
        fail(status_file, "the filter exited with status " + std::to_string(status) + "; the file is unchanged");
    require_whole_output(seen, o.allow_empty);
}

void report_filter(const options &o, bool changed, uint64_t before, uint64_t after)
{
    if (o.json) {
        json_printer report;
        report.boolean("changed", changed);
        report.number("entries_before", before);
        report.number("entries_after", after);
        report.end();
        return;
    }
    printf("%s: %s before, %s after\n", changed ? "changed" : "unchanged",
           count_of(before, "entry", "entries").c_str(), count_of(after, "entry", "entries").c_str());
}

}  // namespace

int command_filter(const options &o)
{
    expect_arguments(o, 1, 1);
    const std::string command = o.args[0];
    if (command.empty())
        fail(status_usage, "the filter command is empty");
    const authority_file file = authority_file::resolve(path_of(o));
    const std::string holder = directory_of(file.target) + ": cannot hold the entries for the filter: ";
    const int text = make_unnamed_file(directory_of(file.target), "the entries for the filter");
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } text_closer{text};
    owned_stream entries(os::duplicate(text), "wb", directory_of(file.target) + ": the entries for the filter");
    fprintf(entries.file(), "%s\n", text_form_header);
    uint64_t before = 0;
    uint64_t after = 0;
    file_change change;
    change.each = [&](const in_place_entry &e, uint64_t, rewrite &) {
        if (!write_text_line(entries.file(), e.auth))
            fail(status_file, holder + cause(errno));
        ++before;
    };
    change.after = [&](rewrite &out) {
        fprintf(entries.file(), "%s\n", text_form_end);
        entries.close();
        bool same = true;
        run_filter(o, command, text, file, out, &after, &same);
        return !(same && after == before);
    };
    // The counts are read once the change is made.
    const bool changed = change_file(o, change);
    report_filter(o, changed, before, after);
    return status_ok;
}

}  // namespace kwi_tool
