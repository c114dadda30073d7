// SPDX-License-Identifier: MIT
// entry_file.h - the authority file as the kwi command reads, locks and
// rewrites it.
//
// What it promises:
// - Only regular files are read or written. A directory, FIFO, device or
//   socket is refused at once, without blocking (it is opened with
//   O_NONBLOCK, then examined).
// - Entries stream: a reader hands out one entry at a time and a rewrite
//   takes one at a time, so memory does not grow with the file. A rewrite
//   reads in place: each entry is seen in the reader's own window and the
//   ones kept are copied as they were read, nothing allocated per entry.
// - The stdio buffers of the files read and written, and the window, are
//   kwi's own and are wiped once the file is closed; entries are released
//   by KwiDisposeAuth, which wipes their data.
// - A rewrite never touches the authority file until the new contents are
//   whole and synced: it writes a fresh file beside the file's target (a
//   symbolic link is followed and stays), keeps the owner, group and mode
//   (never looser than 0600), syncs it, renames it over the target and
//   syncs the directory. On every failure, and on SIGINT, SIGTERM and
//   SIGHUP, the fresh file is removed and the file stays as it was.
// - The lock is the library's very own protocol (the same companion files,
//   the same steps), with kwi's waiting: a randomised backoff from about
//   1 ms to about 100 ms until a deadline. A claim that kwi made and did not
//   turn into the lock is removed when kwi gives up, fails or is signalled,
//   if it is still the file kwi made.
//
// Calling sequence of a command that changes the file:
//
//     authority_file file = authority_file::resolve(path);   // throws
//     held_lock lock(file, lock_policy);                     // throws: 3, 4
//     lock.remove_leftover_rewrites();
//     entry_reader in = entry_reader::open(file, missing_ok); // throws: 3
//     rewrite out(file, in.status());                        // throws: 3
//     while (const in_place_entry *e = in.next_in_place())
//         out.write(*e);                                     // throws: 3
//     in.require_whole(force);   // throws: 3 for a damaged tail unless forced
//     out.commit();              // throws: 3; the file is replaced
//                                // ~rewrite removes an uncommitted file,
//                                // ~held_lock releases the lock
//
// Error handling: every failure throws command_error with the exit status
// and a message that names the file and the cause, and never quotes secret
// bytes. Guards release what they hold as the error passes them.
#ifndef KWI_TOOLS_KWI_ENTRY_FILE_H
#define KWI_TOOLS_KWI_ENTRY_FILE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "kwi.hpp"
#include "secret.h"

namespace kwi_tool {

// Installs the process-wide protections of a command that may hold
// secrets: no core dumps, SIGXFSZ ignored (a write past a file size limit
// fails with EFBIG and is cleaned up like any other), and handlers for
// SIGINT, SIGTERM and SIGHUP that remove the rewrite's fresh file and
// release the lock and the claim, then let the signal end the process.
void protect_process();

// The authority file's path as given (the lock lies beside it, as for every
// other program that locks it) and the file a rewrite replaces: the same
// path, or the final target of a symbolic link.
struct authority_file {
    std::string given;
    std::string target;

    // Refuses an empty path and a dangling symbolic link (status 3).
    static authority_file resolve(const std::string &path);
};

struct lock_policy {
    double timeout_seconds = 20;  // 0: one attempt
    int64_t stale_seconds = 300;
};

// The lock on an authority file, held for the guard's life.
class held_lock {
public:
    // Takes the lock or throws: status 4 when it stayed busy until the
    // deadline (the message names the holder's file, its age and how to
    // clear it), status 3 at once when the claim cannot be made for a reason
    // that is not "busy" (EACCES, EPERM, EROFS, ENOENT, ...).
    held_lock(const authority_file &file, const lock_policy &policy);
    ~held_lock();
    held_lock(const held_lock &) = delete;
    held_lock &operator=(const held_lock &) = delete;

