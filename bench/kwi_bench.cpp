// SPDX-License-Identifier: MIT
// Kwi against the floor of each job, measured in the same run:
//
//     build/default/bench/kwi-bench            the full table
//     build/default/bench/kwi-bench --smoke    a quick pass (CI)
//
// The exit status is 1 when a row misses its target. --report-timings
// still enforces the deterministic row (peak RSS) but only reports the
// timed ones, which are judged from full runs on a quiet machine;
// --report-only enforces nothing.
//
// Each row's ratio is Kwi's time over its floor's, each the fastest of
// interleaved repetitions (system-call noise only ever adds time): of nine,
// or for the passes over 100,000 entries of 45 single passes; the target
// column says how close Kwi must come. Decoding and encoding are
// measured first while the process has one thread, as the kwi command and
// most small clients have, where neither the C library nor Kwi need take a
// stream lock; then everything runs beside a second, idle thread, as in a
// threaded client, where both take them (the decode and encode figures
// there are shown, with no target).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kwi.h"

using namespace kwi_bench;

namespace {

struct entry {
    uint16_t family;
    std::string address, selector, name, data;
};

void put_u16(std::string &out, size_t v)
{
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

std::string encode(const entry &e)
{
    std::string out;
    put_u16(out, e.family);
    for (const std::string *s : {&e.address, &e.selector, &e.name, &e.data}) {
        put_u16(out, s->size());
        out += *s;
    }
    return out;
}

// Realistic sizes: 4-16 byte addresses, 1-2 byte selectors, 10-20 byte
// names, 16-32 byte data. The last entry is the only one at "match-target".
std::vector<entry> make_entries(size_t count)
{
    std::mt19937 random(42);
    auto text = [&](size_t low, size_t high) {
        std::string s(std::uniform_int_distribution<size_t>(low, high)(random), 'x');
        for (char &c : s)
            c = static_cast<char>(std::uniform_int_distribution<int>('a', 'z')(random));
        return s;
    };
    std::vector<entry> entries;
    entries.reserve(count);
    for (size_t i = 0; i + 1 < count; ++i)
        entries.push_back({258, "h" + text(3, 15), text(1, 2), "AUTH-" + text(5, 15), text(16, 32)});
    entries.push_back({258, "match-target", "0", "AUTH-ALPHA", text(16, 32)});
    return entries;
}

std::string write_file(const std::string &path, const std::vector<entry> &entries)
{
    std::string all;
    for (const entry &e : entries)
        all += encode(e);
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(all.data(), 1, all.size(), f);
    fclose(f);
    return path;
}

std::string write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
}

std::vector<entry> big_entries;
std::string big_file, small_file;

KwiAuth view(const entry &e)
{
    auto p = [](const std::string &s) { return s.empty() ? nullptr : const_cast<char *>(s.data()); };
    return {e.family,
            static_cast<uint16_t>(e.address.size()), p(e.address),
            static_cast<uint16_t>(e.selector.size()), p(e.selector),
            static_cast<uint16_t>(e.name.size()), p(e.name),
            static_cast<uint16_t>(e.data.size()), p(e.data)};
}

// The allocation pattern of decoding and releasing one entry, with no
// decoding: a block per non-empty string and one record, data cleared.
void allocate_and_release(const entry &e)
{
    char *blocks[4];
    const std::string *strings[] = {&e.address, &e.selector, &e.name, &e.data};
    for (int i = 0; i < 4; ++i)
        blocks[i] = strings[i]->empty() ? nullptr : static_cast<char *>(malloc(strings[i]->size()));
    void *record = malloc(sizeof(KwiAuth));
    benchmark::DoNotOptimize(record);
    for (int i = 0; i < 3; ++i)
        free(blocks[i]);
    if (blocks[3] != nullptr) {
        explicit_bzero(blocks[3], e.data.size());
        free(blocks[3]);
    }
    free(record);
}

void decode_floor(benchmark::State &state)
{
    static char block[1 << 16];
    for (auto _ : state) {
        FILE *f = fopen(big_file.c_str(), "rb");
        while (fread(block, 1, sizeof block, f) == sizeof block) {
        }
        fclose(f);
        for (const entry &e : big_entries)
            allocate_and_release(e);
    }
}

// Decodes and releases every entry of the big file with `read`, through a
// stream with the C library's own buffer or, given a size, one of that size.
void decode_with(benchmark::State &state, KwiAuth *(*read)(FILE *), size_t buffer_size = 0)
{
    for (auto _ : state) {
        FILE *f = fopen(big_file.c_str(), "rb");
        if (buffer_size != 0)
            setvbuf(f, nullptr, _IOFBF, buffer_size);
        while (KwiAuth *auth = read(f))
            KwiDisposeAuth(auth);
        fclose(f);
    }
}

void decode_kwi(benchmark::State &state) { decode_with(state, KwiReadAuth); }

// The same with the stream buffered in blocks as large as the floor's reads:
// what is left of the gap is Kwi's own, not the read calls a small buffer
// makes.
void decode_kwi_64k(benchmark::State &state) { decode_with(state, KwiReadAuth, 1 << 16); }

// The straightforward decoder: the locking fread once per item.
bool naive_counted(FILE *f, uint16_t *length, char **bytes)
{
    unsigned char count[2];
    if (fread(count, 2, 1, f) != 1)
        return false;
    *length = static_cast<uint16_t>(count[0] << 8 | count[1]);
    *bytes = nullptr;
    if (*length == 0)
        return true;
    *bytes = static_cast<char *>(malloc(*length));
    if (fread(*bytes, 1, *length, f) == *length)
        return true;
    explicit_bzero(*bytes, *length);
    free(*bytes);
    *bytes = nullptr;
    return false;
}

KwiAuth *naive_read(FILE *f)
{
    KwiAuth local = {};
    unsigned char family[2];
    bool whole = fread(family, 2, 1, f) == 1;
    local.family = static_cast<uint16_t>(family[0] << 8 | family[1]);
    whole = whole && naive_counted(f, &local.address_length, &local.address)
        && naive_counted(f, &local.selector_length, &local.selector)
        && naive_counted(f, &local.name_length, &local.name)
        && naive_counted(f, &local.data_length, &local.data);
    if (whole) {
        auto *record = static_cast<KwiAuth *>(malloc(sizeof(KwiAuth)));
        *record = local;
        return record;
    }
    free(local.address);
    free(local.selector);
    free(local.name);
    if (local.data) {
        explicit_bzero(local.data, local.data_length);
        free(local.data);
    }
    return nullptr;
}

void decode_naive(benchmark::State &state) { decode_with(state, naive_read); }

void encode_floor(benchmark::State &state)
{
    std::vector<std::string> encoded;
    for (const entry &e : big_entries)
        encoded.push_back(encode(e));
    FILE *sink = fopen("/dev/null", "wb");
    for (auto _ : state)
        for (const std::string &e : encoded)
            fwrite(e.data(), 1, e.size(), sink);
    fclose(sink);
}

void encode_kwi(benchmark::State &state)
{
    std::vector<KwiAuth> records;
    for (const entry &e : big_entries)
        records.push_back(view(e));
    FILE *sink = fopen("/dev/null", "wb");
    for (auto _ : state)
        for (const KwiAuth &r : records)
            (void)KwiWriteAuth(sink, &r);
    fclose(sink);
}

void lookup_small_floor(benchmark::State &state)
{
    char buffer[4096];
    for (auto _ : state) {
        if (access(small_file.c_str(), R_OK) != 0)
            state.SkipWithError("access");
        FILE *f = fopen(small_file.c_str(), "rb");
        benchmark::DoNotOptimize(fread(buffer, 1, sizeof buffer, f));
        fclose(f);
    }
}

KwiAuth *find_target()
{
    static const char *names[] = {"AUTH-ALPHA"};
    static const uint32_t lengths[] = {10};
    return KwiGetBestAuthByAddr(258, 12, "match-target", 1, "0", 1, names, lengths);
}

void lookup_small_kwi(benchmark::State &state)
{
    setenv("KWIAUTHORITY", small_file.c_str(), 1);
    for (auto _ : state) {
        KwiAuth *auth = find_target();
        if (auth == nullptr)
            state.SkipWithError("no match");
        KwiDisposeAuth(auth);
    }
}

void lookup_large_kwi(benchmark::State &state)
{
    setenv("KWIAUTHORITY", big_file.c_str(), 1);
    for (auto _ : state)
        KwiDisposeAuth(find_target());
}

// The lock's files live in memory when /dev/shm allows: a disk journal's
// noise would drown the library's own cost, which is what is measured.
std::string lock_dir;

// The least the lock needs on local storage, made directly: the claim's
// status as the file system has it, the claim's exclusive create, its move
// to the lock file's name, and the lock file's removal.
void lock_floor(benchmark::State &state)
{
    const std::string creat = lock_dir + "/floor-c", link = lock_dir + "/floor-l";
    for (auto _ : state) {
        struct statx status;
        benchmark::DoNotOptimize(statx(AT_FDCWD, creat.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
                                       STATX_INO | STATX_CTIME, &status));
        const int fd = open(creat.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        close(fd);
        renameat2(AT_FDCWD, creat.c_str(), AT_FDCWD, link.c_str(), RENAME_NOREPLACE);
        unlink(link.c_str());
    }
}

void lock_kwi(benchmark::State &state)
{
    const std::string file = lock_dir + "/kwi";
    for (auto _ : state) {
        if (KwiLockAuth(file.c_str(), 1, 0, 60) != KWI_LOCK_SUCCESS)
            state.SkipWithError("lock");
        KwiUnlockAuth(file.c_str());
    }
}

// How much a lookup of the last entry of `big` raises the peak resident
// memory, in KiB, of a fresh process that has looked up the last entry of
// `small` first: both lookups run in one process, so the library's and the
// program's own pages count on both sides alike, whatever the page cache
// holds at the time.
long lookup_peak_growth_kib(const char *self, const std::string &small, const std::string &big)
{
    const std::string command = std::string(self) + " --rss-probe " + small + " " + big;
    FILE *probe = popen(command.c_str(), "r");
    long kib = -1;
    if (probe != nullptr && fscanf(probe, "%ld", &kib) != 1)
        kib = -1;
    if (probe != nullptr && pclose(probe) != 0)
        kib = -1;
    return kib;
}

long peak_after_lookup(const char *file)
{
    setenv("KWIAUTHORITY", file, 1);
    KwiAuth *auth = find_target();
    const bool found = auth != nullptr;
    KwiDisposeAuth(auth);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return found ? usage.ru_maxrss : -1L;
}

int rss_probe(const char *small, const char *big)
{
    const long before = peak_after_lookup(small);
    const long after = peak_after_lookup(big);
    if (before < 0 || after < 0)
        return 1;
    printf("%ld\n", after - before);
    return 0;
}

}  // namespace

namespace kwi_bench {

std::string scratch;

std::string hex_word(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string word = "hex:";
    for (const unsigned char c : bytes) {
        word += digits[c >> 4];
        word += digits[c & 15];
    }
    return word;
}

double now_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Spawns `args` with its output to /dev/null and its input from `input`
// when given, or -1.
pid_t spawn_quietly(const std::vector<std::string> &args, const char *input, int output = -1)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (input != nullptr)
        posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : -1;
}

// Waits for `child`; its peak in KiB, or -1 unless it exited 0.
long peak_of_child(pid_t child)
{
    int status = 0;
    struct rusage usage = {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

// Runs a command, timed. Spawned, not forked: a fork would copy this
// process's large heap's page tables and charge kwi for it.
run_result run_command(const std::vector<std::string> &args)
{
    const double start = now_seconds();
    const long peak = peak_of_child(spawn_quietly(args, nullptr));
    return {peak < 0 ? -1 : now_seconds() - start, peak};
}

// A child's peak as the kernel reports it includes the peak of the process
// it was spawned from, which here holds the benchmark's large tables: the
// command is spawned from a fresh, small copy of this program instead
// (--peak-of), which prints the command's peak.
long peak_kib(const char *self, const std::vector<std::string> &args, const char *input = nullptr)
{
    std::vector<std::string> helper = {self, "--peak-of"};
    helper.insert(helper.end(), args.begin(), args.end());
    int report[2];
    if (pipe(report) != 0)
        return -1;
    const pid_t child = spawn_quietly(helper, input, report[1]);
    close(report[1]);
    FILE *from = fdopen(report[0], "r");
    long kib = -1;
    if (from == nullptr || fscanf(from, "%ld", &kib) != 1)
        kib = -1;
    if (from != nullptr)
        fclose(from);
    else
        close(report[0]);
    return peak_of_child(child) < 0 ? -1 : kib;
}

int print_peak_of(int argc, char **argv)
{
    const long kib = peak_of_child(spawn_quietly(std::vector<std::string>(argv, argv + argc), nullptr));
    if (kib < 0)
        return 1;
    printf("%ld\n", kib);
    return 0;
}

bool flush_to_disk(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    const bool flushed = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return flushed;
}

// The kwi command against the floor of a rewrite: copy the file beside
// itself, sync it, rename it over the file and sync the directory.
double rewrite_floor(const std::string &file)
{
    const double start = now_seconds();
    const std::string fresh = file + ".floor";
    const int in = open(file.c_str(), O_RDONLY);
    const int out = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    static char block[1 << 16];
    ssize_t n;
    while ((n = read(in, block, sizeof block)) > 0)
        if (write(out, block, static_cast<size_t>(n)) != n)
            return -1;
    fsync(out);
    close(out);
    close(in);
    rename(fresh.c_str(), file.c_str());
    const int dir = open(scratch.c_str(), O_RDONLY | O_DIRECTORY);
    fsync(dir);
    close(dir);
    return now_seconds() - start;
}

}  // namespace kwi_bench

namespace {

// A JSON import against its floor: see measure_json_import.
struct json_import_row {
    double ratio = 0, micros_per_entry = 0, peak_ratio = 0;
};

struct command_rows {
    double add = 0, remove = 0, peak_ratio = 0;
    double filter = 0, batch = 0;  // every family made wild, and back, over the rewrite floor
    double import_ratio = 0, import_input_ratio = 0;  // peak RSS / the source's size
    double check_ratio = 0, batch_ratio = 0;           // peak RSS / the file's size
    json_import_row json_import;                       // 1,000,000 entries (10,000 in a smoke run)
    std::vector<std::pair<size_t, double>> json_scale;  // entries, microseconds per entry
    bool ran = false;
};

off_t size_of(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// The peak of `kwi import` over the size of the source it reads, from the
// file by name and from standard input (which kwi spools, since it can be
// read only once), into an empty file each time.
bool measure_import(const char *self, const char *kwi, command_rows *rows)
{
    const std::string source = write_file(scratch + "/import-source", make_entries(1000000));
    const double source_kib = static_cast<double>(size_of(source)) / 1024.0;
    const std::string target = scratch + "/import-target";
    unlink(target.c_str());
    const long by_name = peak_kib(self, {kwi, "--file", target, "import", source});
    unlink(target.c_str());
    const long by_input = peak_kib(self, {kwi, "--file", target, "import", "-"}, source.c_str());
    unlink(target.c_str());
    unlink(source.c_str());
    if (by_name <= 0 || by_input <= 0 || source_kib <= 0)
        return false;
    rows->import_ratio = static_cast<double>(by_name) / source_kib;
    rows->import_input_ratio = static_cast<double>(by_input) / source_kib;
    return true;
}

// The peaks of `kwi check` and of a batch of 10,000 adds on a file of
// 1,000,000 entries, over the file's size: both read the file twice
// rather than hold it.
bool measure_check_and_batch(const char *self, const char *kwi, command_rows *rows)
{
    const std::string file = write_file(scratch + "/million-for-check", make_entries(1000000));
    chmod(file.c_str(), 0600);  // check ends with 0 on a file without problems
    const double file_kib = static_cast<double>(size_of(file)) / 1024.0;
    std::string adds;
    for (int i = 0; i < 10000; ++i)
        adds += "add 258 batch-" + std::to_string(i) + " 0 AUTH-BETA 00112233445566778899aabbccddeeff\n";
    const std::string changes = write_text(scratch + "/adds", adds);
    const long check = peak_kib(self, {kwi, "--file", file, "check"});
    const long batch = peak_kib(self, {kwi, "--file", file, "batch", changes});
    unlink(file.c_str());
    unlink(changes.c_str());
    if (check <= 0 || batch <= 0 || file_kib <= 0)
        return false;
    rows->check_ratio = static_cast<double>(check) / file_kib;
    rows->batch_ratio = static_cast<double>(batch) / file_kib;
    return true;
}

// `kwi import` of the JSON that `export --format json` makes of `count`
// entries, into a file of the same keys with other data (every entry is
// replaced: a whole rewrite), over the rewrite floor of that file; the
// fastest of three each, interleaved. Also its microseconds per entry and
// its peak over the JSON's size. False when a run fails.
bool measure_json_import(const char *self, const char *kwi, size_t count, json_import_row *row)
{
    std::vector<entry> entries = make_entries(count);
    const std::string source = write_file(scratch + "/json-source", entries);
    const std::string json = scratch + "/json-source.json";
    unlink(json.c_str());
    const bool exported = run_command({kwi, "--file", source, "export", "--format", "json", "-o", json}).seconds >= 0;
    for (entry &e : entries)
        e.data.assign(e.data.size(), '\x5a');
    const std::string target = scratch + "/json-target";
    double import = 1e9, floor = 1e9;
    for (int i = 0; exported && i < 3; ++i) {
        write_file(target, entries);
        chmod(target.c_str(), 0600);
        flush_to_disk(target);
        const run_result r = run_command({kwi, "--file", target, "import", json});
        const double f = rewrite_floor(target);
        if (r.seconds < 0 || f < 0)
            break;
        import = std::min(import, r.seconds);
        floor = std::min(floor, f);
    }
    write_file(target, entries);
    chmod(target.c_str(), 0600);
    const long peak = peak_kib(self, {kwi, "--file", target, "import", json});
    const double json_kib = static_cast<double>(size_of(json)) / 1024.0;
    for (const std::string &path : {source, json, target})
        unlink(path.c_str());
    if (import >= 1e9 || peak <= 0)
        return false;
    row->ratio = import / floor;
    row->micros_per_entry = import * 1e6 / static_cast<double>(count);
    row->peak_ratio = static_cast<double>(peak) / json_kib;
    return true;
}

command_rows measure_command(const char *self, const char *kwi, bool smoke)
{
    command_rows rows;
    if (kwi == nullptr || access(kwi, X_OK) != 0)
        return rows;
    const std::string file = write_file(scratch + "/command", big_entries);
    const int repetitions = smoke ? 3 : 15;
    double add = 1e9, remove = 1e9, floor = 1e9, filter = 1e9, batch = 1e9;
    // The batch that makes every family wild, and the one that makes it 258 again.
    std::string to_wild, to_258;
    for (const entry &e : big_entries) {
        const std::string key = " " + hex_word(e.address) + " " + hex_word(e.selector) + " " + hex_word(e.name);
        to_wild += "set-family " + std::to_string(e.family) + key + " 65535\n";
        to_258 += "set-family 65535" + key + " " + std::to_string(e.family) + "\n";
    }
    const std::string wild_changes = write_text(scratch + "/to-wild", to_wild);
    const std::string back_changes = write_text(scratch + "/to-258", to_258);
    for (int i = 0; i < repetitions; ++i) {
        const run_result w = run_command({kwi, "--file", file, "filter", "sed 's/^[0-9]* /65535 /'"});
        const run_result b = run_command({kwi, "--file", file, "batch", back_changes});
        const run_result w2 = run_command({kwi, "--file", file, "batch", wild_changes});
        const run_result f2 = run_command({kwi, "--file", file, "filter", "sed 's/^65535 /258 /'"});
        if (w.seconds < 0 || b.seconds < 0 || w2.seconds < 0 || f2.seconds < 0)
            return rows;
        filter = std::min({filter, w.seconds, f2.seconds});
        batch = std::min({batch, b.seconds, w2.seconds});
        const run_result a = run_command({kwi, "--file", file, "add", "258", "bench-key", "0",
                                          "AUTH-ALPHA", "00112233"});
        const run_result r = run_command({kwi, "--file", file, "remove", "258", "bench-key", "0"});
        const double f = rewrite_floor(file);
        if (a.seconds < 0 || r.seconds < 0 || f < 0)
            return rows;
        add = std::min(add, a.seconds);
        remove = std::min(remove, r.seconds);
        floor = std::min(floor, f);
    }
    // Memory: the peak of an add on a large file over that on a small one.
    const size_t small = 1000000 / 47;
    const size_t large = (smoke ? 10000000 : 100000000) / 47;
    const std::string small_file = write_file(scratch + "/command-small", make_entries(small));
    const std::string large_file = write_file(scratch + "/command-large", make_entries(large));
    const long s = peak_kib(self, {kwi, "--file", small_file, "add", "258", "k", "0", "AUTH-ALPHA", "00"});
    const long l = peak_kib(self, {kwi, "--file", large_file, "add", "258", "k", "0", "AUTH-ALPHA", "00"});
    if (s <= 0 || l <= 0 || !measure_import(self, kwi, &rows) || !measure_check_and_batch(self, kwi, &rows)
        || !measure_json_import(self, kwi, smoke ? 10000 : 1000000, &rows.json_import))
        return rows;
    for (const size_t count : smoke ? std::vector<size_t>{1000} : std::vector<size_t>{1000, 100000, 10000000}) {
        json_import_row scaled;
        if (!measure_json_import(self, kwi, count, &scaled))
            return rows;
        rows.json_scale.push_back({count, scaled.micros_per_entry});
    }
    rows.add = add / floor;
    rows.remove = remove / floor;
    rows.filter = filter / floor;
    rows.batch = batch / floor;
    rows.peak_ratio = static_cast<double>(l) / static_cast<double>(s);
    rows.ran = true;
    return rows;
}

void print_json_import_rows(const command_rows &command, bool smoke)
{
    const json_import_row &j = command.json_import;
    printf("%-46s %8.3f  %-8s %s\n",
           smoke ? "kwi import, JSON of 10,000 / rewrite floor" : "kwi import, JSON of 1,000,000 / rewrite floor",
           j.ratio, "<= 8.00", j.ratio <= 8.0 ? "yes" : "NO");
    printf("%-46s %8.3f  %-8s %s\n", "  its peak RSS / the JSON's size", j.peak_ratio, "-", "(no target)");
    printf("  microseconds per entry:");
    for (const auto &scale : command.json_scale)
        printf(" %zu: %.2f;", scale.first, scale.second);
    printf(" %s: %.2f\n", smoke ? "10000" : "1000000", j.micros_per_entry);
}

class capture : public benchmark::ConsoleReporter {
public:
    // Keeps each case's fastest repetition, and shows only the summaries.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        std::vector<Run> shown;
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Iteration) {
                const double t = run.GetAdjustedRealTime() / 1e9;
                auto found = seconds.find(run.run_name.function_name);
                if (found == seconds.end() || t < found->second)
                    seconds[run.run_name.function_name] = t;
                if (run.repetitions <= 1)
                    shown.push_back(run);
            } else if (run.aggregate_name == "median" || run.aggregate_name == "cv") {
                shown.push_back(run);
            }
        }
        if (!shown.empty())
            ConsoleReporter::ReportRuns(shown);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--rss-probe") == 0)
        return rss_probe(argv[2], argv[3]);
    if (argc > 2 && strcmp(argv[1], "--peak-of") == 0)
        return print_peak_of(argc - 2, argv + 2);
    bool smoke = false;
    bool enforce_timings = true;
    bool enforce_memory = true;
    std::vector<char *> args = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else if (strcmp(argv[i], "--report-timings") == 0) {
            enforce_timings = false;
        } else if (strcmp(argv[i], "--report-only") == 0) {
            enforce_timings = false;
            enforce_memory = false;
        } else
            args.push_back(argv[i]);
        }
    std::string min_time = smoke ? "--benchmark_min_time=0.01" : "--benchmark_min_time=0.2";
    std::string repetitions = smoke ? "--benchmark_repetitions=1" : "--benchmark_repetitions=9";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    for (std::string *flag : {&min_time, &repetitions, &interleave})
        args.push_back(flag->data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    char pattern[] = "/tmp/kwi-bench-XXXXXX";
    scratch = mkdtemp(pattern);
    char lock_pattern[] = "/dev/shm/kwi-bench-XXXXXX";
    lock_dir = mkdtemp(lock_pattern) ? lock_pattern : scratch;
    big_entries = make_entries(100000);
    big_file = write_file(scratch + "/big", big_entries);
    small_file = write_file(scratch + "/small", make_entries(5));

    // While the process has one thread, as the kwi command and most small
    // clients do: Kwi takes no stream lock then.
    // A pass over 100,000 entries is timed alone: a repetition's mean of a
    // few dozen passes takes in whatever else the machine did meanwhile,
    // and the fastest of many single passes is what the code costs.
    const int passes = smoke ? 1 : 45;
    auto timed_by_pass = [&](const char *name, void (*job)(benchmark::State &)) {
        benchmark::RegisterBenchmark(name, job)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(passes);
    };
    timed_by_pass("decode/floor", decode_floor);
    timed_by_pass("decode/kwi", decode_kwi);
    timed_by_pass("decode/kwi-64k", decode_kwi_64k);
    timed_by_pass("decode/naive", decode_naive);
    timed_by_pass("encode/floor", encode_floor);
    timed_by_pass("encode/kwi", encode_kwi);
    capture reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::ClearRegisteredBenchmarks();

    // Then with a second, idle thread, as a threaded client has: the C
    // library and Kwi take the stream locks from here on.
    std::mutex idle_mutex;
    std::condition_variable idle_wake;
    bool done = false;
    std::thread idle([&] {
        std::unique_lock<std::mutex> lock(idle_mutex);
        idle_wake.wait(lock, [&] { return done; });
    });
    timed_by_pass("threaded/decode-floor", decode_floor);
    timed_by_pass("threaded/decode-kwi", decode_kwi);
    timed_by_pass("threaded/decode-naive", decode_naive);
    timed_by_pass("threaded/encode-floor", encode_floor);
    timed_by_pass("threaded/encode-kwi", encode_kwi);
    benchmark::RegisterBenchmark("lookup5/floor", lookup_small_floor)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("lookup5/kwi", lookup_small_kwi)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("lookup100k/kwi", lookup_large_kwi)->Unit(benchmark::kMillisecond);
    // System calls dominate the lock's cost and vary most: more repetitions.
    const int lock_repetitions = smoke ? 1 : 25;
    benchmark::RegisterBenchmark("lock/floor", lock_floor)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(lock_repetitions);
    benchmark::RegisterBenchmark("lock/kwi", lock_kwi)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(lock_repetitions);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const std::string million = write_file(scratch + "/million", make_entries(smoke ? 10000 : 1000000));
    const std::string thousand = write_file(scratch + "/thousand", make_entries(1000));
    // Noise only ever adds to a process's peak: the smallest of a few probes.
    long rss_delta = -1;
    for (int probe = 0; probe < 7; ++probe) {
        const long kib = lookup_peak_growth_kib(argv[0], thousand, million);
        if (kib < 0) {
            rss_delta = -1;
            break;
        }
        rss_delta = rss_delta < 0 || kib < rss_delta ? kib : rss_delta;
    }

    auto t = [&](const char *name) { return reporter.seconds.count(name) ? reporter.seconds[name] : 0.0; };
    struct row {
        const char *what;
        double ratio;
        const char *target;
        bool met;
    };
    const double decode = t("decode/kwi") / t("decode/floor");
    const double buffered = t("decode/kwi-64k") / t("decode/floor");
    const double naive = t("decode/naive") / t("decode/kwi");
    const double encode_ratio = t("encode/kwi") / t("encode/floor");
    const double threaded_decode = t("threaded/decode-kwi") / t("threaded/decode-floor");
    const double threaded_naive = t("threaded/decode-naive") / t("threaded/decode-kwi");
    const double threaded_encode = t("threaded/encode-kwi") / t("threaded/encode-floor");
    const double small = t("lookup5/kwi") / t("lookup5/floor");
    const double large = t("lookup100k/kwi") / t("threaded/decode-floor");
    const double lock = t("lock/kwi") / t("lock/floor");
    const row rows[] = {
        {"decode + release 100,000 entries / floor", decode, "<= 1.25", decode <= 1.25},
        {"  the same, the stream buffered in 64 KiB", buffered, "-", true},
        {"straightforward decoder / Kwi (speed-up)", naive, ">= 2.10", naive >= 2.1},
        {"encode 100,000 entries / floor", encode_ratio, "<= 1.40", encode_ratio <= 1.40},
        {"with a second thread: decode / floor", threaded_decode, "-", true},
        {"  straightforward decoder / Kwi (speed-up)", threaded_naive, "-", true},
        {"  encode / floor", threaded_encode, "-", true},
        {"best lookup, 5 entries / floor", small, "<= 1.00", small <= 1.00},
        {"best lookup, last of 100,000 / decode floor", large, "<= 1.35", large <= 1.35},
        {"lock + unlock / floor", lock, "<= 1.02", lock <= 1.02},
    };
#ifdef KWI_COMMAND
    const command_rows command = measure_command(argv[0], KWI_COMMAND, smoke);
#else
    const command_rows command = measure_command(argv[0], nullptr, smoke);
#endif
    bool missed = false;
    printf("\n%-46s %8s  %-8s %s\n", "case", "ratio", "target", "met");
    for (const row &r : rows) {
        const bool informative = strcmp(r.target, "-") == 0;
        printf("%-46s %8.3f  %-8s %s\n", r.what, r.ratio, r.target,
               informative ? "(no target)" : r.met ? "yes" : "NO");
        missed = missed || (enforce_timings && !r.met);
    }
    const bool memory_met = rss_delta >= 0 && rss_delta <= 64;
    printf("%-46s %6ld KiB  %-8s %s\n",
           smoke ? "peak RSS, 10,000 - 1,000 entries (smoke)" : "peak RSS, 1,000,000 - 1,000 entries",
           rss_delta, "<= 64", memory_met ? "yes" : "NO");
    missed = missed || (enforce_memory && !memory_met);
    if (command.ran) {
        const bool add_met = command.add <= 1.5, remove_met = command.remove <= 1.5;
        const bool peak_met = command.peak_ratio <= 2.0;
        printf("%-46s %8.3f  %-8s %s\n", "kwi add, 100,000 entries / rewrite floor", command.add,
               "<= 1.50", add_met ? "yes" : "NO");
        printf("%-46s %8.3f  %-8s %s\n", "kwi remove, 100,000 entries / rewrite floor",
               command.remove, "<= 1.50", remove_met ? "yes" : "NO");
        printf("%-46s %8.3f  %-8s %s\n", "kwi filter, every family wild / rewrite floor",
               command.filter, "-", "(no target)");
        printf("%-46s %8.3f  %-8s %s\n", "kwi batch, the same 100,000 changes / floor",
               command.batch, "-", "(no target)");
        printf("%-46s %8.3f  %-8s %s\n",
               smoke ? "kwi add peak RSS, 10 MB / 1 MB file (smoke)" : "kwi add peak RSS, 100 MB / 1 MB file",
               command.peak_ratio, "<= 2.00", peak_met ? "yes" : "NO");
        const bool import_met = command.import_ratio <= 1.5 && command.import_input_ratio <= 1.5;
        printf("%-46s %8.3f  %-8s %s\n", "kwi import peak RSS / source, 1,000,000 entries",
               command.import_ratio, "<= 1.50", command.import_ratio <= 1.5 ? "yes" : "NO");
        printf("%-46s %8.3f  %-8s %s\n", "  the same, the source on standard input",
               command.import_input_ratio, "<= 1.50", command.import_input_ratio <= 1.5 ? "yes" : "NO");
        const bool check_met = command.check_ratio <= 1.5, batch_met = command.batch_ratio <= 1.5;
        printf("%-46s %8.3f  %-8s %s\n", "kwi check peak RSS / file, 1,000,000 entries",
               command.check_ratio, "<= 1.50", check_met ? "yes" : "NO");
        printf("%-46s %8.3f  %-8s %s\n", "kwi batch of 10,000 adds, the same",
               command.batch_ratio, "<= 1.50", batch_met ? "yes" : "NO");
        print_json_import_rows(command, smoke);
        missed = missed || (enforce_timings && !(add_met && remove_met))
            || (enforce_memory && !(peak_met && import_met && check_met && batch_met));
    } else {
        printf("(the kwi command rows were not measured: no kwi command, or a run failed)\n");
        missed = missed || enforce_memory;
    }
#ifdef KWI_COMMAND
    const std::vector<size_t> sizes = smoke ? std::vector<size_t>{1000, 10000}
                                            : std::vector<size_t>{1000, 100000, 1000000, 10000000};
    missed = !print_command_table(KWI_COMMAND, sizes, smoke ? 10000 : 1000000, smoke ? 1 : 3, enforce_timings)
        || missed;
    missed = !print_start_up_row(KWI_COMMAND, KWI_READ_FILE, smoke ? 20 : 400, enforce_timings) || missed;
#endif
    if (smoke)
        printf("(a smoke run: too short for the ratios to mean much)\n");
    if (!enforce_timings)
        printf("(timed rows reported, not enforced)\n");

    {
        std::lock_guard<std::mutex> lock(idle_mutex);
        done = true;
    }
    idle_wake.notify_one();
    idle.join();
    if (lock_dir != scratch)
        rmdir(lock_dir.c_str());
    const std::string cleanup = "rm -rf " + scratch;
    const bool cleaned = system(cleanup.c_str()) == 0;
    if (missed)
        printf("a target was missed\n");
    return cleaned && !missed ? 0 : 1;
}
