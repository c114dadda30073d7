// SPDX-License-Identifier: MIT
// check: what may be wrong with an authority file, each problem with a
// stable code that a script can act on or leave out (--ignore CODE).
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "command_support.h"
#include "commands.h"
#include "companions.h"
#include "file_status.h"
#include "identity.h"
#include "key_survey.h"
#include "output.h"
#include "status.h"

namespace kwi_tool {

namespace {

// The codes, in the order kwi(1) lists them.
const char *const problem_codes[] = {
    "link-refused",    "link-in-open-directory", "missing",         "damaged",
    "duplicate-key",   "shadowed",               "readable",        "writable",
    "foreign-owner",   "hard-links",             "directory-unknown", "open-directory",
    "leftover-rewrite", "rewrite-in-progress",   "fuse-hidden",     "stale-companion",
    "unremovable-companion",
};

// One finding. `code` points at a string literal, so nothing has to free it. An ignored problem is
// kept and still printed, marked as such; it only stops counting against the verdict.
struct problem {
    const char *code;
    std::string text;
    bool ignored = false;
};

// Gathers problems in the order the checks add them, which is also the order they are printed in.
class problem_list {
public:
    explicit problem_list(const std::vector<std::string> &ignored) : ignored_(ignored) {}
    void add(const char *code, std::string text)
    {
        // Settled once, as the problem is added, by comparing text and not pointers. With --ignore
        // readable, a file of mode 0644 still lists that problem, but clean() stays true if
        // nothing else is found.
        const bool ignored = std::find(ignored_.begin(), ignored_.end(), code) != ignored_.end();
        problems_.push_back({code, std::move(text), ignored});
    }
    const std::vector<problem> &all() const { return problems_; }
    // True for an empty list too. Both the printed verdict and the exit status come from this, so
    // they cannot disagree.
    bool clean() const
    {
        return std::none_of(problems_.begin(), problems_.end(), [](const problem &p) { return !p.ignored; });
    }

private:
    // A reference, not a copy: the codes given to the constructor must outlive this list.
    // command_check passes those of its options, which last for the whole call.
    const std::vector<std::string> &ignored_;
    std::vector<problem> problems_;
};

// Refuses an unknown code before any file is looked at: a misspelt one would otherwise match no
// problem and be passed over in silence. The message lists the codes that are known.
void check_codes(const std::vector<std::string> &ignored)
{
    for (const std::string &code : ignored) {
        if (std::find_if(std::begin(problem_codes), std::end(problem_codes),
                         [&](const char *known) { return code == known; })
            != std::end(problem_codes))
            continue;
        std::string message = "--ignore: \"" + code + "\" is no problem code of check (";
        for (const char *known : problem_codes) {
            // Compares pointers, which is enough to tell the first element: it alone gets no comma
            // before it.
            if (known != problem_codes[0])
                message += ", ";
            message += known;
        }
        fail(status_usage, message + ")");
    }
}

// The symbolic links on the way to the file, in its directories' places
// too: one kwi will not follow, and one that others may point elsewhere.
void link_problems(const std::string &path, problem_list *problems, bool *refused)
{
    // The loop goes on after a refused link, so one run tells of every bad hop, and a single hop
    // can give both problems.
    for (const link_hop &hop : links_on_path(path)) {
        if (!hop.may_be_followed()) {
            problems->add("link-refused", "the symbolic link " + hop.link + ", which "
                                              + describe_user(hop.link_owner) + " owns, leads to "
                                              + hop.target + ", which "
                                              + (hop.target_exists ? "" : "would be made in a directory that ")
                                              + describe_user(hop.target_owner)
                                              + " owns: kwi will not follow it");
            *refused = true;
        }
        // What matters here is the directory that holds the link, as write access there lets
        // someone replace the link. Mode 0775 is reported (0775 & 0022 is 0020); 1777 is not, as
        // the sticky bit keeps others from replacing what they do not own. A directory that cannot
        // be examined adds no problem here.
        const std::string dir = directory_of(hop.link);
        os::file_status status;
        if (os::examine_path(dir, &status) && (status.mode & 0022) != 0
            && (status.mode & os::sticky_bit) == 0)
            problems->add("link-in-open-directory",
                          "the symbolic link " + hop.link + " lies in " + dir
                              + ", which group or others may write to: they may point it elsewhere");
    }
}

// Prints one report, as a single JSON object or as lines of text. Callers that read no file pass 0
// for both the entries and the mode.
void print_check(const options &o, const std::string &path, uint64_t entries, uint32_t mode,
                 const problem_list &problems)
{
    // The mode is a JSON string, as JSON has no octal numbers, and the mask drops the file type:
    // 0100600 becomes "0600". Paths and texts are escaped because file names can hold any
    // character; codes are plain literals and need none.
    if (o.json) {
        printf("{\"path\":%s,\"entries\":%llu,\"mode\":\"%04o\",\"clean\":%s,\"problems\":[",
               json_path(path).c_str(), static_cast<unsigned long long>(entries),
               static_cast<unsigned>(mode & 07777), problems.clean() ? "true" : "false");
        const std::vector<problem> &all = problems.all();
        for (size_t i = 0; i < all.size(); ++i)
            printf("%s{\"code\":\"%s\",\"text\":%s,\"ignored\":%s}", i ? "," : "", all[i].code,
                   json_string(all[i].text).c_str(), all[i].ignored ? "true" : "false");
        puts("]}");
        return;
    }
    printf("%s: %s, mode %04o\n", path.c_str(), count_of(entries, "entry", "entries").c_str(),
           static_cast<unsigned>(mode & 07777));
    for (const problem &p : problems.all())
        printf("%s [%s]: %s\n", p.ignored ? "ignored" : "problem", p.code, p.text.c_str());
    puts(problems.clean() ? "clean" : "problems found");
}

// The files a FUSE client keeps in place of one removed or replaced while
// a program still had it open (".fuse_hidden" and a number): on shared
// storage, an old authority file, with its secrets, may stay there.
std::vector<std::string> fuse_hidden_files(const std::string &directory)
{
    // Stays empty when the directory cannot be opened, so that case adds no problem.
    std::vector<std::string> found;
    DIR *listing = opendir(directory.c_str());
    if (listing == nullptr)
        return found;
    while (const struct dirent *entry = readdir(listing)) {
        // 12 is the length of the prefix, so whatever follows it in the name is accepted.
        if (strncmp(entry->d_name, ".fuse_hidden", 12) == 0)
            found.push_back(os::join_path(directory, entry->d_name));
    }
    closedir(listing);
    // readdir promises no order; sorting gives the same report each time for the same files.
    std::sort(found.begin(), found.end());
    return found;
}

void add_duplicate(problem_list *problems, uint64_t earlier, uint64_t later)
{
    problems->add("duplicate-key",
                  "entries " + std::to_string(earlier) + " and " + std::to_string(later) + " have the same key");
}

// Duplicate keys and shadowed entries: the first reading indexes the keys
// and meets the duplicates; where some entry could hide another's, the
// second judges each entry by them.
void entry_problems(entry_reader &in, problem_list *problems)
{
    // Made before the first reading starts. The survey also uses its descriptor, in list_keys and
    // in judge.
    entry_reader second = in.again();
    key_survey survey(in.status().size);
    while (const in_place_entry *e = in.next_in_place())
        survey.add(*e, in.name());
    survey.list_keys(second.descriptor(), in.name());
    // Duplicates are reported either here from the survey or below from judge, never from both, so
    // none is told twice.
    if (survey.nothing_hides()) {
        for (const key_survey::duplicate &d : survey.duplicates())
            add_duplicate(problems, d.earlier, d.number);
        return;
    }
    // The second reading asks for the table slots a few entries ahead.
    second.scout([&](const KwiAuth &e, uint64_t) { survey.prefetch(e); });
    while (const in_place_entry *e = second.next_in_place()) {
        // entries_read already counts the entry in hand: the first one gives 1 - 1, so numbers
        // start at 0.
        const uint64_t index = second.entries_read() - 1;
        const std::optional<key_survey::finding> found = survey.judge(*e, second.descriptor(), in.name());
        if (!found)
            continue;
        if (found->duplicate)
            add_duplicate(problems, found->earlier, index);
        else
            problems->add("shadowed", "entry " + std::to_string(index) + " is never used: entry "
                                          + std::to_string(found->earlier)
                                          + " comes first and answers every lookup it could");
    }
    // A damaged tail is let through here, as command_check reports it as a problem of its own. The
    // counts must agree, or the findings would mix two states of the file.
    second.require_whole(true);
    if (second.entries_read() != survey.entries())
        fail(status_file, in.name() + " changed while it was checked");
}

// On Windows the mode bits stand for what the security descriptor grants
// anyone but the owner (file_status.h).
void permission_problems(const os::file_status &status, const std::string &target, problem_list *problems)
{
    // Any one of the bits is enough: 0640 & 0044 is 0040, so group access alone is reported. Mode
    // 0640 passes the write test below, while 0666 fails both.
    if ((status.mode & 0044) != 0)
        problems->add("readable", "the file is readable by group or others: the secrets leak");
    if ((status.mode & 0022) != 0)
        problems->add("writable", "the file is writable by group or others");
    const std::string dir = directory_of(target);
    if (const std::optional<std::string> owner = foreign_owner(target, status))
        problems->add("foreign-owner", *owner);
    if (status.links > 1)
        problems->add("hard-links", "the file has " + std::to_string(status.links)
                                        + " hard links: a rewrite replaces only one name");
    os::file_status dir_status;
    if (!os::examine_path(dir, &dir_status))
        problems->add("directory-unknown", "its directory " + dir + " cannot be examined: " + cause(errno));
    else if ((dir_status.mode & 0022) != 0 && (dir_status.mode & os::sticky_bit) == 0)
        problems->add("open-directory", "its directory " + dir
                                            + " is writable by group or others and not sticky: "
                                              "they may replace the file");
}

// Also runs when the authority file is missing, since a lock or a killed rewrite can be there
// without it. The lock's names come from the path as given, while leftovers are sought beside the
// resolved target; through a symbolic link these may be different directories.
void leftover_problems(const options &o, const authority_file &file, problem_list *problems)
{
    const kwi::lock::companion_names names = companions_of(file.given);
    // A rewrite's fresh file is a leftover only when nobody holds the lock:
    // under a holder it may be a rewrite that is running now.
    const bool lock_held = look_at(names.link).present;
    for (const std::string &left : leftover_rewrites(file.target)) {
        if (lock_held)
            problems->add("rewrite-in-progress", "cannot tell whether " + left
                                                     + " is left by a killed rewrite: the lock is held");
        else
            problems->add("leftover-rewrite", "a killed rewrite left " + left);
    }
    for (const std::string &hidden : fuse_hidden_files(directory_of(file.target)))
        problems->add("fuse-hidden", hidden
                                         + " may be an old copy of a file here, the authority file's "
                                           "secrets included: a FUSE client keeps a replaced file so "
                                           "while a program has it open");
    for (const char *name : {names.link, names.creat}) {
        const companion c = look_at(name);
        if (!c.present)
            continue;
        const std::string obstacle = why_not_removable(c.name);
        // A limit of 0 makes every companion present stale. Otherwise the age must exceed it: with
        // 600, an age of 600 is not stale and 601 is. A younger one is reported only if it could
        // not be removed later.
        if (o.stale_seconds == 0 || c.age > o.stale_seconds)
            problems->add("stale-companion",
                          "a stale " + c.kind + " " + c.name + " (" + std::to_string(c.age)
                              + " s old) blocks writers"
                              + (obstacle.empty() ? "" : "; kwi cannot remove it: " + obstacle));
        else if (!obstacle.empty())
            problems->add("unremovable-companion",
                          c.name + " cannot be removed by you once it goes stale: " + obstacle);
    }
}

}  // namespace

// Returns status_ok only when every problem found is ignored or there is none, otherwise
// status_no_match.
int command_check(const options &o)
{
    expect_arguments(o, 0, 0);
    check_codes(o.ignored);
    const std::string path = path_of(o);
    problem_list problems(o.ignored);
    bool refused = false;
    link_problems(path, &problems, &refused);
    // Ignoring link-refused changes the verdict but not this early return: the file is still not
    // opened.
    if (refused) {
        // The file behind such a link is not this check's to read.
        print_check(o, path, 0, 0, problems);
        return problems.clean() ? status_ok : status_no_match;
    }
    const authority_file file = authority_file::resolve(path);
    entry_reader in = open_to_read(file);
    // A missing file counts as a problem, so the result is not clean unless that code is ignored.
    if (!in.existed()) {
        problems.add("missing", file.target + " does not exist yet: it holds no entries");
        leftover_problems(o, file, &problems);
        print_check(o, file.target, 0, 0, problems);
        return problems.clean() ? status_ok : status_no_match;
    }
    // Must come before the lines below: it reads `in` to its end, which the damage test and the
    // entry count rely on.
    entry_problems(in, &problems);
    in.require_whole(true);
    if (in.end().kind == read_end::damaged_tail)
        problems.add("damaged", damage_of(file.target, in));
    permission_problems(in.status(), file.target, &problems);
    leftover_problems(o, file, &problems);
    print_check(o, file.target, in.entries_read(), in.status().mode, problems);
    return problems.clean() ? status_ok : status_no_match;
}

}  // namespace kwi_tool