    // Removes the fresh files that killed rewrites of this file left
    // beside its target: only kwi makes them, and only under the lock.
    // Returns how many went.
    size_t remove_leftover_rewrites() const;

private:
    std::string given_;
    std::string target_;
};

// Fresh files of killed rewrites beside `target` ("<target>.kwi-XXXXXX").
std::vector<std::string> leftover_rewrites(const std::string &target);

// How the stream of entries ended.
struct read_end {
    enum kind_t { clean, damaged_tail, out_of_memory, read_error } kind = clean;
    uint64_t offset = 0;  // where the unread bytes start
    uint64_t bytes = 0;   // how many there are
    int error = 0;        // for read_error
};

// An entry seen in place: its fields, pointing into the bytes it was
// read from, and those bytes, its encoding.
struct in_place_entry {
    KwiAuth auth;
    const char *encoded;
    size_t encoded_size;
};

// A regular file's entries, one at a time.
class entry_reader {
public:
    // Opens `path` (or standard input for "-", when `stdin_allowed`). A
    // missing file reads as empty when `missing_ok`. Throws status 3.
    static entry_reader open(const std::string &path, bool missing_ok, bool stdin_allowed = false);
    ~entry_reader();
    entry_reader(entry_reader &&other) noexcept;
    entry_reader(const entry_reader &) = delete;
    entry_reader &operator=(const entry_reader &) = delete;

    // The next entry, or an empty auth at the end of the entries.
    kwi::auth next();
    // The next entry seen in place in the reader's own window, which is
    // wiped when done; null at the end of the entries. The entry stays valid
    // until the next call. Nothing is allocated per entry, so memory cannot
    // run out on the way; the end is told as for next(). A reader is read
    // one way or the other, never both.
    const in_place_entry *next_in_place();
    // After next() came back empty: how the entries ended. Running out of
    // memory is told from a damaged tail by whether the bytes left form a
    // whole entry: the library fails on a whole entry only for memory.
    read_end end() const { return end_; }
    // Throws unless the entries ended cleanly: status 3 for a read error
    // and for running out of memory; for a damaged tail too, unless
    // `drop_tail`, which drops only bytes that are not a whole entry.
    void require_whole(bool drop_tail) const;

    // Whether the file was there (a missing one reads as empty).
    bool existed() const { return existed_; }
    const struct stat &status() const { return status_; }
    const std::string &name() const { return name_; }
    uint64_t entries_read() const { return entries_; }

private:
    entry_reader() = default;
    void open_standard_input();
    bool refill_window();
    void close();

    FILE *file_ = nullptr;
    bool is_file_ = false;  // its size is known: a regular file, or stdin read whole
    bool existed_ = false;
    std::string name_;
    struct stat status_ = {};
    std::vector<char> buffer_;  // the stream's own buffer, wiped at close
    secret_bytes stdin_copy_;
    secret_bytes window_;  // for next_in_place: the unread bytes are [window_start_, window_end_)
    size_t window_start_ = 0;
    size_t window_end_ = 0;
    in_place_entry borrowed_ = {};
    uint64_t offset_ = 0;
    uint64_t entries_ = 0;
    read_end end_;
};

// A file kwi makes: new, owner read and write only, with a stream on kwi's
// own buffer (wiped when done). It is removed again, by the destructor or
// by the signal handlers, unless kept.
class fresh_file {
public:
    // Made exactly at `path`, or, with `unique`, at `path` followed by six
    // characters that make the name new. Throws status 3.
    fresh_file(const std::string &path, bool unique);
    ~fresh_file();
    fresh_file(const fresh_file &) = delete;
    fresh_file &operator=(const fresh_file &) = delete;

    FILE *stream() const { return out_; }
    const std::string &path() const { return path_; }
    // Flushes, syncs and closes the file; throws status 3, the message
    // starting with `what`.
    void finish(const std::string &what);
    // The file stays where it is (complete, or renamed by now).
    void keep();

private:
    void discard();

    std::string path_;
    FILE *out_ = nullptr;
    std::vector<char> buffer_;
    bool kept_ = false;
};

// The new contents of an authority file, written to a fresh file beside its
// target and renamed over it by commit().
class rewrite {
public:
    // `old` is the status of the file being replaced, or null for a new one.
    rewrite(const authority_file &file, const struct stat *old);

    void write(const kwi::auth &entry);
    void write(const KwiAuth &entry);
    // Copies the entry's bytes as they were read: the encoding is the
    // same, and nothing is encoded again.
    void write(const in_place_entry &entry);
    // Flushes, syncs, renames over the target and syncs the directory.
    void commit();

private:
    std::string target_;
    fresh_file fresh_;
};

// Standard input, read whole into memory that is wiped. Throws status 3.
secret_bytes read_standard_input();

}  // namespace kwi_tool

#endif
