// SPDX-License-Identifier: MIT
// kwi: list, find and change the entries of an authority file.
//
// Every command that changes the file takes the lock, reads every entry,
// writes the new contents to a fresh file beside the old one, flushes and
// syncs it, renames it over the old one, syncs the directory and releases
// the lock. On any failure the old file stays as it was.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kwi.hpp"

namespace {

// The numbers are what scripts see and what general_help lists, so both change together.
enum exit_status {
    status_ok = 0,
    status_no_match = 1,  // also: problems found
    status_usage = 2,
    status_file = 3,
    status_lock = 4,
};

// Thrown to leave a command; guards release the lock and the temporary file
// on the way out.
struct command_error {
    int status;
    std::string message;
};

// Throws instead of calling exit(), which would skip the destructors of local objects and leave
// the lock and the temporary file behind.
[[noreturn]] void fail(int status, std::string message)
{
    throw command_error{status, std::move(message)};
}

// Callers copy errno first when another call, such as fclose, comes between the failure and the
// message, because that call may change it.
std::string cause(int error) { return strerror(error); }

const char general_help[] = R"(usage: kwi [--file PATH] COMMAND [ARGS...]

Works on the authority file that KWIAUTHORITY or HOME names, or on PATH.

commands:
  path                                     print the authority file's path
  list [--json] [--reveal]                 list the entries
  find FAMILY ADDRESS SELECTOR [METHOD...] [--json] [--reveal]
                                           the entry a client would use
  add FAMILY ADDRESS SELECTOR METHOD HEXDATA
                                           replace or append an entry
  remove FAMILY ADDRESS SELECTOR [METHOD]  remove matching entries
  export [FAMILY ADDRESS SELECTOR] [-o FILE]
                                           write entries in the file format
  import FILE|-                            merge entries from another file
  check                                    look for damage, duplicates, leaks
  lock-status                              the state of the lock files
  unlock                                   remove the lock file

FAMILY is 0-65535 or "wild"; ADDRESS and SELECTOR are text, or hex after
"hex:"; "" is empty. Secret data is shown only as its length unless
--reveal. Commands that change the file take its lock: --retries N (10),
--wait SECONDS (1) and --stale SECONDS (300) tune that; --force rewrites a
file whose tail cannot be read, dropping the tail.

exit status: 0 done, 1 no match or problems found, 2 usage error,
3 file or I/O error, 4 lock not obtained.
Run "kwi COMMAND --help" for one command.
)";

// run and expect_arguments look names up here with at(), which throws std::out_of_range for a
// missing key, so a command added to `commands` needs its text here too.
const std::map<std::string, std::string> command_help = {
    {"path", "usage: kwi [--file PATH] path\nPrints the authority file's path.\n"},
    {"list", "usage: kwi [--file PATH] list [--json] [--reveal]\n"
             "One line, or one JSON object, per entry: index, family, address,\n"
             "selector, method and data (its length unless --reveal, then hex).\n"},
    {"find", "usage: kwi [--file PATH] find FAMILY ADDRESS SELECTOR [METHOD...] [--json] [--reveal]\n"
             "The entry for the address whose method stands earliest among the METHODs;\n"
             "with none, the first entry for the address. Exit status 1 when none.\n"},
    {"add", "usage: kwi [--file PATH] add FAMILY ADDRESS SELECTOR METHOD HEXDATA\n"
            "Replaces the entry with the same family, address, selector and method,\n"
            "or appends one. A new file is created with mode 0600.\n"},
    {"remove", "usage: kwi [--file PATH] remove FAMILY ADDRESS SELECTOR [METHOD]\n"
               "Removes the entries with that family, address and selector (and\n"
               "method, if given) and says how many. Exit status 1 when none.\n"},
    {"export", "usage: kwi [--file PATH] export [FAMILY ADDRESS SELECTOR] [-o FILE]\n"
               "Writes the entries (or those for one address) in the file format to\n"
               "FILE, created new with mode 0600, or to standard output unless that\n"
               "is a terminal.\n"},
    {"import", "usage: kwi [--file PATH] import FILE|-\n"
               "Merges the entries of FILE (or standard input): an entry with the same\n"
               "family, address, selector and method is replaced, others are added.\n"},
    {"check", "usage: kwi [--file PATH] check\n"
              "Reads the whole file and reports its entry count, where an unreadable\n"
              "tail starts, duplicate keys, and whether the file or its directory can\n"
              "be read by group or others. Exit status 0 only when all is well.\n"},
    {"lock-status", "usage: kwi [--file PATH] lock-status\n"
                    "Shows the lock's state (free, claimed, held, held and claimed) and\n"
                    "the age of each lock file, so stale leftovers can be seen.\n"},
    {"unlock", "usage: kwi [--file PATH] unlock\n"
               "Removes the lock file, whoever made it.\n"},
};

