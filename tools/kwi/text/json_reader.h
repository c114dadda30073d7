// SPDX-License-Identifier: MIT
// json_reader.h - the JSON values of an input stream, read one character
// ahead: strings (escapes decoded to UTF-8, into wiped storage), whole
// numbers up to 65535, and any other value skipped. Every refusal names the
// input and the byte's offset (status 2); a failed read is status 3.
#ifndef KWI_TOOLS_KWI_TEXT_JSON_READER_H
#define KWI_TOOLS_KWI_TEXT_JSON_READER_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "text_form.h"

namespace kwi_tool {

class json_reader {
public:
    json_reader(FILE *in, const std::string &name) : in_(in), name_(name) {}

    [[noreturn]] void refuse(const std::string &what) const;
    // The next character after white space, not taken.
    int peek();
    void expect(char wanted);
    // A string, its escapes decoded to UTF-8, into `out` (wiped as it grows).
    void string(secret_string *out);
    uint64_t whole_number();
    // Any value, read and dropped.
    void skip_value(int depth = 0);
    bool at_end() { return peek() == EOF; }

private:
    int take();
    void skip_space();
    unsigned hex4();
    void escape(secret_string *out);
    static void put_utf8(secret_string *out, unsigned code);

    FILE *in_;
    const std::string &name_;
    int lookahead_ = EOF;
    bool started_ = false;
    uint64_t offset_ = 0;
};

}  // namespace kwi_tool

#endif
