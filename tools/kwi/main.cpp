// SPDX-License-Identifier: MIT
// kwi: list, find and change the entries of an authority file. One table
// of commands serves both the dispatch and the help; which options each
// takes is options.cpp's table of options.
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include "command_support.h"
#include "commands.h"
#include "encoding.h"
#include "entry_file.h"
#include "entry_point.h"
#include "identity.h"
#include "kwi.h"
#include "options.h"
#include "output.h"
#include "status.h"

namespace {

using namespace kwi_tool;

// One row of the table. `run` gets the parsed options and returns the exit status; it is null for
// help, which run() answers itself. `changes_file` only adds the paragraph on locking and
// rewriting to the command's help.
struct command {
    const char *name;
    int (*run)(const options &);
    const char *usage;  // after "kwi [--file PATH] "
    const char *summary;
    bool changes_file;
};

// The order here is the order in the general help. A new command needs only a row here to be
// dispatched and listed, while the options it accepts are checked by check_allowed().
const command commands[] = {
    {"path", command_path, "path [--json]", "print the authority file's path", false},
    {"list", command_list, "list [--json] [--reveal]",
     "list the entries; the data as its length unless --reveal", false},
    {"find", command_find, "find FAMILY ADDRESS SELECTOR [METHOD...] [--json] [--reveal]",
     "the entry a client would use: the earliest METHOD wins", false},
    {"add", command_add,
     "add FAMILY ADDRESS SELECTOR METHOD {- | --data-file FILE|- | --random N [--reveal] | HEXDATA}"
     " [--empty-data] [--if-missing | --first] [--json]",
     "replace or append an entry; its data from standard input as hex (-), a file's or "
     "standard input's bytes (--data-file), N random bytes, or hex on the command line "
     "(visible to other users); no data only with --empty-data; --if-missing adds only "
     "when no entry has the key, --first puts the entry before all others",
     true},
    {"remove", command_remove, "remove FAMILY ADDRESS SELECTOR [METHOD] [--json]",
     "remove the matching entries; status 1 when none", true},
    {"export", command_export,
     "export [FAMILY ADDRESS SELECTOR [METHOD]] [-o FILE] [--format binary|text|json] [--json]",
     "write entries to FILE (new, mode 0600) or to a pipe, in the file format, the text form "
     "or JSON; status 1 when none", false},
    {"import", command_import, "import FILE|- [--format binary|text|json] [--empty-data] [--json]",
     "merge the entries of FILE or standard input (the format told by its start): same key "
     "replaced, others added; entries without data only with --empty-data", true},
    {"batch", command_batch, "batch FILE|- [--empty-data] [--json]",
     "apply the changes of FILE or standard input, one a line, all or none (see kwi(1)); "
     "empty DATA only with --empty-data", true},
    {"filter", command_filter, "filter COMMAND [--allow-empty] [--json]",
     "pass the entries in the text form through the shell command COMMAND, and keep what it "
     "writes when it exits 0 and writes the whole text form, from its first line to its "
     "last; an output of no entries empties the file only with --allow-empty", true},
    {"check", command_check, "check [--json] [--stale SECONDS] [--ignore CODE...]",
     "look for damage, duplicate and shadowed keys, loose permissions and leftovers", false},
    {"lock-status", command_lock_status, "lock-status [--json]",
     "the lock's state, and each companion file with its age", false},
    {"unlock", command_unlock, "unlock [--json]", "remove both companion files of the lock", false},
    {"help", nullptr, "help [COMMAND]", "help, for kwi or for one command", false},
};

// Ends right after the heading, so that print_option_help() can write its lines below it;
// general_help_end opens with an empty line to close that list.
const char general_help[] = R"(usage: kwi [--file PATH] [--user NAME] COMMAND [ARGS...] [OPTIONS]

Works on the authority file that KWIAUTHORITY or HOME names, or on PATH.
--user NAME (root only) runs the command as NAME, with NAME's home.
FAMILY is 0-65535 or "wild"; ADDRESS, SELECTOR and METHOD are text, or hex
after "hex:"; "" is empty (METHOD never is). Options may come before or
after the command; "--" ends them. --json makes any command report in JSON.

options of the commands that change the file:
)";

const char general_help_end[] = R"(
exit status: 0 done, 1 no match or problems found, 2 usage error,
3 file, I/O or memory error (nothing changed), 4 the lock stayed busy or
was taken over, 5 the change was made but could not be reported.

commands:
)";