// What the command line asked for, filled by parse and only read afterwards. The three lock
// defaults are also quoted in general_help.
struct options {
    // Empty means that run asks the library for the path.
    std::string file;
    std::string command;
    std::vector<std::string> args;
    bool json = false;
    bool reveal = false;
    bool force = false;
    bool help = false;
    // None means standard output; only export looks at it.
    std::optional<std::string> output;
    int32_t retries = 10;
    int32_t wait_seconds = 1;
    int32_t stale_seconds = 300;
};

// strtoll stops at the first character it cannot use, so "10s" leaves `end` on the s and is
// refused. It yields a long long, hence the separate check against the 32-bit range. Negative
// numbers pass.
int32_t parse_int(const std::string &text, const char *what)
{
    char *end = nullptr;
    errno = 0;
    const long long value = strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX)
        fail(status_usage, std::string(what) + " must be a whole number, not \"" + text + "\"");
    return static_cast<int32_t>(value);
}

// Works in two passes. Before the command only --file and the help options are known, so "kwi
// --json list" is refused while "kwi list --json" works. After the command, options and arguments
// may be mixed in any order, and the handler checks the number of arguments.
options parse(int argc, char **argv)
{
    options o;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        // A --file that ends the line without a value falls through to the unknown option message.
        if (a == "--file" && i + 1 < argc)
            o.file = argv[++i];
        else if (a == "--help" || a == "-h")
            o.help = true;
        else if (a.rfind("-", 0) == 0 && a != "-")
            fail(status_usage, "unknown option " + a + " (see kwi --help)");
        else
            break;
    }
    if (i < argc)
        o.command = argv[i++];
    // Set by "--", after which everything is an argument; this lets a method or an address begin
    // with a dash.
    bool only_arguments = false;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves `i` on, so the loop does not see the value again. The value is taken as it stands,
        // even with a leading dash, as in "--wait -1".
        auto value = [&](const char *name) {
            if (i + 1 >= argc)
                fail(status_usage, std::string(name) + " needs a value");
            return std::string(argv[++i]);
        };
        // The test for an empty string comes before a[0] is looked at, and keeps "" as an
        // argument, which is how an empty ADDRESS or SELECTOR is given. A lone "-" is an argument
        // too, for import.
        if (only_arguments || a.empty() || a == "-" || a[0] != '-')
            o.args.push_back(a);
        else if (a == "--")
            only_arguments = true;
        else if (a == "--json")
            o.json = true;
        else if (a == "--reveal")
            o.reveal = true;
        else if (a == "--force")
            o.force = true;
        else if (a == "--help" || a == "-h")
            o.help = true;
        else if (a == "-o" || a == "--output")
            o.output = value("-o");
        else if (a == "--retries")
            o.retries = parse_int(value("--retries"), "--retries");
        else if (a == "--wait")
            o.wait_seconds = parse_int(value("--wait"), "--wait");
        else if (a == "--stale")
            o.stale_seconds = parse_int(value("--stale"), "--stale");
        else if (a == "--file")
            o.file = value("--file");
        else
            fail(status_usage, "unknown option " + a + " (see kwi " + o.command + " --help)");
    }
    return o;
}

// Arguments: families, addresses and hex data.

uint16_t parse_family(const std::string &text)
{
    // The wild family is the number 65535, so "wild" and "65535" mean the same key.
    if (text == "wild")
        return KWI_FAMILY_WILD;
    char *end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text.c_str(), &end, 10);
    // The test for a minus sign is needed because strtoul accepts one and wraps the result: with a
    // 64-bit long, "-18446744073709551615" would come out as family 1.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value > 65535)
        fail(status_usage, "FAMILY must be 0-65535 or \"wild\", not \"" + text + "\"");
    return static_cast<uint16_t>(value);
}

// Returns -1 for anything else, which parse_hex tests before it combines two digits.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes hex into `out`; the message never quotes the text, which may be
// a secret.
std::vector<char> parse_hex(std::string_view text, const char *what)
{
    if (text.size() % 2 != 0)
        fail(status_usage, std::string(what) + " has an odd number of hex digits");
    std::vector<char> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            fail(status_usage, std::string(what) + " holds a character that is not a hex digit");
        // The first digit of a pair is the high half: "d1" gives 13 << 4 | 1, which is 209.
        out[i] = static_cast<char>(high << 4 | low);
    }
    return out;
}

// "hex:0a01" becomes two bytes, "lab-7" stays as it is, and "hex:" alone is empty. A text that
// itself begins with "hex:" can only be given in hex.
std::string parse_bytes(const std::string &text, const char *what)
{
    if (text.rfind("hex:", 0) == 0) {
        const std::vector<char> bytes = parse_hex(std::string_view(text).substr(4), what);
        return std::string(bytes.begin(), bytes.end());
    }
    return text;
}

