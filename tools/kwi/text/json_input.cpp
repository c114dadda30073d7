// SPDX-License-Identifier: MIT
#include "json_input.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

// simdjson's checks for its own development (on by default in a build
// without NDEBUG) use a table whose allocation is not checked: with no
// memory to be had, they would crash where kwi reports the lack.
#define SIMDJSON_DEVELOPMENT_CHECKS 0
#include <simdjson.h>

#include "arguments.h"
#include "entry_model.h"
#include "json_text.h"
#include "status.h"
#include "text_chunks.h"
#include "worker_threads.h"

namespace kwi_tool {

namespace {

namespace ondemand = simdjson::ondemand;

// The input, in a block that is wiped when it goes, with the spare bytes
// the parser may read past the end: a window of it at a time, or its rest
// whole.
class json_source {
public:
    json_source(FILE *in, const std::string &name) : in_(in), name_(name) {}
    char *begin() const { return bytes_.data(); }
    char *end() const { return bytes_.data() + filled_; }
    bool ended() const { return ended_; }
    // The offset in the input of a byte of the window.
    uint64_t offset_of(const char *at) const { return dropped_ + static_cast<uint64_t>(at - begin()); }
    // Drops the bytes before `keep`, then reads until the window holds
    // `want` bytes or the input ends.
    void advance(const char *keep, size_t want)
    {
        drop_before(keep);
        read_into(want);
    }
    // Drops the bytes before `keep`, then reads the rest of the input.
    void read_rest(const char *keep);
    size_t room_for_rest(size_t otherwise) const;

private:
    void drop_before(const char *keep);
    void read_into(size_t room);

