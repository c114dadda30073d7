// SPDX-License-Identifier: MIT
#include "command_support.h"

#include <stdio.h>

#include "damage.h"
#include "process.h"
#include "status.h"

namespace kwi_tool {

namespace {

// Before a forced rewrite drops the bytes past the last whole entry, they go
// to a side file, and kwi says where and what they hold.
void keep_damage_aside(const authority_file &file, const entry_reader &in)
{
    const secret_bytes unread = read_unread_bytes(file.target, in.status(), in.end().offset);
    const auto after = find_entries_after_damage(unread, in.end().offset);
    const std::string side = keep_dropped_bytes(file, unread);
    fprintf(stderr, "kwi: %s: %s: they are dropped, and kept in %s (mode 0600)\n",
            file.target.c_str(), describe_damage(in.end().offset, unread.size(), after).c_str(),
            side.c_str());
}

}  // namespace

std::string path_of(const options &o)
{
    if (o.file)
        return *o.file;
    // The default path comes from the first of these that is set, which
    // must reach the library as it stands.
    for (const char *name : {"KWIAUTHORITY", "HOME", "USERNAME"})
        if (os::environment_set_exactly(name))
            break;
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

entry_reader open_to_read(const authority_file &file) { return entry_reader::open(file.target, true); }

void say_missing(const entry_reader &in)
{
    fprintf(stderr, "kwi: %s does not exist yet: it holds no entries\n", in.name().c_str());
}

namespace {

// The reader the rewrite reads: `change`'s survey has read the file once
// before it, when there is one.
// A client that caches a name's absence (an NFS client, a FUSE mount with a
// negative timeout) can say "no such file" of a file another machine made,
// which its fresh listing names: the open is tried again, and a file that
// stays hidden so is refused, not taken for an empty one.
entry_reader open_for_rewrite(const std::string &target)
{
    constexpr int attempts = 3;
    constexpr double pause_seconds = 0.05;
    for (int attempt = 1;; ++attempt) {
        entry_reader in = entry_reader::open(target, true);
        if (in.existed() || !directory_lists(directory_of(target), base_name(target)))
            return in;
        if (attempt == attempts)
            fail(status_file, target + ": the directory lists it, but opening it says there is no "
                                       "such file: this machine's cache hides it (see kwi(5), shared "
                                       "storage); the file is unchanged");
        os::sleep_seconds(pause_seconds);
    }
}

entry_reader read_for_rewrite(const authority_file &file, const file_change &change)
{
    entry_reader in = open_for_rewrite(file.target);
    if (!change.survey && !change.survey_runs)
        return in;
    entry_reader second = in.again();
    if (change.survey_runs) {
        in.pass_over_every_entry(change.survey_runs);
        while (in.next_in_place() != nullptr) {
        }
    } else {
        if (change.survey_ahead)
            in.scout(change.survey_ahead);
        uint64_t index = 0;
        while (const in_place_entry *e = in.next_in_place())
            change.survey(*e, index++);
    }
    in.require_whole(true);  // a damaged tail is the second reading's to tell
    return second;
}

}  // namespace

bool change_file(const options &o, const file_change &change)
{
    const authority_file file = authority_file::resolve(path_of(o));
    require_file_or_missing(file.target);
    held_lock lock(file, policy_of(o));
    // Listing the directory (as the search for leftovers does) before the
    // file is opened is deliberate: on shared storage a client may still
    // give the name's old file, replaced by another machine's rewrite,
    // until it has looked at the directory again.
    lock.remove_leftover_rewrites();
    entry_reader in = read_for_rewrite(file, change);
    if (in.existed() && in.status().links > 1 && !o.force)
        fail(status_file, file.target + " has " + std::to_string(in.status().links)
                              + " hard links: a rewrite would leave the others with the old "
                                "entries; --force rewrites this name only");
    rewrite out(file, in.existed() ? &in.status() : nullptr);
    out.write_runs_of(in);
    if (change.before)
        change.before(out);
    if (change.each_ahead)
        in.scout(change.each_ahead);
    uint64_t index = 0;
    if (change.each_runs)
        in.pass_over_every_entry([&](const char *bytes, size_t size, uint64_t count) {
            change.each_runs(bytes, size, count, out);
        });
    else if (change.only_method)
        in.pass_over_other_methods(*change.only_method, [&](const char *bytes, size_t size, uint64_t count) {
            out.write_entries(bytes, size);
            index += count;
        });
    while (const in_place_entry *e = in.next_in_place())
        change.each(*e, index++, out);
    if (in.end().kind == read_end::damaged_tail && !o.force) {
        const secret_bytes unread = read_unread_bytes(file.target, in.status(), in.end().offset);
        fail(status_file, file.target + ": "
                              + describe_damage(in.end().offset, unread.size(),
                                                find_entries_after_damage(unread, in.end().offset))
                              + "; --force drops them, keeping them in a side file");
    }
    in.require_whole(o.force);
    if (!change.after(out))
        return false;
    if (in.end().kind == read_end::damaged_tail)
        keep_damage_aside(file, in);
    lock.require_still_held();
    out.commit();
    return true;
}

}  // namespace kwi_tool
