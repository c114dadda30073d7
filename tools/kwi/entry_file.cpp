// SPDX-License-Identifier: MIT
// The authority file as the kwi command reads, locks and rewrites it; the
// promises and the calling sequence are in entry_file.h.
#include "entry_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "entry_layout.h"
#include "lock_protocol.h"
#include "platform.h"
#include "secret.h"
#include "status.h"

namespace kwi_tool {

std::string cause(int error) { return strerror(error); }

namespace {

constexpr size_t stream_buffer_bytes = 64 * 1024;
// Room for the longest entry and a read's worth beyond it, so that every
// refill reads at least that much.
constexpr size_t window_bytes = kwi::detail::entry_max_bytes + stream_buffer_bytes;
constexpr mode_t owner_read_write = 0600;
constexpr char rewrite_suffix[] = ".kwi-";
constexpr size_t rewrite_random_chars = 6;  // mkostemp's XXXXXX

// What a signal handler removes. Plain storage, written with the signals
// blocked, read by the handler: only async-signal-safe calls touch it.
struct cleanup_state {
    char temporary[PATH_MAX + sizeof rewrite_suffix + rewrite_random_chars];
    char lock[kwi::lock::name_buffer_bytes];
    char claim[kwi::lock::name_buffer_bytes];
    dev_t claim_device;
    ino_t claim_file;
    volatile sig_atomic_t has_temporary;
    volatile sig_atomic_t has_lock;
    volatile sig_atomic_t has_claim;
};
cleanup_state cleanup;

const int cleaned_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Blocks the signals that clean up, for the scope, so the handler never sees
// a half-made change to what it removes.
class signals_blocked {
public:
    signals_blocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : cleaned_signals)
            sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_blocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

private:
    sigset_t old_;
};

// Takes a C string, so that nothing is allocated once a file is made: a
// failure then would leave it with nobody to remove it.
void copy_path(char *to, size_t size, const char *from)
{
    snprintf(to, size, "%s", from);
}

// Removes the claim only while it is still the file this process made.
void remove_own_claim()
{
    struct stat status;
    if (lstat(cleanup.claim, &status) == 0 && status.st_dev == cleanup.claim_device
        && status.st_ino == cleanup.claim_file)
        unlink(cleanup.claim);
}

void on_signal(int signal_number)
{
    if (cleanup.has_temporary)
        unlink(cleanup.temporary);
    if (cleanup.has_lock)
        unlink(cleanup.lock);
    if (cleanup.has_claim)
        remove_own_claim();
    // The default action now ends the process as the signal would have.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

std::string directory_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Allocates nothing: it runs after the rename, when a failure could only
// report a change as not made.
void sync_directory(const std::string &path)
{
    char directory[PATH_MAX];
    snprintf(directory, sizeof directory, "%s", path.c_str());
    char *slash = strrchr(directory, '/');
    if (slash == nullptr)
        snprintf(directory, sizeof directory, ".");
    else
        slash[slash == directory ? 1 : 0] = '\0';
    const int dir = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
}

const char *kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

int64_t seconds_now() { return static_cast<int64_t>(time(nullptr)); }

double monotonic_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::optional<int64_t> age_of(const char *path)
{
    struct stat status;
    if (lstat(path, &status) != 0)
        return std::nullopt;
    return seconds_now() - static_cast<int64_t>(status.st_ctime);
}

// A lock file kwi judges by its own age: no kwi command leaves one behind
// but when it is killed outright, so one older than the stale age has no
// living holder that follows the rules, and it goes. Its status is taken
// again just before, so only that very file is removed.
void remove_stale_lock(const kwi::lock::companion_names &names, int64_t stale_seconds)
{
    struct stat status;
    if (lstat(names.link, &status) != 0)
        return;
    // As for claims, 0 clears any, whatever its age.
    if (stale_seconds != 0 && seconds_now() - static_cast<int64_t>(status.st_ctime) <= stale_seconds)
        return;
    struct stat again;
    if (lstat(names.link, &again) == 0 && again.st_ino == status.st_ino
        && again.st_dev == status.st_dev)
        unlink(names.link);
}

// Randomised waits between attempts: about 1 ms at first, doubling up to
// `longest`, each drawn from the upper half of its range so that waiters
// spread out.
class backoff {
public:
    explicit backoff(double longest)
        : longest_(longest), state_(static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull
                                    ^ static_cast<uint64_t>(monotonic_seconds() * 1e9))
    {
    }
    double next_seconds()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        const double fraction = 0.5 + static_cast<double>(state_ % 1000) / 2000.0;
        const double wait = ceiling_ * fraction;
        ceiling_ = ceiling_ * 2 > longest_ ? longest_ : ceiling_ * 2;
        return wait;
    }

private:
    double longest_;
    double ceiling_ = 0.001;
    uint64_t state_;
};

// Waiters without a claim back off to about 100 ms. The one waiter that
// holds the claim is next in line, and nobody else can take the lock before
// it: it looks again every few milliseconds, so the lock is not left idle.
constexpr double longest_wait = 0.100;
constexpr double longest_claimant_wait = 0.004;

void sleep_seconds(double seconds)
{
    if (seconds <= 0)
        return;
    struct timespec left;
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::string busy_message(const authority_file &file, const kwi::lock::companion_names &names,
                         double waited)
{
    char waited_text[32];
    snprintf(waited_text, sizeof waited_text, "%.1f", waited);
    std::string holder;
    if (const auto age = age_of(names.link))
        holder = std::string(names.link) + " holds the lock (" + std::to_string(*age) + " s old)";
    else if (const auto claim_age = age_of(names.creat))
        holder = std::string(names.creat) + " claims the next turn (" + std::to_string(*claim_age)
            + " s old)";
    else
        holder = "the lock stayed busy";
    return file.given + ": " + holder + "; gave up after " + waited_text
        + " s (--timeout). If no program is changing the file, clear the lock with: kwi --file "
        + file.given + " unlock";
}

}  // namespace

void protect_process()
{
    // Secrets in memory must not reach a core file.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : cleaned_signals)
        sigaddset(&action.sa_mask, s);
    for (int s : cleaned_signals)
        sigaction(s, &action, nullptr);
}

authority_file authority_file::resolve(const std::string &path)
{
    if (path.empty())
        fail(status_usage, "the authority file's path is empty");
    authority_file file{path, path};
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        return file;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        const int error = errno;
        if (error == ENOENT)
            fail(status_file, path + " is a symbolic link to a file that does not exist");
        fail(status_file, path + ": cannot follow the symbolic link: " + cause(error));
    }
    file.target = resolved;
    return file;
}

