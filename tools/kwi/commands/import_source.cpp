// SPDX-License-Identifier: MIT
#include "import_source.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "damage.h"
#include "file_path.h"
#include "files.h"
#include "hash_filter.h"
#include "json_input.h"
#include "owned_stream.h"
#include "status.h"
#include "text_form.h"

namespace kwi_tool {

namespace {

constexpr size_t spool_block_bytes = size_t{64} * 1024;

// Some editors write it before JSON or text: it is skipped, never taken
// for the first bytes of an entry.
constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";

// How many bytes of a byte-order mark the source at `fd` starts with.
int64_t mark_before_text(int fd)
{
    char start[3];
    const int64_t got = os::read_at(fd, start, sizeof start, 0);
    return got == 3 && std::string_view(start, 3) == byte_order_mark ? 3 : 0;
}

// JSON starts with '[' or '{', the text form with its header, either after
// a byte-order mark; anything else is taken for the file format, whose
// first bytes are a family.
entry_format detect_format(int fd)
{
    char start[16];
    const int64_t got = os::read_at(fd, start, sizeof start, mark_before_text(fd));
    const std::string_view seen(start, got > 0 ? static_cast<size_t>(got) : 0);
    entry_format format = entry_format::binary;
    if (!seen.empty() && (seen[0] == '[' || seen[0] == '{'))
        format = entry_format::json;
    else if (seen.rfind(text_form_header, 0) == 0)
        format = entry_format::text;
    wipe(start, sizeof start);
    return format;
}

}  // namespace

import_source::import_source(const std::string &path, const std::string &spool_directory,
                             bool drop_tail, entry_format format, bool empty_data)
    : empty_data_(empty_data)
{
    if (path == "-") {
        name_ = "standard input";
        spool(STDIN_FILENO, spool_directory);
    } else {
        name_ = path;
        os::file_status status;
        const int fd = open_examined(path, &status);
        if (status.kind == os::file_kind::fifo) {
            // A pipe (`<(...)`, /dev/stdin) is read once, like standard input.
            struct closer {
                int fd;
                ~closer() { close(fd); }
            } probe{fd}, pipe{reopen_pipe_for_reading(path, status)};
            spool(pipe.fd, spool_directory);
        } else {
            fd_ = fd;  // the reader refuses what is not a regular file
        }
    }
    if (format == entry_format::automatic)
        format = detect_format(fd_);
    format_ = format;
    if (format != entry_format::binary)
        encode(format, spool_directory);  // indexed as it is encoded
    else
        build_index(drop_tail);
    if (!os::examine(fd_, &indexed_status_))
        fail(status_file, name_ + ": " + cause(errno));
    mark_earlier_entries();
}

const char *import_source::format_name() const
{
    return format_ == entry_format::text ? "text" : format_ == entry_format::json ? "json" : "binary";
}

void import_source::encode(entry_format format, const std::string &directory)
{
    os::file_status status;
    if (!os::examine(fd_, &status) || status.kind != os::file_kind::regular)
        fail(status_file, name_ + " is not a regular file, not an authority file");
    const int source = fd_;
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } source_closer{source};
    fd_ = make_unnamed_file(directory, name_);
    const int64_t mark = mark_before_text(source);
    if (lseek(source, mark, SEEK_SET) != mark)
        fail(status_file, name_ + ": " + cause(errno));
    owned_stream out(os::duplicate(fd_), "wb", directory + ": the encoded " + name_);
    indexed_end_ = spool_parsed(format, source, out.file(), directory);
    out.close();
    window_.attach(fd_);
}

