// SPDX-License-Identifier: MIT
#include "damage.h"

#include <errno.h>
#include <unistd.h>

#include <vector>

#include "entry_layout.h"
#include "files.h"
#include "rewrite.h"
#include "status.h"

namespace kwi_tool {

namespace {

// Past this many unread bytes the search is not made: it keeps a count for
// every byte.
constexpr size_t longest_search_bytes = 16u << 20;

}  // namespace

// Runs of entries that start at different offsets and reach the end often
// merge: a start inside an entry can parse a few false entries that land on
// a true boundary. The true run from the first boundary after the damage
// holds the most entries, so the longest run wins, the earliest on a tie.
// One pass from the end: the run from an offset is one entry longer than
// the run from where that entry ends.
std::optional<entries_after_damage> find_entries_after_damage(const secret_bytes &unread,
                                                              uint64_t offset)
{
    const size_t size = unread.size();
    if (size <= kwi::detail::entry_min_bytes || size > longest_search_bytes)
        return std::nullopt;
    const auto *bytes = reinterpret_cast<const unsigned char *>(unread.data());
    std::vector<uint32_t> run(size + 1, 0);  // entries from each offset to the end; 0: none
    size_t best = 0;
    for (size_t start = size - kwi::detail::entry_min_bytes; start >= 1; --start) {
        kwi::detail::entry_view entry;
        if (kwi::detail::view_entry(bytes + start, size - start, &entry)) {
            const size_t next = start + entry.size;
            run[start] = next == size ? 1 : run[next] == 0 ? 0 : run[next] + 1;
        }
        if (run[start] != 0 && run[start] >= run[best])
            best = start;
    }
    if (best == 0)
        return std::nullopt;
    return entries_after_damage{offset + best, run[best]};
}

std::string describe_damage(uint64_t offset, uint64_t bytes,
                            const std::optional<entries_after_damage> &after)
{
    std::string text = "the " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes")
        + " from offset " + std::to_string(offset) + " on "
        + (bytes == 1 ? "is" : "are") + " not a whole entry";
    if (after)
        text += " (the damage is in the middle: " + std::to_string(after->entries)
            + (after->entries == 1 ? " whole entry follows" : " whole entries follow")
            + " it from offset " + std::to_string(after->offset) + ")";
    return text;
}

secret_bytes read_unread_bytes(const std::string &path, const os::file_status &expected,
                               uint64_t offset)
{
    const int fd = os::open_for_reading(path);
    if (fd < 0)
        fail(status_file, path + ": " + cause(errno));
    os::file_status status;
    if (!os::examine(fd, &status) || !status.same_file_as(expected) || status.size != expected.size) {
        close(fd);
        fail(status_file, path + " changed while it was read; nothing was changed");
    }
    const uint64_t size = status.size;
    secret_bytes unread(offset < size ? static_cast<size_t>(size - offset) : 0);
    size_t got = 0;
    while (got < unread.size()) {
        const int64_t n = os::read_at(fd, unread.data() + got, unread.size() - got, offset + got);
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            close(fd);
            fail(status_file, path + ": read failed: " + cause(error));
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    return unread;
}

std::string keep_dropped_bytes(const authority_file &file, const secret_bytes &unread)
{
    fresh_file side(file.target + ".kwi-dropped-", true);
    if (!unread.empty() && fwrite(unread.data(), 1, unread.size(), side.stream()) != unread.size())
        fail(status_file, side.path() + ": cannot keep the dropped bytes: " + cause(errno)
                              + "; the file is unchanged");
    side.finish(side.path() + ": cannot keep the dropped bytes (the file is unchanged)");
    side.keep();
    return side.path();
}

}  // namespace kwi_tool
