// SPDX-License-Identifier: MIT
// Processes and time on POSIX systems: the filter's shell in a process
// group of its own, a periodic task on a thread, sleeps that signals do
// not cut short, and the environment.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "interrupt_steps.h"
#include "process.h"
#include "signals.h"

namespace kwi_tool::os {

namespace {

// The filter's process group while it runs.
volatile sig_atomic_t child_group = 0;

}  // namespace

namespace posix {

void end_filter_group()
{
    if (child_group > 0)
        kill(-static_cast<pid_t>(child_group), SIGTERM);
}

}  // namespace posix

void set_environment(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

bool environment_set_exactly(const char *name) { return getenv(name) != nullptr; }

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
    int error = 0;
    start_threads_without_interrupts(
        [running, &error] { error = pthread_create(&running->thread, nullptr, run_periodic, running); });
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
    posix::hand_terminal_to(pid);
    release_interrupts();
    return true;
}

int wait_for(child_process *child)
{
    int status = 0;
    while (waitpid(static_cast<pid_t>(child->handle), &status, 0) < 0 && errno == EINTR) {
    }
    hold_interrupts();
    posix::take_terminal_back();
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

}  // namespace kwi_tool::os
