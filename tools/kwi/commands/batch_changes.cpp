// SPDX-License-Identifier: MIT
#include "batch_changes.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "arguments.h"
#include "batch_table.h"
#include "files.h"
#include "secret_input.h"
#include "status.h"
#include "terminal.h"
#include "text_chunks.h"
#include "text_form.h"
#include "worker_threads.h"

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

// What a parsed change keeps beside its entry in a chunk, a note each:
// the change itself, packed, where its entry begins in the chunk's
// encoded entries, the hash of the key it moves entries to, and the hashes
// of the addresses it names (the second for set-family alone).
enum change_note : size_t {
    note_change,
    note_offset,
    note_moved_key,
    note_address,
    note_moved_address,
    notes_per_change
};

uint64_t packed(const change &c)
{
    return uint64_t{c.kind} | uint64_t{c.with_name} << 8 | uint64_t{c.new_family} << 16
        | uint64_t{c.group} << 32;
}

change unpacked(uint64_t note)
{
    change c{};
    c.kind = static_cast<change::kind_t>(note & 0xff);
    c.with_name = (note >> 8 & 1) != 0;
    c.new_family = static_cast<uint16_t>(note >> 16);
    c.group = static_cast<uint8_t>(note >> 32);
    return c;
}

// The change's entry appended to the chunk, with its hashes.
void add_change(change c, const KwiAuth &entry, parsed_chunk *chunk)
{
    KwiAuth moved = entry;
    moved.family = c.new_family;
    const bool moves = c.kind == change::set_family;
    const uint64_t group = group_hash(entry);
    c.group = address_group(group);
    const size_t offset = chunk->encoded.used;
    chunk->add_entry(entry, entry_table::hash_of(entry, c.with_name));
    // In the order of change_note.
    chunk->notes.insert(chunk->notes.end(), {packed(c), offset, moves ? key_hash(moved) : 0,
                                             address_hash(group, entry.family),
                                             moves ? address_hash(group, c.new_family) : 0});
}

// The change on one line, appended to the chunk; `decoded`'s blocks hold
// its hex words meanwhile.
void parse_change(line_words words, bool empty_data, text_entry *decoded, parsed_chunk *chunk)
{
    const std::string_view verb = words[0];
    change c{change::add, true, 0, 0, 0, {}, 0, 0};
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
    add_change(c, entry_view(f.family, f.address, f.selector, f.name, f.data), chunk);
}

// A line of changes: a comment, or a change appended to the chunk. Any
// refusal is the line's.
bool parse_change_line(std::string_view text, bool empty_data, text_entry *decoded, parsed_chunk *chunk)
{
    if (is_comment(text))
        return true;
    try {
        parse_change(line_words(text), empty_data, decoded, chunk);
    } catch (const command_error &e) {
        chunk->refuse(e.status, e.message, false);
        return false;
    }
    return true;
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
    // The lines may hold secrets: they pass through blocks that are wiped.
    const std::string name = path == "-" ? "standard input" : path;
    const int fd = path == "-" ? os::duplicate(STDIN_FILENO) : os::open_for_reading(path, true);
    if (fd < 0)
        fail(status_file, name + ": " + cause(errno));
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } closed{fd};
    text_chunks chunks(fd, name, 0, [empty_data](std::string_view line, text_entry *decoded, parsed_chunk *chunk) {
        return parse_change_line(line, empty_data, decoded, chunk);
    });
    uint64_t first_line = 1;
    while (const parsed_chunk *chunk = chunks.next()) {
        chunk->fail_if_refused(name, first_line);
        const uint64_t lines = chunk->line_count;
        list->add_part(chunks.keep_current(), first_line);
        first_line += lines;
    }
}

void change_list::add_part(std::unique_ptr<parsed_chunk> part, uint64_t first_line)
{
    const size_t changes = part->entry_lines.size();
    for (size_t i = 0; i < changes && !without_name_; ++i)
        without_name_ = !unpacked(part->notes[notes_per_change * i + note_change]).with_name;
    count_ += changes;
    parts_.push_back({std::move(part), first_line, {}, {}});
}

