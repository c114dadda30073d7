// SPDX-License-Identifier: MIT
// rewrite.h - new contents for an authority file, and the files kwi makes.
//
// A rewrite never touches the authority file until the new contents are
// whole and synced: it writes a fresh file beside the file's target (a
// symbolic link is followed and stays), keeps what attributes.h says
// (owner, group, the owner's and group's mode bits, extended attributes,
// nothing for others; the security descriptor on Windows), flushes it to
// disk, replaces the target by it in one step and flushes the directory. On every failure, and on SIGINT, SIGTERM and SIGHUP, the
// fresh file is removed and the file stays as it was. The stdio buffer of a
// fresh file is kwi's own and is wiped once the file is closed.
#ifndef KWI_TOOLS_KWI_REWRITE_H
#define KWI_TOOLS_KWI_REWRITE_H

#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "entry_reader.h"
#include "entry_runs.h"
#include "file_path.h"
#include "file_status.h"
#include "kwi.hpp"
#include "secret.h"
#include "worker_threads.h"

namespace kwi_tool {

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
    std::unique_ptr<stdio_buffer> buffer_;
    bool kept_ = false;
    int cleanup_slot_ = -1;
};

// The new contents of an authority file, written to a fresh file beside its
// target and renamed over it by commit().
class rewrite {
public:
    // `old` is the status of the file being replaced, or null for a new one.
    rewrite(const authority_file &file, const os::file_status *old);

    void write(const kwi::auth &entry);
    void write(const KwiAuth &entry);
    // Copies the entry's bytes as they were read: the encoding is the
    // same, and nothing is encoded again.
    void write(const in_place_entry &entry);
    // The same for `size` bytes of whole entries as they were read.
    void write_entries(const char *bytes, size_t size);
    // Entries of `source`'s window that follow one another there are
    // written as one run, in one request: `source` lets the rewrite write
    // its run before the window's bytes move.
    void write_runs_of(entry_reader &source);
    // The same for a window that entries are read back in, beside it.
    void write_runs_of(entry_window &source);
    // Writes, on a thread of the rewrite's own and after those handed over
    // before, the bytes of whole entries (in no window) that `ready` gives
    // once it returns, for a caller that reads on while they are written.
    // They stay until the job returned is done; the next write or the
    // commit waits for every such write first.
    queued_job write_in_turn(std::function<std::pair<const char *, size_t>()> ready);
    // Flushes, syncs, renames over the target and syncs the directory.
    void commit();

private:
    void write_bytes(const char *bytes, size_t size);
    void wait_for_writes_in_turn();

    std::string target_;
    fresh_file fresh_;
    entry_runs runs_{[this](const char *bytes, size_t size) { write_bytes(bytes, size); }};
    bool replaces_;  // false when the target did not exist as it was read
    uint64_t written_ = 0, written_back_ = 0;  // the bytes handed to the stream, and when writing back began
    bool writing_in_turn_ = false;  // since the last wait for those writes
    // Last: its writes are done before the fresh file goes.
    worker_threads writer_{1};
};

// Fresh files of killed rewrites beside `target`: regular files of one
// link, named "<target>.kwi-rewrite-" and six letters or digits, that
// belong to this user. Only meaningful while the lock is held: a live
// rewrite's file looks the same.
std::vector<std::string> leftover_rewrites(const std::string &target);

}  // namespace kwi_tool

#endif
