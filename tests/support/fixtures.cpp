// SPDX-License-Identifier: MIT
#include "fixtures.h"

#include "alloc_watch.h"

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <direct.h>
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#endif

#include <sstream>

#include <gtest/gtest.h>

namespace kwi_test {
namespace {

// Builds sample entries, encodes them to bytes, renders records as text, and manages scratch
// directories, files, environment variables and, outside Windows, child processes and threads on
// chosen stacks. An entry_spec owns its strings; view() lends them to a KwiAuth, which describe()
// prints, while encode() writes the same fields through put_u16 and put_counted. Both child
// helpers end through end_child, so coverage counts are written before _exit drops them. Most
// failures are reported quietly, as an empty path, an empty result or -1.
void put_u16(bytes &out, size_t value)
{
    // Each cast keeps eight bits: 258 gives 01 02, and bits above the sixteenth are lost.
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value & 0xFF));
}

void put_counted(bytes &out, const std::string &s)
{
    // The count holds sixteen bits, so a string must stay within 65535 bytes for count and content
    // to agree.
    put_u16(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// Gives the null that field() expects beside a zero length. The pointer is borrowed: it dies with
// `s` or when `s` changes.
char *pointer_or_null(const std::string &s)
{
    return s.empty() ? nullptr : const_cast<char *>(s.data());
}

std::string printable(const char *p, size_t n)
{
    std::ostringstream out;
    out << '"';
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so that a byte such as 0xd1 indexes the digit table at 13 and 1 rather than at
        // a negative place.
        const auto c = static_cast<unsigned char>(p[i]);
        if (c >= 0x20 && c < 0x7F)
            out << static_cast<char>(c);
        else
            out << "\\x" << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    }
    out << '"';
    return out.str();
}

std::string field(const char *label, uint16_t length, const char *p)
{
    std::string text = std::string(label) + "=";
    // A record must have a null pointer exactly when the length is zero. A mismatch either way
    // returns before the pointer is read.
    if ((length == 0) != (p == nullptr))
        return text + "<pointer and length disagree>";
    return text + printable(p, length);
}

}  // namespace

std::ostream &operator<<(std::ostream &out, const entry_spec &entry)
{
    return out << describe(entry);
}

std::vector<entry_spec> entries_of_every_string_size()
{
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 20, 24, 31, 32, 33, 64, 1000};
    std::vector<entry_spec> entries;
    for (size_t size : sizes) {
        // Steps of 7 modulo 26 make neighbouring letters differ, and adding the size shifts the
        // start: size 3 gives "dkr".
        std::string text;
        for (size_t i = 0; i < size; ++i)
            text.push_back(static_cast<char>('a' + (i * 7 + size) % 26));
        // Each size takes its turn in each of the four strings, so 19 sizes give 76 entries.
        entries.push_back({258, text, "0", "AUTH-ALPHA", "\xd1"});
        entries.push_back({258, "lab-7", text, "AUTH-ALPHA", "\xd1"});
        entries.push_back({258, "lab-7", "0", text, "\xd1"});
        entries.push_back({258, "lab-7", "0", "AUTH-ALPHA", text});
    }
    return entries;
}

bytes encode(const entry_spec &entry)
{
    bytes out;
    // The order of these calls is the format. Family 258 with address "ab" and nothing else gives
    // 01 02 00 02 61 62 and then six zero bytes.
    put_u16(out, entry.family);
    put_counted(out, entry.address);
    put_counted(out, entry.selector);
    put_counted(out, entry.name);
    put_counted(out, entry.data);
    return out;
}