namespace {

// Runs `each` on each of the numbers below `count`, on as many threads as
// the reading parsed chunks on, each taking every so many numbers.
template <typename Each> void on_threads(size_t count, const Each &each)
{
    const size_t threads = std::min(count, chunks_in_flight());
    worker_threads workers(threads > 1 ? threads : 0);
    std::vector<queued_job> jobs;
    for (size_t first = 0; first < threads; ++first)
        jobs.push_back(workers.run([count, &each, first, threads] {
            for (size_t i = first; i < count; i += threads)
                each(i);
        }));
    for (queued_job &job : jobs)
        job.get();
}

}  // namespace

hash_filter change_list::named_addresses() const
{
    // set-family names two addresses, its own and the one it moves to.
    std::vector<size_t> named_in(parts_.size());
    on_threads(parts_.size(), [&](size_t i) {
        const parsed_chunk &chunk = *parts_[i].chunk;
        named_in[i] = chunk.entry_lines.size();
        for (size_t c = 0; c < chunk.entry_lines.size(); ++c)
            named_in[i] += unpacked(chunk.notes[notes_per_change * c + note_change]).kind == change::set_family;
    });
    size_t count = 0;
    for (const size_t named : named_in)
        count += named;
    hash_filter filter(count);
    on_threads(parts_.size(), [&](size_t i) {
        // The filter's words are asked for a few changes ahead.
        constexpr size_t distance = hash_places::prefetch_distance;
        const size_t changes = parts_[i].chunk->entry_lines.size();
        const uint64_t *const notes = parts_[i].chunk->notes.data();
        for (size_t c = 0; c < changes; ++c) {
            if (c + distance < changes) {
                const uint64_t *ahead = &notes[notes_per_change * (c + distance)];
                filter.prefetch(ahead[note_address]);
                filter.prefetch(ahead[note_moved_address]);
            }
            const uint64_t *note = &notes[notes_per_change * c];
            filter.add_shared(note[note_address]);
            if (unpacked(note[note_change]).kind == change::set_family)
                filter.add_shared(note[note_moved_address]);
        }
    });
    return filter;
}

void change_list::split(size_t partitions)
{
    on_threads(parts_.size(), [this, partitions](size_t i) {
        part &p = parts_[i];
        p.order.clear();
        p.starts.clear();
        if (partitions <= 1)
            return;
        const size_t changes = p.chunk->entry_lines.size();
        const auto partition = [&](size_t i) {
            return partition_of(unpacked(p.chunk->notes[notes_per_change * i + note_change]).group, partitions);
        };
        // Counted, then placed, each partition's changes in their order.
        p.starts.assign(partitions + 1, 0);
        for (size_t i = 0; i < changes; ++i)
            ++p.starts[partition(i) + 1];
        for (size_t i = 1; i <= partitions; ++i)
            p.starts[i] += p.starts[i - 1];
        std::vector<uint32_t> next(p.starts.begin(), p.starts.end() - 1);
        p.order.resize(changes);
        for (size_t i = 0; i < changes; ++i)
            p.order[next[partition(i)]++] = static_cast<uint32_t>(i);
    });
}

size_t change_list::size_of(size_t partition) const
{
    size_t count = 0;
    for (const part &p : parts_)
        count += p.starts.empty() ? p.chunk->entry_lines.size() : p.starts[partition + 1] - p.starts[partition];
    return count;
}

change_list::walk::walk(const change_list &list, size_t partition) : list_(list), partition_(partition)
{
    enter(0);
}

void change_list::walk::enter(size_t part)
{
    part_ = part;
    if (part_ == list_.parts_.size())
        return;
    const struct part &p = list_.parts_[part_];
    at_ = p.starts.empty() ? 0 : p.starts[partition_];
    end_ = p.starts.empty() ? p.chunk->entry_lines.size() : p.starts[partition_ + 1];
}

bool change_list::walk::next(change *c)
{
    while (part_ < list_.parts_.size() && at_ == end_)
        enter(part_ + 1);
    if (part_ == list_.parts_.size())
        return false;
    const part &p = list_.parts_[part_];
    const size_t index = p.order.empty() ? at_ : p.order[at_];
    ++at_;
    const uint64_t *notes = &p.chunk->notes[notes_per_change * index];
    *c = unpacked(notes[note_change]);
    c->line = p.first_line + p.chunk->entry_lines[index];
    size_t offset = notes[note_offset];
    c->entry = p.chunk->entry_at(&offset);
    c->key_hash = p.chunk->key_hashes[index];
    c->moved_hash = notes[note_moved_key];
    return true;
}

}  // namespace kwi_tool
