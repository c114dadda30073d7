// SPDX-License-Identifier: MIT
#include "options.h"

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "status.h"

namespace kwi_tool {

namespace {

constexpr double longest_timeout_seconds = 86400;
constexpr long long largest_stale_seconds = INT32_MAX;  // the library's own limit
constexpr long long largest_random = 65535;             // a string's limit

entry_format format_named(const char *text)
{
    const std::pair<const char *, entry_format> names[] = {
        {"binary", entry_format::binary}, {"text", entry_format::text}, {"json", entry_format::json}};
    for (const auto &[name, format] : names)
        if (strcmp(text, name) == 0)
            return format;
    fail(status_usage, std::string("--format is binary, text or json, not \"") + text + "\"");
}

std::string non_empty(const char *value, const char *name)
{
    if (value == nullptr || *value == '\0')
        fail(status_usage, std::string(name) + " needs a value that is not empty");
    return value;
}

// One rule for every number kwi takes, FAMILY's too: digits (and a point,
// where a fraction may be given) from its first character to its last, with
// no space, sign or hex form that the C library would take.
bool only_digits(const char *text, bool point)
{
    return isdigit(static_cast<unsigned char>(*text))
        && text[strspn(text, point ? "0123456789." : "0123456789")] == '\0';
}

long long whole_number(const char *text, const char *name, long long low, long long high)
{
    char *end = nullptr;
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    if (!only_digits(text, false) || *end != '\0' || errno != 0 || value < low || value > high)
        fail(status_usage, std::string(name) + " must be a whole number from "
                               + std::to_string(low) + " to " + std::to_string(high)
                               + ", not \"" + text + "\"");
    return value;
}

double seconds(const char *text, const char *name)
{
    char *end = nullptr;
    errno = 0;
    const double value = strtod(text, &end);
    if (!only_digits(text, true) || *end != '\0' || errno != 0 || !isfinite(value) || value < 0
        || value > longest_timeout_seconds)
        fail(status_usage, std::string(name) + " must be a number of seconds from 0 to 86400, not \""
                               + text + "\"");
    return value;
}

// The option that getopt refused: a letter within a cluster such as -xh
// is named alone, as optind may still point at the cluster or past it; a
// long option is named as given.
std::string unknown_option(char **argv, int next)
{
    if (optopt > 0 && optopt < 128)
        return std::string("-") + static_cast<char>(optopt);
    return argv[next - 1];
}

// The options, one row each: its name, the commands that take it ("" for
// every one), where its value goes, what it sets when it takes none, the
// help kwi --help gives (the commands' usage lines name the rest), its
// letter, and whether a second value is refused. Adding an option is a row
// here, a member of `options`, and its use.
struct option_row {
    const char *name;
    const char *commands;
    void (*store)(options *o, const char *value, const char *name);  // null: no value
    bool options::*flag;  // what an option without a value sets; neither: a retired option
    const char *help;
    char letter;
    bool single_valued;
};

// Where each option's value goes.
void store_file(options *o, const char *v, const char *n) { o->file = non_empty(v, n); }
void store_user(options *o, const char *v, const char *n) { o->user = non_empty(v, n); }
void store_output(options *o, const char *v, const char *n) { o->output = non_empty(v, n); }
void store_format(options *o, const char *v, const char *) { o->format = format_named(v); }
void store_timeout(options *o, const char *v, const char *n) { o->timeout_seconds = seconds(v, n); }
void store_stale(options *o, const char *v, const char *n)
{
    o->stale_seconds = whole_number(v, n, 0, largest_stale_seconds);
}
void store_data_file(options *o, const char *v, const char *n) { o->data_file = non_empty(v, n); }
void store_random(options *o, const char *v, const char *n)
{
    o->random_bytes = static_cast<uint32_t>(whole_number(v, n, 1, largest_random));
}
void store_ignore(options *o, const char *v, const char *n) { o->ignored.push_back(non_empty(v, n)); }

constexpr char rewriting[] = "add remove import batch filter";

constexpr option_row option_rows[] = {
    {"--file", "", store_file, nullptr, nullptr, 'f', true},
    {"--user", "", store_user, nullptr, nullptr, 0, true},
    {"--json", "", nullptr, &options::json, nullptr, 0, false},
    {"--reveal", "list find add", nullptr, &options::reveal, nullptr, 0, false},
    {"--output", "export", store_output, nullptr, nullptr, 'o', true},
    {"--format", "export import", store_format, nullptr, nullptr, 0, true},
    {"--timeout", rewriting, store_timeout, nullptr,
     "--timeout SECONDS   wait for the lock up to SECONDS (20; 0: one attempt)", 0, true},
    {"--stale", "add remove import batch filter check", store_stale, nullptr,
     "--stale SECONDS     clear a lock file or claim older than this (300)", 0, true},
    {"--force", "add remove import batch filter export", nullptr, &options::force,
     "--force             drop a damaged tail; rewrite a file with hard links", 0, false},
    {"--data-file", "add", store_data_file, nullptr, nullptr, 0, true},
    {"--random", "add", store_random, nullptr, nullptr, 0, true},
    {"--empty-data", "add import batch", nullptr, &options::empty_data, nullptr, 0, false},
    {"--if-missing", "add", nullptr, &options::if_missing, nullptr, 0, false},
    {"--first", "add", nullptr, &options::first, nullptr, 0, false},
    {"--allow-empty", "filter", nullptr, &options::allow_empty, nullptr, 0, false},
    {"--ignore", "check", store_ignore, nullptr, nullptr, 0, false},
    {"--help", "", nullptr, &options::help, "-h, --help          help, for kwi or for one command (also: kwi help COMMAND)", 'h',
     false},
    {"--version", "", nullptr, &options::version, "--version           the version", 0, false},
    // Gone; named, so that a script that still gives them learns what replaced them.
    {"--retries", "", nullptr, nullptr, nullptr, 0, false},
    {"--wait", "", nullptr, nullptr, nullptr, 0, false},
};

constexpr size_t option_count = sizeof option_rows / sizeof option_rows[0];
static_assert(option_count <= 32, "options::given has a bit a row");

// getopt's tables, made from the rows: a row's key is its letter, or 256
// and its place.
std::vector<struct option> long_options()
{
    std::vector<struct option> table;
    table.reserve(option_count + 1);  // one block, not a chain of ever larger ones
    for (size_t i = 0; i < option_count; ++i) {
        const option_row &row = option_rows[i];
        table.push_back({row.name + 2, row.store ? required_argument : no_argument, nullptr,
                         row.letter ? row.letter : static_cast<int>(256 + i)});
    }
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

std::string short_options()
{
    std::string letters = ":";  // a missing value is told apart
    for (const option_row &row : option_rows)
        if (row.letter)
            letters += std::string(1, row.letter) + (row.store ? ":" : "");
    return letters;
}

size_t row_of_key(int key)
{
    for (size_t i = 0; i < option_count; ++i)
        if (key == (option_rows[i].letter ? option_rows[i].letter : static_cast<int>(256 + i)))
            return i;
    return option_count;
}

void take_option(options *o, size_t row_index, const char *value)
{
    const option_row &row = option_rows[row_index];
    // --help and --version ask about kwi itself: no command's option.
    if (strcmp(row.name, "--help") == 0 || strcmp(row.name, "--version") == 0) {
        o->*row.flag = true;
        return;
    }
    const uint32_t bit = uint32_t{1} << row_index;
    if (row.single_valued && (o->given & bit) != 0)
        fail(status_usage, std::string(row.name) + " is given twice: give it once");
    o->given |= bit;
    if (row.store)
        row.store(o, value, row.name);
    else if (row.flag)
        o->*row.flag = true;
    else
        fail(status_usage, "--retries and --wait are gone: kwi waits for the lock until "
                           "--timeout SECONDS (20) with short waits of its own");
}

}  // namespace

options parse_options(int argc, char **argv)
{
    options o;
    opterr = 0;
    optind = 1;
    const std::vector<struct option> table = long_options();
    const std::string letters = short_options();
    // No "+": permuting lets options follow the command.
    int key;
    int index = 0;
    while ((key = getopt_long(argc, argv, letters.c_str(), table.data(), &index)) != -1) {
        if (key == ':')
            fail(status_usage, std::string(argv[optind - 1]) + " needs a value");
        const size_t row = row_of_key(key);
        if (row == option_count)
            fail(status_usage, "unknown option " + unknown_option(argv, optind) + " (see kwi --help)");
        take_option(&o, row, optarg);
    }
    if (optind < argc)
        o.command = argv[optind++];
    for (; optind < argc; ++optind)
        o.args.push_back(argv[optind]);
    return o;
}

void check_allowed(const options &o)
{
    for (size_t i = 0; i < option_count; ++i) {
        const option_row &row = option_rows[i];
        if ((o.given & (uint32_t{1} << i)) == 0 || *row.commands == '\0')
            continue;
        const std::string listed = std::string(" ") + row.commands + " ";
        if (listed.find(" " + o.command + " ") == std::string::npos)
            fail(status_usage, std::string(row.name) + " is not an option of kwi " + o.command
                                   + " (see kwi " + o.command + " --help)");
    }
}

void print_option_help(FILE *out)
{
    for (const option_row &row : option_rows)
        if (row.help)
            fprintf(out, "  %s\n", row.help);
}

}  // namespace kwi_tool
