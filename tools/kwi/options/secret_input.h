// SPDX-License-Identifier: MIT
// secret_input.h - where the data of a new entry comes from: standard
// input as hex (prompted for without echo at a terminal), a file's bytes,
// or the system's random generator. Every buffer that held the secret is
// wiped, and no message quotes it.
#ifndef KWI_TOOLS_KWI_SECRET_INPUT_H
#define KWI_TOOLS_KWI_SECRET_INPUT_H

#include <stdint.h>

#include <string>

#include "secret.h"

namespace kwi_tool {

// Turns off the echo of the terminal on standard input, until
// os::echo_on() (terminal.h). Throws status 3 when the terminal would
// still echo: nothing secret may be read from it then.
void turn_standard_input_echo_off();

// Hex from standard input. Whitespace and line breaks may stand anywhere
// (the output of `xxd -p` or `od -An -tx1` reads as it is). At a terminal
// the user is prompted on standard error, the typing is not echoed, the
// entry ends at one newline and is asked for a second time to confirm.
// Throws status 2 for text that is not hex or two entries that differ,
// status 3 when standard input cannot be read.
secret_bytes read_hex_from_standard_input(const std::string &what);

// The bytes of a regular file or a pipe, at most 65535. Throws status 3.
secret_bytes read_data_file(const std::string &path);

// The bytes of standard input as they are, at most 65535 (not from a
// terminal: status 2). Throws status 3.
secret_bytes read_data_from_standard_input();

// `count` bytes from the system's random generator. Throws status 3.
secret_bytes random_data(uint32_t count);

}  // namespace kwi_tool

#endif