bytes encode(const std::vector<entry_spec> &entries)
{
    // Entries follow each other with no count or separator, so an empty list gives no bytes.
    bytes out;
    for (const entry_spec &entry : entries) {
        const bytes one = encode(entry);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

bytes hex(const std::string &text)
{
    bytes out;
    std::istringstream in(text);
    std::string pair;
    // Tokens are split at white space; std::stoul throws on one that does not start as a
    // hexadecimal number.
    while (in >> pair)
        out.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
    return out;
}

std::string hex_text(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

KwiAuth view(const entry_spec &entry)
{
    KwiAuth auth = {};
    auth.family = entry.family;
    // Lengths are cut to sixteen bits: a string of 65536 bytes would give length 0 beside a
    // non-null pointer, which field() reports as a disagreement.
    auth.address_length = static_cast<uint16_t>(entry.address.size());
    auth.address = pointer_or_null(entry.address);
    auth.selector_length = static_cast<uint16_t>(entry.selector.size());
    auth.selector = pointer_or_null(entry.selector);
    auth.name_length = static_cast<uint16_t>(entry.name.size());
    auth.name = pointer_or_null(entry.name);
    auth.data_length = static_cast<uint16_t>(entry.data.size());
    auth.data = pointer_or_null(entry.data);
    return auth;
}

std::string describe(const KwiAuth *auth)
{
    if (auth == nullptr)
        return "<null>";
    return "family=" + std::to_string(auth->family) + " "
        + field("address", auth->address_length, auth->address) + " "
        + field("selector", auth->selector_length, auth->selector) + " "
        + field("name", auth->name_length, auth->name) + " "
        + field("data", auth->data_length, auth->data);
}

std::string describe(const entry_spec &entry)
{
    // Going through a record gives both overloads the same text for the same contents, so the
    // results can be compared.
    const KwiAuth auth = view(entry);
    return describe(&auth);
}

std::vector<entry_spec> sample_entries()
{
    // The explicit length 5 keeps the zero byte inside the name; built from the literal alone, the
    // string would stop at "AU". The all-empty entry encodes to ten zero bytes.
    return {
        {258, "\x0a\x01\x01\x07", "\x30", "AUTH-ALPHA", std::string(16, '\xd1')},
        {0, "", "", "", ""},
        {KWI_FAMILY_WILD, "", "\x31\x32", "AUTH-BETA", "\xd2"},
        {300, std::string(16, '\x7e'), "", std::string("AU\0TH", 5), std::string(32, '\xd3')},
        {258, "host.example", "\x39", "AUTH-GAMMA", ""},
    };
}

#ifdef _WIN32
// On Windows the directories are handled with the system's narrow calls:
// std::filesystem converts every narrow path through a codecvt that
// libstdc++ builds for msvcrt's mbstate_t alone, so a UCRT program cannot
// link it.
namespace {

std::vector<std::string> names_in(const std::string &directory)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((directory + "/*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::string name = found.cFileName;
        // Following these two would send remove_tree back into the same directory and up into its
        // parent.
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

void remove_tree(const std::string &path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileA(path.c_str());
        return;
    }
    // Children go first because RemoveDirectoryA takes only an empty directory. names_in has
    // closed its search before the first removal.
    for (const std::string &name : names_in(path))
        remove_tree(path + "/" + name);
    RemoveDirectoryA(path.c_str());
}

}  // namespace

temp_dir::temp_dir()
{
    char base[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof base, base);
    // When the buffer is too small the call returns the size it needs, hence the upper check.
    // path_ then stays empty.
    if (length == 0 || length > MAX_PATH)
        return;
    // _mkdir fails on an existing name, so a directory is taken only if this call created it;
    // otherwise the next number is tried.
    for (unsigned attempt = 0; path_.empty() && attempt < 1000; ++attempt) {
        const std::string candidate = std::string(base, length) + "kwi-test-"
            + std::to_string(rand()) + "-" + std::to_string(attempt);
        if (_mkdir(candidate.c_str()) == 0)
            path_ = candidate;
    }
    // Matches the "/" that file() puts between directory and name.
    for (char &c : path_)
        c = c == '\\' ? '/' : c;
}

temp_dir::~temp_dir()
{
    if (!path_.empty())
        remove_tree(path_);
}

std::vector<std::string> leftover_named(const std::string &directory, const std::string &prefix)
{
    std::vector<std::string> found;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    for (const std::string &name : names_in(directory))
        if (name.rfind(prefix, 0) == 0)
            found.push_back(name);
    return found;
}

bool file_exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}
#else
temp_dir::temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/kwi-test-XXXXXX";
    // mkdtemp writes the chosen name over the six X's in place, so `pattern` then holds the real
    // path. On failure path_ is empty.
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
}

temp_dir::~temp_dir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor,
    // which would end the program.
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> leftover_named(const std::string &directory, const std::string &prefix)
{
    std::vector<std::string> found;
    // A directory that cannot be opened gives an empty list instead of an exception.
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(directory, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            found.push_back(name);
    }
    return found;
}

bool file_exists(const std::string &path)
{
    std::error_code ignored;
    // The link itself is looked at, so a dangling symbolic link counts as existing, and so does a
    // path whose status fails for another reason than absence.
    return std::filesystem::symlink_status(path, ignored).type()
        != std::filesystem::file_type::not_found;
}
#endif

// Through stdio rather than std::fstream: a file stream holds mbstate_t
// members, whose size differs between the UCRT's headers and the msvcrt
// that MinGW's libstdc++ was built for.
void write_file(const std::string &path, const bytes &content)
{
    FILE *out = fopen(path.c_str(), "wb");
    if (!out)
        return;
    // Empty content still leaves an empty file, since fopen has already created or truncated it.
    if (!content.empty())
        fwrite(content.data(), 1, content.size(), out);
    fclose(out);
}

bytes read_file(const std::string &path)
{
    bytes content;
    FILE *in = fopen(path.c_str(), "rb");
    if (!in)
        return content;
    unsigned char chunk[4096];
    size_t got;
    // Zero ends the loop at the end of the file and on a read error alike, so an error keeps the
    // bytes read so far.
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0)
        content.insert(content.end(), chunk, chunk + got);
    fclose(in);
    return content;
}

std::vector<size_t> sweep_buffer_sizes(size_t entry_bytes)
{
    // `entry_bytes` must be at least 1, as 0 - 1 wraps to the largest size_t. For 40 the sizes are
    // 0, 39, 40, 41, 7 and 4096.
    return {0, entry_bytes - 1, entry_bytes, entry_bytes + 1, 7, 4096};
}

namespace {

void set_variable(const std::string &name, const std::optional<std::string> &value)
{
#ifdef _WIN32
    // The runtime removes a variable set to "": an empty value cannot be had.
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
#endif
}

}  // namespace

scoped_env::scoped_env(const char *name, std::optional<std::string> value) : name_(name)
{
    // Copied before the change, because setting the variable may invalidate what getenv returned.
    // old_ stays empty for an unset variable, so the destructor unsets it again.
    if (const char *old = getenv(name))
        old_ = old;
    set_variable(name_, value);
}

scoped_env::~scoped_env() { set_variable(name_, old_); }

#ifndef _WIN32
#if defined(KWI_COVERAGE)
extern "C" void __gcov_dump(void);
#endif

void write_coverage_counts()
{
#if defined(KWI_COVERAGE)
    __gcov_dump();
#endif
}

void end_child(int status)
{
    // Must come first: _exit runs no exit handlers and flushes no stdio buffers.
    write_coverage_counts();
    _exit(status);
}

void keep_coverage_counts_apart()
{
#if defined(KWI_COVERAGE)
    const char *scratch = getenv("TMPDIR");
    const std::string apart = std::string(scratch ? scratch : "/tmp") + "/kwi-coverage-apart";
    // The gcov runtime puts GCOV_PREFIX in front of its count files' paths; the setting stays in
    // this process's environment and passes to its children.
    setenv("GCOV_PREFIX", apart.c_str(), 1);
#endif
}

int run_in_child(const std::function<void()> &body)
{
    // Text still buffered at the fork would be copied into the child and printed twice.
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        body();
        fflush(nullptr);
        // The child inherits the test's result so far, so a failure recorded before the fork also
        // gives 1.
        end_child(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    // A child killed by signal 11 gives 139; -1 above means that the fork or the wait failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// Runs `body` on a thread of `attributes` and waits for it; false when the
// thread could not start.
bool run_on_thread(const pthread_attr_t *attributes, const std::function<void()> &body)
{
    pthread_t thread;
    auto run = [](void *argument) -> void * {
        (*static_cast<const std::function<void()> *>(argument))();
        return nullptr;
    };
    if (pthread_create(&thread, attributes, run, const_cast<std::function<void()> *>(&body)) != 0)
        return false;
    // The join must come before returning: the thread uses the caller's `body` and perhaps the
    // caller's stack block.
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace

bytes run_on_fresh_stack(const std::function<void()> &body)
{
    constexpr size_t stack_bytes = 1 << 20;
    // Mapping the stack here gives it a known address, zeroed pages and a life beyond the thread,
    // so it can still be read after the join.
    void *stack = mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED)
        return {};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, stack_bytes);
    bytes left;
    if (run_on_thread(&attributes, body)) {
        // Both calls need the thread finished and the block still mapped, so they stand between
        // the join and munmap.
        mark_readable(stack, stack_bytes);
        left = snapshot(stack, stack_bytes);
    }
    pthread_attr_destroy(&attributes);
    munmap(stack, stack_bytes);
    return left;
}

bool completes_on_smallest_stack(const std::function<void()> &body)
{
    const size_t guard_zone_growth = address_sanitized() ? 4 : 1;
    const int status = run_in_child([&body, guard_zone_growth] {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, PTHREAD_STACK_MIN * guard_zone_growth);
        const bool started = run_on_thread(&attributes, body);
        pthread_attr_destroy(&attributes);
        // Ends the child here, so only the thread's start and return decide the status, not test
        // failures in `body`. An overrun that kills the child gives 128 or more.
        end_child(started ? 0 : 1);
    });
    return status == 0;
}

size_t open_descriptors()
{
    size_t count = 0;
    // The listing holds a descriptor of its own, which is counted too; it cancels out when two
    // calls are compared.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}
#endif

}  // namespace kwi_test
