// SPDX-License-Identifier: MIT
// Entries, their encoding written independently of the library, scratch
// directories and environment guards shared by the tests.
#ifndef KWI_TESTS_SUPPORT_FIXTURES_H
#define KWI_TESTS_SUPPORT_FIXTURES_H

#include <stdint.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kwi.h"
#include "memory_stream.h"

namespace kwi_test {

struct entry_spec {
    uint16_t family;
    std::string address;
    std::string selector;
    std::string name;
    std::string data;
};

inline bool operator==(const entry_spec &one, const entry_spec &other)
{
    return one.family == other.family && one.address == other.address
        && one.selector == other.selector && one.name == other.name && one.data == other.data;
}

std::ostream &operator<<(std::ostream &out, const entry_spec &entry);

// The file format, byte for byte: family, then four counted strings, all
// 16-bit values most significant byte first.
// Entries with one of their strings at each size where the in-buffer copy
// changes its way (none, one to three bytes, four to seven, eight to
// fifteen, sixteen to thirty-two, more), the other strings short.
std::vector<entry_spec> entries_of_every_string_size();

bytes encode(const entry_spec &entry);
bytes encode(const std::vector<entry_spec> &entries);
bytes hex(const std::string &text);  // "01 02 0a" -> bytes
std::string hex_text(const std::string &bytes);  // "\x01\x0a" -> "010a"

// A record that points into `entry`'s strings (null where a string is empty).
KwiAuth view(const entry_spec &entry);

// The record's contents, or a description of how it breaks the invariants.
std::string describe(const KwiAuth *auth);
std::string describe(const entry_spec &entry);

// A few entries of every shape: empty strings, a zero byte in a name,
// the wildcard family, data of several sizes. Every byte of every string is
// non-zero except where a test needs a zero, so cleared blocks stand out.
std::vector<entry_spec> sample_entries();

// Stream buffer sizes a fault sweep runs over: 0 (unbuffered, one request
// per item), a buffer that ends exactly where an entry of `entry_bytes` does,
// one byte before and one after it, a small odd size, and one that holds
// every entry whole.
std::vector<size_t> sweep_buffer_sizes(size_t entry_bytes);

// A fresh directory, removed with everything in it at the end of the scope.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string &path, const bytes &content);
bytes read_file(const std::string &path);  // empty when it cannot be read
bool file_exists(const std::string &path);
// The names in `directory` that start with `prefix`.
std::vector<std::string> leftover_named(const std::string &directory, const std::string &prefix);

// Sets (or, with nullopt, unsets) a variable for the scope.
class scoped_env {
public:
    scoped_env(const char *name, std::optional<std::string> value);
    ~scoped_env();
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

#ifndef _WIN32
// Runs `body` in a forked child, so that what it changes in the process (the
// library's path cache, the environment) dies with it. Returns the child's
// exit status: 0 when `body` recorded no test failure.
int run_in_child(const std::function<void()> &body);

// In a coverage build, writes the counts this process has gathered, for a
// child that is about to be killed or to end by _exit, which drop them.
void write_coverage_counts();

// Ends a forked child at once, as _exit does, its counts written first.
[[noreturn]] void end_child(int status);

// In a coverage build, sends the counts of a process started from here to a
// scratch directory of their own: under a file size limit it cannot write
// them whole, and would garble the build's shared count files. Elsewhere
// it does nothing.
void keep_coverage_counts_apart();

// Runs `body` on a thread of its own whose stack is a fresh block of zeros,
// and returns that whole stack as the thread left it, so a test can look
// for secret bytes that the code under test left behind on it.
bytes run_on_fresh_stack(const std::function<void()> &body);

// Runs `body` in a thread whose stack is the smallest the system allows
// (PTHREAD_STACK_MIN), in a forked child: true when it returned, false when
// it overran the stack (or failed to start). Under AddressSanitizer, whose
// frames carry guard zones, the stack is made four times as large.
bool completes_on_smallest_stack(const std::function<void()> &body);

// The number of open file descriptors of this process.
size_t open_descriptors();
#endif

}  // namespace kwi_test

#endif
