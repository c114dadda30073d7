// SPDX-License-Identifier: MIT
// The kwi command's system services on Linux and other POSIX systems:
// os.h, and the rules of identity.h and file_attributes.h, over the C
// library's calls.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "file_attributes.h"
#include "file_path.h"
#include "identity.h"
#include "os.h"
#include "status.h"

#if defined(KWI_COVERAGE)
extern "C" void __gcov_dump(void);
#endif

namespace kwi_tool {

namespace os {

const char path_separators[] = "/";

namespace {

file_kind kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return file_kind::regular;
    if (S_ISDIR(mode))
        return file_kind::directory;
    if (S_ISFIFO(mode))
        return file_kind::fifo;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return file_kind::device;
    if (S_ISSOCK(mode))
        return file_kind::socket;
    if (S_ISLNK(mode))
        return file_kind::link;
    return file_kind::other;
}

void describe(const struct stat &from, file_status *status)
{
    status->kind = kind_of(from.st_mode);
    status->device = static_cast<uint64_t>(from.st_dev);
    status->file = static_cast<uint64_t>(from.st_ino);
    status->size = from.st_size > 0 ? static_cast<uint64_t>(from.st_size) : 0;
    status->links = static_cast<uint64_t>(from.st_nlink);
    status->owner = from.st_uid;
    status->group = from.st_gid;
    status->mode = static_cast<uint32_t>(from.st_mode & 07777);
    status->change_seconds = static_cast<int64_t>(from.st_ctime);
    status->modify_seconds = static_cast<int64_t>(from.st_mtim.tv_sec);
    status->modify_nanoseconds = static_cast<int64_t>(from.st_mtim.tv_nsec);
}

// The status that a stat call's `result` says it found, described.
bool described(int result, const struct stat &found, file_status *status)
{
    if (result != 0)
        return false;
    describe(found, status);
    return true;
}

// The terminal whose echo echo_off() turned off, for echo_on() and for
// the interrupt handler.
struct termios saved_terminal;
volatile sig_atomic_t terminal_quiet = 0;

void (*interrupt_clean_up)() = nullptr;
const int cleaned_signals[] = {SIGINT, SIGTERM, SIGHUP};
int held_interrupts = 0;
sigset_t mask_before_holding;

// The filter's process group while it runs, and the terminal handed to it.
volatile sig_atomic_t child_group = 0;
volatile sig_atomic_t handed_terminal = -1;

// Makes `group` the terminal's foreground group. Called from the
// background too, which SIGTTOU would stop, so it is held back meanwhile.
bool set_foreground(int terminal, pid_t group)
{
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTTOU);
    sigprocmask(SIG_BLOCK, &stop, &before);
    const bool set = tcsetpgrp(terminal, group) == 0;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return set;
}

// Gives the terminal back to kwi's own process group.
void take_terminal_back()
{
    if (handed_terminal < 0)
        return;
    set_foreground(handed_terminal, getpgrp());
    close(handed_terminal);
    handed_terminal = -1;
}

// Hands the controlling terminal to the filter's group while kwi has it in
// the foreground, so that a filter that asks its user can read it, and a
// Ctrl-C typed then ends the filter as it would any command.
void hand_terminal_to(pid_t group)
{
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return;
    if (tcgetpgrp(terminal) == getpgrp() && set_foreground(terminal, group))
        handed_terminal = terminal;
    else
        close(terminal);
}

void on_interrupt(int signal_number)
{
    // The filter first: the secrets on its standard input must not outlive
    // kwi in a command that goes on running.
    if (child_group > 0)
        kill(-static_cast<pid_t>(child_group), SIGTERM);
    take_terminal_back();
    if (interrupt_clean_up != nullptr)
        interrupt_clean_up();
    if (terminal_quiet)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    // The default action now ends the process as the signal would have.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

}  // namespace

bool examine(int fd, file_status *status, bool revalidate)
{
    // On shared storage a client may keep a file's old size in its cache,
    // and reads then end at that size: entries another machine added are
    // never seen, and a rewrite would drop them. A forced revalidation asks
    // the server first, where the system offers one.
#if defined(AT_STATX_FORCE_SYNC) && defined(STATX_SIZE)
    if (revalidate) {
        struct statx fresh;
        (void)statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE | STATX_MTIME, &fresh);
    }
#else
    (void)revalidate;
#endif
    struct stat found;
    return described(fstat(fd, &found), found, status);
}