held_lock::held_lock(const authority_file &file, const lock_policy &policy)
    : given_(file.given), target_(file.target)
{
    kwi::lock::companion_names names;
    if (!kwi::lock::name_companions(file.given.c_str(), &names))
        fail(status_file, file.given + ": the path is too long to lock (1022 characters at most)");
    kwi::lock::remove_if_stale(names, static_cast<int32_t>(policy.stale_seconds));
    const double start = monotonic_seconds();
    const double deadline = start + (policy.timeout_seconds > 0 ? policy.timeout_seconds : 0);
    backoff waits(longest_wait);
    backoff claimant_waits(longest_claimant_wait);
    bool claimed = false;
    for (;;) {
        remove_stale_lock(names, policy.stale_seconds);
        int error = 0;
        kwi::lock::outcome result;
        {
            signals_blocked blocked;
            result = kwi::lock::attempt(names, &claimed, &error);
            if (result == kwi::lock::outcome::taken) {
                copy_path(cleanup.lock, sizeof cleanup.lock, names.link);
                cleanup.has_lock = 1;
                cleanup.has_claim = 0;
                return;
            }
            struct stat status;
            if (claimed && !cleanup.has_claim && lstat(names.creat, &status) == 0) {
                copy_path(cleanup.claim, sizeof cleanup.claim, names.creat);
                cleanup.claim_device = status.st_dev;
                cleanup.claim_file = status.st_ino;
                cleanup.has_claim = 1;
            }
            if (!claimed)
                cleanup.has_claim = 0;
        }
        if (result == kwi::lock::outcome::claim_again)
            continue;
        // EACCES on the claim is "busy" to the library; to a person it is a
        // directory they may not write to, which waiting will not mend.
        if (result == kwi::lock::outcome::failed || error == EACCES) {
            signals_blocked blocked;
            if (cleanup.has_claim)
                remove_own_claim();
            cleanup.has_claim = 0;
            fail(status_file, file.given + ": cannot make the lock's files (" + names.creat
                                  + "): " + cause(error));
        }
        const double now = monotonic_seconds();
        if (now >= deadline) {
            signals_blocked blocked;
            if (cleanup.has_claim)
                remove_own_claim();
            cleanup.has_claim = 0;
            fail(status_lock, busy_message(file, names, now - start));
        }
        const double wait = claimed ? claimant_waits.next_seconds() : waits.next_seconds();
        sleep_seconds(wait < deadline - now ? wait : deadline - now);
    }
}