    FILE *in_;
    const std::string &name_;
    secret_block bytes_;
    size_t filled_ = 0;
    uint64_t dropped_ = 0;  // the input's bytes before the window's
    bool ended_ = false;
};

// Reads until the window holds `room` bytes or the input ends.
void json_source::read_into(size_t room)
{
    if (bytes_.size() < room + simdjson::SIMDJSON_PADDING)
        bytes_.grow(room + simdjson::SIMDJSON_PADDING, filled_);
    if (!ended_ && filled_ < room) {
        filled_ += fread(end(), 1, room - filled_, in_);
        ended_ = filled_ < room;
    }
    if (ferror(in_))
        fail(status_file, name_ + ": read failed: " + cause(errno));
    // The parser may read the padding past the end: it holds no stale bytes.
    memset(end(), 0, simdjson::SIMDJSON_PADDING);
}

// The bytes kept move to the window's start; their old places are
// overwritten by what is read next, or wiped with the block.
void json_source::drop_before(const char *keep)
{
    if (keep == begin())
        return;  // also before the first read, when there is no block
    const size_t kept = static_cast<size_t>(end() - keep);
    memmove(begin(), keep, kept);
    dropped_ += static_cast<uint64_t>(keep - begin());
    filled_ = kept;
}

void json_source::read_rest(const char *keep)
{
    drop_before(keep);
    if (ended_)
        return;
    size_t room = room_for_rest(bytes_.size() > size_t{64} * 1024 ? bytes_.size() : size_t{64} * 1024);
    for (read_into(room); !ended_; read_into(room))
        room *= 2;
}

// Room for the rest of a regular file and one more byte, so that its end
// is seen in one pass; `otherwise` for other streams, which grow as they
// are read.
size_t json_source::room_for_rest(size_t otherwise) const
{
    struct stat status;
    if (fstat(fileno(in_), &status) != 0 || !S_ISREG(status.st_mode))
        return otherwise;
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    const uint64_t read = dropped_ + filled_;
    return size < read ? otherwise : filled_ + static_cast<size_t>(size - read) + 1;
}

// The members of one entry object that make the entry.
struct entry_members {
    std::optional<uint16_t> family;
    // Address, selector, method: as the arguments, then as plain hex; views
    // of the source, or of the decoded text where the string has escapes.
    std::optional<std::string_view> strings[3];
    std::optional<std::string_view> hex[3];
    std::optional<std::string_view> data;  // its hex
    std::optional<uint16_t> data_length;  // when given, it must agree with the data
};

const char *const string_refusal = "a string with a control character, an unknown escape or a lone surrogate";

// What a refusal by the parser says; running out of memory is not a
// refusal of the input.
std::string json_error_text(simdjson::error_code error)
{
    switch (error) {
    case simdjson::MEMALLOC:
        throw std::bad_alloc();
    case simdjson::EMPTY:
        return "no JSON: the input holds only white space";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
    case simdjson::UNCLOSED_STRING:
        return "the input ends before the JSON does";
    case simdjson::UNESCAPED_CHARS:
        return string_refusal;
    case simdjson::CAPACITY:
        return "more JSON than one document may hold (4 GiB)";
    case simdjson::DEPTH_ERROR:
        return "nested deeper than an entry";
    default:
        return std::string("not JSON here (") + simdjson::error_message(error) + ")";
    }
}

// The members kwi reads, by number: the strings (0-2), their hex (3-5).
enum member_kind {
    address, selector, method, address_hex, selector_hex, method_hex, family, data, data_length, other
};
constexpr std::string_view member_names[other] = {"address",     "selector",     "method",
                                                  "address_hex", "selector_hex", "method_hex",
                                                  "family",      "data",         "data_length"};

// Whether `key` is the name of member `kind`; `other` if not.
constexpr member_kind if_named(std::string_view key, member_kind kind)
{
    return key == member_names[kind] ? kind : other;
}

// Which member `key` names: told by its length, and its first letter where
// two names share one, so that it is compared with one name at most.
member_kind member_named(std::string_view key)
{
    switch (key.size()) {
    case 4:
        return if_named(key, data);
    case 6:
        return key[0] == 'f' ? if_named(key, family) : if_named(key, method);
    case 7:
        return if_named(key, address);
    case 8:
        return if_named(key, selector);
    case 10:
        return if_named(key, method_hex);
    case 11:
        return key[0] == 'a' ? if_named(key, address_hex) : if_named(key, data_length);
    case 12:
        return if_named(key, selector_hex);
    default:
        return other;
    }
}

// Reads the entries of one document that lies in bytes it is shown: the
// parser finds the structure and checks the UTF-8 and the literals; the
// strings are decoded here, from those bytes, so that no secret is copied
// into the parser's own memory. One such reader serves one thread.
class slice_parser {
public:
    slice_parser(const std::string &name, bool plain_first) : name_(name), plain_first_(plain_first) {}
    // The bytes documents are read from: [begin, end), with the parser's
    // padding after them, `begin` being byte `base` of the input.
    void look_at(const char *begin, const char *end, uint64_t base)
    {
        view_begin_ = begin;
        view_end_ = end;
        view_base_ = base;
    }
    bool read_document(char *begin, char *end, bool tentative,
                       const std::function<void(const text_entry &)> &each);

private:
    enum class pass_end { refused, read, needs_care };
    pass_end read_pass(char *begin, char *end, bool tentative, bool careful, uint64_t *plain_entries,
                       const std::function<void(const text_entry &)> &each);
    bool read_plain_array(const char *begin, const char *end, uint64_t *plain_entries,
                          const std::function<void(const text_entry &)> &each);
    bool read_plain_object(const char **at, const char *end, const std::function<void(const text_entry &)> &each);
    bool plain_member(member_kind which, const char **at, const char *end, entry_members *m) const;
    [[noreturn]] void refuse(const char *at, const std::string &what) const;
    void check(simdjson::error_code error, const char *at) const;
    // check(), with the place asked for only when there is an error.
    void check_here(simdjson::error_code error)
    {
        if (error != simdjson::SUCCESS)
            check(error, here());
    }
    const char *here() { return doc_.current_location().value_unsafe(); }
    void read_object(ondemand::object object, const std::function<void(const text_entry &)> &each);
    bool take_member(member_kind which, std::string_view key);
    void read_member(member_kind which, ondemand::value value, entry_members *m);
    uint16_t whole_number(ondemand::value value);
    std::string_view string_member(ondemand::value value, secret_string *storage);
    std::string_view string_token(ondemand::value value);
    void check_other_value(ondemand::value value);
    const text_entry &entry_of(const entry_members &m, const char *at);
    std::string_view key_bytes(const entry_members &m, int i, const char *at, secret_bytes *decoded);

