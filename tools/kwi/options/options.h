// SPDX-License-Identifier: MIT
// The command line: options anywhere (before or after the command, as
// --opt=value or --opt value), "--" ends them, and each command accepts
// only the options it uses.
#ifndef KWI_TOOLS_KWI_OPTIONS_H
#define KWI_TOOLS_KWI_OPTIONS_H

#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <string>
#include <vector>

namespace kwi_tool {

// The forms that import reads and export writes.
enum class entry_format { automatic, binary, text, json };

struct options {
    std::optional<std::string> file;
    std::optional<std::string> user;  // --user: the command runs as this user
    std::string command;
    // The arguments after the command, pointing into argv itself: a secret
    // given there is never copied, and can be overwritten in place.
    std::vector<char *> args;
    bool json = false;
    bool reveal = false;
    bool force = false;
    bool help = false;
    bool version = false;
    std::optional<std::string> output;
    double timeout_seconds = 20;
    int64_t stale_seconds = 300;
    std::optional<std::string> data_file;
    std::optional<uint32_t> random_bytes;
    bool empty_data = false;  // an entry without data is asked for
    bool allow_empty = false;  // a filter that leaves no entry may empty the file
    entry_format format = entry_format::automatic;
    bool if_missing = false;  // add only when no entry has the key
    bool first = false;       // add the entry before all others
    std::vector<std::string> ignored;  // check's problem codes left out of the status
    uint32_t given = 0;  // a bit for each option given, by its row in options.cpp
};

// Parses argv; throws status 2 for an unknown option, a missing or empty
// value, an option of one value given twice, or a number that is negative
// or out of range.
options parse_options(int argc, char **argv);

// Throws status 2 when an option was given that the command does not take.
void check_allowed(const options &o);

// The lines of kwi --help that tell the options every command meets.
void print_option_help(FILE *out);

}  // namespace kwi_tool

#endif