// Entries parsed on threads come in blocks, already encoded, with their
// keys' hashes: a block goes to the spool in one request. An entry the
// JSON reader read on its own (not in a slice) is hashed and written alone.
uint64_t import_source::spool_parsed(entry_format format, int source, FILE *out, const std::string &directory)
{
    const auto cannot_hold = [&] { fail(status_file, directory + ": cannot hold " + name_ + ": " + cause(errno)); };
    uint64_t offset = 0;
    const uint64_t *block_hashes = nullptr;
    size_t block_left = 0;  // the block's entries not yet indexed
    const auto hold = [&](const filled_block &encoded, const std::vector<uint64_t> &key_hashes) {
        if (encoded.used != 0 && fwrite(encoded.block.data(), 1, encoded.used, out) != encoded.used)
            cannot_hold();
        block_hashes = key_hashes.data();
        block_left = key_hashes.size();
    };
    const auto each = [&](const text_entry &e) {
        const KwiAuth &entry = e.entry;
        if (block_left > 0) {
            --block_left;
            index_entry(entry, offset, *block_hashes++);
        } else {
            index_entry(entry, offset);
            if (!kwi::write(out, entry))
                cannot_hold();
        }
        offset += encoded_size(entry);
    };
    if (format == entry_format::json) {
        owned_stream in(os::duplicate(source), "rb", name_);
        read_json_entries(in.file(), name_, each, hold);
    } else {
        read_text_form(source, name_, each, [&](const parsed_chunk &chunk) { hold(chunk.encoded, chunk.key_hashes); });
    }
    return offset;
}

import_source::~import_source()
{
    if (fd_ >= 0)
        close(fd_);
}

void import_source::spool(int from, const std::string &directory)
{
    fd_ = make_unnamed_file(directory, name_);
    secret_bytes block(spool_block_bytes);
    for (;;) {
        const ssize_t got = read(from, block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail(status_file, name_ + ": read failed: " + cause(errno));
        if (got == 0)
            break;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = write(fd_, block.data() + put, static_cast<size_t>(got - put));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail(status_file, directory + ": cannot hold " + name_ + ": " + cause(errno));
            put += n;
        }
    }
}

void import_source::build_index(bool drop_tail)
{
    window_.attach(fd_);
    entry_reader in = entry_reader::open_descriptor(fd_, name_);
    uint64_t offset = 0;
    while (const in_place_entry *e = in.next_in_place()) {
        index_entry(e->auth, offset);
        offset += e->encoded_size;
    }
    indexed_end_ = offset;
    if (in.end().kind == read_end::damaged_tail && !drop_tail) {
        const uint64_t size = static_cast<uint64_t>(lseek(fd_, 0, SEEK_END));
        fail(status_file, name_ + ": " + describe_damage(offset, size - offset, std::nullopt)
                              + "; --force imports the entries before them");
    }
    in.require_whole(true);
}

void import_source::index_entry(const KwiAuth &e, uint64_t offset)
{
    index_entry(e, offset, key_hash(e));
}

void import_source::index_entry(const KwiAuth &e, uint64_t offset, uint64_t hash)
{
    if (index_.size() >= UINT32_MAX)
        fail(status_file, name_ + ": too many entries to import at once");
    // As for add: an empty secret is taken only when asked for.
    if (e.data_length == 0 && !empty_data_)
        fail(status_usage, name_ + ": entry " + std::to_string(index_.size())
                               + " has no data; nothing was changed (--empty-data imports "
                                 "entries without data)");
    index_.push_back({hash, offset});
}

bool import_source::lists_hash(const hash_places &table, uint64_t hash) const
{
    bool found = false;
    table.for_each(hash, [&](uint32_t number) { found = found || index_[number].hash == hash; });
    return found;
}

// The hashes that entries share, each listed under its first entry: a
// filter that fits the cache tells the few entries whose hash may have come
// before, and only those are looked up.
hash_places import_source::shared_hashes() const
{
    hash_filter seen(index_.size());
    hash_places shared;
    for (uint32_t number = 0; number < index_.size(); ++number) {
        if (number + hash_places::prefetch_distance < index_.size())
            seen.prefetch(index_[number + hash_places::prefetch_distance].hash);
        const uint64_t hash = index_[number].hash;
        if (seen.may_contain(hash) && !lists_hash(shared, hash))
            shared.insert(hash, number);
        seen.add(hash);
    }
    return shared;
}