    const std::string &name_;
    const bool plain_first_;
    const char *view_begin_ = nullptr;
    const char *view_end_ = nullptr;
    uint64_t view_base_ = 0;
    const char *document_ = nullptr;  // where the document being read begins
    ondemand::parser parser_;
    ondemand::document doc_;
    unsigned members_seen_ = 0;
    std::vector<std::string> others_seen_;  // the other members' names in this object
    secret_string scratch_;      // an unused member's string, decoded
    secret_string data_text_;    // the data's hex where it has escapes
    text_entry entry_{};         // the entry handed out, its blocks reused
    secret_string decoded_[6];  // the string members with escapes, decoded
};

// A slice of the array copied out of the window, "[" its objects "]", and
// read on a thread of its own: taken only when it is read whole, without
// a fault.
struct slice_job {
    filled_block bytes;  // with the parser's padding after them
    uint64_t begin = 0;  // where it begins in the input
    uint64_t cut = 0;    // where it ends: the comma the next one begins at
    filled_block encoded;  // its entries, in the file format, in order
    std::vector<uint64_t> key_hashes;  // each entry's
    size_t entries = 0;
    bool read = false;
    slice_parser *parser = nullptr;
    queued_job parsed;  // goes first, waiting for the thread
};

// The input read a window at a time, its array in slices.
class entry_document {
public:
    entry_document(FILE *in, const std::string &name, size_t slice_bytes, bool plain_first, size_t in_flight,
                   const json_slice_hook &before_slice)
        : source_(in, name), name_(name), plain_first_(plain_first), slice_size_(slice_bytes),
          in_flight_(in_flight != 0 ? in_flight : chunks_in_flight()), workers_(in_flight_),
          before_slice_(before_slice), serial_(name, plain_first)
    {
    }
    void read(const std::function<void(const text_entry &)> &each);

private:
    char *read_slices(const std::function<void(const text_entry &)> &each);
    char *read_slices_alone(uint64_t begin, const std::function<void(const text_entry &)> &each);
    bool start_slice(std::deque<std::unique_ptr<slice_job>> &pending, uint64_t *next);
    char *slice_window_end(uint64_t begin, uint64_t keep);
    char *cut_after(uint64_t begin, uint64_t keep);
    void hand_out(const slice_job &job, const std::function<void(const text_entry &)> &each);
    char *at(uint64_t offset) const
    {
        return source_.begin() + (offset - source_.offset_of(source_.begin()));
    }
    // The serial reader, shown the window up to `end`.
    slice_parser &in_window(const char *end)
    {
        serial_.look_at(source_.begin(), end, source_.offset_of(source_.begin()));
        return serial_;
    }

