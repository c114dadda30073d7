// SPDX-License-Identifier: MIT
// text_chunks.h - the text form read a chunk of whole lines at a time,
// each chunk parsed on a thread of its own while the caller takes the
// entries of the chunks before it, in order.
//
// Parsing the words and the hex of a line is most of what reading the
// text form costs; on a machine of several CPUs, a few chunks are parsed
// at once. The lines are the text form's entries unless the reader is
// given a parser of its own (batch's changes). What is read and what is
// refused stay as a reading line by line has them: the chunks are handed
// out in the stream's order, and a chunk's parsing stops at its first
// refusal, which is given after the entries before it. Input that fits
// one chunk is parsed on the caller's own thread. The chunks' bytes and
// their entries may hold secrets: they are kept in blocks that are wiped
// when freed.
#ifndef KWI_TOOLS_KWI_TEXT_CHUNKS_H
#define KWI_TOOLS_KWI_TEXT_CHUNKS_H

#include <stdint.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kwi.h"
#include "secret.h"
#include "worker_threads.h"

namespace kwi_tool {

struct text_entry;

// The entry at `*offset` of entries encoded in `block`, as the file
// format has them, and the offset moved past it.
KwiAuth encoded_entry_at(const filled_block &block, size_t *offset);

// How many chunks to parse at once: as many as the machine's CPUs, up to
// sixteen.
size_t chunks_in_flight();

// A chunk's lines and what they hold, once parsed.
struct parsed_chunk {
    filled_block lines;  // whole lines, each with its line break
    bool first = false;  // the stream's first chunk, which may start with a byte-order mark
    // Parsed:
    filled_block encoded;               // the entries, in the file format, in order
    std::vector<uint32_t> entry_lines;  // each entry's line, counted from the chunk's first (0)
    std::vector<uint64_t> key_hashes;   // each entry's key_hash, or the hash the parser says
    std::vector<uint64_t> notes;        // what a parser of its own keeps beside each entry
    uint32_t line_count = 0;
    bool header = false, end = false;  // a line that is the header, or the end line
    // The first refusal, if any: its status (0 for none), its line and its
    // message, which the caller puts after the line's place unless it is
    // `whole` already.
    int status = 0;
    uint32_t failed_line = 0;
    bool whole = false;
    std::string message;

    // The entry at `*offset` of `encoded`, and the offset moved past it.
    KwiAuth entry_at(size_t *offset) const { return encoded_entry_at(encoded, offset); }
    // Appends the entry of the line being parsed, whose hash is `hash`.
    void add_entry(const KwiAuth &entry, uint64_t hash);
    // Notes the refusal of the line being parsed.
    void refuse(int status, std::string message, bool whole);
    // Throws the chunk's refusal, if any, for the stream `name` whose line
    // `first_line` is the chunk's first.
    void fail_if_refused(const std::string &name, uint64_t first_line) const;
    // Empty again, for the next chunk: what it held is wiped, its blocks
    // are kept.
    void clear();
};

// Parses one line of a chunk, its line break dropped, and a carriage
// return before it, and the stream's byte-order mark: appends what it
// holds to the chunk, or notes the chunk's refusal and gives false.
// `decoded`'s blocks, the parsing thread's own, hold its hex words meanwhile.
using line_parser = std::function<bool(std::string_view line, text_entry *decoded, parsed_chunk *chunk)>;

// A line of the text form: its entry, under its key_hash; the header, the
// end line and other comments are noted or passed over.
bool parse_text_form_line(std::string_view line, text_entry *decoded, parsed_chunk *chunk);

class text_chunks {
public:
    // Reads the descriptor `fd` from its position, named `name` in
    // messages; both must outlive the reader. At most `in_flight` chunks
    // are parsed at once, 1 on the caller's thread alone; 0 for as many
    // as the machine's CPUs, up to sixteen. Each line goes to `parse_line`.
    text_chunks(int fd, const std::string &name, size_t in_flight = 0,
                line_parser parse_line = parse_text_form_line);
    text_chunks(const text_chunks &) = delete;
    text_chunks &operator=(const text_chunks &) = delete;

    // The next chunk, parsed; null at the end. Valid until the next call.
    // A last line without its line break, and a failed read, come as a
    // chunk's refusal, after the lines before them.
    const parsed_chunk *next();
    // The chunk that next() gave last, the caller's to keep for its
    // entries: its lines are wiped, and their block is the reader's again.
    // Null when there is none, or it was kept already.
    std::unique_ptr<parsed_chunk> keep_current();

private:
    // A chunk and its parsing, which is waited for as it goes, before the
    // chunk does.
    struct pending {
        std::unique_ptr<parsed_chunk> chunk;
        queued_job parsed;
    };
    // What reading a chunk's lines refused, given after its lines: a
    // failed read or a last line cut short; status 0 for nothing.
    struct read_refusal {
        int status = 0;
        std::string message;
    };
    void start_next();
    bool read_lines(parsed_chunk *chunk, read_refusal *refused);

    int fd_;
    const std::string &name_;
    size_t in_flight_;
    line_parser parse_line_;
    worker_threads workers_;  // outlives the chunks parsed on them
    filled_block carried_;  // bytes read past the last whole line
    bool at_end_ = false;
    bool drained_ = false;  // the last read took all the stream had
    bool first_ = true;
    std::deque<pending> pending_;
    std::unique_ptr<parsed_chunk> current_;
    // Chunks handed out, cleared: the next ones reuse their blocks, which
    // are then in memory already.
    std::vector<std::unique_ptr<parsed_chunk>> spare_;
};

}  // namespace kwi_tool

#endif