// The whole name must match, so abbreviations are not accepted; null means the name is unknown.
const command *find_command(const std::string &name)
{
    for (const command &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// The caller picks the stream: standard output when help was asked for, standard error when the
// command was missing. Names are padded to 12 columns, enough for "lock-status" with its 11
// letters.
void print_general_help(FILE *out)
{
    fputs(general_help, out);
    print_option_help(out);
    fputs(general_help_end, out);
    for (const command &c : commands)
        fprintf(out, "  %-12s %s\n", c.name, c.summary);
}

void print_command_help(const command &c)
{
    printf("usage: kwi [--file PATH] %s\n%s.\n", c.usage, c.summary);
    if (c.changes_file)
        puts("Takes the lock (--timeout, --stale) and rewrites the file safely; --force drops\n"
             "a damaged tail and rewrites a file that has other hard links.");
}

// The order matters: version and help are answered before the options are checked against the
// command, so asking for help neither switches the user nor runs anything. Errors leave through
// fail() and are reported in kwi_main(); otherwise the command's own status is returned.
int run(int argc, char **argv)
{
    options o = parse_options(argc, argv);
    if (o.version) {
        // Anything beside --version is refused instead of ignored, so a command given with it is
        // not silently skipped.
        if (!o.command.empty() || o.given != 0 || o.help)
            fail(status_usage, "--version takes nothing else");
        printf("kwi %d.%d.%d\n", KWI_VERSION_MAJOR, KWI_VERSION_MINOR, KWI_VERSION_PATCH);
        return status_ok;
    }
    // "kwi help COMMAND" is "kwi COMMAND --help".
    if (o.command == "help") {
        if (o.args.size() > 1)
            fail(status_usage, "help takes one command at most (see kwi --help)");
        // "kwi help add" goes on as "add" with help set, and "kwi help" as no command with help
        // set. The arguments are cleared because the name has moved into `command`.
        o.help = true;
        o.command = o.args.empty() ? "" : o.args[0];
        o.args.clear();
    }
    // Plain "kwi" is a usage error: the help goes to standard error and the status is 2. With
    // --help or "help" the same text goes to standard output with status 0.
    if (o.command.empty()) {
        print_general_help(o.help ? stdout : stderr);
        return o.help ? status_ok : status_usage;
    }
    const command *c = find_command(o.command);
    if (c == nullptr)
        fail(status_usage, "unknown command \"" + o.command + "\" (see kwi --help)");
    // The null test keeps the row for help, which has no function, from ever being called.
    if (o.help || c->run == nullptr) {
        print_command_help(*c);
        return status_ok;
    }
    // Comes before the switch of user, so a wrong option is reported while nothing about the
    // process has changed.
    check_allowed(o);
    // Before any file is touched, the path's own default included.
    if (o.user) {
        // path_of() below must come after this call, since HOME is replaced in it and the default
        // path may depend on it.
        become_user(*o.user);
        // Whose file the command is about to touch, said before it runs:
        // root scripting many users' files sees each one named.
        fprintf(stderr, "kwi: as %s: %s\n", describe_user(os::current_user()).c_str(),
                path_of(o).c_str());
    }
    return c->run(o);
}

}  // namespace

// Turns every outcome into an exit status. The protections are installed before run(), so the
// signal handler is in place before a command can make a file or take a lock that has to be
// removed.
int kwi_tool::kwi_main(int argc, char **argv)
{
    // Text is judged printable by the user's locale; numbers stay plain.
    judge_by_users_locale();
    protect_process();
    own_standard_output();
    int status;
    try {
        status = run(argc, argv);
        // Output still in the buffer can fail to be written, so the outcome is marked as reported
        // only after this. If it throws, the mark is not set. An interrupt after a committed
        // change reads the same mark and ends with 0 when it is set, otherwise with 5.
        finish_standard_output();
        mark_outcome_reported();
    } catch (const command_error &e) {
        // Sends what was already printed on its way first, so the error follows it when both
        // streams go to one place.
        fflush(stdout);
        fprintf(stderr, "kwi: %s\n", e.message.c_str());
        status = e.status;
    } catch (const std::bad_alloc &) {
        // Caught ahead of std::exception, its base class, which would otherwise take it. The text
        // is a literal, so kwi builds no string while memory is short.
        fprintf(stderr, "kwi: out of memory\n");
        status = status_file;
    } catch (const std::exception &e) {
        fprintf(stderr, "kwi: %s\n", e.what());
        status = status_file;
    }
    // A failure after the file was replaced, writing the report above all,
    // must not pass for one that left the file alone.
    if (status != status_ok && change_was_committed()) {
        fprintf(stderr, "kwi: the change was made and the file replaced, but it could not "
                        "be reported in full\n");
        status = status_unreported;
    }
    return status;
}
