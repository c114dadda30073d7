// SPDX-License-Identifier: MIT
#include "options.h"

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "status.h"

namespace kwi_tool {

namespace {

constexpr double longest_timeout_seconds = 86400;
constexpr long long largest_stale_seconds = INT32_MAX;  // the library's own limit
constexpr long long largest_random = 65535;             // a string's limit

enum long_only : int {
    key_json = 256,
    key_reveal,
    key_force,
    key_timeout,
    key_stale,
    key_data_file,
    key_random,
    key_version,
    key_retries,
    key_wait,
    key_empty_data,
    key_user,
    key_format,
    key_if_missing,
    key_first,
    key_ignore,
    key_allow_empty,
};

const struct option long_options[] = {
    {"file", required_argument, nullptr, 'f'},
    {"output", required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 'h'},
    {"json", no_argument, nullptr, key_json},
    {"reveal", no_argument, nullptr, key_reveal},
    {"force", no_argument, nullptr, key_force},
    {"timeout", required_argument, nullptr, key_timeout},
    {"stale", required_argument, nullptr, key_stale},
    {"data-file", required_argument, nullptr, key_data_file},
    {"random", required_argument, nullptr, key_random},
    {"version", no_argument, nullptr, key_version},
    {"retries", required_argument, nullptr, key_retries},
    {"wait", required_argument, nullptr, key_wait},
    {"empty-data", no_argument, nullptr, key_empty_data},
    {"user", required_argument, nullptr, key_user},
    {"format", required_argument, nullptr, key_format},
    {"if-missing", no_argument, nullptr, key_if_missing},
    {"first", no_argument, nullptr, key_first},
    {"ignore", required_argument, nullptr, key_ignore},
    {"allow-empty", no_argument, nullptr, key_allow_empty},
    {nullptr, 0, nullptr, 0},
};

struct flag_name {
    unsigned flag;
    const char *name;
};
const flag_name flag_names[] = {
    {opt_file, "--file"},         {opt_json, "--json"},       {opt_reveal, "--reveal"},
    {opt_force, "--force"},       {opt_output, "--output"},   {opt_timeout, "--timeout"},
    {opt_stale, "--stale"},       {opt_data_file, "--data-file"}, {opt_random, "--random"},
    {opt_empty_data, "--empty-data"},
    {opt_user, "--user"},         {opt_format, "--format"},   {opt_if_missing, "--if-missing"},
    {opt_first, "--first"},       {opt_ignore, "--ignore"},   {opt_allow_empty, "--allow-empty"},
};

// The options that take one value: a second one is more likely a slip
// than a wish to override the first.
constexpr unsigned single_valued = opt_file | opt_output | opt_timeout | opt_stale | opt_data_file
    | opt_random | opt_user | opt_format;

void mark_given(options *o, unsigned flag, const char *name)
{
    if ((o->given & flag & single_valued) != 0)
        fail(status_usage, std::string(name) + " is given twice: give it once");
    o->given |= flag;
}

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

}  // namespace

options parse_options(int argc, char **argv)
{
    options o;
    opterr = 0;
    optind = 1;
    // "+" would stop at the command; permuting lets options follow it.
    int key;
    int index = 0;
    while ((key = getopt_long(argc, argv, ":f:o:h", long_options, &index)) != -1) {
        switch (key) {
        case 'f':
            o.file = non_empty(optarg, "--file");
            mark_given(&o, opt_file, "--file");
            break;
        case 'o':
            o.output = non_empty(optarg, "--output");
            mark_given(&o, opt_output, "--output");
            break;
        case 'h':
            o.help = true;
            break;
        case key_json:
            o.json = true;
            mark_given(&o, opt_json, "--json");
            break;
        case key_reveal:
            o.reveal = true;
            mark_given(&o, opt_reveal, "--reveal");
            break;
        case key_force:
            o.force = true;
            mark_given(&o, opt_force, "--force");
            break;
        case key_timeout:
            o.timeout_seconds = seconds(optarg, "--timeout");
            mark_given(&o, opt_timeout, "--timeout");
            break;
        case key_stale:
            o.stale_seconds = whole_number(optarg, "--stale", 0, largest_stale_seconds);
            mark_given(&o, opt_stale, "--stale");
            break;
        case key_data_file:
            o.data_file = non_empty(optarg, "--data-file");
            mark_given(&o, opt_data_file, "--data-file");
            break;
        case key_random:
            o.random_bytes = static_cast<uint32_t>(whole_number(optarg, "--random", 1, largest_random));
            mark_given(&o, opt_random, "--random");
            break;
        case key_user:
            o.user = non_empty(optarg, "--user");
            mark_given(&o, opt_user, "--user");
            break;
        case key_empty_data:
            o.empty_data = true;
            mark_given(&o, opt_empty_data, "--empty-data");
            break;
        case key_format:
            mark_given(&o, opt_format, "--format");
            o.format = format_named(optarg);
            break;
        case key_if_missing:
            mark_given(&o, opt_if_missing, "--if-missing");
            o.if_missing = true;
            break;
        case key_first:
            mark_given(&o, opt_first, "--first");
            o.first = true;
            break;
        case key_allow_empty:
            mark_given(&o, opt_allow_empty, "--allow-empty");
            o.allow_empty = true;
            break;
        case key_ignore:
            mark_given(&o, opt_ignore, "--ignore");
            o.ignored.push_back(non_empty(optarg, "--ignore"));
            break;
        case key_version:
            o.version = true;
            break;
        case key_retries:
        case key_wait:
            fail(status_usage, "--retries and --wait are gone: kwi waits for the lock until "
                               "--timeout SECONDS (20) with short waits of its own");
        case ':':
            fail(status_usage, std::string(argv[optind - 1]) + " needs a value");
        default:
            fail(status_usage, "unknown option " + unknown_option(argv, optind) + " (see kwi --help)");
        }
    }
    if (optind < argc)
        o.command = argv[optind++];
    for (; optind < argc; ++optind)
        o.args.push_back(argv[optind]);
    return o;
}

void check_allowed(const options &o, unsigned allowed)
{
    for (const flag_name &f : flag_names)
        if ((o.given & f.flag) != 0 && (allowed & f.flag) == 0)
            fail(status_usage, std::string(f.name) + " is not an option of kwi " + o.command
                                   + " (see kwi " + o.command + " --help)");
}

}  // namespace kwi_tool