bool examine_name(const std::string &path, file_status *status)
{
    struct stat found;
    return described(lstat(path.c_str(), &found), found, status);
}

bool examine_path(const std::string &path, file_status *status)
{
    struct stat found;
    return described(stat(path.c_str(), &found), found, status);
}

user_id current_user() { return geteuid(); }

int read_char_unlocked(FILE *stream) { return getc_unlocked(stream); }

int open_for_reading(const std::string &path, bool wait_for_writer)
{
    return open(path.c_str(), O_RDONLY | (wait_for_writer ? 0 : O_NONBLOCK) | O_CLOEXEC | O_NOCTTY);
}

void wait_on_reads(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

bool wait_for_first_writer(int fd)
{
    // Until a writer writes or goes, a pipe without one is not yet at its
    // end; from then on it is read as any pipe, waiting for more.
    struct pollfd ready = {fd, POLLIN, 0};
    int polled;
    while ((polled = poll(&ready, 1, -1)) < 0 && errno == EINTR) {
    }
    wait_on_reads(fd);
    return polled >= 0;
}

int open_null(bool for_writing) { return open("/dev/null", (for_writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC); }

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

bool duplicate_onto(int from, int fd) { return dup2(from, fd) == fd; }

int64_t read_at(int fd, void *bytes, size_t size, uint64_t offset)
{
    ssize_t n;
    while ((n = pread(fd, bytes, size, static_cast<off_t>(offset))) < 0 && errno == EINTR) {
    }
    return n;
}

bool is_terminal(int fd) { return isatty(fd) != 0; }

void untranslated_standard_streams() {}

int create_new_file(std::string *path, bool unique)
{
    constexpr mode_t owner_read_write = 0600;
    return unique ? mkostemp(path->data(), O_CLOEXEC)  // exclusive, mode 0600
                  : open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                         owner_read_write);
}

int make_unnamed_file(const std::string &directory)
{
    int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = directory + "/.kwi-import-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            unlink(name.c_str());
    }
    return fd;
}

bool flush_to_disk(int fd) { return fsync(fd) == 0; }

int replace_file(const char *from, const char *to) { return rename(from, to) == 0 ? 0 : errno; }

void flush_directory_of(const char *path)
{
    char directory[PATH_MAX];
    snprintf(directory, sizeof directory, "%s", path);
    char *slash = strrchr(directory, '/');
    if (slash == nullptr)
        snprintf(directory, sizeof directory, ".");
    else
        slash[slash == directory ? 1 : 0] = '\0';
    const int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

bool remove_name(const char *path) { return unlink(path) == 0; }

std::optional<std::string> real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return std::nullopt;
    return std::string(resolved);
}

std::optional<std::string> link_target(const std::string &path)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0)
        return std::nullopt;
    return std::string(target, static_cast<size_t>(length));
}

bool is_absolute(const std::string &path) { return !path.empty() && path[0] == '/'; }

bool may_write_directory(const std::string &directory) { return access(directory.c_str(), W_OK) == 0; }

void set_environment(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

bool echo_off(int fd)
{
    struct termios saved;
    if (tcgetattr(fd, &saved) != 0)
        return false;
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    quiet.c_lflag |= ICANON;
    hold_interrupts();
    saved_terminal = saved;
    terminal_quiet = 1;
    tcsetattr(fd, TCSAFLUSH, &quiet);
    release_interrupts();
    return true;
}

void echo_on()
{
    hold_interrupts();
    if (terminal_quiet)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    terminal_quiet = 0;
    release_interrupts();
}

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

bool refresh_companion_time(const char *path)
{
    return utimensat(AT_FDCWD, path, nullptr, AT_SYMLINK_NOFOLLOW) == 0;
}

struct periodic {
    void (*task)(void *);
    void *context;
    unsigned milliseconds;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    bool stop = false;
    pthread_t thread;
};

namespace {

void *run_periodic(void *argument)
{
    auto *running = static_cast<periodic *>(argument);
    pthread_mutex_lock(&running->mutex);
    while (!running->stop) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += running->milliseconds / 1000;
        until.tv_nsec += static_cast<long>(running->milliseconds % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_nsec -= 1000000000L;
            ++until.tv_sec;
        }
        if (pthread_cond_timedwait(&running->wake, &running->mutex, &until) == ETIMEDOUT
            && !running->stop)
            running->task(running->context);
    }
    pthread_mutex_unlock(&running->mutex);
    return nullptr;
}

}  // namespace