// Walking back from the end, an entry whose hash others share is compared
// with the later entries of that hash kept so far, one per key: a key of
// many entries costs one comparison each, not one per earlier entry.
void import_source::mark_earlier_entries()
{
    last_of_key_.assign(index_.size(), true);
    written_.assign(index_.size(), false);
    last_count_ = index_.size();
    const hash_places shared = shared_hashes();
    hash_places later;
    secret_bytes entry_buffer, later_buffer;
    for (uint32_t number = static_cast<uint32_t>(index_.size()); number-- > 0;) {
        const uint64_t hash = index_[number].hash;
        if (!lists_hash(shared, hash))
            continue;
        std::optional<in_place_entry> entry;  // read only for an equal hash
        bool has_later = false;
        later.for_each(hash, [&](uint32_t other) {
            if (has_later || index_[other].hash != hash)
                return;
            if (!entry)
                entry = read_into(number, &entry_buffer);
            has_later = same_key_in_place(*entry, read_into(other, &later_buffer));
        });
        if (!has_later)
            later.insert(hash, number);
        last_of_key_[number] = !has_later;
        last_count_ -= has_later;
    }
}

void import_source::list_last_entries()
{
    listed_ = true;
    slots_.reserve(last_count_);
    for (uint32_t number = 0; number < index_.size(); ++number) {
        if (number + hash_places::prefetch_distance < index_.size())
            slots_.prefetch(index_[number + hash_places::prefetch_distance].hash);
        if (last_of_key_[number])
            slots_.insert(index_[number].hash, number);
    }
}

// The entry's size is known from where the next one starts: a read takes
// the entry's bytes and no more.
size_t import_source::size_of(uint32_t number) const
{
    const uint64_t end = number + 1 < index_.size() ? index_[number + 1].offset : indexed_end_;
    return static_cast<size_t>(end - index_[number].offset);
}

in_place_entry import_source::read_into(uint32_t number, secret_bytes *buffer) const
{
    return read_entry_at(fd_, index_[number].offset, buffer, name_, "imported", size_of(number));
}

in_place_entry import_source::read_back(uint32_t number)
{
    return window_.at(index_[number].offset, size_of(number), "imported");
}

std::optional<uint32_t> import_source::guessed(const in_place_entry &existing, in_place_entry *candidate)
{
    const uint32_t guess = next_guess_;
    if (guess >= index_.size() || !last_of_key_[guess] || written_[guess] || !window_.reaches(index_[guess].offset))
        return std::nullopt;
    *candidate = read_back(guess);
    if (!same_key_in_place(*candidate, existing))
        return std::nullopt;
    return guess;
}

import_source::replacement import_source::write_replacement(const in_place_entry &old, uint64_t index,
                                                             rewrite &out)
{
    const KwiAuth &existing = old.auth;
    in_place_entry candidate{};
    // The key has one last entry at most: the guess, when it has the key, is
    // the entry the table would give.
    std::optional<uint32_t> found = guessed(old, &candidate);
    guesses_hit_ = found.has_value();
    if (!found) {
        if (!listed_)
            list_last_entries();
        const uint64_t hash = ahead_.of(index, [&] { return key_hash(existing); });
        slots_.for_each(hash, [&](uint32_t number) {
            if (found || index_[number].hash != hash || written_[number])
                return;
            candidate = read_back(number);
            if (same_key_in_place(candidate, old))
                found = number;
        });
    }
    if (!found)
        return none;
    next_guess_ = *found + 1;
    out.write(candidate);
    written_[*found] = true;
    ++written_count_;
    const bool same = same_data(candidate.auth, existing);  // the keys are the same
    return same ? identical : replaced;
}

uint64_t import_source::write_the_rest(rewrite &out)
{
    // The index numbers the entries as they were: a source changed since
    // would pair them with the wrong ones.
    os::file_status now;
    if (!os::examine(fd_, &now) || now.size != indexed_status_.size
        || now.modify_seconds != indexed_status_.modify_seconds
        || now.modify_nanoseconds != indexed_status_.modify_nanoseconds)
        fail(status_file, name_ + " changed while it was imported; the file is unchanged");
    if (written_count_ == last_count_)
        return 0;  // every entry replaced one: the source need not be read again
    uint64_t added = 0;
    entry_reader in = entry_reader::open_descriptor(fd_, name_);
    uint32_t number = 0;
    while (const in_place_entry *e = in.next_in_place()) {
        if (number < last_of_key_.size() && last_of_key_[number] && !written_[number]) {
            out.write(*e);
            ++added;
        }
        ++number;
    }
    in.require_whole(true);
    return added;
}

}  // namespace kwi_tool
