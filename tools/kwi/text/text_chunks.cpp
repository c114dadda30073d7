// SPDX-License-Identifier: MIT
#include "text_chunks.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "entry_layout.h"
#include "entry_model.h"
#include "files.h"
#include "status.h"
#include "text_form.h"

namespace kwi_tool {

namespace {

// A chunk is about this many bytes of whole lines: some thousands of
// entries, so that handing it over costs little beside parsing it, and a
// few of them in flight stay small.
constexpr size_t chunk_bytes = size_t{1} << 20;
constexpr size_t read_bytes = size_t{64} * 1024;
constexpr size_t most_in_flight = 16;
constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";

// One line, its line break dropped, to `parse_line`; false at a refusal,
// which is noted.
bool parse_line(std::string_view text, const std::string &name, const line_parser &parse_line,
                text_entry *decoded, parsed_chunk *chunk)
{
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (text.find('\r') != std::string_view::npos) {
        chunk->refuse(status_usage, name + ": a carriage return inside a line: lines must end in a line "
                                           "feed (or CR LF), not in a carriage return alone", true);
        return false;
    }
    if (chunk->first && chunk->line_count == 0 && text.rfind(byte_order_mark, 0) == 0)
        text.remove_prefix(byte_order_mark.size());
    return parse_line(text, decoded, chunk);
}

// Parses the chunk's lines up to the first refusal.
void parse_chunk(parsed_chunk *chunk, const std::string &name, const line_parser &parse)
{
    // An entry takes at most a third more bytes than its line: room for
    // them all at once.
    chunk->encoded.room_for(chunk->lines.used + chunk->lines.used / 2);
    text_entry decoded;
    const char *at = chunk->lines.block.data();
    const char *const end = at + chunk->lines.used;
    while (at != end) {
        const auto *line_break = static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(end - at)));
        if (!parse_line(std::string_view(at, static_cast<size_t>(line_break - at)), name, parse, &decoded, chunk))
            return;
        ++chunk->line_count;
        at = line_break + 1;
    }
}

}  // namespace

void parsed_chunk::add_entry(const KwiAuth &entry, uint64_t hash)
{
    const size_t size = encoded_size(entry);
    encode_entry(entry, encoded.room_for(size));
    encoded.used += size;
    entry_lines.push_back(line_count);
    key_hashes.push_back(hash);
}

void parsed_chunk::refuse(int refused_status, std::string refusal, bool refusal_whole)
{
    status = refused_status;
    failed_line = line_count;
    whole = refusal_whole;
    message = std::move(refusal);
}

void parsed_chunk::fail_if_refused(const std::string &name, uint64_t first_line) const
{
    if (status != 0)
        fail(status, whole ? message : line_place(name, first_line + failed_line) + message);
}

void parsed_chunk::clear()
{
    lines.shrink_to(0);
    encoded.shrink_to(0);
    entry_lines.clear();
    key_hashes.clear();
    notes.clear();
    line_count = 0;
    first = header = end = whole = false;
    status = 0;
    failed_line = 0;
    message.clear();
}

bool parse_text_form_line(std::string_view text, text_entry *decoded, parsed_chunk *chunk)
{
    chunk->header = chunk->header || text == text_form_header;
    chunk->end = chunk->end || text == text_form_end;
    if (is_comment(text))
        return true;
    const line_words words(text);
    if (words.size() != 5) {
        chunk->refuse(status_usage, "an entry is FAMILY ADDRESS SELECTOR METHOD DATA, not "
                                        + std::to_string(words.size()) + " words", false);
        return false;
    }
    try {
        parse_entry_words(words.data(), decoded);
    } catch (const command_error &e) {
        chunk->refuse(e.status, e.message, e.status != status_usage);
        return false;
    }
    chunk->add_entry(decoded->entry, key_hash(decoded->entry));
    return true;
}

size_t chunks_in_flight()
{
    const unsigned cpus = std::thread::hardware_concurrency();
    return std::max<size_t>(1, std::min<size_t>(most_in_flight, cpus));
}

KwiAuth encoded_entry_at(const filled_block &encoded, size_t *offset)
{
    kwi::detail::entry_view seen{};
    const auto *bytes = reinterpret_cast<const unsigned char *>(encoded.block.data()) + *offset;
    // Only whole entries were put there: the view cannot fail.
    kwi::detail::view_entry(bytes, encoded.used - *offset, &seen);
    *offset += seen.size;
    const auto text = [](const kwi::detail::counted_view &v) {
        return std::string_view(reinterpret_cast<const char *>(v.bytes), v.length);
    };
    return entry_view(seen.family, text(seen.address), text(seen.selector), text(seen.name), text(seen.data));
}

