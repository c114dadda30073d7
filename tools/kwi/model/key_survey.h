// SPDX-License-Identifier: MIT
// key_survey.h - the entries of a file that no lookup can return: those of
// a key that an earlier entry has (duplicate-key), and those that an
// earlier entry hides (shadowed, shadow.h), found without holding entries.
//
// The file is read twice. The first reading indexes every entry by a
// 64-bit hash of its key, with its offset and number (24 bytes; a wild
// entry with an address 48, for its address-free key as well), and a run
// of the index by the hash's top bits (at most 4 bytes an entry more). The second
// judges each entry by the hashes of the keys that would hide it, and reads
// back from the file only an earlier entry whose hash meets one: hashes
// find candidates, keys are compared in full.
#ifndef KWI_TOOLS_KWI_KEY_SURVEY_H
#define KWI_TOOLS_KWI_KEY_SURVEY_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "entry_reader.h"
#include "secret.h"

namespace kwi_tool {

class key_survey {
public:
    // The first reading: every entry in order. Throws status 3 when memory
    // runs out.
    void add(const in_place_entry &entry);
    // Between the readings.
    void finish_index();

    struct finding {
        bool duplicate;    // else shadowed
        uint64_t earlier;  // the number of the entry that comes first
    };
    // The second reading, in the same order: what hides `entry`, if any.
    // Earlier entries are read back from the file open on `fd`, which the
    // first reading saw; throws status 3 when it does not hold them now.
    std::optional<finding> judge(const in_place_entry &entry, int fd, const std::string &name);
    uint64_t entries() const { return entries_; }

private:
    struct indexed {
        uint64_t hash;
        uint64_t offset;
        uint64_t number;
    };
    void put(uint64_t hash);
    size_t bucket_of(uint64_t hash) const;
    std::optional<uint64_t> earliest(uint64_t hash, uint64_t before, const KwiAuth &later,
                                     bool duplicate, int fd, const std::string &name);

    std::vector<indexed> index_;  // sorted by hash, then number, once finished
    std::vector<size_t> bucket_starts_;  // where each run of top hash bits starts
    unsigned bucket_bits_ = 1;
    uint64_t entries_ = 0;
    uint64_t offset_ = 0;    // of the entry the first reading is at
    uint64_t judging_ = 0;   // the number of the entry the second reading is at
    secret_bytes buffer_;  // an earlier entry read back
};

}  // namespace kwi_tool

#endif