// Lengths are kept in 16 bits. Without this check make_entry's casts would wrap, and a string of
// 65536 bytes would get length 0.
void require_length(size_t size, const char *what)
{
    if (size > 65535)
        fail(status_usage, std::string(what) + " is longer than 65535 bytes");
}

struct key {
    uint16_t family;
    std::string address;
    std::string selector;
    std::optional<std::string> name;  // none: any method
};

// Reads from argument `first` on without checking that the arguments exist, so callers count them
// beforehand: three, or four when `with_name` is true. The method is taken as plain text; a "hex:"
// prefix has no meaning there.
key parse_key(const options &o, size_t first, bool with_name)
{
    key k{parse_family(o.args[first]), parse_bytes(o.args[first + 1], "ADDRESS"),
          parse_bytes(o.args[first + 2], "SELECTOR"), std::nullopt};
    require_length(k.address.size(), "ADDRESS");
    require_length(k.selector.size(), "SELECTOR");
    if (with_name)
        k.name = o.args[first + 3];
    return k;
}

// A key without a name matches entries of every method, which is how remove and export act on a
// whole address.
bool matches(const kwi::auth &e, const key &k)
{
    return e.family() == k.family && e.address() == k.address && e.selector() == k.selector
        && (!k.name || e.name() == *k.name);
}

// The data is left out: two entries that differ only in their data have the same key, and so count
// as duplicates or replacements.
bool same_key(const kwi::auth &a, const kwi::auth &b)
{
    return a.family() == b.family() && a.address() == b.address()
        && a.selector() == b.selector() && a.name() == b.name();
}

// Uses malloc because the block is handed over to a KwiAuth record. An empty string becomes a null
// pointer, as it does in entries that the library reads.
char *copy_block(std::string_view bytes)
{
    if (bytes.empty())
        return nullptr;
    auto *block = static_cast<char *>(malloc(bytes.size()));
    if (block == nullptr)
        fail(status_file, "out of memory");
    memcpy(block, bytes.data(), bytes.size());
    return block;
}

// An entry built the way the library builds them, so KwiDisposeAuth
// releases it (and zeroes its data).
kwi::auth make_entry(const key &k, std::string_view data)
{
    auto *record = static_cast<KwiAuth *>(calloc(1, sizeof(KwiAuth)));
    if (record == nullptr)
        fail(status_file, "out of memory");
    // The wrapper takes the record before any string is copied. If copy_block then throws, the
    // record is released with the pointers set so far, and calloc has made the others null.
    kwi::auth entry(record);
    record->family = k.family;
    record->address_length = static_cast<uint16_t>(k.address.size());
    record->address = copy_block(k.address);
    record->selector_length = static_cast<uint16_t>(k.selector.size());
    record->selector = copy_block(k.selector);
    // Dereferences the name, so the key must come from parse_key with `with_name` true.
    record->name_length = static_cast<uint16_t>(k.name->size());
    record->name = copy_block(*k.name);
    record->data_length = static_cast<uint16_t>(data.size());
    record->data = copy_block(data);
    return entry;
}

// Reading a whole file.

size_t encoded_size(const kwi::auth &e)
{
    // The 10 is two bytes for the family and two for each of the four lengths. With strings of 4,
    // 1, 3 and 0 bytes an entry takes 18.
    return 10 + e.address().size() + e.selector().size() + e.name().size() + e.data().size();
}

// A file as read. The default value stands for a file that does not exist: no entries, no tail and
// the mode for a new file.
struct contents {
    std::vector<kwi::auth> entries;
    std::optional<uint64_t> tail;  // where unreadable bytes start
    uint64_t size = 0;
    // Tells replace_file whether `mode` came from a real file and has to be respected.
    bool existed = false;
    mode_t mode = 0600;
};

// Reads entries until the reader stops; bytes past the last whole entry of
// the `total` there are form an unreadable tail.
contents read_stream(FILE *in, const std::string &name, uint64_t total)
{
    contents c;
    uint64_t consumed = 0;
    for (kwi::auth e : kwi::entries(in)) {
        // Measured before the move in the next statement, which takes the strings out of `e`.
        consumed += encoded_size(e);
        c.entries.push_back(std::move(e));
    }
    // The loop ends the same way for a read error, damage and the end of the file. The error is
    // singled out here, so that a failing disk is not mistaken for a tail that --force may drop.
    if (ferror(in))
        fail(status_file, name + ": read failed: " + cause(errno));
    // If 100 bytes are there and the whole entries take 80, the tail starts at offset 80. An empty
    // file has none.
    if (total > consumed)
        c.tail = consumed;
    c.size = total;
    return c;
}

