// SPDX-License-Identifier: MIT
#include "damage.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "entry_layout.h"
#include "rewrite.h"
#include "status.h"

namespace kwi_tool {

namespace {

// How many whole entries run from `at` exactly to `end`; 0 when they do not.
uint64_t entries_to_the_end(const unsigned char *at, const unsigned char *end)
{
    uint64_t count = 0;
    while (at < end) {
        kwi::detail::entry_view entry;
        // The view is bounded by the bytes left, so an entry cut short at the end makes the whole
        // run count as 0.
        if (!kwi::detail::view_entry(at, static_cast<size_t>(end - at), &entry))
            return 0;
        at += entry.size;
        ++count;
    }
    return count;
}

}  // namespace

// Tries each later start in turn and takes the first from which whole entries fill the rest
// exactly. With offset 100 and 3 bad bytes before two whole entries, start 3 gives offset 103 and
// a count of 2.
std::optional<entries_after_damage> find_entries_after_damage(const secret_bytes &unread,
                                                              uint64_t offset)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(unread.data());
    const unsigned char *end = bytes + unread.size();
    // Start 0 is left out, as the unread bytes begin where no whole entry could be read. The sum
    // on the left also keeps input shorter than one entry from wrapping below zero.
    for (size_t start = 1; start + kwi::detail::entry_min_bytes <= unread.size(); ++start) {
        if (const uint64_t count = entries_to_the_end(bytes + start, end))
            return entries_after_damage{offset + start, count};
    }
    return std::nullopt;
}

// For 1 byte at offset 40 the text reads "the 1 byte from offset 40 on is not a whole entry"; the
// part in brackets is added only when `after` holds a value.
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

secret_bytes read_unread_bytes(const std::string &path, const struct stat &expected,
                               uint64_t offset)
{
    // O_NONBLOCK keeps the open from hanging if the path has become a FIFO meanwhile.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        fail(status_file, path + ": " + cause(errno));
    struct stat status;
    // Device, inode and size must match the earlier status, or `offset` might point into a
    // different file.
    if (fstat(fd, &status) != 0 || status.st_dev != expected.st_dev
        || status.st_ino != expected.st_ino || status.st_size != expected.st_size) {
        close(fd);
        fail(status_file, path + " changed while it was read; nothing was changed");
    }
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    // An offset at or past the end gives an empty buffer; the subtraction would wrap otherwise.
    secret_bytes unread(offset < size ? static_cast<size_t>(size - offset) : 0);
    size_t got = 0;
    while (got < unread.size()) {
        const ssize_t n = pread(fd, unread.data() + got, unread.size() - got,
                                static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes means the file became shorter after the check; errno is not set then,
        // so EIO stands in.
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

// Saves the unread bytes in a new, uniquely named file beside the target and returns its path.
// Until keep() runs, any failure removes that file again, so finish() must come first.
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
