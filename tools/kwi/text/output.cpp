// SPDX-License-Identifier: MIT
#include "output.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "encoding.h"
#include "files.h"
#include "secret.h"
#include "status.h"
#include "terminal.h"
#include "text_line.h"

namespace kwi_tool {

using kwi::detail::view;

namespace {

// Prints authority entries as text or JSON and looks after the standard output they go to.
// own_standard_output has to run before other output, since it replaces the stream's buffer;
// finish_standard_output comes last, flushing and then wiping that buffer. In between, the append_
// templates build the same pieces for strings and for line buffers, while json_printer writes an
// object member by member straight to the stream. The closed flag links start and end: it lets a
// flush report output that went to the null device.
constexpr size_t standard_output_bytes = size_t{16} * 1024;
char standard_output_buffer[standard_output_bytes];
bool standard_output_closed = false;

// A standard stream that the caller closed is held open on the null
// device: otherwise the next file kwi opens takes its number, and what kwi
// prints lands in that file, the authority file or its new contents among
// them.
bool reserve_if_closed(int fd, bool for_writing)
{
    if (os::is_open(fd))
        return false;
    const int null = os::open_null(for_writing);
    // POSIX open gives the lowest free number, so the null device may already have landed on `fd`;
    // duplicating is then needless, and closing it would undo the reservation.
    if (null >= 0 && null != fd) {
        os::duplicate_onto(null, fd);
        close(null);
    }
    return true;
}

}  // namespace

void own_standard_output()
{
    // Taken in rising order, so a lower number is already held when the next one is opened.
    reserve_if_closed(STDIN_FILENO, false);
    standard_output_closed = reserve_if_closed(STDOUT_FILENO, true);
    reserve_if_closed(STDERR_FILENO, true);
    // Bytes pass as they are: no line ends are translated.
    os::untranslated_standard_streams();
    // C requires setvbuf before any other operation on the stream. The buffer is static because
    // stdout goes on using it until the program exits. A terminal gets each line as it ends.
    setvbuf(stdout, standard_output_buffer, os::is_terminal(STDOUT_FILENO) ? _IOLBF : _IOFBF,
            sizeof standard_output_buffer);
}

void flush_standard_output()
{
    // Writes to the null device succeed, so only the flag can tell that the output was lost.
    if (standard_output_closed)
        fail(status_file, "standard output: write failed: " + cause(EBADF));
    // errno is saved before later calls can change it. When this flush succeeds but ferror is set,
    // an earlier write failed and its errno is gone, so EIO stands in.
    const bool flushed = fflush(stdout) == 0;
    const int error = errno;
    if (!flushed || ferror(stdout))
        fail(status_file, "standard output: write failed: " + cause(flushed ? EIO : error));
}

void finish_standard_output()
{
    // A destructor does the wiping so that it also happens when the flush throws, and only after
    // the bytes have been written out.
    struct wipe_buffer {
        ~wipe_buffer() { wipe_written(standard_output_buffer, sizeof standard_output_buffer); }
    } wiped;
    flush_standard_output();
}

std::string count_of(uint64_t count, const char *singular, const char *plural)
{
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

namespace {

// `Out` is whatever has append(pointer, length): std::string, text_line or line_cursor. The
// lengths are written by hand, so a changed literal needs its count changed too.
template <typename Out> void append_family(Out &out, uint16_t family)
{
    const std::string number = std::to_string(family);
    out.append(number.data(), number.size());
    if (family == KWI_FAMILY_WILD)
        out.append(" (wild)", 7);
}

// Printable text in quotes, anything else as hex:...
template <typename Out> void append_shown(Out &out, std::string_view bytes)
{
    // A quote or backslash sends the text to hex as well, so the quoted form needs no escapes: a"b
    // is shown as hex:612262.
    if (printable_here(bytes) && bytes.find_first_of("\"\\") == std::string_view::npos) {
        out.append("\"", 1);
        out.append(bytes.data(), bytes.size());
        out.append("\"", 1);
    } else {
        out.append("hex:", 4);
        append_hex(out, bytes);
    }
}

// Writes members without the braces around them, so the caller can put others before or after. The
// hex twin gives the exact bytes: an address of "ab" has "address_hex":"6162".
template <typename Out> void append_entry_key_json(Out &out, const KwiAuth &e)
{
    out.append("\"family\":", 9);
    const std::string family = std::to_string(e.family);
    out.append(family.data(), family.size());
    const std::pair<std::string_view, std::string_view> strings[] = {
        {"address", view(e.address, e.address_length)},
        {"selector", view(e.selector, e.selector_length)},
        {"method", view(e.name, e.name_length)},
    };
    for (const auto &[name, bytes] : strings) {
        out.append(",\"", 2);
        out.append(name.data(), name.size());
        out.append("\":", 2);
        append_json_text(out, bytes);
        out.append(",\"", 2);
        out.append(name.data(), name.size());
        out.append("_hex\":\"", 7);
        append_hex(out, bytes);
        out.append("\"", 1);
    }
}

}  // namespace

std::string family_text(uint16_t family)
{
    std::string text;
    append_family(text, family);
    return text;
}

std::string shown(std::string_view bytes)
{
    std::string text;
    append_shown(text, bytes);
    return text;
}

void print_entry(const KwiAuth &e, std::optional<uint64_t> index, bool reveal)
{
    static text_line line;  // one buffer for every line, wiped as kwi exits
    if (index) {
        line.number(*index);
        line.append(": ", 2);
    }
    line.append("family ", 7);
    append_family(line, e.family);
    line.append(" address ", 9);
    append_shown(line, view(e.address, e.address_length));
    line.append(" selector ", 10);
    append_shown(line, view(e.selector, e.selector_length));
    line.append(" method ", 8);
    append_shown(line, view(e.name, e.name_length));
    line.append(" data ", 6);
    // Without `reveal` only the length of the data is printed, never its bytes.
    if (reveal) {
        line.append("hex:", 4);
        line.hex(view(e.data, e.data_length));
    } else {
        line.push_back('(');
        line.number(e.data_length);
        line.append(e.data_length == 1 ? " byte)" : " bytes)");
    }
    line.push_back('\n');
    line.write(stdout);
}

namespace {

template <typename Out>
void append_entry_json(Out &line, const KwiAuth &e, std::optional<uint64_t> index, bool reveal)
{
    line.push_back('{');
    if (index) {
        line.append("\"index\":", 8);
        line.number(*index);
        line.push_back(',');
    }
    append_entry_key_json(line, e);
    line.append(",\"data_length\":", 15);
    line.number(e.data_length);
    if (reveal) {
        line.append(",\"data\":\"", 9);
        line.hex(view(e.data, e.data_length));
        line.push_back('"');
    }
    line.push_back('}');
}

}  // namespace

std::string entry_key_json(const KwiAuth &e)
{
    std::string out;
    append_entry_key_json(out, e);
    return out;
}

void write_entry_json(FILE *out, const KwiAuth &e, std::optional<uint64_t> index, bool reveal)
{
    static text_line line;  // one buffer for every entry, wiped as kwi exits
    // A string's byte takes at most 6 characters as JSON text ("\u00XX") and 2
    // as hex beside it; the names, numbers and marks fit in 256.
    const size_t strings = size_t{e.address_length} + e.selector_length + e.name_length;
    // The room is worked out once for the whole entry, so any member added to append_entry_json
    // must fit this bound. Strings of 4, 2 and 18 bytes with 16 bytes of data ask for 256 + 192 +
    // 32 = 480.
    line_cursor cursor{line.room(256 + 8 * strings + 2 * size_t{e.data_length})};
    append_entry_json(cursor, e, index, reveal);
    // The cursor filled the room on its own; the line learns here where the text ends, before it
    // is written.
    line.took(cursor.at);
    line.write(out);
}

// The object is opened at once, so nothing else should be printed until end() closes it.
json_printer::json_printer() { putchar('{'); }

// Every member passes through here, which puts a comma before all but the first. The name is
// printed as it is, without escaping.
void json_printer::key(const char *name)
{
    printf("%s\"%s\":", first_ ? "" : ",", name);
    first_ = false;
}

// `json` must already be valid JSON text; it is neither quoted nor checked.
void json_printer::raw(const char *name, const std::string &json)
{
    key(name);
    fputs(json.c_str(), stdout);
}

void json_printer::number(const char *name, uint64_t value)
{
    raw(name, std::to_string(value));
}

void json_printer::boolean(const char *name, bool value) { raw(name, value ? "true" : "false"); }

// Goes around raw() so that the secret is never held in a std::string, which would not be wiped.
void json_printer::secret_hex(const char *name, std::string_view bytes)
{
    key(name);
    putchar('"');
    print_hex(bytes);
    putchar('"');
}

void json_printer::end() { puts("}"); }

}  // namespace kwi_tool
