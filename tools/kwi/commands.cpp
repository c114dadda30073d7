// SPDX-License-Identifier: MIT
// The commands. Each reads, changes and writes the file entry by entry, and
// keeps only what it must remember: check and import a hash or a copy of
// each key, import the entries it brings.
#include "commands.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arguments.h"
#include "damage.h"
#include "entry_file.h"
#include "identity.h"
#include "import_source.h"
#include "lock_protocol.h"
#include "output.h"
#include "secret.h"
#include "secret_input.h"
#include "status.h"

namespace kwi_tool {

namespace {

std::string path_of(const options &o)
{
    if (o.file)
        return *o.file;
    const std::optional<std::string> name = kwi::file_name();
    if (!name || name->empty())
        fail(status_file, "no authority file: set KWIAUTHORITY or HOME, or give --file");
    return *name;
}

lock_policy policy_of(const options &o) { return {o.timeout_seconds, o.stale_seconds}; }

void expect_arguments(const options &o, size_t low, size_t high)
{
    if (o.args.size() < low || o.args.size() > high)
        fail(status_usage, "wrong number of arguments (see kwi " + o.command + " --help)");
}

// The damage of a file read without the lock: a file that changed since is
// described by what was seen of it.
std::string damage_of(const std::string &target, const entry_reader &in)
{
    try {
        const secret_bytes unread = read_unread_bytes(target, in.status(), in.end().offset);
        return describe_damage(in.end().offset, unread.size(),
                               find_entries_after_damage(unread, in.end().offset));
    } catch (const command_error &) {
        return describe_damage(in.end().offset, in.end().bytes, std::nullopt);
    }
}

// Before a forced rewrite drops the bytes past the last whole entry, they go
// to a side file, and kwi says where and what they hold.
void keep_damage_aside(const authority_file &file, const entry_reader &in)
{
    const secret_bytes unread = read_unread_bytes(file.target, in.status(), in.end().offset);
    const auto after = find_entries_after_damage(unread, in.end().offset);
    const std::string side = keep_dropped_bytes(file, unread);
    fprintf(stderr, "kwi: %s: dropping %s; they are kept in %s (mode 0600)\n", file.target.c_str(),
            describe_damage(in.end().offset, unread.size(), after).c_str(), side.c_str());
}

// Rewrites the file under its lock. `each` sees every entry in order and
// writes what it keeps; `after` may write more at the end, and says whether
// anything changed: if not, the fresh file goes and the file is untouched.
bool change_file(const options &o,
                 const std::function<void(const in_place_entry &, rewrite &)> &each,
                 const std::function<bool(rewrite &)> &after)
{
    const authority_file file = authority_file::resolve(path_of(o));
    held_lock lock(file, policy_of(o));
    // Listing the directory (as the search for leftovers does) before the
    // file is opened is deliberate: on shared storage a client may still
    // give the name's old file, replaced by another machine's rewrite,
    // until it has looked at the directory again.
    lock.remove_leftover_rewrites();
    entry_reader in = entry_reader::open(file.target, true);
    if (in.existed() && in.status().st_nlink > 1 && !o.force)
        fail(status_file, file.target + " has " + std::to_string(in.status().st_nlink)
                              + " hard links: a rewrite would leave the others with the old "
                                "entries; --force rewrites this name only");
    rewrite out(file, in.existed() ? &in.status() : nullptr);
    while (const in_place_entry *e = in.next_in_place())
        each(*e, out);
    if (in.end().kind == read_end::damaged_tail && !o.force) {
        const secret_bytes unread = read_unread_bytes(file.target, in.status(), in.end().offset);
        fail(status_file, file.target + ": "
                              + describe_damage(in.end().offset, unread.size(),
                                                find_entries_after_damage(unread, in.end().offset))
                              + "; --force drops them, keeping them in a side file");
    }
    in.require_whole(o.force);
    if (!after(out))
        return false;
    if (in.end().kind == read_end::damaged_tail)
        keep_damage_aside(file, in);
    out.commit();
    return true;
}

std::optional<int64_t> age_of(const struct stat &status)
{
    return static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(status.st_ctime);
}

// One companion file as lock-status, unlock and check see it: judged by its
// name, so a dangling symbolic link shows too.
struct companion {
    std::string name;
    bool present = false;
    std::string kind;  // "file", "symbolic link", "dangling symbolic link"
    int64_t age = 0;
};

companion look_at(const char *name)
{
    companion c;
    c.name = name;
    struct stat status;
    if (lstat(name, &status) != 0)
        return c;
    c.present = true;
    c.age = *age_of(status);
    if (!S_ISLNK(status.st_mode)) {
        c.kind = "file";
    } else {
        struct stat target;
        c.kind = stat(name, &target) == 0 ? "symbolic link" : "dangling symbolic link";
    }
    return c;
}

kwi::lock::companion_names companions_of(const std::string &path)
{
    kwi::lock::companion_names names;
    if (!kwi::lock::name_companions(path.c_str(), &names))
        fail(status_file, path + ": the path is too long for a lock (1022 characters at most)");
    return names;
}

std::string companion_json(const companion &c)
{
    if (!c.present)
        return "{\"path\":" + json_path(c.name) + ",\"present\":false}";
    return "{\"path\":" + json_path(c.name) + ",\"present\":true,\"kind\":" + json_string(c.kind)
        + ",\"age_seconds\":" + std::to_string(c.age) + "}";
}

}  // namespace

int command_path(const options &o)
{
    expect_arguments(o, 0, 0);
    printf("%s\n", path_of(o).c_str());
    return status_ok;
}

int command_list(const options &o)
{
    expect_arguments(o, 0, 0);
    const authority_file file = authority_file::resolve(path_of(o));
    entry_reader in = entry_reader::open(file.target, false);
    if (o.json)
        putchar('[');
    uint64_t index = 0;
    while (const kwi::auth e = in.next()) {
        if (o.json) {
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
    const entry_key key = parse_key(o.args.data(), false);
    const std::string path = path_of(o);
    // Refused here, not by the lookup: a FIFO would block it, a missing or
    // unreadable file would only read as no match.
    entry_reader::open(authority_file::resolve(path).target, false);
    std::vector<std::string_view> methods(o.args.begin() + 3, o.args.end());
    setenv("KWIAUTHORITY", path.c_str(), 1);
    const kwi::auth found = kwi::get_best_auth_by_addr(key.family, key.address, key.selector, methods);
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

int command_add(const options &o)
{
    const bool generated = o.random_bytes || o.data_file;
    if (o.random_bytes && o.data_file)
        fail(status_usage, "--random and --data-file are two sources of data: give one");
    expect_arguments(o, generated ? 4 : 5, generated ? 4 : 5);
    // The data first: hex given on the command line is overwritten at once.
    secret_bytes data;
    if (o.random_bytes) {
        data = random_data(*o.random_bytes);
    } else if (o.data_file) {
        data = read_data_file(*o.data_file);
    } else if (strcmp(o.args[4], "-") == 0) {
        data = read_hex_from_standard_input(std::string(o.args[3]) + " of " + o.args[1]);
    } else {
        char *text = o.args[4];
        const size_t length = strlen(text);
        data = parse_hex(std::string_view(text, length), "DATA");
        wipe(text, length);
    }
    // An empty secret is almost always a producer that failed or a variable
    // that was never set: it is stored only when asked for.
    if (data.empty() && !o.empty_data)
        fail(status_usage, "no data: the source gave 0 bytes and nothing was changed "
                           "(--empty-data stores an entry without data)");
    const entry_key key = parse_key(o.args.data(), true);
    const kwi::auth entry = make_entry(key, data);
    bool replaced = false;
    change_file(
        o,
        [&](const in_place_entry &e, rewrite &out) {
            if (!key.matches(e.auth)) {
                out.write(e);
            } else if (!replaced) {
                out.write(entry);  // in the old one's place; later copies go
                replaced = true;
            }
        },
        [&](rewrite &out) {
            if (!replaced)
                out.write(entry);
            // A new secret that nobody saw must not be stored: it is shown,
            // and standard output flushed, before the file is replaced.
            if (o.random_bytes && o.reveal) {
                fputs("data: hex:", stdout);
                print_hex(std::string_view(data.data(), data.size()));
                putchar('\n');
                flush_standard_output();
            }
            return true;
        });
    printf("%s the entry\n", replaced ? "replaced" : "added");
    return status_ok;
}

int command_remove(const options &o)
{
    expect_arguments(o, 3, 4);
    const entry_key key = parse_key(o.args.data(), o.args.size() == 4);
    uint64_t removed = 0;
    change_file(
        o,
        [&](const in_place_entry &e, rewrite &out) {
            if (key.matches(e.auth))
                ++removed;
            else
                out.write(e);
        },
        [&](rewrite &) { return removed > 0; });
    printf("removed %s\n", count_of(removed, "entry", "entries").c_str());
    return removed > 0 ? status_ok : status_no_match;
}

int command_export(const options &o)
{
    if (o.args.size() != 0 && o.args.size() != 3)
        fail(status_usage, "wrong number of arguments (see kwi export --help)");
    std::optional<entry_key> key;
    if (o.args.size() == 3)
        key = parse_key(o.args.data(), false);
    if (!o.output && isatty(STDOUT_FILENO))
        fail(status_usage, "will not write secret entries to a terminal: use -o FILE or a pipe");
    const authority_file file = authority_file::resolve(path_of(o));
    entry_reader in = entry_reader::open(file.target, false);
    std::optional<fresh_file> out_file;
    if (o.output)
        out_file.emplace(*o.output, false);
    FILE *out = out_file ? out_file->stream() : stdout;
    const std::string name = o.output ? *o.output : "standard output";
    uint64_t count = 0;
    while (const kwi::auth e = in.next()) {
        if (key && !key->matches(e))
            continue;
        if (!kwi::write(out, e))
            fail(status_file, name + ": write failed: " + cause(errno));
        ++count;
    }
    in.require_whole(false);
    if (out_file) {
        out_file->finish(name + ": write failed");
        out_file->keep();
    }
    fprintf(stderr, "exported %s\n", count_of(count, "entry", "entries").c_str());
    return status_ok;
}

int command_import(const options &o)
{
    expect_arguments(o, 1, 1);
    const authority_file file = authority_file::resolve(path_of(o));
    import_source source(o.args[0], directory_of(file.target), o.force);
    uint64_t replaced = 0;
    uint64_t added = 0;
    change_file(
        o,
        [&](const in_place_entry &e, rewrite &out) {
            if (source.write_replacement(e.auth, out))
                ++replaced;
            else
                out.write(e);
        },
        [&](rewrite &out) {
            added = source.write_the_rest(out);
            return true;
        });
    printf("imported %s: %llu replaced, %llu added\n",
           count_of(replaced + added, "entry", "entries").c_str(),
           static_cast<unsigned long long>(replaced), static_cast<unsigned long long>(added));
    return status_ok;
}

namespace {

// The symbolic links that the file's name leads through: one kwi will not
// follow, and one that others may point elsewhere.
std::vector<std::string> link_problems(const std::string &path, bool *refused)
{
    std::vector<std::string> problems;
    for (const link_hop &hop : link_chain(path)) {
        if (hop.target_exists && !may_follow(hop.link_owner, hop.target_owner)) {
            problems.push_back("the symbolic link " + hop.link + ", which "
                               + describe_user(hop.link_owner) + " owns, leads to " + hop.target
                               + ", which " + describe_user(hop.target_owner)
                               + " owns: kwi will not follow it");
            *refused = true;
        }
        const std::string dir = directory_of(hop.link);
        struct stat status;
        if (stat(dir.c_str(), &status) == 0 && (status.st_mode & 0022) != 0
            && (status.st_mode & S_ISVTX) == 0)
            problems.push_back("the symbolic link " + hop.link + " lies in " + dir
                               + ", which group or others may write to: they may point it elsewhere");
    }
    return problems;
}

void print_check(const options &o, const std::string &path, uint64_t entries, mode_t mode,
                 const std::vector<std::string> &problems)
{
    if (o.json) {
        printf("{\"path\":%s,\"entries\":%llu,\"mode\":\"%04o\",\"clean\":%s,\"problems\":[",
               json_path(path).c_str(), static_cast<unsigned long long>(entries),
               static_cast<unsigned>(mode & 07777), problems.empty() ? "true" : "false");
        for (size_t i = 0; i < problems.size(); ++i)
            printf("%s%s", i ? "," : "", json_string(problems[i]).c_str());
        puts("]}");
        return;
    }
    printf("%s: %s, mode %04o\n", path.c_str(), count_of(entries, "entry", "entries").c_str(),
           static_cast<unsigned>(mode & 07777));
    for (const std::string &p : problems)
        printf("problem: %s\n", p.c_str());
    puts(problems.empty() ? "clean" : "problems found");
}

// The files a FUSE client keeps in place of one removed or replaced while
// a program still had it open (".fuse_hidden" and a number): on shared
// storage, an old authority file, with its secrets, may stay there.
std::vector<std::string> fuse_hidden_files(const std::string &directory)
{
    std::vector<std::string> found;
    DIR *listing = opendir(directory.c_str());
    if (listing == nullptr)
        return found;
    while (const struct dirent *entry = readdir(listing)) {
        if (strncmp(entry->d_name, ".fuse_hidden", 12) == 0)
            found.push_back((directory == "/" ? "" : directory) + "/" + entry->d_name);
    }
    closedir(listing);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

int command_check(const options &o)
{
    expect_arguments(o, 0, 0);
    const std::string path = path_of(o);
    bool refused = false;
    std::vector<std::string> problems = link_problems(path, &refused);
    if (refused) {
        // The file behind such a link is not this check's to read.
        print_check(o, path, 0, 0, problems);
        return status_no_match;
    }
    const authority_file file = authority_file::resolve(path);
    entry_reader in = entry_reader::open(file.target, false);
    const struct stat status = in.status();
    std::unordered_map<size_t, uint64_t> first_with_hash;
    std::vector<std::pair<uint64_t, uint64_t>> duplicates;
    uint64_t index = 0;
    while (const kwi::auth e = in.next()) {
        const size_t hash = std::hash<std::string>()(key_bytes(e));
        const auto [at, fresh] = first_with_hash.emplace(hash, index);
        if (!fresh)
            duplicates.emplace_back(at->second, index);
        ++index;
    }
    in.require_whole(true);
    if (in.end().kind == read_end::damaged_tail)
        problems.push_back(damage_of(file.target, in));
    for (const auto &d : duplicates)
        problems.push_back("entries " + std::to_string(d.first) + " and " + std::to_string(d.second)
                           + " have the same key");
    if ((status.st_mode & 0044) != 0)
        problems.push_back("the file is readable by group or others: the secrets leak");
    if ((status.st_mode & 0022) != 0)
        problems.push_back("the file is writable by group or others");
    if (status.st_uid != geteuid())
        problems.push_back("the file belongs to user " + std::to_string(status.st_uid) + ", not to you");
    if (status.st_nlink > 1)
        problems.push_back("the file has " + std::to_string(status.st_nlink)
                           + " hard links: a rewrite replaces only one name");
    const std::string dir = directory_of(file.target);
    struct stat dir_status;
    if (stat(dir.c_str(), &dir_status) != 0)
        problems.push_back("its directory " + dir + " cannot be examined: " + cause(errno));
    else if ((dir_status.st_mode & 0022) != 0 && (dir_status.st_mode & S_ISVTX) == 0)
        problems.push_back("its directory " + dir
                           + " is writable by group or others and not sticky: they may replace the file");
    const kwi::lock::companion_names names = companions_of(file.given);
    // A rewrite's fresh file is a leftover only when nobody holds the lock:
    // under a holder it may be a rewrite that is running now.
    const std::vector<std::string> rewrites = leftover_rewrites(file.target);
    const bool lock_held = look_at(names.link).present;
    for (const std::string &left : rewrites)
        problems.push_back(lock_held ? "cannot tell whether " + left
                                           + " is left by a killed rewrite: the lock is held"
                                     : "a killed rewrite left " + left);
    for (const std::string &hidden : fuse_hidden_files(dir))
        problems.push_back(hidden + " may be an old copy of a file here, the authority file's "
                                    "secrets included: a FUSE client keeps a replaced file so "
                                    "while a program has it open");
    for (const char *name : {names.link, names.creat}) {
        const companion c = look_at(name);
        if (!c.present)
            continue;
        const std::string obstacle = why_not_removable(c.name);
        if (o.stale_seconds == 0 || c.age > o.stale_seconds)
            problems.push_back("a stale " + c.kind + " " + c.name + " (" + std::to_string(c.age)
                               + " s old) blocks writers"
                               + (obstacle.empty() ? "" : "; kwi cannot remove it: " + obstacle));
        else if (!obstacle.empty())
            problems.push_back(c.name + " cannot be removed by you once it goes stale: " + obstacle);
    }
    print_check(o, file.target, index, status.st_mode, problems);
    return problems.empty() ? status_ok : status_no_match;
}

int command_lock_status(const options &o)
{
    expect_arguments(o, 0, 0);
    const kwi::lock::companion_names names = companions_of(path_of(o));
    const companion lock = look_at(names.link);
    const companion claim = look_at(names.creat);
    const char *state = claim.present ? (lock.present ? "held and claimed" : "claimed")
                                      : (lock.present ? "held" : "free");
    if (o.json) {
        printf("{\"state\":\"%s\",\"lock\":%s,\"claim\":%s}\n", state, companion_json(lock).c_str(),
               companion_json(claim).c_str());
        return status_ok;
    }
    printf("state: %s\n", state);
    for (const auto &[label, c] : {std::pair<const char *, const companion &>{"lock file", lock},
                                   {"claim", claim}}) {
        if (c.present)
            printf("%s: %s, %s, %lld s old\n", label, c.name.c_str(), c.kind.c_str(),
                   static_cast<long long>(c.age));
        else
            printf("%s: %s, absent\n", label, c.name.c_str());
    }
    return status_ok;
}

int command_unlock(const options &o)
{
    expect_arguments(o, 0, 0);
    const kwi::lock::companion_names names = companions_of(path_of(o));
    bool failed = false;
    for (const char *name : {names.link, names.creat}) {
        const companion c = look_at(name);
        if (!c.present) {
            printf("no %s\n", name);
        } else if (unlink(name) == 0) {
            printf("removed %s (%s, %lld s old)\n", name, c.kind.c_str(), static_cast<long long>(c.age));
        } else {
            const int error = errno;
            const std::string obstacle = why_not_removable(name);
            fprintf(stderr, "kwi: %s: cannot remove it: %s%s%s\n", name, strerror(error),
                    obstacle.empty() ? "" : "; ", obstacle.c_str());
            failed = true;
        }
    }
    return failed ? status_file : status_ok;
}

}  // namespace kwi_tool
