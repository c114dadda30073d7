// SPDX-License-Identifier: MIT
// batch_table.h - the entries a batch's changes may touch, while they apply.
#ifndef KWI_TOOLS_KWI_BATCH_TABLE_H
#define KWI_TOOLS_KWI_BATCH_TABLE_H

#include <stdint.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "entry_model.h"
#include "kwi.hpp"
#include "status.h"

namespace kwi_tool {

// The entries the changes may touch: copies of the file's, in order, with
// their places in the file, then those the changes add; and the places of
// each key by its hash, with and without the method.
class entry_table {
public:
    // One of the file's entries, the one at `file_place`, before any change.
    void load(kwi::auth entry, uint64_t file_place)
    {
        file_places_.push_back(file_place);
        entries_.push_back(std::move(entry));
        loaded_ = entries_.size();
    }
    // Once the file's entries are loaded: they are indexed, with room for
    // `more`, and their keys kept to tell them when they are read again.
    void index_loaded(size_t more)
    {
        by_key_.reserve(loaded_ + more);
        by_address_.reserve(loaded_ + more);
        loaded_hashes_.reserve(loaded_);
        for (size_t place = 0; place < loaded_; ++place) {
            index(entries_[place].get(), place);
            loaded_hashes_.push_back(key_hash(entries_[place].get()));
        }
    }
    void append(kwi::auth entry)
    {
        const size_t place = entries_.size();
        index(entry.get(), place);
        entries_.push_back(std::move(entry));
    }
    // The places of the live entries that `key` names, in order.
    std::vector<size_t> find(const entry_key &key) const
    {
        const KwiAuth wanted = entry_view(key);
        const auto &index = key.name ? by_key_ : by_address_;
        const auto range = index.equal_range(key.name ? key_hash(wanted) : address_hash(wanted));
        std::vector<size_t> places;
        for (auto at = range.first; at != range.second; ++at)
            if (entries_[at->second] && key.matches(entries_[at->second]))
                places.push_back(at->second);
        std::sort(places.begin(), places.end());
        places.erase(std::unique(places.begin(), places.end()), places.end());
        return places;
    }
    void replace(size_t place, kwi::auth entry)
    {
        const bool moved = !same_key(entry.get(), entries_[place].get());
        if (place < loaded_ && originals_.find(place) == originals_.end())
            originals_.emplace(place, std::move(entries_[place]));
        entries_[place] = std::move(entry);
        if (moved)
            index(entries_[place].get(), place);  // the old place stays listed, and is checked
    }
    void remove(size_t place)
    {
        lost_loaded_ = lost_loaded_ || place < loaded_;
        entries_[place] = kwi::auth();
    }
    const std::vector<kwi::auth> &entries() const { return entries_; }
    // For the file's entries in order, read again: the copy that stands for
    // `e`, at `file_place`, as the changes left it (empty where it went), or
    // null when no change touched it. Throws status 3 when the entry there
    // is not the one the first reading copied.
    const kwi::auth *in_place_of(const KwiAuth &e, uint64_t file_place, const std::string &name)
    {
        if (next_loaded_ >= loaded_ || file_places_[next_loaded_] != file_place)
            return nullptr;
        if (key_hash(e) != loaded_hashes_[next_loaded_])
            fail(status_file, name + " changed while batch read it; nothing was changed");
        return &entries_[next_loaded_++];
    }
    // After the second reading: throws status 3 unless it met every copy.
    void require_all_met(const std::string &name) const
    {
        if (next_loaded_ != loaded_)
            fail(status_file, name + " changed while batch read it; nothing was changed");
    }
    // Where the entries that the changes added start.
    size_t first_added() const { return loaded_; }
    // Whether the changes cancel out: the file's entries in their places,
    // as they were, and nothing more.
    bool same_as_loaded() const
    {
        if (lost_loaded_)
            return false;
        for (size_t place = loaded_; place < entries_.size(); ++place)
            if (entries_[place])
                return false;
        for (const auto &[place, original] : originals_)
            if (!same_key(entries_[place].get(), original.get()) || entries_[place].data() != original.data())
                return false;
        return true;
    }

private:
    void index(const KwiAuth &e, size_t place)
    {
        by_key_.emplace(key_hash(e), place);
        by_address_.emplace(address_hash(e), place);
    }

    std::vector<kwi::auth> entries_;  // empty where an entry went
    std::vector<uint64_t> file_places_;    // of the loaded entries
    std::vector<uint64_t> loaded_hashes_;  // their keys' hashes, as loaded
    size_t loaded_ = 0;
    size_t next_loaded_ = 0;  // the first not yet written again
    bool lost_loaded_ = false;                          // a loaded entry was removed
    std::unordered_map<size_t, kwi::auth> originals_;  // loaded entries that were replaced
    std::unordered_multimap<uint64_t, size_t> by_key_;
    std::unordered_multimap<uint64_t, size_t> by_address_;
};

}  // namespace kwi_tool

#endif
