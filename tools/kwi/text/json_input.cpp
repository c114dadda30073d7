// SPDX-License-Identifier: MIT
#include "json_input.h"

#include <errno.h>
#include <stdlib.h>

#include <optional>

#include "arguments.h"
#include "json_reader.h"

namespace kwi_tool {

namespace {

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
