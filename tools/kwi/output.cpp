// SPDX-License-Identifier: MIT
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "secret.h"
#include "status.h"

namespace kwi_tool {

namespace {

// Standard output's buffer for the whole run: own_standard_output hands it to stdout, the print
// functions fill it through stdio, and finish_standard_output wipes it. It is static because
// stdout goes on using it after the function that installed it returns.
constexpr size_t standard_output_bytes = size_t{16} * 1024;
char standard_output_buffer[standard_output_bytes];
const char hex_digits[] = "0123456789abcdef";
bool standard_output_closed = false;

// A standard stream that the caller closed is held open on /dev/null:
// otherwise the next file kwi opens takes its number, and what kwi prints
// lands in that file, the authority file or its new contents among them.
bool reserve_if_closed(int fd, int flags)
{
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
        return false;
    const int null = open("/dev/null", flags | O_CLOEXEC);
    // open gives the lowest free number, so the new descriptor is often `fd` itself; closing it
    // then would undo the reservation.
    if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
    }
    return true;
}

std::string hex(std::string_view bytes)
{
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char c : bytes) {
        // The loop variable is unsigned so that a byte such as 0xaf indexes 10 and 15 ("af") and
        // never a negative place.
        out.push_back(hex_digits[c >> 4]);
        out.push_back(hex_digits[c & 15]);
    }
    return out;
}

bool printable(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            return false;
    return true;
}

}  // namespace

void own_standard_output()
{
    reserve_if_closed(STDIN_FILENO, O_RDONLY);
    standard_output_closed = reserve_if_closed(STDOUT_FILENO, O_WRONLY);
    reserve_if_closed(STDERR_FILENO, O_WRONLY);
    setvbuf(stdout, standard_output_buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF,
            sizeof standard_output_buffer);
}

void flush_standard_output()
{
    if (standard_output_closed)
        fail(status_file, "standard output: write failed: " + cause(EBADF));
    const bool flushed = fflush(stdout) == 0;
    // Saved before another call can change errno.
    const int error = errno;
    // The stream's error flag also tells of a write that failed earlier, when the buffer filled
    // up. Its errno is long gone by now, so EIO stands for it.
    if (!flushed || ferror(stdout))
        fail(status_file, "standard output: write failed: " + cause(flushed ? EIO : error));
}

void finish_standard_output()
{
    // A destructor does the wiping, so it runs after the flush and also when the flush throws.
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
    // Text with a quote or backslash counts as unprintable, so the quoted form needs no escapes:
    // a"b is shown as hex:612262.
    return printable(bytes) ? "\"" + std::string(bytes) + "\"" : "hex:" + hex(bytes);
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`
// (no overlong form, no surrogate, nothing past U+10FFFF), or 0.
size_t utf8_sequence(std::string_view text)
{
    // `text` must not be empty, since byte(0) is read unchecked; both callers loop only while some
    // is left.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the bounds of the second byte
    // 0xc0 and 0xc1 could only begin overlong forms. Below, the second byte's bounds do the rest:
    // ED A0 80 would be the surrogate U+D800, but a0 is above 9f, so the result is 0.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The size is tested first, which keeps the byte reads inside `text`.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    return length;
}

bool valid_utf8(std::string_view text)
{
    while (!text.empty()) {
        const size_t length = utf8_sequence(text);
        if (length == 0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

}  // namespace

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    while (!text.empty()) {
        const size_t length = utf8_sequence(text);
        const unsigned char c = static_cast<unsigned char>(text[0]);
        if (length == 0) {
            out += "\\ufffd";  // a byte that is not UTF-8: JSON cannot carry it
            // Only one byte is skipped, so a cut-off sequence E2 82 yields two replacements.
            text.remove_prefix(1);
            continue;
        }
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text.data(), length);
        }
        text.remove_prefix(length);
    }
    return out + "\"";
}

std::string json_path(std::string_view path)
{
    // A real path named hex:61 is encoded too, as hex:6865783a3631, so the prefix always means
    // encoded bytes.
    if (valid_utf8(path) && path.rfind("hex:", 0) != 0)
        return json_string(path);
    return "\"hex:" + hex(path) + "\"";
}

void print_hex(std::string_view bytes)
{
    for (unsigned char c : bytes) {
        // Digit by digit, because a string from hex() would leave a copy of the secret in memory
        // that is not wiped.
        putchar(hex_digits[c >> 4]);
        putchar(hex_digits[c & 15]);
    }
}

void print_entry(const kwi::auth &e, std::optional<uint64_t> index, bool reveal)
{
    if (index)
        printf("%llu: ", static_cast<unsigned long long>(*index));
    printf("family %s address %s selector %s method %s data ", family_text(e.family()).c_str(),
           shown(e.address()).c_str(), shown(e.selector()).c_str(), shown(e.name()).c_str());
    if (reveal) {
        fputs("hex:", stdout);
        print_hex(e.data());
        putchar('\n');
    } else {
        printf("(%s)\n", count_of(e.data().size(), "byte", "bytes").c_str());
    }
}

void print_entry_json(const kwi::auth &e, std::optional<uint64_t> index, bool reveal)
{
    putchar('{');
    if (index)
        printf("\"index\":%llu,", static_cast<unsigned long long>(*index));
    // These fields are bare hex without the "hex:" prefix, so they need no JSON escaping.
    printf("\"family\":%u,\"address\":\"%s\",\"selector\":\"%s\",\"method\":\"%s\","
           "\"data_length\":%zu",
           static_cast<unsigned>(e.family()), hex(e.address()).c_str(), hex(e.selector()).c_str(),
           hex(e.name()).c_str(), e.data().size());
    if (reveal) {
        fputs(",\"data\":\"", stdout);
        print_hex(e.data());
        putchar('"');
    }
    putchar('}');
}

}  // namespace kwi_tool