    json_source source_;
    const std::string &name_;
    const bool plain_first_;
    // An array of entries is read in slices of about slice_size_, in a
    // window that holds several, so that what is moved to its start before
    // it is filled again is a small part of what it read.
    const size_t slice_size_;
    size_t window_size() const { return 8 * slice_size_; }
    size_t in_flight_;
    worker_threads workers_;
    const json_slice_hook before_slice_;
    // The window a reading one slice at a time would have: where it ends,
    // and whether the input ends within it. The window holds at least that.
    uint64_t slice_window_end_ = 0;
    bool slice_window_ended_ = false;
    slice_parser serial_;
    std::vector<std::unique_ptr<slice_parser>> parsers_;  // of the slices' threads
    std::vector<slice_parser *> idle_;
    text_entry handed_{};
};

void slice_parser::refuse(const char *at, const std::string &what) const
{
    const char *const place = at >= view_begin_ && at <= view_end_ ? at : view_end_;
    const uint64_t offset = view_base_ + static_cast<uint64_t>(place - view_begin_);
    fail(status_usage, name_ + ", byte " + std::to_string(offset) + ": " + what);
}

void slice_parser::check(simdjson::error_code error, const char *at) const
{
    if (error == simdjson::SUCCESS)
        return;
    // The first pass over the whole text says what it found, not where. A
    // document begins where the text before it holds no string or entry
    // left open, so the text from there tells it.
    const char *const begin = document_;
    const size_t size = static_cast<size_t>(view_end_ - begin);
    if (error == simdjson::UTF8_ERROR)
        refuse(begin + first_invalid_utf8(begin, size), "a string that is not UTF-8 (JSON text is UTF-8)");
    if (error == simdjson::UNESCAPED_CHARS)
        refuse(begin + first_raw_control_character(begin, size), string_refusal);
    if (error == simdjson::INCOMPLETE_ARRAY_OR_OBJECT || error == simdjson::UNCLOSED_STRING) {
        // Either the text is cut short, or more follows its one value.
        const size_t value_end = end_of_first_value(begin, size);
        if (value_end < size)
            refuse(begin + value_end, "more follows the entries");
        at = view_end_;
    }
    refuse(at, json_error_text(error));
}

// Whether the comma at `comma` stands between two objects: "}" before it
// and "{" after it, blanks aside. It may still lie inside a string.
bool between_objects(const char *comma, const char *begin, const char *end)
{
    const char *before = comma - 1;
    while (before > begin && is_json_space(*before))
        --before;
    const char *after = comma + 1 + json_space_run(comma + 1, static_cast<size_t>(end - comma - 1));
    return before > begin && *before == '}' && after < end && *after == '{';
}

// A comma between two objects, the last one before `around` or else the
// first one after it; nullptr when there is none.
char *object_separator(char *begin, char *around, char *end)
{
    for (char *at = around - 1; at > begin; --at)
        if (*at == ',' && between_objects(at, begin, end))
            return at;
    for (char *at = around; at < end; ++at) {
        at = static_cast<char *>(memchr(at, ',', static_cast<size_t>(end - at)));
        if (at == nullptr)
            return nullptr;
        if (between_objects(at, begin, end))
            return at;
    }
    return nullptr;
}

// The input is read a window at a time, and each slice of it that ends
// at a comma between two objects is parsed on its own: the comma becomes
// "]" for the slice, then "[" for the next. A comma that lay in a string
// leaves the slice with an unclosed string, which the parser refuses before
// any entry is read: the rest is then read whole as one document, as is a
// slice the parser refuses for any other reason, so that what is refused
// is told as it would be of the whole. Input with several faults may be
// told by one that an earlier slice holds, where the whole's first pass
// would name another (a string left open further on): refused either way.
void entry_document::read(const std::function<void(const text_entry &)> &each)
{
    const size_t rest = source_.room_for_rest(window_size());
    source_.advance(source_.begin(), rest < window_size() ? rest : window_size());
    const char *const first
        = source_.begin() + json_space_run(source_.begin(), static_cast<size_t>(source_.end() - source_.begin()));
    char *const begin = first < source_.end() && *first == '[' ? read_slices(each) : source_.begin();
    source_.read_rest(begin);
    in_window(source_.end()).read_document(source_.begin(), source_.end(), false, each);
}

// Reads the slices of the array the window begins with, but the last;
// returns where the rest begins. A few slices are read at once, each on a
// thread of its own, and their entries handed out in order. At the first
// slice not read whole (a fault, or a comma that lay in a string), the
// others are dropped, the window is as a reading one slice at a time left
// it, and that reading goes on from there: what is read and refused is
// that reading's.
char *entry_document::read_slices(const std::function<void(const text_entry &)> &each)
{
    const uint64_t first = source_.offset_of(source_.begin());
    slice_window_end_ = source_.offset_of(source_.end());
    slice_window_ended_ = source_.ended();
    if (in_flight_ < 2)
        return read_slices_alone(first, each);
    std::deque<std::unique_ptr<slice_job>> pending;
    uint64_t next = first;
    for (;;) {
        while (pending.size() < in_flight_ && start_slice(pending, &next)) {
        }
        if (pending.empty())
            return at(next);
        slice_job &oldest = *pending.front();
        oldest.parsed.wait();
        if (!oldest.read) {
            const uint64_t from = oldest.begin;
            for (const auto &job : pending)
                *at(job->cut) = ',';
            pending.clear();
            return read_slices_alone(from, each);
        }
        hand_out(oldest, each);
        idle_.push_back(oldest.parser);
        pending.pop_front();
    }
}

// Reads the slice on its own, its entries encoded beside it; any fault
// leaves it unread, to be read again one slice at a time, which tells why.
void read_slice(slice_job *job)
{
    char *const bytes = job->bytes.block.data();
    char *const end = bytes + job->bytes.used;
    job->parser->look_at(bytes, end, job->begin);
    try {
        job->read = job->parser->read_document(bytes, end, true, [job](const text_entry &e) {
            const size_t size = encoded_size(e.entry);
            encode_entry(e.entry, job->encoded.room_for(size));
            job->encoded.used += size;
            job->key_hashes.push_back(key_hash(e.entry));
            ++job->entries;
        });
    } catch (...) {
        job->read = false;
    }
}

// Copies the next slice out of the window, from `*next`, and has it read;
// false where a reading one slice at a time would read the rest whole.
bool entry_document::start_slice(std::deque<std::unique_ptr<slice_job>> &pending, uint64_t *next)
{
    char *const cut = cut_after(*next, pending.empty() ? *next : pending.front()->begin);
    if (cut == nullptr)
        return false;
    char *const begin = at(*next);
    auto job = std::make_unique<slice_job>();
    const size_t size = static_cast<size_t>(cut + 1 - begin);
    memset(job->bytes.room_for(size + simdjson::SIMDJSON_PADDING) + size, 0, simdjson::SIMDJSON_PADDING);
    job->bytes.append(begin, size);
    job->bytes.block.data()[size - 1] = ']';
    job->begin = *next;
    job->cut = source_.offset_of(cut);
    *cut = '[';  // as a reading one slice at a time leaves it
    *next = job->cut;
    if (idle_.empty()) {
        parsers_.push_back(std::make_unique<slice_parser>(name_, plain_first_));
        idle_.push_back(parsers_.back().get());
    }
    job->parser = idle_.back();
    idle_.pop_back();
    slice_job *const reading = job.get();
    job->parsed = workers_.run([reading] { read_slice(reading); });
    pending.push_back(std::move(job));
    return true;
}

void entry_document::hand_out(const slice_job &job, const std::function<void(const text_entry &)> &each)
{
    if (before_slice_)
        before_slice_(job.encoded, job.key_hashes);
    size_t offset = 0;
    for (size_t i = 0; i < job.entries; ++i) {
        handed_.entry = encoded_entry_at(job.encoded, &offset);
        each(static_cast<const text_entry &>(handed_));
    }
}

// Where a reading one slice at a time would have its window end, at
// `begin`: it reads on to a window's size from there whenever fewer than
// two slices' bytes are left. The window holds at least that much, from
// `keep` on: several slices may lie before `begin`.
char *entry_document::slice_window_end(uint64_t begin, uint64_t keep)
{
    if (!slice_window_ended_ && slice_window_end_ - begin < 2 * slice_size_) {
        const uint64_t want = begin + window_size();
        if (source_.offset_of(source_.end()) < want && !source_.ended())
            source_.advance(at(keep), static_cast<size_t>(want - keep));
        const uint64_t end = source_.offset_of(source_.end());
        slice_window_ended_ = source_.ended() && end < want;
        slice_window_end_ = end < want ? end : want;
    }
    return at(slice_window_end_);
}

// The comma that ends the slice at `begin`, as a reading one slice at a
// time finds it in its window; nullptr when it would read the rest whole.
char *entry_document::cut_after(uint64_t begin, uint64_t keep)
{
    char *const end = slice_window_end(begin, keep);
    char *const from = at(begin);
    return static_cast<size_t>(end - from) > 2 * slice_size_ ? object_separator(from, from + slice_size_, end)
                                                              : nullptr;
}

// The slices from `begin` on, read one at a time, as read_slices does.
char *entry_document::read_slices_alone(uint64_t begin, const std::function<void(const text_entry &)> &each)
{
    for (;;) {
        char *const cut = cut_after(begin, begin);
        char *const from = at(begin);
        if (cut == nullptr)
            return from;
        *cut = ']';
        if (!in_window(at(slice_window_end_)).read_document(from, cut + 1, true, each)) {
            *cut = ',';
            return from;
        }
        *cut = '[';
        begin = source_.offset_of(cut);
    }
}

// Reads the entries of [begin, end): one object, or an array of them. When
// `tentative`, false if the parser refuses the text before any is read.
// An array's objects are first read from their text, as plain objects; at
// the first that is not plain, the document is read again carefully, past
// the entries already given, so that what it holds is read or refused as
// the careful reading alone would.
bool slice_parser::read_document(char *begin, char *end, bool tentative,
                                   const std::function<void(const text_entry &)> &each)
{
    uint64_t plain_entries = 0;
    pass_end read = pass_end::needs_care;
    if (plain_first_)
        read = read_pass(begin, end, tentative, false, &plain_entries, each);
    if (read == pass_end::needs_care)
        read = read_pass(begin, end, tentative, true, &plain_entries, each);
    return read == pass_end::read;
}

// One reading of the document, which the parser has checked for UTF-8
// and control characters as it opened it. Not `careful`: reads a plain
// array of plain objects from its text, counting them in `plain_entries`,
// and stops at the first thing that is not plain. `careful`: reads every
// object the parser's way, past the first `plain_entries`.
slice_parser::pass_end slice_parser::read_pass(char *begin, char *end, bool tentative, bool careful,
                                                   uint64_t *plain_entries,
                                                   const std::function<void(const text_entry &)> &each)
{
    document_ = begin;
    const size_t size = static_cast<size_t>(end - begin);
    const size_t room = static_cast<size_t>(view_end_ - begin) + simdjson::SIMDJSON_PADDING;
    const simdjson::error_code opened = parser_.iterate(begin, size, room).get(doc_);
    if (tentative && opened != simdjson::SUCCESS && opened != simdjson::MEMALLOC)
        return pass_end::refused;
    check(opened, begin);
    ondemand::json_type type = ondemand::json_type::null;
    check(doc_.type().get(type), here());
    if (!careful) {
        // The parser's checks of the array as a whole (its end, what follows
        // it) come before any entry, as in the careful reading.
        ondemand::array array;
        return type == ondemand::json_type::array && doc_.get_array().get(array) == simdjson::SUCCESS
                       && read_plain_array(begin, end, plain_entries, each)
                   ? pass_end::read
                   : pass_end::needs_care;
    }
    if (type == ondemand::json_type::object) {
        ondemand::object object;
        check(doc_.get_object().get(object), here());
        read_object(object, each);
    } else if (type == ondemand::json_type::array) {
        ondemand::array array;
        check(doc_.get_array().get(array), here());
        uint64_t passed = 0;
        for (auto element : array) {
            ondemand::value value;
            check_here(element.get(value));
            ondemand::object object;
            if (value.get_object().get(object) != simdjson::SUCCESS)
                refuse(here(), "an entry expected: an object");
            if (passed < *plain_entries) {
                std::string_view read_already;
                check_here(object.raw_json().get(read_already));
                ++passed;
            } else {
                read_object(object, each);
            }
        }
    } else {
        refuse(here(), "'[' or '{' expected");
    }
    const char *after = nullptr;
    if (doc_.current_location().get(after) == simdjson::SUCCESS)
        refuse(after, "more follows the entries");
    return pass_end::read;
}

namespace {

const char *past_space(const char *at, const char *end)
{
    return at + json_space_run(at, static_cast<size_t>(end - at));
}

// The number at `*at` when it is a whole number from 0 to 65535 written
// in digits alone, with `*at` moved past it.
std::optional<uint16_t> plain_number(const char **at, const char *end)
{
    const char *const first = *at;
    const char *digit = first;
    uint32_t number = 0;
    while (digit < end && *digit >= '0' && *digit <= '9' && digit - first < 6)
        number = 10 * number + static_cast<uint32_t>(*digit++ - '0');
    const ptrdiff_t digits = digit - first;
    if (digits == 0 || digits > 5 || (digits > 1 && *first == '0') || number > 65535)
        return std::nullopt;
    *at = digit;
    return static_cast<uint16_t>(number);
}

}  // namespace

// One member's value, read from `*at` on as a plain object's; false when
// it is not plain.
bool slice_parser::plain_member(member_kind which, const char **at, const char *end, entry_members *m) const
{
    if (which == family || which == data_length) {
        const std::optional<uint16_t> number = plain_number(at, end);
        (which == family ? m->family : m->data_length) = number;
        return number.has_value();
    }
    const std::string_view text = json_plain_string(at, end);
    if (text.data() == nullptr)
        return false;
    if (which == data)
        m->data = text;
    else if (which >= address_hex)
        m->hex[which - address_hex] = text;
    else
        m->strings[which] = text;
    return true;
}

// The array at `begin` read from its text when it is plain: "[", objects
// that read_plain_object takes, "," between them, "]" and the end, blanks
// aside. False at the first thing that is not, having given the entries
// before it, counted in `plain_entries`.
bool slice_parser::read_plain_array(const char *begin, const char *end, uint64_t *plain_entries,
                                      const std::function<void(const text_entry &)> &each)
{
    const char *at = past_space(begin, end);
    if (at >= end || *at != '[')
        return false;
    for (at = past_space(at + 1, end);; at = past_space(at + 1, end)) {
        if (at >= end || *at != '{' || !read_plain_object(&at, end, each))
            return false;
        ++*plain_entries;
        if (at < end && *at == ']')
            return past_space(at + 1, end) == end;
        if (at >= end || *at != ',')
            return false;
    }
}

// The entry object at `*at` read from its text when it is plain: members
// that kwi reads, each once, their names and strings without escapes,
// their numbers in digits alone, as kwi's export writes them; `*at` moves
// to what follows it, blanks aside. False, having given nothing, for any
// other object, fault or not.
bool slice_parser::read_plain_object(const char **at, const char *end,
                                       const std::function<void(const text_entry &)> &each)
{
    const char *next = past_space(*at + 1, end);
    entry_members members;
    members_seen_ = 0;
    for (;; next = past_space(next + 1, end)) {
        const std::string_view name = json_plain_string(&next, end);
        if (name.data() == nullptr)
            return false;
        next = past_space(next, end);
        if (next >= end || *next != ':')
            return false;
        next = past_space(next + 1, end);
        const member_kind which = member_named(name);
        const unsigned bit = 1u << which;  // as take_member marks it
        if (which == other || (members_seen_ & bit) != 0)
            return false;
        members_seen_ |= bit;
        if (!plain_member(which, &next, end, &members))
            return false;
        next = past_space(next, end);
        if (next < end && *next == '}')
            break;
        if (next >= end || *next != ',')
            return false;
    }
    *at = past_space(next + 1, end);
    each(entry_of(members, *at));
    return true;
}

void slice_parser::read_object(ondemand::object object,
                                 const std::function<void(const text_entry &)> &each)
{
    entry_members members;
    members_seen_ = 0;
    others_seen_.clear();
    for (auto member : object) {
        ondemand::field field;
        check_here(std::move(member).get(field));
        const char *const key_at = field.key().raw() - 1;
        std::string key;
        const std::string_view name = json_key(key_at, view_end_, &key);
        if (name.data() == nullptr)
            refuse(key_at, "a member's name holds a control character or an unknown escape");
        const member_kind which = member_named(name);
        if (!take_member(which, name))
            refuse(key_at, "the member \"" + std::string(name) + "\" appears twice in one entry");
        read_member(which, field.value(), &members);
    }
    each(entry_of(members, here()));
}

// False when the object already had a member of this name.
bool slice_parser::take_member(member_kind which, std::string_view key)
{
    if (which != other) {
        const bool fresh = (members_seen_ & 1u << which) == 0;
        members_seen_ |= 1u << which;
        return fresh;
    }
    for (const std::string &seen : others_seen_)
        if (seen == key)
            return false;
    others_seen_.emplace_back(key);
    return true;
}

void slice_parser::read_member(member_kind which, ondemand::value value, entry_members *m)
{
    switch (which) {
    case family:
    case data_length:
        (which == family ? m->family : m->data_length) = whole_number(value);
        return;
    case address:
    case selector:
    case method:
        m->strings[which] = string_member(value, &decoded_[which]);
        return;
    case address_hex:
    case selector_hex:
    case method_hex:
        m->hex[which - address_hex] = string_member(value, &decoded_[which]);
        return;
    case data:
        m->data = string_member(value, &data_text_);
        return;
    case other:
        check_other_value(value);
    }
}

uint16_t slice_parser::whole_number(ondemand::value value)
{
    const char *const at = here();
    const std::string_view token = value.raw_json_token();
    if (token.empty() || token[0] < '0' || token[0] > '9')
        refuse(at, "a whole number expected");
    if (token.find_first_of(".eE") != std::string_view::npos)
        refuse(at, "a whole number expected, without a fraction or an exponent");
    uint64_t number = 0;
    if (value.get_uint64().get(number) != simdjson::SUCCESS || number > 65535)
        refuse(at, token.size() > 1 && token[0] == '0' ? "not a JSON number (a leading zero)"
                                                       : "the number is above 65535");
    return static_cast<uint16_t>(number);
}

// A string member's text: a view of the source, or of `storage` where it
// has escapes.
std::string_view slice_parser::string_member(ondemand::value value, secret_string *storage)
{
    storage->clear();
    std::string_view text;
    if (!json_string_view(string_token(value), storage, &text))
        refuse(here(), string_refusal);  // the value is not consumed: here is still its place
    return text;
}

// The string's token, quotes included; a value of another kind is refused.
std::string_view slice_parser::string_token(ondemand::value value)
{
    // A value's token starts with the quote exactly when it is a string.
    const std::string_view token = value.raw_json_token();
    if (token.empty() || token[0] != '"')
        refuse(here(), "a string expected");
    return token;
}

// A member kwi does not use: read and checked, then dropped. An entry's
// members hold one value each, never an object or an array.
void slice_parser::check_other_value(ondemand::value value)
{
    const char *const at = here();
    ondemand::json_type type = ondemand::json_type::null;
    check(value.type().get(type), at);
    const std::string_view token = value.raw_json_token();
    bool valid = true;
    switch (type) {
    case ondemand::json_type::string:
        scratch_.clear();
        valid = decode_json_string(token, &scratch_);
        break;
    case ondemand::json_type::number:
        valid = json_number(token);
        break;
    case ondemand::json_type::boolean:
    case ondemand::json_type::null:
        valid = json_literal(token);
        break;
    default:
        refuse(at, "nested deeper than an entry: a member holds a string, a number, true, false or null");
    }
    if (!valid)
        refuse(at, "not a JSON value");
}

// String `i` of the key (address, selector, method): its hex member when
// there is one, decoded into `decoded`, else its text, which may be "hex:"
// and hex.
std::string_view slice_parser::key_bytes(const entry_members &m, int i, const char *at, secret_bytes *decoded)
{
    std::string_view hex;
    if (m.hex[i]) {
        hex = *m.hex[i];
    } else if (!m.strings[i]) {
        refuse(at, "an entry without its " + std::string(member_names[i]));
    } else if (m.strings[i]->substr(0, 4) == "hex:") {
        hex = m.strings[i]->substr(4);
    } else {
        require_length(m.strings[i]->size(), member_names[i].data());
        return *m.strings[i];
    }
    parse_hex_into(hex, member_names[m.hex[i] ? address_hex + i : i].data(), decoded);
    return {decoded->data(), decoded->size()};
}

const text_entry &slice_parser::entry_of(const entry_members &m, const char *at)
{
    if (!m.family)
        refuse(at, "an entry without a family");
    if (!m.data)
        refuse(at, "an entry without its data: list the file with --reveal");
    parse_hex_into(*m.data, "data", &entry_.data);
    if (m.data_length && *m.data_length != entry_.data.size())
        refuse(at, "an entry whose data_length (" + std::to_string(*m.data_length)
                       + ") is not the length of its data (" + std::to_string(entry_.data.size()) + ")");
    const std::string_view address = key_bytes(m, 0, at, &entry_.address);
    const std::string_view selector = key_bytes(m, 1, at, &entry_.selector);
    const std::string_view name = key_bytes(m, 2, at, &entry_.name);
    entry_.entry = entry_view(*m.family, address, selector, name, {entry_.data.data(), entry_.data.size()});
    return entry_;
}

}  // namespace

void read_json_entries(FILE *file, const std::string &name,
                       const std::function<void(const text_entry &)> &each, size_t slice_bytes,
                       bool plain_first, size_t in_flight)
{
    entry_document(file, name, slice_bytes, plain_first, in_flight, nullptr).read(each);
}

void read_json_entries(FILE *file, const std::string &name, const std::function<void(const text_entry &)> &each,
                       const json_slice_hook &before_slice)
{
    entry_document(file, name, json_slice_bytes, true, 0, before_slice).read(each);
}

}  // namespace kwi_tool
