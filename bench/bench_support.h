// SPDX-License-Identifier: MIT
// bench_support.h - running the kwi command, timed, and the floor of a
// rewrite, for the benchmark's tables.
#ifndef KWI_BENCH_BENCH_SUPPORT_H
#define KWI_BENCH_BENCH_SUPPORT_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kwi_bench {

// Where the benchmark's files go: a fresh directory of its own.
extern std::string scratch;

double now_seconds();

// A word of kwi's text form that holds `bytes` exactly, whatever they are.
std::string hex_word(const std::string &bytes);

struct run_result {
    double seconds;  // -1 unless the command exited 0
    long peak_kib;
};
// Runs a command, its output to /dev/null, timed.
run_result run_command(const std::vector<std::string> &args);

// Flushes `path` to disk, untimed: a file the benchmark has just written
// would otherwise be written back while the command timed next runs, which
// a user's file, long on disk, never is. False on failure.
bool flush_to_disk(const std::string &path);

// Seconds for the least a rewrite of `file` takes: copy it beside itself,
// sync, rename it over the file and sync the directory; -1 on failure.
double rewrite_floor(const std::string &file);

// The kwi command on `entries` entries against the rewrite floor, each
// command the fastest of `repetitions` interleaved runs; prints the table
// (targets at 1,000,000 entries) and the time per entry at each size.
// False when a command failed or a row missed its target while
// `enforce`.
bool print_command_table(const char *kwi, const std::vector<size_t> &sizes, size_t target_size,
                         int repetitions, bool enforce);

// kwi listing a small file against `reader`, a C program that only reads
// it, each the fastest of `runs` interleaved runs; prints the row. False
// when a run failed or the row missed its target while `enforce`.
bool print_start_up_row(const char *kwi, const char *reader, int runs, bool enforce);

}  // namespace kwi_bench

#endif