periodic *start_periodic(void (*task)(void *), void *context, unsigned milliseconds)
{
    auto *running = new periodic;
    running->task = task;
    running->context = context;
    running->milliseconds = milliseconds;
    // The thread starts with every signal blocked, so that the interrupts
    // reach the main thread alone, where hold_interrupts holds them back.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    const int error = pthread_create(&running->thread, nullptr, run_periodic, running);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error != 0) {
        delete running;
        errno = error;
        return nullptr;
    }
    return running;
}

void stop_periodic(periodic *running)
{
    if (running == nullptr)
        return;
    pthread_mutex_lock(&running->mutex);
    running->stop = true;
    pthread_cond_signal(&running->wake);
    pthread_mutex_unlock(&running->mutex);
    pthread_join(running->thread, nullptr);
    delete running;
}

bool random_bytes(void *bytes, size_t size)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = getrandom(static_cast<char *>(bytes) + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

void protect_process(void (*clean_up)())
{
    // Secrets in memory must not reach a core file, nor another process of
    // the same user through ptrace.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // A write past a file size limit fails with EFBIG and is cleaned up
    // like any other.
    signal(SIGXFSZ, SIG_IGN);
    interrupt_clean_up = clean_up;
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int s : cleaned_signals)
        sigaddset(&action.sa_mask, s);
    for (int s : cleaned_signals)
        sigaction(s, &action, nullptr);
}

void hold_interrupts()
{
    if (held_interrupts++ > 0)
        return;
    sigset_t set;
    sigemptyset(&set);
    for (int s : cleaned_signals)
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &mask_before_holding);
}

void release_interrupts()
{
    if (--held_interrupts == 0)
        sigprocmask(SIG_SETMASK, &mask_before_holding, nullptr);
}

bool start_shell(const std::string &command, int input, int *output, child_process *child)
{
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        errno = error;
        return false;
    }
    if (pid == 0) {
        // A process group of its own, ended with kwi, pipelines and all.
        setpgid(0, 0);
        dup2(input, STDIN_FILENO);
        dup2(pipe_ends[1], STDOUT_FILENO);
        // The filter gets the signals as any command does.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipe_ends[1]);
    *output = pipe_ends[0];
    child->handle = pid;
    hold_interrupts();
    setpgid(pid, pid);  // as the child does: whichever runs first
    child_group = pid;
    hand_terminal_to(pid);
    release_interrupts();
    return true;
}

int wait_for(child_process *child)
{
    int status = 0;
    while (waitpid(static_cast<pid_t>(child->handle), &status, 0) < 0 && errno == EINTR) {
    }
    hold_interrupts();
    take_terminal_back();
    // What the command left running in its group goes with it.
    kill(-static_cast<pid_t>(child->handle), SIGTERM);
    child_group = 0;
    release_interrupts();
    child->handle = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int end_child(child_process *child)
{
    kill(-static_cast<pid_t>(child->handle), SIGTERM);
    return wait_for(child);
}

}  // namespace os

// identity.h

namespace {

const struct passwd *find_user(const std::string &name)
{
    if (const struct passwd *entry = getpwnam(name.c_str()))
        return entry;
    char *end = nullptr;
    errno = 0;
    const unsigned long number = strtoul(name.c_str(), &end, 10);
    if (name.empty() || *end != '\0' || errno != 0 || number > static_cast<unsigned long>(UINT32_MAX - 1))
        return nullptr;
    return getpwuid(static_cast<uid_t>(number));
}

}  // namespace

