// SPDX-License-Identifier: MIT
// import_source.h - the entries that `import` brings, read in passes so
// that memory does not grow with them.
//
// The source is read in place and never held whole: once to build a small
// index (per entry a 64-bit hash of its key and its offset: 16 bytes), and
// once more at the end, where some of its entries replaced nothing, to
// append them. A table of 2 to 4 slots of 8 bytes an entry is added only
// when the source leaves the file's order, where its entries are looked
// for by their hashes.
// An entry that replaces one of the file's is read back by its offset.
// Hashes only find candidates: keys are always compared in full. Standard
// input and a pipe, which cannot be read twice, are first spooled to a file
// that has no name, beside the authority file, mode 0600, gone when kwi
// ends.
#ifndef KWI_TOOLS_KWI_IMPORT_SOURCE_H
#define KWI_TOOLS_KWI_IMPORT_SOURCE_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "entry_reader.h"
#include "file_status.h"
#include "hash_places.h"
#include "entry_model.h"
#include "kwi.h"
#include "options.h"
#include "rewrite.h"
#include "secret.h"

namespace kwi_tool {

class import_source {
public:
    // Opens FILE, or standard input for "-", and indexes it; standard input
    // and a pipe are spooled in `spool_directory` first. A damaged tail is
    // refused (status 3) unless `drop_tail`, which imports the entries
    // before it. Throws status 3.
    // The source is in `format`; automatic takes JSON when its first byte
    // is '[' or '{', the text form when it starts with its header line, and
    // the file format otherwise. Text and JSON are checked whole and
    // encoded into a spool before anything is indexed.
    // An entry without data is refused (status 2) unless `empty_data`.
    import_source(const std::string &path, const std::string &spool_directory, bool drop_tail,
                  entry_format format, bool empty_data);
    ~import_source();
    import_source(const import_source &) = delete;
    import_source &operator=(const import_source &) = delete;

    // When the source holds an entry of `existing`'s key that has not been
    // written yet, writes the last such entry to `out` and says whether it
    // is the very entry that was there.
    enum replacement { none, replaced, identical };
    // Asks for where write_replacement will look for `existing`, the file's
    // entry `index`, ahead.
    void prefetch(const KwiAuth &existing, uint64_t index)
    {
        if (guesses_hit_)
            return;
        const uint64_t hash = key_hash(existing);
        ahead_.keep(index, hash);
        slots_.prefetch(hash);
    }
    replacement write_replacement(const in_place_entry &existing, uint64_t index, rewrite &out);
    // Replacements that follow one another in the source go to `out` as
    // runs, each in one request.
    void write_runs_to(rewrite &out) { out.write_runs_of(window_); }
    // Writes, in the source's order, the last entry of every key that
    // replaced nothing; returns how many.
    uint64_t write_the_rest(rewrite &out);

    const std::string &name() const { return name_; }
    // "binary", "text" or "json": the form the source was read in.
    const char *format_name() const;

private:
    struct indexed {
        uint64_t hash;
        uint64_t offset;
    };

    void spool(int from, const std::string &directory);
    // Reads the text form or JSON from fd_ into a spool of encoded entries,
    // which becomes fd_, and indexes them as they are written.
    void encode(entry_format format, const std::string &directory);
    // The entries read from `source` in `format`, encoded into `out` and
    // indexed; returns where the last ends.
    uint64_t spool_parsed(entry_format format, int source, FILE *out, const std::string &directory);
    // Indexes the source in the file format by reading it.
    void build_index(bool drop_tail);
    // Entry `e`, the next, at `offset`; refuses one without data.
    void index_entry(const KwiAuth &e, uint64_t offset);
    void index_entry(const KwiAuth &e, uint64_t offset, uint64_t hash);  // hash: its key_hash
    // Marks the entries that are not the last of their key: a later one has
    // the very same key.
    void mark_earlier_entries();
    hash_places shared_hashes() const;
    bool lists_hash(const hash_places &table, uint64_t hash) const;
    // The slots' table of the last entries, made when a file's entry is
    // first looked for past the guess: a source in the file's order never
    // needs it.
    void list_last_entries();
    // The source entry numbered `number` read back into `buffer` (or the source's own
    // buffer); a view of it, valid until that buffer is read into again.
    size_t size_of(uint32_t number) const;
    in_place_entry read_into(uint32_t number, secret_bytes *buffer) const;
    in_place_entry read_back(uint32_t number);
    // The entry after the last one found, when it is the one `existing`
    // asks for.
    std::optional<uint32_t> guessed(const in_place_entry &existing, in_place_entry *candidate);

    std::string name_;
    bool empty_data_;
    entry_format format_ = entry_format::binary;
    int fd_ = -1;
    std::vector<indexed> index_;        // by number: the entry's place in the source
    uint64_t indexed_end_ = 0;          // where the last whole entry ends
    // The entries' numbers by their keys' hashes: a lookup reads a slot or
    // two, and one entry of the index, where a search of a sorted index
    // would read twenty.
    hash_places slots_;
    bool listed_ = false;
    hashes_ahead ahead_;  // of the file's entries
    std::vector<bool> last_of_key_;     // by number
    std::vector<bool> written_;         // by number
    uint64_t last_count_ = 0;           // entries that are the last of their key
    uint64_t written_count_ = 0;        // of those, written so far
    // A source in the file's order holds each entry's replacement just
    // after the last one's: it is found without a hash, and nothing is
    // asked for ahead while that holds.
    uint32_t next_guess_ = 0;
    bool guesses_hit_ = false;
    entry_window window_{-1, name_};  // on fd_ once the index is built
    os::file_status indexed_status_;
};

}  // namespace kwi_tool

#endif
