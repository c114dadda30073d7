// SPDX-License-Identifier: MIT
#include "secret_input.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "arguments.h"
#include "file_path.h"
#include "file_status.h"
#include "random.h"
#include "status.h"
#include "terminal.h"

namespace kwi_tool {

namespace {

constexpr uint64_t longest_data = 65535;

// One line typed at the terminal, without echo; the newline ends it and is
// not kept (nor a carriage return before it). The terminal's settings come
// back on every way out, and the interrupt handlers restore them too.
secret_bytes read_line_unechoed(const char *prompt)
{
    turn_standard_input_echo_off();
    fputs(prompt, stderr);
    fflush(stderr);
    secret_bytes line;
    int error = 0;
    for (;;) {
        char c;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0 || c == '\n')
            break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    os::echo_on();
    fputc('\n', stderr);
    if (error != 0)
        fail(status_file, "standard input: read failed: " + cause(error));
    return line;
}

// Every byte that `fd` gives, with no buffer but memory that is wiped,
// and at most `most`: one more is refused. A stream's buffer would keep a
// copy.
secret_bytes read_to_end(int fd, const std::string &name, size_t most)
{
    constexpr size_t block = 4096;
    secret_bytes data;
    for (;;) {
        const size_t had = data.size();
        data.resize(had + block);
        const ssize_t n = read(fd, data.data() + had, block);
        data.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(status_file, name + ": read failed: " + cause(errno));
        if (data.size() > most)
            fail(status_file, name + ": holds more than " + std::to_string(most) + " bytes");
        if (n == 0)
            return data;
    }
}

secret_bytes read_at_most_longest(int fd, const std::string &name)
{
    return read_to_end(fd, name, static_cast<size_t>(longest_data));
}

}  // namespace

void turn_standard_input_echo_off()
{
    if (!os::echo_off(STDIN_FILENO))
        fail(status_file, "standard input: the terminal's echo cannot be turned off: " + cause(errno));
}

secret_bytes read_hex_from_standard_input(const std::string &what)
{
    if (!os::is_terminal(STDIN_FILENO)) {
        const secret_bytes text = read_to_end(STDIN_FILENO, "standard input", SIZE_MAX);
        return parse_hex(std::string_view(text.data(), text.size()), "DATA");
    }
    const std::string prompt = "data for " + what + " (hex, not shown): ";
    const secret_bytes first = read_line_unechoed(prompt.c_str());
    secret_bytes data = parse_hex(std::string_view(first.data(), first.size()), "DATA");
    const secret_bytes second = read_line_unechoed("again, to confirm: ");
    const secret_bytes again = parse_hex(std::string_view(second.data(), second.size()), "DATA");
    if (again != data)
        fail(status_usage, "the two entries of the data differ; nothing was changed");
    return data;
}

secret_bytes read_data_file(const std::string &path)
{
    os::file_status status;
    const int fd = open_examined(path, &status);
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } opened{fd};
    if (status.kind == os::file_kind::fifo) {
        // A pipe (`<(...)`, /dev/stdin) is read as it comes, like standard input.
        const closer pipe{reopen_pipe_for_reading(path, status)};
        return read_at_most_longest(pipe.fd, path);
    }
    if (status.kind != os::file_kind::regular)
        fail(status_file, path + ": not a regular file or a pipe");
    if (status.size > longest_data)
        fail(status_file, path + ": holds more than 65535 bytes");
    return read_at_most_longest(fd, path);
}

secret_bytes read_data_from_standard_input()
{
    if (os::is_terminal(STDIN_FILENO))
        fail(status_usage, "standard input is a terminal: --data-file - reads bytes from a pipe "
                           "or a file; give - as DATA to type the data in hex");
    return read_at_most_longest(STDIN_FILENO, "standard input");
}

secret_bytes random_data(uint32_t count)
{
    secret_bytes data(count);
    if (!os::random_bytes(data.data(), data.size()))
        fail(status_file, "cannot get random bytes: " + cause(errno));
    return data;
}

}  // namespace kwi_tool