void become_user(const std::string &name)
{
    const struct passwd *entry = find_user(name);
    if (entry == nullptr)
        fail(status_usage, "--user: no user " + name);
    if (geteuid() != 0)
        fail(status_usage, "--user needs root: only root may act as another user");
    const std::string login = entry->pw_name;
    const std::string home = entry->pw_dir;
    const uid_t user = entry->pw_uid;
    const gid_t group = entry->pw_gid;
#if defined(KWI_COVERAGE)
    // The user may not write root's count files: this program's are written
    // now, and the rest go where the user may write.
    __gcov_dump();
    setenv("GCOV_PREFIX", ("/tmp/kwi-coverage-apart-" + std::to_string(user)).c_str(), 1);
#endif
    if (initgroups(login.c_str(), group) != 0 || setgid(group) != 0 || setuid(user) != 0)
        fail(status_file, "--user " + name + ": cannot become the user: " + cause(errno));
    // Root's rights must be gone for good, not only for now (unless the
    // user is root).
    if ((user != 0 && setuid(0) == 0) || geteuid() != user || getegid() != group)
        fail(status_file, "--user " + name + ": the switch to the user did not hold");
    // The user's own kwi: the default file is in the user's home, not the
    // one that root's environment names.
    setenv("HOME", home.c_str(), 1);
    unsetenv("KWIAUTHORITY");
}