held_lock::~held_lock()
{
    signals_blocked blocked;
    unlink(cleanup.lock);
    cleanup.has_lock = 0;
}

std::vector<std::string> leftover_rewrites(const std::string &target)
{
    std::vector<std::string> found;
    const std::string prefix = base_name(target) + rewrite_suffix;
    const std::string dir = directory_of(target);
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr)
        return found;
    while (const struct dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + rewrite_random_chars || name.rfind(prefix, 0) != 0)
            continue;
        const std::string path = dir + "/" + name;
        struct stat status;
        if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            found.push_back(path);
    }
    closedir(listing);
    return found;
}

size_t held_lock::remove_leftover_rewrites() const
{
    size_t removed = 0;
    for (const std::string &path : leftover_rewrites(target_))
        removed += unlink(path.c_str()) == 0 ? 1 : 0;
    return removed;
}

// Standard input is read whole first, into memory that is wiped, so that
// its size, and so a damaged tail, is known as for a file.
void entry_reader::open_standard_input()
{
    stdin_copy_ = read_standard_input();
    status_.st_size = static_cast<off_t>(stdin_copy_.size());
    is_file_ = true;
    if (stdin_copy_.empty())
        return;
    file_ = fmemopen(stdin_copy_.data(), stdin_copy_.size(), "rb");
    if (file_ == nullptr)
        fail(status_file, "standard input: " + cause(errno));
}

entry_reader entry_reader::open(const std::string &path, bool missing_ok, bool stdin_allowed)
{
    entry_reader reader;
    if (path == "-" && stdin_allowed) {
        reader.name_ = "standard input";
        reader.open_standard_input();
        return reader;
    }
    reader.name_ = path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT && missing_ok)
        return reader;
    if (fd < 0)
        fail(status_file, path + ": " + cause(errno));
    if (fstat(fd, &reader.status_) != 0) {
        const int error = errno;
        ::close(fd);
        fail(status_file, path + ": " + cause(error));
    }
    if (!S_ISREG(reader.status_.st_mode)) {
        ::close(fd);
        fail(status_file, path + " is " + kind_of(reader.status_.st_mode)
                              + ", not an authority file");
    }
    reader.is_file_ = true;
    reader.existed_ = true;
    // Reads block as usual from here on.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    reader.file_ = fdopen(fd, "rb");
    if (reader.file_ == nullptr) {
        const int error = errno;
        ::close(fd);
        fail(status_file, path + ": " + cause(error));
    }
    reader.buffer_.resize(stream_buffer_bytes);
    setvbuf(reader.file_, reader.buffer_.data(), _IOFBF, reader.buffer_.size());
    return reader;
}

entry_reader::entry_reader(entry_reader &&other) noexcept
    : file_(other.file_), is_file_(other.is_file_), existed_(other.existed_),
      name_(std::move(other.name_)), status_(other.status_), buffer_(std::move(other.buffer_)),
      stdin_copy_(std::move(other.stdin_copy_)), window_(std::move(other.window_)),
      window_start_(other.window_start_), window_end_(other.window_end_),
      borrowed_(other.borrowed_), offset_(other.offset_),
      entries_(other.entries_), end_(other.end_)
{
    other.file_ = nullptr;
}

entry_reader::~entry_reader() { close(); }