// Standard input is read whole first, so that its size, and so its tail,
// is known; the copy is cleared afterwards.
contents read_standard_input()
{
    std::string bytes;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, stdin)) > 0)
        bytes.append(block, n);
    // explicit_bzero is used because a compiler may drop a plain memset of memory that is not read
    // again.
    explicit_bzero(block, sizeof block);
    if (ferror(stdin))
        fail(status_file, "standard input: read failed: " + cause(errno));
    contents c;
    // Empty input skips fmemopen, which may refuse a size of 0, and gives contents without
    // entries.
    if (!bytes.empty()) {
        FILE *in = fmemopen(bytes.data(), bytes.size(), "rb");
        if (in == nullptr)
            fail(status_file, "standard input: " + cause(errno));
        c = read_stream(in, "standard input", bytes.size());
        fclose(in);
    }
    // Follows fclose, because the stream reads straight from this memory.
    explicit_bzero(bytes.data(), bytes.size());
    return c;
}

// Only change_file passes true for `missing_is_empty`, so that add or import can start a new file;
// the commands that only read report a missing file as an error.
contents read_file(const std::string &path, bool missing_is_empty)
{
    // The "e" sets close-on-exec on the descriptor, so a program started from here would not
    // inherit it.
    FILE *in = fopen(path.c_str(), "rbe");
    if (in == nullptr) {
        if (errno == ENOENT && missing_is_empty)
            return contents{};
        fail(status_file, path + ": " + cause(errno));
    }
    struct stat status;
    // Asks the open descriptor and not the path, so the size and mode belong to the file being
    // read even if another one is renamed into its place meanwhile.
    if (fstat(fileno(in), &status) != 0) {
        const int error = errno;
        fclose(in);
        fail(status_file, path + ": " + cause(error));
    }
    contents c = read_stream(in, path, static_cast<uint64_t>(status.st_size));
    // Keeps the permission bits and drops those for the file type.
    c.mode = status.st_mode & 07777;
    c.existed = true;
    fclose(in);
    return c;
}

// Writing a whole file, safely.

std::string directory_of(const std::string &path)
{
    // dirname may change its argument and may return a pointer into it, so it gets a copy, and the
    // result becomes a string of its own before the copy goes. A bare "authority" gives ".".
    std::string copy = path;
    return dirname(copy.data());
}

// A fresh file beside the target; removed unless committed.
class temporary_file {
public:
    // The target's path is the start of the name, which puts both files in one directory and so on
    // one file system; rename cannot move a file between file systems.
    explicit temporary_file(const std::string &target) : name_(target + ".kwi-XXXXXX")
    {
        // Replaces the six X in `name_` itself, so name() gives the real name from here on.
        fd_ = mkostemp(name_.data(), O_CLOEXEC);  // exclusive, mode 0600
        if (fd_ < 0)
            fail(status_file, directory_of(target) + ": cannot create a file: " + cause(errno));
    }
    ~temporary_file()
    {
        // True only while the descriptor has not been handed out by release_fd.
        if (fd_ >= 0)
            close(fd_);
        if (!committed_)
            unlink(name_.c_str());
    }
    temporary_file(const temporary_file &) = delete;
    temporary_file &operator=(const temporary_file &) = delete;

    // Passes ownership of the descriptor to the caller. The -1 keeps the destructor from closing
    // the same number again, which by then could belong to another file.
    int release_fd()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    const std::string &name() const { return name_; }
    // To be called only after the rename has succeeded; before that it would leave the temporary
    // file lying in the directory.
    void committed() { committed_ = true; }

private:
    std::string name_;
    int fd_;
    bool committed_ = false;
};

