// SPDX-License-Identifier: MIT
// kwi_runner.h - the built kwi command, run from a test with its standard
// streams on pipes, and the entries of the files it leaves.
#ifndef KWI_TESTS_TOOLS_KWI_RUNNER_H
#define KWI_TESTS_TOOLS_KWI_RUNNER_H

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace kwi_test {

struct result {
    int status;
    std::string out;
    std::string err;
};

// Reads `fd` to its end, and closes it.
std::string drain(int fd);

// The longest one run of kwi may take before it is killed (SIGALRM): a
// command that blocks or reads without end fails in seconds, not at the
// test driver's limit. Grows with the build's slowdown.
unsigned run_limit_seconds();

// While it lives, runs of kwi may take `factor` times as long: for a run
// that reads gigabytes, where a busy machine's pages come slowly.
class longer_runs {
public:
    explicit longer_runs(unsigned factor);
    ~longer_runs();
    longer_runs(const longer_runs &) = delete;
    longer_runs &operator=(const longer_runs &) = delete;

private:
    unsigned before_;
};

// Starts kwi with `args` and standard input from `input`, standard output
// and error to pipes; returns the child, which ends at run_limit_seconds().
pid_t start_kwi(const std::vector<std::string> &args, int in, int out, int err,
                void (*before_exec)() = nullptr);

// kwi started with its standard streams on pipes; the test holds the other
// ends, closed when this goes.
class running_kwi {
public:
    running_kwi() = default;
    running_kwi(const running_kwi &) = delete;
    running_kwi &operator=(const running_kwi &) = delete;
    ~running_kwi()
    {
        for (int fd : {input, output, errors})
            if (fd >= 0)
                close(fd);
    }

    // False when the pipes cannot be made.
    bool start(const std::vector<std::string> &args, void (*before_exec)() = nullptr)
    {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
            return false;
        child = start_kwi(args, in[0], out[1], err[1], before_exec);
        for (int fd : {in[0], out[1], err[1]})
            close(fd);
        input = in[1];
        output = out[0];
        errors = err[0];
        return true;
    }

    void close_input()
    {
        close(input);
        input = -1;
    }

    pid_t child = -1;
    int input = -1;   // kwi's standard input
    int output = -1;  // its standard output
    int errors = -1;  // its standard error
};

// Runs kwi with `args`, feeding `input` on standard input. `before_exec`
// runs in the child, for limits and the environment.
result kwi(const std::vector<std::string> &args, const std::string &input = {},
           void (*before_exec)() = nullptr);

// The entries of the file at `path`; `whole` tells whether they reach its end.
std::vector<entry_spec> read_entries(const std::string &path, bool *whole = nullptr);

// Makes C.UTF-8 loadable by the kwi this process starts: the system's, or,
// where its files are not in this machine's byte order (an emulated system
// reads the host's), one made with localedef for the rest of the process
// and named by LOCPATH. Empty when it loads; else why it cannot.
std::string make_utf8_locale_loadable();

mode_t mode_of(const std::string &path);
// The file's inode number, 0 when there is none: a replaced file has a new one.
ino_t inode_of(const std::string &path);

}  // namespace kwi_test

#endif