void entry_reader::close()
{
    if (file_ != nullptr)
        fclose(file_);
    file_ = nullptr;
    wipe(buffer_.data(), buffer_.size());
    wipe(stdin_copy_.data(), stdin_copy_.size());
    wipe(window_.data(), window_.size());
    borrowed_ = {};
}

kwi::auth entry_reader::next()
{
    if (file_ == nullptr)
        return kwi::auth();
    kwi::auth entry = kwi::read(file_);
    if (entry) {
        offset_ += 10 + entry.address().size() + entry.selector().size() + entry.name().size()
            + entry.data().size();
        ++entries_;
        return entry;
    }
    // The reader stops at the end of the stream, at an error, or when
    // memory runs out: only then are both indicators clear.
    end_.offset = offset_;
    if (ferror(file_)) {
        end_.kind = read_end::read_error;
        end_.error = errno;
    } else if (!feof(file_)) {
        end_.kind = read_end::out_of_memory;
    } else if (is_file_ && static_cast<uint64_t>(status_.st_size) > offset_) {
        end_.kind = read_end::damaged_tail;
        end_.bytes = static_cast<uint64_t>(status_.st_size) - offset_;
    }
    close();
    return kwi::auth();
}

namespace {

char *borrowed_bytes(const kwi::detail::counted_view &string)
{
    if (string.length == 0)
        return nullptr;
    return const_cast<char *>(reinterpret_cast<const char *>(string.bytes));
}

}  // namespace

const in_place_entry *entry_reader::next_in_place()
{
    if (file_ == nullptr)
        return nullptr;
    if (window_.empty())
        window_.resize(window_bytes);
    for (;;) {
        kwi::detail::entry_view entry;
        const auto *unread = reinterpret_cast<const unsigned char *>(window_.data()) + window_start_;
        if (kwi::detail::view_entry(unread, window_end_ - window_start_, &entry)) {
            window_start_ += entry.size;
            offset_ += entry.size;
            ++entries_;
            borrowed_.auth = {entry.family,
                              entry.address.length,  borrowed_bytes(entry.address),
                              entry.selector.length, borrowed_bytes(entry.selector),
                              entry.name.length,     borrowed_bytes(entry.name),
                              entry.data.length,     borrowed_bytes(entry.data)};
            borrowed_.encoded = reinterpret_cast<const char *>(unread);
            borrowed_.encoded_size = entry.size;
            return &borrowed_;
        }
        if (!refill_window())
            break;
    }
    end_.offset = offset_;
    if (ferror(file_)) {
        end_.kind = read_end::read_error;
    } else if (window_end_ > window_start_) {
        end_.kind = read_end::damaged_tail;
        end_.bytes = window_end_ - window_start_;
    }
    close();
    return nullptr;
}

// Moves the unread bytes to the window's start and reads after them; false
// when nothing more comes. The window holds the longest entry with a read's
// worth to spare, so an entry that is not whole in it always gets room.
bool entry_reader::refill_window()
{
    if (feof(file_) || ferror(file_))
        return false;
    const size_t unread = window_end_ - window_start_;
    memmove(window_.data(), window_.data() + window_start_, unread);
    window_start_ = 0;
    window_end_ = unread;
    const size_t got = fread(window_.data() + unread, 1, window_.size() - unread, file_);
    if (ferror(file_))
        end_.error = errno;  // kept now: the entries before the failure are handled first
    window_end_ += got;
    return got > 0;
}

void entry_reader::require_whole(bool drop_tail) const
{
    switch (end_.kind) {
    case read_end::clean:
        return;
    case read_end::read_error:
        fail(status_file, name_ + ": read failed: " + cause(end_.error));
    case read_end::out_of_memory:
        fail(status_file, name_ + ": out of memory while reading entry "
                              + std::to_string(entries_) + "; nothing was changed");
    case read_end::damaged_tail:
        if (drop_tail)
            return;
        fail(status_file, name_ + ": the " + std::to_string(end_.bytes) + " bytes from offset "
                              + std::to_string(end_.offset)
                              + " on are not a whole entry; --force drops them");
    }
}

