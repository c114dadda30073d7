// SPDX-License-Identifier: MIT
#include "json_input.h"

#include <errno.h>
#include <stdlib.h>

#include <optional>

#include "arguments.h"

namespace kwi_tool {

namespace {

constexpr int deepest_nesting = 64;

class json_reader {
public:
    json_reader(FILE *in, const std::string &name) : in_(in), name_(name) {}

    [[noreturn]] void refuse(const std::string &what) const
    {
        fail(status_usage, name_ + ", byte " + std::to_string(offset_) + ": " + what);
    }

    int peek()
    {
        skip_space();
        return lookahead_;
    }

    void expect(char wanted)
    {
        if (peek() != wanted)
            refuse(std::string("'") + wanted + "' expected");
        take();
    }

    // A string, its escapes decoded to UTF-8, into `out` (wiped as it grows).
    void string(secret_string *out)
    {
        expect('"');
        for (;;) {
            const int c = take();
            if (c == EOF)
                refuse("the input ends inside a string");
            if (c == '"')
                return;
            if (c < 0x20)
                refuse("a control character inside a string");
            if (c != '\\') {
                out->push_back(static_cast<char>(c));
                continue;
            }
            escape(out);
        }
    }

    uint64_t whole_number()
    {
        if (peek() < '0' || lookahead_ > '9')
            refuse("a whole number expected");
        uint64_t value = 0;
        while (lookahead_ >= '0' && lookahead_ <= '9') {
            value = value * 10 + static_cast<uint64_t>(take() - '0');
            if (value > 65535)
                refuse("the number is above 65535");
        }
        if (lookahead_ == '.' || lookahead_ == 'e' || lookahead_ == 'E')
            refuse("a whole number expected, without a fraction or an exponent");
        return value;
    }

    // Any value, read and dropped.
    void skip_value(int depth = 0)
    {
        if (depth > deepest_nesting)
            refuse("nested too deep");
        const int c = peek();
        if (c == '"') {
            secret_string dropped;
            string(&dropped);
        } else if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            take();
            if (peek() == close) {
                take();
                return;
            }
            for (;;) {
                if (close == '}') {
                    secret_string dropped;
                    string(&dropped);
                    expect(':');
                }
                skip_value(depth + 1);
                if (peek() == close) {
                    take();
                    return;
                }
                expect(',');
            }
        } else if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
            // A number or a literal: its characters, checked no further.
            while (lookahead_ == '-' || lookahead_ == '+' || lookahead_ == '.'
                   || (lookahead_ >= '0' && lookahead_ <= '9') || (lookahead_ >= 'a' && lookahead_ <= 'z')
                   || lookahead_ == 'E')
                take();
        } else {
            refuse("a value expected");
        }
    }

    bool at_end() { return peek() == EOF; }

private:
    int take()
    {
        const int c = lookahead_;
        if (c != EOF) {
            lookahead_ = getc(in_);
            ++offset_;
            if (lookahead_ == EOF && ferror(in_))
                fail(status_file, name_ + ": read failed: " + cause(errno));
        }
        return c;
    }

    void skip_space()
    {
        if (!started_) {
            started_ = true;
            lookahead_ = getc(in_);
            if (lookahead_ == EOF && ferror(in_))
                fail(status_file, name_ + ": read failed: " + cause(errno));
        }
        while (lookahead_ == ' ' || lookahead_ == '\t' || lookahead_ == '\n' || lookahead_ == '\r')
            take();
    }

    unsigned hex4()
    {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = take();
            const int digit = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f'             ? c - 'a' + 10
                : c >= 'A' && c <= 'F'             ? c - 'A' + 10
                                                   : -1;
            if (digit < 0)
                refuse("\\u needs four hex digits");
            value = value << 4 | static_cast<unsigned>(digit);
        }
        return value;
    }

    void escape(secret_string *out)
    {
        const int c = take();
        const char *simple = "\"\\/bfnrt";
        const char *meaning = "\"\\/\b\f\n\r\t";
        for (int i = 0; simple[i] != '\0'; ++i)
            if (c == simple[i]) {
                out->push_back(meaning[i]);
                return;
            }
        if (c != 'u')
            refuse("an unknown escape in a string");
        unsigned code = hex4();
        if (code >= 0xd800 && code <= 0xdbff) {
            if (take() != '\\' || take() != 'u')
                refuse("a lone surrogate in a string");
            const unsigned low = hex4();
            if (low < 0xdc00 || low > 0xdfff)
                refuse("a lone surrogate in a string");
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        } else if (code >= 0xdc00 && code <= 0xdfff) {
            refuse("a lone surrogate in a string");
        }
        put_utf8(out, code);
    }

    static void put_utf8(secret_string *out, unsigned code)
    {
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xc0 | code >> 6));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else if (code < 0x10000) {
            out->push_back(static_cast<char>(0xe0 | code >> 12));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else {
            out->push_back(static_cast<char>(0xf0 | code >> 18));
            out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        }
    }

    FILE *in_;
    const std::string &name_;
    int lookahead_ = EOF;
    bool started_ = false;
    uint64_t offset_ = 0;
};

