// SPDX-License-Identifier: MIT
#include "json_input.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <optional>
#include <string_view>

// simdjson's checks for its own development (on by default in a build
// without NDEBUG) use a table whose allocation is not checked: with no
// memory to be had, they would crash where kwi reports the lack.
#define SIMDJSON_DEVELOPMENT_CHECKS 0
#include <simdjson.h>

#include "arguments.h"
#include "json_text.h"
#include "status.h"

namespace kwi_tool {

namespace {

namespace ondemand = simdjson::ondemand;

// The source whole, in a block that is wiped when it goes, with the spare
// bytes the parser may read past the end.
struct json_source {
    secret_block bytes;
    size_t size = 0;
};

json_source read_source(FILE *in, const std::string &name)
{
    json_source source;
    struct stat status;
    const bool sized = fstat(fileno(in), &status) == 0 && S_ISREG(status.st_mode);
    // One more byte than a regular file holds, so that its end is seen in
    // one pass; other streams grow as they are read.
    size_t room = sized ? static_cast<size_t>(status.st_size) + 1 : size_t{64} * 1024;
    for (;;) {
        source.bytes.grow(room + simdjson::SIMDJSON_PADDING, source.size);
        source.size += fread(source.bytes.data() + source.size, 1, room - source.size, in);
        if (source.size < room)
            break;
        room *= 2;
    }
    if (ferror(in))
        fail(status_file, name + ": read failed: " + cause(errno));
    // The parser may read the padding past the end: it holds no stale bytes.
    memset(source.bytes.data() + source.size, 0, source.bytes.size() - source.size);
    return source;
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

// Reads the entries of one document: the parser finds the structure and
// checks the UTF-8 and the literals; the strings are decoded here, from the
// source, so that no secret is copied into the parser's own memory.
class entry_document {
public:
    entry_document(const json_source &source, const std::string &name)
        : base_(source.bytes.data()), end_(base_ + source.size), name_(name)
    {
    }
    void read(const std::function<void(const text_entry &)> &each);

private:
    [[noreturn]] void refuse(const char *at, const std::string &what) const;
    void check(simdjson::error_code error, const char *at) const;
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

    const char *base_;
    const char *end_;
    const std::string &name_;
    ondemand::document doc_;
    unsigned members_seen_ = 0;
    std::vector<std::string> others_seen_;  // the other members' names in this object
    secret_string scratch_;      // an unused member's string, decoded
    secret_string data_text_;    // the data's hex where it has escapes
    text_entry entry_{};         // the entry handed out, its blocks reused
    secret_string decoded_[6];  // the string members with escapes, decoded
};

void entry_document::refuse(const char *at, const std::string &what) const
{
    const size_t offset = at >= base_ && at <= end_ ? static_cast<size_t>(at - base_)
                                                    : static_cast<size_t>(end_ - base_);
    fail(status_usage, name_ + ", byte " + std::to_string(offset) + ": " + what);
}

void entry_document::check(simdjson::error_code error, const char *at) const
{
    if (error == simdjson::SUCCESS)
        return;
    // The first pass over the whole text says what it found, not where.
    const size_t size = static_cast<size_t>(end_ - base_);
    if (error == simdjson::UTF8_ERROR)
        refuse(base_ + first_invalid_utf8(base_, size), "a string that is not UTF-8 (JSON text is UTF-8)");
    if (error == simdjson::UNESCAPED_CHARS)
        refuse(base_ + first_raw_control_character(base_, size), string_refusal);
    if (error == simdjson::INCOMPLETE_ARRAY_OR_OBJECT || error == simdjson::UNCLOSED_STRING) {
        // Either the text is cut short, or more follows its one value.
        const size_t value_end = end_of_first_value(base_, size);
        if (value_end < size)
            refuse(base_ + value_end, "more follows the entries");
        at = end_;
    }
    refuse(at, json_error_text(error));
}

void entry_document::read(const std::function<void(const text_entry &)> &each)
{
    ondemand::parser parser;
    const size_t size = static_cast<size_t>(end_ - base_);
    check(parser.iterate(base_, size, size + simdjson::SIMDJSON_PADDING).get(doc_), base_);
    ondemand::json_type type = ondemand::json_type::null;
    check(doc_.type().get(type), here());
    if (type == ondemand::json_type::object) {
        ondemand::object object;
        check(doc_.get_object().get(object), here());
        read_object(object, each);
    } else if (type == ondemand::json_type::array) {
        ondemand::array array;
        check(doc_.get_array().get(array), here());
        for (auto element : array) {
            ondemand::value value;
            check(element.get(value), here());
            ondemand::object object;
            if (value.get_object().get(object) != simdjson::SUCCESS)
                refuse(here(), "an entry expected: an object");
            read_object(object, each);
        }
    } else {
        refuse(here(), "'[' or '{' expected");
    }
    const char *after = nullptr;
    if (doc_.current_location().get(after) == simdjson::SUCCESS)
        refuse(after, "more follows the entries");
}

void entry_document::read_object(ondemand::object object,
                                 const std::function<void(const text_entry &)> &each)
{
    entry_members members;
    members_seen_ = 0;
    others_seen_.clear();
    for (auto member : object) {
        ondemand::field field;
        check(std::move(member).get(field), here());
        const char *const key_at = field.key().raw() - 1;
        std::string key;
        const std::string_view name = json_key(key_at, end_, &key);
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
bool entry_document::take_member(member_kind which, std::string_view key)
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

void entry_document::read_member(member_kind which, ondemand::value value, entry_members *m)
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

uint16_t entry_document::whole_number(ondemand::value value)
{
    const char *const at = here();
    const std::string_view token = value.raw_json_token();
    if (token.empty() || token[0] < '0' || token[0] > '9')
        refuse(at, "a whole number expected");
    if (token.find_first_of(".eE") != std::string_view::npos)
        refuse(at, "a whole number expected, without a fraction or an exponent");
    uint64_t number = 0;
    if (value.get_uint64().get(number) != simdjson::SUCCESS || number > 65535)
        refuse(at, "the number is above 65535");
    return static_cast<uint16_t>(number);
}

// A string member's text: a view of the source, or of `storage` where it
// has escapes.
std::string_view entry_document::string_member(ondemand::value value, secret_string *storage)
{
    const char *const at = here();
    storage->clear();
    std::string_view text;
    if (!json_string_view(string_token(value), storage, &text))
        refuse(at, string_refusal);
    return text;
}

// The string's token, quotes included; a value of another kind is refused.
std::string_view entry_document::string_token(ondemand::value value)
{
    const char *const at = here();
    ondemand::json_type type = ondemand::json_type::null;
    check(value.type().get(type), at);
    if (type != ondemand::json_type::string)
        refuse(at, "a string expected");
    const std::string_view token = value.raw_json_token();
    return token;
}

// A member kwi does not use: read and checked, then dropped. An entry's
// members hold one value each, never an object or an array.
void entry_document::check_other_value(ondemand::value value)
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
std::string_view entry_document::key_bytes(const entry_members &m, int i, const char *at, secret_bytes *decoded)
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

const text_entry &entry_document::entry_of(const entry_members &m, const char *at)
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
                       const std::function<void(const text_entry &)> &each)
{
    const json_source source = read_source(file, name);
    entry_document(source, name).read(each);
}

}  // namespace kwi_tool