fresh_file::fresh_file(const std::string &path, bool unique)
    : path_(unique ? path + std::string(rewrite_random_chars, 'X') : path)
{
    int fd;
    {
        signals_blocked blocked;
        fd = unique ? mkostemp(path_.data(), O_CLOEXEC)  // exclusive, mode 0600
                    : ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                             owner_read_write);
        if (fd >= 0) {
            copy_path(cleanup.temporary, sizeof cleanup.temporary, path_.c_str());
            cleanup.has_temporary = 1;
        }
    }
    if (fd < 0)
        fail(status_file, (unique ? directory_of(path_) + ": cannot create a file" : path_) + ": "
                              + cause(errno));
    // From here on the file exists: any failure, memory included, removes it.
    try {
        buffer_.resize(stream_buffer_bytes);
        out_ = fdopen(fd, "wb");
        if (out_ == nullptr)
            fail(status_file, path_ + ": " + cause(errno));
        setvbuf(out_, buffer_.data(), _IOFBF, buffer_.size());
    } catch (...) {
        if (out_ == nullptr)
            ::close(fd);
        discard();
        throw;
    }
}

fresh_file::~fresh_file()
{
    if (!kept_)
        discard();
}

void fresh_file::discard()
{
    if (out_ != nullptr)
        fclose(out_);
    out_ = nullptr;
    wipe(buffer_.data(), buffer_.size());
    signals_blocked blocked;
    if (!kept_)
        unlink(path_.c_str());
    cleanup.has_temporary = 0;
}

void fresh_file::finish(const std::string &what)
{
    const bool synced = fflush(out_) == 0 && fsync(fileno(out_)) == 0;
    const int error = errno;
    const bool closed = fclose(out_) == 0;
    const int close_error = errno;
    out_ = nullptr;
    wipe(buffer_.data(), buffer_.size());
    if (!synced || !closed)
        fail(status_file, what + ": " + cause(synced ? close_error : error));
}

void fresh_file::keep()
{
    signals_blocked blocked;
    kept_ = true;
    cleanup.has_temporary = 0;
}

rewrite::rewrite(const authority_file &file, const struct stat *old)
    : target_(file.target), fresh_(target_ + rewrite_suffix, true)
{
    // Never looser than 0600, and as strict as the old file was; the owner
    // and group stay where this process may keep them.
    const int fd = fileno(fresh_.stream());
    const mode_t mode = old != nullptr ? (old->st_mode & owner_read_write) : owner_read_write;
    if (fchmod(fd, mode) != 0)
        fail(status_file, fresh_.path() + ": " + cause(errno));
    if (old != nullptr && (old->st_uid != geteuid() || old->st_gid != getegid())
        && fchown(fd, old->st_uid, old->st_gid) != 0)
        fprintf(stderr, "kwi: %s: cannot keep the owner and group (%s); the new file is yours\n",
                target_.c_str(), strerror(errno));
}

void rewrite::write(const kwi::auth &entry) { write(entry.get()); }

void rewrite::write(const KwiAuth &entry)
{
    if (KwiWriteAuth(fresh_.stream(), &entry) != 1)
        fail(status_file, target_ + ": cannot write the new contents: " + cause(errno)
                              + "; the file is unchanged");
}

void rewrite::write(const in_place_entry &entry)
{
    if (fwrite_unlocked(entry.encoded, 1, entry.encoded_size, fresh_.stream()) != entry.encoded_size)
        fail(status_file, target_ + ": cannot write the new contents: " + cause(errno)
                              + "; the file is unchanged");
}

void rewrite::commit()
{
    fresh_.finish(target_ + ": cannot write the new contents (the file is unchanged)");
    if (rename(fresh_.path().c_str(), target_.c_str()) != 0)
        fail(status_file, target_ + ": cannot replace the file: " + cause(errno)
                              + "; the file is unchanged");
    fresh_.keep();
    sync_directory(target_);
}

secret_bytes read_standard_input()
{
    secret_bytes bytes;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, stdin)) > 0)
        bytes.insert(bytes.end(), block, block + n);
    wipe(block, sizeof block);
    if (ferror(stdin))
        fail(status_file, "standard input: read failed: " + cause(errno));
    return bytes;
}

}  // namespace kwi_tool