// The members of one entry object that make the entry.
struct entry_members {
    std::optional<uint64_t> family;
    std::optional<std::string> strings[3];  // address, selector, method: as the arguments
    std::optional<std::string> hex[3];      // the same, as plain hex
    std::optional<secret_bytes> data;
    std::optional<uint64_t> data_length;  // when given, it must agree with the data
};

const char *const string_names[3] = {"address", "selector", "method"};
const char *const hex_names[3] = {"address_hex", "selector_hex", "method_hex"};

std::string text_of(const secret_string &s) { return std::string(s.data(), s.size()); }

void read_member(json_reader &in, const std::string &key, entry_members *m)
{
    if (key == "family") {
        m->family = in.whole_number();
        return;
    }
    for (int i = 0; i < 3; ++i) {
        if (key == string_names[i] || key == hex_names[i]) {
            secret_string value;
            in.string(&value);
            (key == string_names[i] ? m->strings[i] : m->hex[i]) = text_of(value);
            return;
        }
    }
    if (key == "data_length") {
        m->data_length = in.whole_number();
        return;
    }
    if (key == "data") {
        secret_string value;
        in.string(&value);
        m->data = parse_hex(std::string_view(value.data(), value.size()), "data");
        return;
    }
    in.skip_value();
}

text_entry entry_of(const json_reader &in, entry_members &m)
{
    if (!m.family)
        in.refuse("an entry without a family");
    if (!m.data)
        in.refuse("an entry without its data: list the file with --reveal");
    if (m.data_length && *m.data_length != m.data->size())
        in.refuse("an entry whose data_length (" + std::to_string(*m.data_length)
                  + ") is not the length of its data (" + std::to_string(m.data->size()) + ")");
    std::string bytes[3];
    for (int i = 0; i < 3; ++i) {
        if (m.hex[i]) {
            const secret_bytes decoded = parse_hex(*m.hex[i], hex_names[i]);
            bytes[i].assign(decoded.begin(), decoded.end());
        } else if (m.strings[i]) {
            const std::string &text = *m.strings[i];
            if (text.rfind("hex:", 0) == 0) {
                const secret_bytes decoded = parse_hex(std::string_view(text).substr(4), string_names[i]);
                bytes[i].assign(decoded.begin(), decoded.end());
            } else {
                bytes[i] = text;
            }
        } else {
            in.refuse(std::string("an entry without its ") + string_names[i]);
        }
    }
    return {{static_cast<uint16_t>(*m.family), bytes[0], bytes[1], bytes[2]}, std::move(*m.data)};
}

void read_object(json_reader &in, const std::function<void(const text_entry &)> &each)
{
    in.expect('{');
    entry_members members;
    if (in.peek() != '}') {
        for (;;) {
            secret_string key;
            in.string(&key);
            in.expect(':');
            read_member(in, text_of(key), &members);
            if (in.peek() != ',')
                break;
            in.expect(',');
        }
    }
    in.expect('}');
    each(entry_of(in, members));
}

}  // namespace

void read_json_entries(FILE *file, const std::string &name,
                       const std::function<void(const text_entry &)> &each)
{
    json_reader in(file, name);
    if (in.peek() == '{') {
        read_object(in, each);
    } else {
        in.expect('[');
        if (in.peek() != ']') {
            for (;;) {
                read_object(in, each);
                if (in.peek() != ',')
                    break;
                in.expect(',');
            }
        }
        in.expect(']');
    }
    if (!in.at_end())
        in.refuse("more follows the entries");
}

}  // namespace kwi_tool