text_chunks::text_chunks(int fd, const std::string &name, size_t in_flight, line_parser parse_line)
    : fd_(fd), name_(name), in_flight_(in_flight != 0 ? in_flight : chunks_in_flight()),
      parse_line_(std::move(parse_line)), workers_(in_flight_ > 1 ? in_flight_ : 0)
{
}

// Reads whole lines into the chunk, with the bytes carried from the last
// read first; the bytes after the last line break are carried to the
// next. False at the end, where nothing was left to read. A failed read,
// or a last line without its line break, is noted in `refused`.
bool text_chunks::read_lines(parsed_chunk *chunk, read_refusal *refused)
{
    filled_block &bytes = chunk->lines;
    bytes.room_for(std::max(chunk_bytes, carried_.used + read_bytes));
    bytes.append(carried_.block.data(), carried_.used);
    carried_.shrink_to(0);
    size_t searched = bytes.used;  // a carried line holds no line break
    size_t whole = 0;              // the bytes up to the last line break
    drained_ = false;
    while (!at_end_ && (whole == 0 || bytes.used < chunk_bytes)) {
        const size_t wanted = std::max(read_bytes, bytes.block.size() - bytes.used);
        const int64_t got = os::read_some(fd_, bytes.room_for(wanted), wanted);
        if (got < 0)
            *refused = {status_file, name_ + ": read failed: " + cause(errno)};
        at_end_ = got <= 0;
        bytes.used += static_cast<size_t>(std::max<int64_t>(got, 0));
        for (size_t at = bytes.used; at > searched; --at)
            if (bytes.block.data()[at - 1] == '\n') {
                whole = at;
                break;
            }
        searched = bytes.used;
        // A read that took less than it could is all a pipe has for now:
        // its lines are parsed at once, not when more come.
        drained_ = got >= 0 && static_cast<size_t>(got) < wanted;
        if (whole != 0 && drained_)
            break;
    }
    carried_.append(bytes.block.data() + whole, bytes.used - whole);
    bytes.shrink_to(whole);
    if (at_end_ && carried_.used != 0 && refused->status == 0)
        *refused = {status_usage, name_ + ": the last line has no line break, as when its producer "
                                          "stopped mid-line; nothing was changed"};
    return whole != 0 || refused->status != 0;
}

// Reads the next chunk and has it parsed: on a thread of its own, unless
// it is the whole of what is left and nothing else is being parsed, or no
// thread can be had.
void text_chunks::start_next()
{
    std::unique_ptr<parsed_chunk> chunk;
    if (spare_.empty()) {
        chunk = std::make_unique<parsed_chunk>();
    } else {
        chunk = std::move(spare_.back());
        spare_.pop_back();
    }
    chunk->first = first_;
    first_ = false;
    read_refusal refused;
    if (!read_lines(chunk.get(), &refused))
        return;
    parsed_chunk *const parsing = chunk.get();
    const std::string &name = name_;
    const line_parser &parse_line = parse_line_;
    const auto parse = [parsing, &name, &parse_line, refused] {
        parse_chunk(parsing, name, parse_line);
        // What the read refused comes after the lines read before it.
        if (parsing->status == 0 && refused.status != 0)
            parsing->refuse(refused.status, refused.message, true);
    };
    // The last chunk, alone, is parsed on this thread.
    queued_job parsed = at_end_ && pending_.empty() ? queued_job::deferred(parse) : workers_.run(parse);
    pending_.push_back({std::move(chunk), std::move(parsed)});
}

std::unique_ptr<parsed_chunk> text_chunks::keep_current()
{
    if (!current_)
        return nullptr;
    auto spare = std::make_unique<parsed_chunk>();
    current_->lines.shrink_to(0);
    swap(spare->lines.block, current_->lines.block);
    spare_.push_back(std::move(spare));
    return std::move(current_);
}

const parsed_chunk *text_chunks::next()
{
    if (current_) {
        current_->clear();
        spare_.push_back(std::move(current_));
    }
    // A stream that had no more for now is read again only when nothing
    // is left to hand out: its lines are not held back behind a read that
    // waits.
    while (!at_end_ && pending_.size() < in_flight_ && !(drained_ && !pending_.empty()))
        start_next();
    if (pending_.empty())
        return nullptr;
    pending &oldest = pending_.front();
    oldest.parsed.get();
    current_ = std::move(oldest.chunk);
    pending_.pop_front();
    return current_.get();
}

}  // namespace kwi_tool
