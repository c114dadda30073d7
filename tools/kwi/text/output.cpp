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

namespace kwi_tool {

using kwi::detail::view;

namespace {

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
    if (null >= 0 && null != fd) {
        os::duplicate_onto(null, fd);
        close(null);
    }
    return true;
}

}  // namespace

void own_standard_output()
{
    reserve_if_closed(STDIN_FILENO, false);
    standard_output_closed = reserve_if_closed(STDOUT_FILENO, true);
    reserve_if_closed(STDERR_FILENO, true);
    // Bytes pass as they are: no line ends are translated.
    os::untranslated_standard_streams();
    setvbuf(stdout, standard_output_buffer, os::is_terminal(STDOUT_FILENO) ? _IOLBF : _IOFBF,
            sizeof standard_output_buffer);
}

void flush_standard_output()
{
    if (standard_output_closed)
        fail(status_file, "standard output: write failed: " + cause(EBADF));
    const bool flushed = fflush(stdout) == 0;
    const int error = errno;
    if (!flushed || ferror(stdout))
        fail(status_file, "standard output: write failed: " + cause(flushed ? EIO : error));
}

void finish_standard_output()
{
    struct wipe_buffer {
        ~wipe_buffer() { wipe(standard_output_buffer, sizeof standard_output_buffer); }
    } wiped;
    flush_standard_output();
}

std::string count_of(uint64_t count, const char *singular, const char *plural)
{
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

std::string family_text(uint16_t family)
{
    return family == KWI_FAMILY_WILD ? "65535 (wild)" : std::to_string(family);
}

std::string shown(std::string_view bytes)
{
    const bool plain = printable_here(bytes) && bytes.find_first_of("\"\\") == std::string_view::npos;
    return plain ? "\"" + std::string(bytes) + "\"" : "hex:" + hex(bytes);
}

void print_entry(const KwiAuth &e, std::optional<uint64_t> index, bool reveal)
{
    if (index)
        printf("%llu: ", static_cast<unsigned long long>(*index));
    printf("family %s address %s selector %s method %s data ", family_text(e.family).c_str(),
           shown(view(e.address, e.address_length)).c_str(),
           shown(view(e.selector, e.selector_length)).c_str(),
           shown(view(e.name, e.name_length)).c_str());
    if (reveal) {
        fputs("hex:", stdout);
        print_hex(view(e.data, e.data_length));
        putchar('\n');
    } else {
        printf("(%s)\n", count_of(e.data_length, "byte", "bytes").c_str());
    }
}

std::string entry_key_json(const KwiAuth &e)
{
    std::string out = "\"family\":" + std::to_string(e.family);
    const std::pair<const char *, std::string_view> strings[] = {
        {"address", view(e.address, e.address_length)},
        {"selector", view(e.selector, e.selector_length)},
        {"method", view(e.name, e.name_length)},
    };
    for (const auto &[name, bytes] : strings)
        out += std::string(",\"") + name + "\":" + json_text(bytes) + ",\"" + name + "_hex\":\""
            + hex(bytes) + "\"";
    return out;
}

void write_entry_json(FILE *out, const KwiAuth &e, std::optional<uint64_t> index, bool reveal)
{
    putc('{', out);
    if (index)
        fprintf(out, "\"index\":%llu,", static_cast<unsigned long long>(*index));
    fprintf(out, "%s,\"data_length\":%u", entry_key_json(e).c_str(),
            static_cast<unsigned>(e.data_length));
    if (reveal) {
        fputs(",\"data\":\"", out);
        write_hex(out, view(e.data, e.data_length));
        putc('"', out);
    }
    putc('}', out);
}

json_printer::json_printer() { putchar('{'); }

void json_printer::key(const char *name)
{
    printf("%s\"%s\":", first_ ? "" : ",", name);
    first_ = false;
}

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

void json_printer::secret_hex(const char *name, std::string_view bytes)
{
    key(name);
    putchar('"');
    print_hex(bytes);
    putchar('"');
}

void json_printer::end() { puts("}"); }

}  // namespace kwi_tool
