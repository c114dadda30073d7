// SPDX-License-Identifier: MIT
#include "kwi_runner.h"

#include <locale.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "alloc_watch.h"
#include "kwi.h"

#ifndef KWI_COMMAND
#error "KWI_COMMAND names the built kwi command"
#endif

namespace kwi_test {

namespace {

// Tries the load in this process, so a second call after setenv sees the directory that LOCPATH
// then names.
bool utf8_locale_loads()
{
    const locale_t loaded = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (loaded == static_cast<locale_t>(nullptr))
        return false;
    freelocale(loaded);
    return true;
}

bool big_endian()
{
    const uint16_t probe = 1;
    // The byte at the lowest address holds the 1 on a little-endian machine and 0 on a big-endian
    // one.
    return *reinterpret_cast<const unsigned char *>(&probe) == 0;
}

}  // namespace

std::string make_utf8_locale_loadable()
{
    if (utf8_locale_loads())
        return {};
    static const temp_dir locales;  // lives as long as the process
    const std::string made = locales.file("C.UTF-8");
    run_in_child([&made] {
        // The pending alarm survives the exec, so a localedef that hangs is killed too.
        alarm(run_limit_seconds());
        execlp("localedef", "localedef", "-c", "-i", "C", "-f", "UTF-8",
               big_endian() ? "--big-endian" : "--little-endian", made.c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    });
    // Set in this process so that each kwi started later inherits it. Whether localedef worked is
    // judged only by the next load.
    setenv("LOCPATH", locales.path().c_str(), 1);
    if (utf8_locale_loads())
        return {};
    unsetenv("LOCPATH");
    return "C.UTF-8 does not load here, and localedef could not make it";
}

std::string drain(int fd)
{
    std::string text;
    char block[4096];
    ssize_t n;
    // A read error ends the loop as the end of the stream does; what was read up to then is
    // returned.
    while ((n = read(fd, block, sizeof block)) > 0)
        text.append(block, static_cast<size_t>(n));
    close(fd);
    return text;
}

namespace {

unsigned limit_factor = 1;

}  // namespace

// With a factor of 3 and a build slowdown of 2, the limit is 60 seconds.
unsigned run_limit_seconds() { return 10u * limit_factor * static_cast<unsigned>(build_slowdown()); }

// The factor replaces the one in force rather than multiplying it: a 2 inside a 3 gives 2, and the
// 3 returns when the inner object goes.
longer_runs::longer_runs(unsigned factor) : before_(limit_factor) { limit_factor = factor; }

longer_runs::~longer_runs() { limit_factor = before_; }

// The parent returns at once with fork's result, -1 if it failed; waiting for the child is left to
// the caller.
pid_t start_kwi(const std::vector<std::string> &args, int in, int out, int err,
                void (*before_exec)())
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Only the three standard streams go on; kwi must not hold the test's
    // pipe ends open.
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    // Runs after the fork, so what it changes in the environment or the limits reaches kwi but not
    // the test.
    if (before_exec != nullptr)
        before_exec();
    // A pending alarm survives exec; kwi itself never sets one.
    signal(SIGALRM, SIG_DFL);
    alarm(run_limit_seconds());
    std::vector<char *> argv = {const_cast<char *>(KWI_COMMAND)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(KWI_COMMAND, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
}

result kwi(const std::vector<std::string> &args, const std::string &input,
           void (*before_exec)())
{
    running_kwi run;
    if (!run.start(args, before_exec))
        return {-1, "", "pipe"};
    // kwi stops reading at the first line it refuses: the rest of a long
    // input then meets a closed pipe, which ends the write, not the test.
    void (*const before)(int) = signal(SIGPIPE, SIG_IGN);
    (void)!write(run.input, input.data(), input.size());
    signal(SIGPIPE, before);
    // kwi sees the end of its input only once this end is closed; draining first could wait for
    // ever on a command that still reads.
    run.close_input();
    result r{0, drain(run.output), drain(run.errors)};
    int status = 0;
    // Waits only after draining, since a child blocked on a full pipe would never exit.
    waitpid(run.child, &status, 0);
    // A death by signal is reported as a shell does: SIGKILL, 9, gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        r.err += "[kwi ran past its limit of " + std::to_string(run_limit_seconds()) + " s]";
    return r;
}

std::vector<entry_spec> read_entries(const std::string &path, bool *whole)
{
    std::vector<entry_spec> entries;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return entries;
    while (KwiAuth *a = KwiReadAuth(f)) {
        // Copies by length, so zero bytes inside a field are kept, and the pointer is not touched
        // when the length is 0.
        auto s = [](const char *p, uint16_t n) { return n ? std::string(p, n) : std::string(); };
        entries.push_back({a->family, s(a->address, a->address_length),
                           s(a->selector, a->selector_length), s(a->name, a->name_length),
                           s(a->data, a->data_length)});
        KwiDisposeAuth(a);
    }
    // A null entry ends the loop at damage as well as at the end, so the stream's state tells
    // which. `whole` stays unset if the file did not open.
    if (whole != nullptr)
        *whole = feof(f) && !ferror(f) && fgetc(f) == EOF;
    fclose(f);
    return entries;
}

mode_t mode_of(const std::string &path)
{
    struct stat status;
    // Keeps the permission, set-ID and sticky bits and drops the file type; a failed stat reads
    // the same as mode 0.
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

ino_t inode_of(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

}  // namespace kwi_test