std::string describe_user(os::user_id uid)
{
    if (const struct passwd *entry = getpwuid(uid))
        return std::string(entry->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

bool may_follow(os::user_id link_owner, os::user_id target_owner)
{
    // Root's own links are the system's layout (a home moved elsewhere, a
    // merged /usr): only another user's link can mislead.
    return link_owner == geteuid() || link_owner == 0 || target_owner == link_owner;
}

bool home_owner(const std::string &directory, os::user_id *user, os::group_id *group)
{
    struct stat status;
    if (stat(directory.c_str(), &status) != 0 || status.st_uid == 0)
        return false;
    const struct passwd *entry = getpwuid(status.st_uid);
    if (entry == nullptr)
        return false;
    char home[PATH_MAX];
    char here[PATH_MAX];
    if (realpath(entry->pw_dir, home) == nullptr || realpath(directory.c_str(), here) == nullptr)
        return false;
    // The home itself, or a directory of the user's below it (~/.config/kwi).
    const std::string home_path = home;
    const std::string here_path = here;
    if (here_path != home_path && here_path.rfind(home_path == "/" ? "/" : home_path + "/", 0) != 0)
        return false;
    *user = entry->pw_uid;
    *group = entry->pw_gid;
    return true;
}

std::optional<std::string> foreign_owner(const std::string &target, const os::file_status &status)
{
    os::user_id owner = geteuid();
    os::group_id group;
    if (owner == 0)
        home_owner(directory_of(target), &owner, &group);
    if (status.owner == owner)
        return std::nullopt;
    return "the file belongs to " + describe_user(status.owner) + ", not to " + describe_user(owner);
}

std::string why_not_removable(const std::string &path)
{
    struct stat file, directory;
    const std::string dir = directory_of(path);
    if (lstat(path.c_str(), &file) != 0 || stat(dir.c_str(), &directory) != 0)
        return {};
    const uid_t me = geteuid();
    if (access(dir.c_str(), W_OK) != 0)
        return "it belongs to " + describe_user(file.st_uid) + ", and you may not write to " + dir;
    if ((directory.st_mode & S_ISVTX) != 0 && me != 0 && file.st_uid != me && directory.st_uid != me)
        return "it belongs to " + describe_user(file.st_uid) + ", in the sticky directory " + dir
            + ": only its owner, the directory's owner or root may remove it";
    return {};
}

// file_attributes.h

namespace {

constexpr uint32_t owner_read_write = 0600;
constexpr uint32_t owner_and_group = 0670;
constexpr uint32_t others = 0007;

// The names of the extended attributes of `path`, each ended by a NUL.
std::vector<char> attribute_names(const std::string &path)
{
    std::vector<char> names;
    for (;;) {
        const ssize_t size = listxattr(path.c_str(), nullptr, 0);
        if (size <= 0)
            return {};
        names.resize(static_cast<size_t>(size));
        const ssize_t got = listxattr(path.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            return names;
        }
        if (errno != ERANGE)  // grown since: ask again
            return {};
    }
}

// Copies one attribute; the error number when it cannot be copied.
int copy_attribute(const std::string &path, const char *name, int fd)
{
    std::vector<char> value;
    for (;;) {
        const ssize_t size = getxattr(path.c_str(), name, nullptr, 0);
        if (size < 0)
            return errno;
        value.resize(static_cast<size_t>(size));
        const ssize_t got = getxattr(path.c_str(), name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE)
            return errno;
    }
    return fsetxattr(fd, name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

std::string octal_mode(uint32_t mode)
{
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string describe_group(os::group_id gid)
{
    if (const struct group *entry = getgrgid(gid))
        return std::string(entry->gr_name) + " (gid " + std::to_string(gid) + ")";
    return "gid " + std::to_string(gid);
}

// The owner and group could not both be kept (`error`). A group that the
// file is shared with is kept alone, or nothing changes: a service that
// reads the file through its group must not lose it.
void keep_group_share(int fd, const os::file_status &old, const std::string &name, int error)
{
    const bool other_group = old.group != getegid();
    const bool shared = other_group && (old.mode & 0070) != 0;
    if (shared && fchown(fd, static_cast<uid_t>(-1), old.group) != 0)
        fail(status_file, name + ": the file is shared with the group " + describe_group(old.group)
                              + " (mode " + octal_mode(old.mode) + "), which " + describe_user(geteuid())
                              + " cannot give a file (" + cause(errno)
                              + "); the file is unchanged: run kwi as a member of the group");
    const char *lost = old.owner == geteuid() ? "group" : other_group && !shared ? "owner and group" : "owner";
    fprintf(stderr, "kwi: %s: cannot keep the %s (%s); the new file is yours\n", name.c_str(), lost,
            strerror(error));
}

}  // namespace

uint32_t kept_mode(const os::file_status *old)
{
    return old != nullptr ? (old->mode & owner_and_group) : owner_read_write;
}

void keep_attributes(int fd, const std::string &old_path, const os::file_status &old,
                     const std::string &name)
{
    if ((old.owner != geteuid() || old.group != getegid())
        && fchown(fd, old.owner, old.group) != 0)
        keep_group_share(fd, old, name, errno);
    const std::vector<char> names = attribute_names(old_path);
    for (size_t at = 0; at < names.size(); at += strlen(names.data() + at) + 1) {
        const char *attribute = names.data() + at;
        if (const int error = copy_attribute(old_path, attribute, fd))
            fprintf(stderr, "kwi: %s: cannot keep the extended attribute %s (%s)\n", name.c_str(),
                    attribute, strerror(error));
    }
    // Last: an access control list copied above sets the group bits from
    // its mask, and the mode must end as kept_mode says, others' bits off.
    if (fchmod(fd, kept_mode(&old)) != 0)
        fail(status_file, name + ": cannot set the new file's mode: " + cause(errno));
    if ((old.mode & others) != 0)
        fprintf(stderr, "kwi: %s: others had access to the file (mode %04o); the new file "
                        "gives them none (mode %04o)\n",
                name.c_str(), static_cast<unsigned>(old.mode),
                static_cast<unsigned>(kept_mode(&old)));
}

void give_new_file_owner(int fd, const std::string &name)
{
    if (fchmod(fd, kept_mode(nullptr)) != 0)
        fail(status_file, name + ": cannot set the new file's mode: " + cause(errno));
    struct stat directory;
    if (geteuid() != 0 || stat(directory_of(name).c_str(), &directory) != 0
        || directory.st_uid == 0)
        return;
    os::user_id user;
    os::group_id group;
    if (!home_owner(directory_of(name), &user, &group)) {
        fprintf(stderr,
                "kwi: %s: the new file belongs to root, in a directory of %s; --user NAME "
                "creates it as NAME\n",
                name.c_str(), describe_user(directory.st_uid).c_str());
        return;
    }
    if (fchown(fd, user, group) != 0)
        fprintf(stderr, "kwi: %s: cannot give the new file to %s (%s); it belongs to root\n",
                name.c_str(), describe_user(user).c_str(), strerror(errno));
}

}  // namespace kwi_tool
