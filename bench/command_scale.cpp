// SPDX-License-Identifier: MIT
// The kwi command's every job on files of 1,000 to 10,000,000 entries,
// against the floor of a rewrite of the same file: a row per command at
// the target size, as a ratio, and its microseconds per entry at each size
// (a command that is linear keeps the same figure as the file grows).
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"

namespace kwi_bench {

namespace {

struct scale_files {
    std::string file;        // the entries
    std::string other_data;  // the same keys with other data: an import replaces every entry
    std::string to_wild;     // a batch that makes every family wild
    std::string to_back;     // and one that makes it 258 again
    std::string text, json;  // the file's text form and JSON, as kwi exports them
};

void put_counted(std::string &out, const std::string &bytes)
{
    out.push_back(static_cast<char>(bytes.size() >> 8));
    out.push_back(static_cast<char>(bytes.size() & 0xff));
    out += bytes;
}

// Entries as the benchmark's others are (4-16 byte addresses, 1-2 byte
// selectors, 10-20 byte names, 16-32 byte data), written as they are made:
// ten million of them would not fit in memory as records.
struct entry_writer {
    std::mt19937 random{7};
    std::string letters(size_t low, size_t high)
    {
        std::string s(std::uniform_int_distribution<size_t>(low, high)(random), 'x');
        for (char &c : s)
            c = static_cast<char>(std::uniform_int_distribution<int>('a', 'z')(random));
        return s;
    }
    void write(FILE *entries, FILE *other, FILE *wild, FILE *back)
    {
        const std::string address = "h" + letters(3, 15), selector = letters(1, 2);
        const std::string name = "AUTH-" + letters(5, 15), data = letters(16, 32);
        std::string key;
        put_counted(key, address);
        put_counted(key, selector);
        put_counted(key, name);
        std::string one = "\x01\x02" + key, two = one;
        put_counted(one, data);
        put_counted(two, std::string(data.size(), 'Z'));
        fwrite(one.data(), 1, one.size(), entries);
        fwrite(two.data(), 1, two.size(), other);
        const std::string words = " " + hex_word(address) + " " + hex_word(selector) + " " + hex_word(name) + " ";
        fprintf(wild, "set-family 258%s65535\n", words.c_str());
        fprintf(back, "set-family 65535%s258\n", words.c_str());
    }
};

bool make_scale_files(const char *kwi, size_t count, scale_files *files)
{
    const std::string base = scratch + "/scale-" + std::to_string(count);
    *files = {base, base + "-other", base + "-wild", base + "-back", base + ".text", base + ".json"};
    FILE *out[4] = {fopen(files->file.c_str(), "wb"), fopen(files->other_data.c_str(), "wb"),
                    fopen(files->to_wild.c_str(), "wb"), fopen(files->to_back.c_str(), "wb")};
    entry_writer writer;
    bool made = std::all_of(out, out + 4, [](FILE *f) { return f != nullptr; });
    for (size_t i = 0; made && i < count; ++i)
        writer.write(out[0], out[1], out[2], out[3]);
    for (FILE *f : out)
        made = f != nullptr && fclose(f) == 0 && made;
    chmod(files->file.c_str(), 0600);
    made = made
        && run_command({kwi, "--file", files->file, "export", "--format", "text", "-o", files->text}).seconds >= 0
        && run_command({kwi, "--file", files->file, "export", "--format", "json", "-o", files->json}).seconds >= 0;
    // Gigabytes at the largest size: written back now, not during the
    // first round's commands.
    for (const std::string *path : {&files->file, &files->other_data, &files->to_wild, &files->to_back})
        made = made && flush_to_disk(*path);
    return made;
}

void remove_scale_files(const scale_files &files)
{
    for (const std::string *path : {&files.file, &files.other_data, &files.to_wild, &files.to_back, &files.text,
                                    &files.json})
        unlink(path->c_str());
}

// A copy of `from` at `to`, mode 0600, on disk: not timed.
bool copy_file(const std::string &from, const std::string &to)
{
    return run_command({"/bin/cp", from, to}).seconds >= 0 && chmod(to.c_str(), 0600) == 0 && flush_to_disk(to);
}

// One interleaved round: every command once on `files`, its seconds into
// `fastest` where they are the fastest yet; false when one failed.
bool run_round(const char *kwi, const scale_files &files, std::map<std::string, double> *fastest)
{
    const std::string &file = files.file;
    const std::string out = scratch + "/scale-out", target = scratch + "/scale-target";
    const std::string shell_sed = "sed 's/^[0-9]* /65535 /' < '" + files.text + "' > /dev/null";
    std::vector<std::pair<std::string, std::vector<std::string>>> jobs = {
        {"add", {kwi, "--file", file, "add", "258", "bench-key", "0", "AUTH-ALPHA", "00112233"}},
        {"remove", {kwi, "--file", file, "remove", "258", "bench-key", "0"}},
        {"batch", {kwi, "--file", file, "batch", files.to_wild}},
        {"batch", {kwi, "--file", file, "batch", files.to_back}},
        {"check", {kwi, "--file", file, "check"}},
        {"export binary", {kwi, "--file", file, "export", "-o", out}},
        {"list", {kwi, "--file", file, "list"}},
        {"export json", {kwi, "--file", file, "export", "--format", "json", "-o", out}},
        {"filter", {kwi, "--file", file, "filter", "sed 's/^[0-9]* /65535 /'"}},
        {"filter", {kwi, "--file", file, "filter", "sed 's/^65535 /258 /'"}},
        {"sed", {"/bin/sh", "-c", shell_sed}},
        {"import text", {kwi, "--file", target, "import", files.text}},
    };
    for (const auto &[name, args] : jobs) {
        unlink(out.c_str());
        if (name == "import text" && !copy_file(files.other_data, target))
            return false;
        const double seconds = run_command(args).seconds;
        if (seconds < 0)
            return false;
        double &best = (*fastest)[name];
        best = best == 0 ? seconds : std::min(best, seconds);
    }
    const double floor = rewrite_floor(file);
    double &best = (*fastest)["floor"];
    best = best == 0 ? floor : std::min(best, floor);
    unlink(out.c_str());
    unlink(target.c_str());
    return floor >= 0;
}

struct row {
    const char *command;  // its name in a round
    const char *what;
    double target;        // over the rewrite floor; over sed alone for the filter
};

const row rows[] = {
    {"add", "add", 1.3},
    {"remove", "remove", 0},
    {"batch", "batch, a set-family line for every entry", 3.0},
    {"check", "check", 3.0},
    {"export binary", "export --format binary", 1.5},
    {"list", "list", 5.0},
    {"export json", "export --format json", 8.0},
    {"import text", "import of the text form, every entry replaced", 5.0},
    {"filter", "filter with sed, over sed alone", 1.5},
};

bool print_target_rows(std::map<std::string, double> &seconds, size_t count, bool enforce)
{
    printf("\nthe kwi command on %zu entries / rewrite floor (%.4f s)\n", count, seconds["floor"]);
    bool met_all = true;
    for (const row &r : rows) {
        const double over = std::string(r.command) == "filter" ? seconds["sed"] : seconds["floor"];
        const double ratio = seconds[r.command] / over;
        const bool met = r.target == 0 || ratio <= r.target;
        if (r.target == 0)
            printf("%-46s %8.3f  %-8s %s\n", r.what, ratio, "-", "(no target)");
        else
            printf("%-46s %8.3f  <= %-5.2f %s\n", r.what, ratio, r.target, met ? "yes" : "NO");
        met_all = met_all && met;
    }
    return met_all || !enforce;
}

}  // namespace

bool print_command_table(const char *kwi, const std::vector<size_t> &sizes, size_t target_size,
                         int repetitions, bool enforce)
{
    std::map<size_t, std::map<std::string, double>> by_size;
    for (const size_t count : sizes) {
        scale_files files;
        bool ran = make_scale_files(kwi, count, &files);
        // The large sizes as often as the others: a single round of them
        // took whatever the disk's writeback was doing then, and showed a
        // command that is linear by hand as four times slower per entry.
        for (int i = 0; ran && i < repetitions; ++i)
            ran = run_round(kwi, files, &by_size[count]);
        remove_scale_files(files);
        if (!ran) {
            printf("(the kwi command's table was not measured: a run on %zu entries failed)\n", count);
            return !enforce;
        }
    }
    const bool met = print_target_rows(by_size[target_size], target_size, enforce);
    printf("\nmicroseconds per entry (the rewrite floor's too):\n%-14s", "entries");
    for (const row &r : rows)
        printf(" %9.9s", r.command);
    printf(" %9s\n", "floor");
    for (auto &[count, seconds] : by_size) {
        printf("%-14zu", count);
        for (const row &r : rows)
            printf(" %9.3f", seconds[r.command] * 1e6 / static_cast<double>(count));
        printf(" %9.3f\n", seconds["floor"] * 1e6 / static_cast<double>(count));
    }
    return met;
}

bool print_start_up_row(const char *kwi, const char *reader, int runs, bool enforce)
{
    const std::string file = scratch + "/start-up";
    FILE *out = fopen(file.c_str(), "wb");
    FILE *unused = fopen("/dev/null", "wb");  // the other files a writer makes
    entry_writer writer;
    for (int i = 0; out != nullptr && unused != nullptr && i < 3; ++i)
        writer.write(out, unused, unused, unused);
    const bool made = out != nullptr && unused != nullptr;
    if (unused != nullptr)
        fclose(unused);
    if (out == nullptr || fclose(out) != 0 || !made)
        return !enforce;
    double listed = 1e9, read = 1e9;
    for (int i = 0; i < runs; ++i) {
        const double r = run_command({reader, file}).seconds;
        const double l = run_command({kwi, "--file", file, "list"}).seconds;
        if (r < 0 || l < 0) {
            printf("(kwi's start-up was not measured: a run failed)\n");
            unlink(file.c_str());
            return !enforce;
        }
        read = std::min(read, r);
        listed = std::min(listed, l);
    }
    unlink(file.c_str());
    const double ratio = listed / read;
    printf("\n%-46s %8.3f  <= %-5.2f %s\n", "kwi list, a small file / a C program reading it", ratio, 1.3,
           ratio <= 1.3 ? "yes" : "NO");
    printf("  (%.3f ms against %.3f ms)\n", listed * 1e3, read * 1e3);
    return ratio <= 1.3 || !enforce;
}

}  // namespace kwi_bench
