// SPDX-License-Identifier: MIT
#include "json_reader.h"

#include <errno.h>

#include "status.h"

namespace kwi_tool {

namespace {

// Bounds the recursion of skip_value, so that input made of nothing but opening brackets cannot
// use up the stack.
constexpr int deepest_nesting = 64;

}  // namespace

// Callers rely on this not returning: fail throws, and the code after a refusal assumes that its
// check passed. offset_ grows by one for each byte taken.
void json_reader::refuse(const std::string &what) const
{
    fail(status_usage, name_ + ", byte " + std::to_string(offset_) + ": " + what);
}

// Skips whitespace before it looks, so it serves only between tokens. Inside a string, take() is
// used, as spaces there are content.
int json_reader::peek()
{
    skip_space();
    return lookahead_;
}

void json_reader::expect(char wanted)
{
    if (peek() != wanted)
        refuse(std::string("'") + wanted + "' expected");
    take();
}

// Appends to `out` without clearing it first, and a refusal midway leaves there what was decoded
// so far.
void json_reader::string(secret_string *out)
{
    expect('"');
    for (;;) {
        const int c = take();
        if (c == EOF)
            refuse("the input ends inside a string");
        if (c == '"')
            return;
        // The end of input is tested before this because EOF is negative and would pass for a
        // control character. Bytes from 0x80 up are copied as they stand.
        if (c < 0x20)
            refuse("a control character inside a string");
        if (c != '\\') {
            out->push_back(static_cast<char>(c));
            continue;
        }
        escape(out);
    }
}

uint64_t json_reader::whole_number()
{
    if (peek() < '0' || lookahead_ > '9')
        refuse("a whole number expected");
    uint64_t value = 0;
    while (lookahead_ >= '0' && lookahead_ <= '9') {
        value = value * 10 + static_cast<uint64_t>(take() - '0');
        // Checked after each digit, so value never exceeds 655359 and cannot wrap, however many
        // digits follow.
        if (value > 65535)
            refuse("the number is above 65535");
    }
    // Without this, 12.5 would be read as 12 and leave ".5" to be refused later as a missing comma
    // or bracket.
    if (lookahead_ == '.' || lookahead_ == 'e' || lookahead_ == 'E')
        refuse("a whole number expected, without a fraction or an exponent");
    return value;
}

void json_reader::skip_value(int depth)
{
    if (depth > deepest_nesting)
        refuse("nested too deep");
    const int c = peek();
    if (c == '"') {
        // Skipped strings are still decoded, so a bracket or an escaped quote inside one is not
        // taken for structure, and a bad escape is refused here too.
        secret_string dropped;
        string(&dropped);
    } else if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        take();
        // Only an empty object or array may close here. After a comma the loop demands another
        // member, so [1,] is refused.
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

// Hands out the lookahead byte and reads the next. At the end it returns EOF again and again
// without reading or moving offset_. The first byte must already have been loaded by skip_space.
int json_reader::take()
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

void json_reader::skip_space()
{
    // The first byte is read on first use, so a read failure on it surfaces from the first peek.
    if (!started_) {
        started_ = true;
        lookahead_ = getc(in_);
        if (lookahead_ == EOF && ferror(in_))
            fail(status_file, name_ + ": read failed: " + cause(errno));
    }
    while (lookahead_ == ' ' || lookahead_ == '\t' || lookahead_ == '\n' || lookahead_ == '\r')
        take();
}

unsigned json_reader::hex4()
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

void json_reader::escape(secret_string *out)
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

// Expects a code up to 0x10ffff that is no surrogate, which escape ensures. Each trailing byte
// carries six bits: 0xe9 becomes c3 a9, and 0x1f600 becomes f0 9f 98 80. Code 0 is stored as a
// zero byte, so `out` may contain one.
void json_reader::put_utf8(secret_string *out, unsigned code)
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

}  // namespace kwi_tool