// Writes, flushes, sets the mode, syncs, closes and renames, in that order. The first failure sets
// `written` to false and keeps its errno in `error`; the later steps are then skipped, except for
// fclose. The target is not touched before the rename. The caller must hold the lock.
void replace_file(const std::string &path, const std::vector<kwi::auth> &entries,
                  mode_t old_mode, bool existed)
{
    temporary_file temp(path);
    const int fd = temp.release_fd();
    FILE *out = fdopen(fd, "wb");
    if (out == nullptr) {
        const int error = errno;
        close(fd);
        fail(status_file, temp.name() + ": " + cause(error));
    }
    bool written = true;
    int error = 0;
    for (const kwi::auth &e : entries)
        if (written && !kwi::write(out, e)) {
            // Only the first failure gets here, so its cause is the one reported.
            written = false;
            error = errno;
        }
    // Must come before fsync, which knows nothing of bytes still in the stream's own buffer.
    if (written && fflush(out) != 0) {
        written = false;
        error = errno;
    }
    // Never looser than 0600, and as strict as the old file was.
    const mode_t mode = existed ? (old_mode & 0600) : 0600;
    // The mode drops all bits for group and others: an old 0640 gives 0600, while 0400 stays 0400.
    // It is set before the file appears under its final name. The sync makes sure that the rename
    // cannot reach the disk ahead of the contents.
    if (written && (fchmod(fileno(out), mode) != 0 || fsync(fileno(out)) != 0)) {
        written = false;
        error = errno;
    }
    // fclose stands first in the condition so that it runs even after a failure; its own error
    // counts only when there was none before.
    if (fclose(out) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written)
        fail(status_file, path + ": cannot write the new contents: " + cause(error)
                              + "; the file is unchanged");
    // The rename is atomic: a program that opens the path finds either the old file or the whole
    // new one.
    if (rename(temp.name().c_str(), path.c_str()) != 0)
        fail(status_file, path + ": cannot replace the file: " + cause(errno)
                              + "; the file is unchanged");
    temp.committed();
    // Makes the rename itself last through a crash. The new file is already in place, so a failure
    // here is not reported.
    const int dir = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

// Tries for the lock with the user's settings. The caller must keep the returned object in a
// variable for as long as it needs the lock, since its destructor lets go.
kwi::file_lock lock_or_fail(const std::string &path, const options &o)
{
    kwi::file_lock lock(path, o.retries, o.wait_seconds, o.stale_seconds);
    if (lock.owns_lock())
        return lock;
    // Told apart from the other failure because waiting longer or clearing a stale lock can help
    // here, but not when the lock files cannot be made at all.
    if (lock.result() == kwi::file_lock::outcome::timed_out)
        fail(status_lock, path + ": lock not obtained: it stayed busy (see kwi lock-status)");
    fail(status_lock, path + ": lock not obtained: the lock files cannot be made ("
                          + cause(errno) + ")");
}

// Reads the file under the lock, lets `change` edit its entries, and writes
// them back if `change` says so.
template <typename Change> void change_file(const std::string &path, const options &o, Change change)
{
    // Held to the end of the function, past replace_file, and also when something throws. Reading
    // before the lock was taken could lose entries that another writer adds in between.
    kwi::file_lock lock = lock_or_fail(path, o);
    contents c = read_file(path, true);
    // Only whole entries are written back, so a rewrite loses the tail; without --force the
    // command stops before `change` runs.
    if (c.tail && !o.force)
        fail(status_file, path + ": the bytes from offset " + std::to_string(*c.tail)
                              + " on cannot be read; --force rewrites the file without them");
    if (c.tail)
        fprintf(stderr, "kwi: %s: dropping the unreadable bytes from offset %llu on\n",
                path.c_str(), static_cast<unsigned long long>(*c.tail));
    // Returning false leaves the file as it is, so a remove that matches nothing neither rewrites
    // nor creates it.
    if (!change(c.entries))
        return;
    replace_file(path, c.entries, c.mode, c.existed);
}

// Showing entries.

bool printable(std::string_view s)
{
    // The quote and the backslash count as not printable, so text shown in quotes never needs
    // escapes. With unsigned char, bytes from 0x80 up are greater than 0x7e and not negative.
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            return false;
    return true;
}

std::string hex(std::string_view s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * s.size());
    // Must be unsigned: as a negative char, a byte such as 0xd1 would index outside `digits`.
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// "lab-7" appears in quotes, while the bytes 0a 01 appear as hex:0a01, a form that the command
// line accepts for addresses and selectors.
std::string shown(std::string_view s)
{
    return printable(s) ? "\"" + std::string(s) + "\"" : "hex:" + hex(s);
}

std::string family_text(uint16_t family)
{
    return family == KWI_FAMILY_WILD ? "wild" : std::to_string(family);
}

// The index is absent for find, whose lookup returns an entry without its position in the file.
void print_entry(const kwi::auth &e, std::optional<size_t> index, bool reveal)
{
    if (index)
        printf("%zu: ", *index);
    printf("family %s address %s selector %s method %s data ", family_text(e.family()).c_str(),
           shown(e.address()).c_str(), shown(e.selector()).c_str(), shown(e.name()).c_str());
    if (reveal)
        printf("hex:%s\n", hex(e.data()).c_str());
    else
        printf("(%zu bytes)\n", e.data().size());
}

// Addresses, selectors and methods are always in hex here, even when printable. This keeps the
// JSON valid for any bytes and needs no escaping. The family stays a number, so the wild one is
// 65535.
std::string json_entry(const kwi::auth &e, std::optional<size_t> index, bool reveal)
{
    std::string out = "{";
    if (index)
        out += "\"index\":" + std::to_string(*index) + ",";
    out += "\"family\":" + std::to_string(e.family()) + ",\"address\":\"" + hex(e.address())
        + "\",\"selector\":\"" + hex(e.selector()) + "\",\"method\":\"" + hex(e.name())
        + "\",\"data_length\":" + std::to_string(e.data().size());
    if (reveal)
        out += ",\"data\":\"" + hex(e.data()) + "\"";
    return out + "}";
}

// The commands.

void expect_arguments(const options &o, size_t low, size_t high)
{
    // The handlers index `args` directly, so this check has to come before any such use.
    if (o.args.size() < low || o.args.size() > high)
        fail(status_usage, "wrong number of arguments\n" + command_help.at(o.command));
}

int command_path(const std::string &path, const options &o)
{
    expect_arguments(o, 0, 0);
    printf("%s\n", path.c_str());
    return status_ok;
}

int command_list(const std::string &path, const options &o)
{
    expect_arguments(o, 0, 0);
    const contents c = read_file(path, false);
    // An empty file gives "[]", still a valid array; the separator goes before every entry but the
    // first.
    if (o.json) {
        printf("[");
        for (size_t i = 0; i < c.entries.size(); ++i)
            printf("%s%s", i ? ",\n " : "", json_entry(c.entries[i], i, o.reveal).c_str());
        printf("]\n");
    } else {
        for (size_t i = 0; i < c.entries.size(); ++i)
            print_entry(c.entries[i], i, o.reveal);
    }
    // Goes to standard error, so that the JSON on standard output stays whole. A tail does not
    // change the exit status here; check is the command that counts it as a problem.
    if (c.tail)
        fprintf(stderr, "kwi: %s: the bytes from offset %llu on cannot be read\n", path.c_str(),
                static_cast<unsigned long long>(*c.tail));
    return status_ok;
}

int command_find(const std::string &path, const options &o)
{
    // Sets no upper limit, since everything after the selector is a method, in order of
    // preference.
    if (o.args.size() < 3)
        fail(status_usage, "wrong number of arguments\n" + command_help.at("find"));
    const key k = parse_key(o, 0, false);
    // The lookup returns only an entry or nothing. Without this test a file that cannot be read
    // would look like one without a match, with status 1 in place of 3.
    if (access(path.c_str(), R_OK) != 0)
        fail(status_file, path + ": " + cause(errno));
    // These are views into o.args, which outlives the call below.
    std::vector<std::string_view> methods(o.args.begin() + 3, o.args.end());
    // The lookup finds its file through KWIAUTHORITY, so a path given with --file is put there
    // first.
    setenv("KWIAUTHORITY", path.c_str(), 1);
    const kwi::auth found = kwi::get_best_auth_by_addr(k.family, k.address, k.selector, methods);
    if (!found) {
        if (o.json)
            printf("null\n");
        return status_no_match;
    }
    if (o.json)
        printf("%s\n", json_entry(found, std::nullopt, o.reveal).c_str());
    else
        print_entry(found, std::nullopt, o.reveal);
    return status_ok;
}

// Checks and builds the entry before change_file takes the lock, so bad arguments never touch the
// lock or the file.
int command_add(const std::string &path, const options &o)
{
    expect_arguments(o, 5, 5);
    const key k = parse_key(o, 0, true);
    require_length(k.name->size(), "METHOD");
    std::vector<char> data = parse_hex(o.args[4], "HEXDATA");
    require_length(data.size(), "HEXDATA");
    kwi::auth entry = make_entry(k, std::string_view(data.data(), data.size()));
    // make_entry has made its own copy, so this one can be cleared. The guard is there because
    // data() of an empty vector may be null.
    if (!data.empty())
        explicit_bzero(data.data(), data.size());
    bool replaced = false;
    change_file(path, o, [&](std::vector<kwi::auth> &entries) {
        std::vector<kwi::auth> kept;
        for (kwi::auth &e : entries) {
            // The first match gives its place to the new entry, and further matches fall through
            // both branches and are dropped. Adding A to the entries A, B, A leaves the new A,
            // then B. `replaced` also makes sure that `entry` is moved from only once.
            if (!matches(e, k))
                kept.push_back(std::move(e));
            else if (!replaced) {
                kept.push_back(std::move(entry));  // in the old one's place
                replaced = true;
            }
        }
        // Reached with `replaced` still false only when nothing matched, which includes a file
        // that did not exist.
        if (!replaced)
            kept.push_back(std::move(entry));
        entries = std::move(kept);
        return true;
    });
    printf("%s the entry\n", replaced ? "replaced" : "added");
    return status_ok;
}

int command_remove(const std::string &path, const options &o)
{
    expect_arguments(o, 3, 4);
    // With three arguments the key has no method, and the entries of all methods for that address
    // go.
    const key k = parse_key(o, 0, o.args.size() == 4);
    size_t removed = 0;
    change_file(path, o, [&](std::vector<kwi::auth> &entries) {
        std::vector<kwi::auth> kept;
        for (kwi::auth &e : entries) {
            if (matches(e, k))
                ++removed;
            else
                kept.push_back(std::move(e));
        }
        entries = std::move(kept);
        // False when nothing matched, which tells change_file not to write.
        return removed > 0;
    });
    printf("removed %zu %s\n", removed, removed == 1 ? "entry" : "entries");
    return removed > 0 ? status_ok : status_no_match;
}

int command_export(const std::string &path, const options &o)
{
    if (o.args.size() != 0 && o.args.size() != 3)
        fail(status_usage, "wrong number of arguments\n" + command_help.at("export"));
    std::optional<key> k;
    if (o.args.size() == 3)
        k = parse_key(o, 0, false);
    // Stands before the file is read, so a refusal comes without loading any secret.
    if (!o.output && isatty(STDOUT_FILENO))
        fail(status_usage, "will not write secret entries to a terminal: use -o FILE or a pipe");
    const contents c = read_file(path, false);
    FILE *out = stdout;
    std::string name = "standard output";
    if (o.output) {
        name = *o.output;
        // O_EXCL refuses a path that already exists. Without it the mode 0600 would not apply to
        // an old file, which keeps its own permissions.
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            fail(status_file, name + ": " + cause(errno));
        out = fdopen(fd, "wb");
    }
    size_t count = 0;
    for (const kwi::auth &e : c.entries) {
        if (k && !matches(e, *k))
            continue;
        if (!kwi::write(out, e))
            fail(status_file, name + ": write failed: " + cause(errno));
        ++count;
    }
    // Buffered bytes may fail only now, so the command is not reported as done before this. The
    // stream is closed only if it was opened here, and standard output is just flushed.
    if (fflush(out) != 0 || (o.output && fclose(out) != 0))
        fail(status_file, name + ": write failed: " + cause(errno));
    // Uses standard error because standard output may be carrying the entries themselves.
    fprintf(stderr, "exported %zu %s\n", count, count == 1 ? "entry" : "entries");
    return status_ok;
}

int command_import(const std::string &path, const options &o)
{
    expect_arguments(o, 1, 1);
    const std::string &source = o.args[0];
    // Read before the lock is taken, so that slow standard input does not keep other writers
    // waiting.
    contents incoming = source == "-" ? read_standard_input() : read_file(source, false);
    // This is the tail of the source. change_file makes the same test for the target file, and one
    // --force covers both.
    if (incoming.tail && !o.force)
        fail(status_file, (source == "-" ? std::string("standard input") : source)
                              + ": the bytes from offset " + std::to_string(*incoming.tail)
                              + " on cannot be read; --force imports the entries before them");
    size_t replaced = 0;
    size_t added = 0;
    change_file(path, o, [&](std::vector<kwi::auth> &entries) {
        // Each entry is merged into the result of those before it. If the source holds the same
        // new key twice, the first is added and the second then replaces it, which counts as one
        // added and one replaced.
        for (kwi::auth &in : incoming.entries) {
            bool found = false;
            // `!found` is tested first because `in` has been moved from after a match and must not
            // be compared again.
            for (kwi::auth &e : entries)
                if (!found && same_key(e, in)) {
                    e = std::move(in);
                    found = true;
                }
            if (found) {
                ++replaced;
            } else {
                entries.push_back(std::move(in));
                ++added;
            }
        }
        return true;
    });
    printf("imported %zu %s: %zu replaced, %zu added\n", replaced + added,
           replaced + added == 1 ? "entry" : "entries", replaced, added);
    return status_ok;
}

// Prints every finding before the verdict: `clean` only ever goes from true to false, and no
// problem ends the checks early.
int command_check(const std::string &path, const options &o)
{
    expect_arguments(o, 0, 0);
    const contents c = read_file(path, false);
    bool clean = true;
    printf("entries: %zu\n", c.entries.size());
    if (c.tail) {
        printf("unreadable tail: from byte %llu (%llu bytes)\n",
               static_cast<unsigned long long>(*c.tail),
               static_cast<unsigned long long>(c.size - *c.tail));
        clean = false;
    } else {
        printf("unreadable tail: none\n");
    }
    // Counts pairs and not entries: a key held by entries 0, 1 and 2 is reported as 0 and 1, 0 and
    // 2, 1 and 2. The numbers are the same indexes that list shows.
    size_t duplicates = 0;
    for (size_t i = 0; i < c.entries.size(); ++i)
        for (size_t j = i + 1; j < c.entries.size(); ++j)
            if (same_key(c.entries[i], c.entries[j])) {
                printf("duplicate key: entries %zu and %zu (family %s address %s selector %s "
                       "method %s)\n",
                       i, j, family_text(c.entries[i].family()).c_str(),
                       shown(c.entries[i].address()).c_str(),
                       shown(c.entries[i].selector()).c_str(), shown(c.entries[i].name()).c_str());
                ++duplicates;
            }
    if (duplicates == 0)
        printf("duplicate keys: none\n");
    clean = clean && duplicates == 0;
    const std::string dir = directory_of(path);
    struct stat dir_status;
    // 0044 is the read bit for group and the one for others: a mode of 0640 leaves 0040 and is
    // reported, while 0600 leaves 0.
    const bool file_open = (c.mode & 0044) != 0;
    const bool dir_open = stat(dir.c_str(), &dir_status) == 0 && (dir_status.st_mode & 0044) != 0;
    printf("file mode: %04o%s\n", static_cast<unsigned>(c.mode),
           file_open ? " (readable by group or others: the secrets leak)" : "");
    printf("directory mode: %04o%s\n", static_cast<unsigned>(dir_status.st_mode & 07777),
           dir_open ? " (readable by group or others)" : "");
    clean = clean && !file_open && !dir_open;
    printf("%s\n", clean ? "clean" : "problems found");
    return clean ? status_ok : status_no_match;
}

// lstat looks at the name itself and does not follow a symbolic link. The age runs from the last
// status change, which a change to the number of links also updates. Any failure of lstat reads as
// absent.
std::optional<long long> age_of(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    return static_cast<long long>(time(nullptr) - status.st_ctime);
}

// Looks at the two files one after the other without taking the lock, so the answer can be out of
// date at once. The exit status is 0 in every state; a script has to read the state line.
int command_lock_status(const std::string &path, const options &o)
{
    expect_arguments(o, 0, 0);
    const std::string creat_name = path + "-c";
    const std::string link_name = path + "-l";
    const auto claim = age_of(creat_name);
    const auto lock = age_of(link_name);
    // The "-c" file alone means that someone has begun to take the lock, and the "-l" file that it
    // is held. Both together mean that it is held while another claim is pending.
    const char *state = claim ? (lock ? "held and claimed" : "claimed") : (lock ? "held" : "free");
    printf("state: %s\n", state);
    auto line = [](const char *label, const std::string &name, const std::optional<long long> &age) {
        if (age)
            printf("%s: %s, %lld s old\n", label, name.c_str(), *age);
        else
            printf("%s: %s, absent\n", label, name.c_str());
    };
    line("lock file", link_name, lock);
    line("creation file", creat_name, claim);
    return status_ok;
}

// Does not ask who holds the lock, so a program still working under it loses its protection.
int command_unlock(const std::string &path, const options &o)
{
    expect_arguments(o, 0, 0);
    // Noted before the removal, as afterwards a file that was removed and one that never existed
    // look the same.
    const bool was_there = age_of(path + "-l").has_value();
    if (KwiUnlockAuth(path.c_str()) != 1)
        fail(status_file, path + ": the path is too long for a lock");
    // Looks again to learn whether the file is really gone, since a result of 1 is not taken as
    // proof of that.
    if (was_there && age_of(path + "-l"))
        fail(status_file, path + "-l: cannot remove it: " + cause(errno));
    printf("%s\n", was_there ? "removed the lock file" : "there was no lock file");
    return status_ok;
}

using command = int (*)(const std::string &, const options &);

// Handlers get a path that is not empty and the parsed options, and return the exit status or
// throw command_error.
const std::map<std::string, command> commands = {
    {"path", command_path},     {"list", command_list},     {"find", command_find},
    {"add", command_add},       {"remove", command_remove}, {"export", command_export},
    {"import", command_import}, {"check", command_check},   {"lock-status", command_lock_status},
    {"unlock", command_unlock},
};

// The order matters: help and an unknown command are dealt with before the path is worked out, so
// "kwi add --help" works even where neither KWIAUTHORITY nor HOME is set.
int run(int argc, char **argv)
{
    const options o = parse(argc, argv);
    if (o.command.empty()) {
        // Help that was asked for is output, with status 0; a missing command is a usage error,
        // and the same text then goes to standard error.
        fputs(general_help, o.help ? stdout : stderr);
        return o.help ? status_ok : status_usage;
    }
    const auto found = commands.find(o.command);
    if (found == commands.end())
        fail(status_usage, "unknown command \"" + o.command + "\" (see kwi --help)");
    if (o.help) {
        fputs(command_help.at(o.command).c_str(), stdout);
        return status_ok;
    }
    std::string path = o.file;
    // Also true for --file "", which therefore falls back to the library's choice.
    if (path.empty()) {
        const std::optional<std::string> name = kwi::file_name();
        if (!name || name->empty())
            fail(status_file, "no authority file: set KWIAUTHORITY or HOME, or give --file");
        path = *name;
    }
    return found->second(path, o);
}

}  // namespace

int main(int argc, char **argv)
{
    // The handler also makes sure that the stack is unwound: for an exception that nobody catches,
    // C++ does not promise to run the destructors that give back the lock and remove the temporary
    // file.
    try {
        return run(argc, argv);
    } catch (const command_error &e) {
        fprintf(stderr, "kwi: %s\n", e.message.c_str());
        return e.status;
    }
}
