// SPDX-License-Identifier: MIT
// os.h - the operating-system services of the kwi command, each named for
// what it promises. posix.cpp (Linux and other POSIX systems) and
// windows.cpp implement them, together with identity.h and
// file_attributes.h, whose rules differ from one system to the other; the
// commands themselves hold no system's own calls.
//
// Files are C runtime descriptors on every system. Calls that fail leave
// the error number in errno, as the C library's own do.
#ifndef KWI_TOOLS_KWI_PLATFORM_OS_H
#define KWI_TOOLS_KWI_PLATFORM_OS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <string>

namespace kwi_tool::os {

using user_id = uint32_t;
using group_id = uint32_t;

enum class file_kind { regular, directory, fifo, device, socket, link, other };

// What kwi looks at in a file. On Windows, where rights are a security
// descriptor, `mode` says what it grants in the bits of a POSIX mode: the
// owner's 0600, and 0044 or 0022 when anyone else may read or write.
struct file_status {
    file_kind kind = file_kind::other;
    uint64_t device = 0;
    uint64_t file = 0;  // with `device`, which file it is
    uint64_t size = 0;
    uint64_t links = 1;
    user_id owner = 0;
    group_id group = 0;
    uint32_t mode = 0;  // the permission bits, 07777
    int64_t change_seconds = 0;  // status change; creation on Windows
    int64_t modify_seconds = 0;
    int64_t modify_nanoseconds = 0;

    bool same_file_as(const file_status &other) const
    {
        return device == other.device && file == other.file;
    }
};

constexpr uint32_t sticky_bit = 01000;

// Examines the file open on `fd`. With `revalidate`, a network file
// system's client asks its server for the size first, where it can.
bool examine(int fd, file_status *status, bool revalidate = false);
// Examines the name itself: a symbolic link is described, not followed.
bool examine_name(const std::string &path, file_status *status);
// Examines what `path` leads to.
bool examine_path(const std::string &path, file_status *status);

// The user this process acts as.
user_id current_user();

// A stream's next character, without taking its lock where the C library
// can: kwi reads each stream from one thread.
int read_char_unlocked(FILE *stream);

// Opens `path` for reading, not inherited by the programs kwi starts;
// -1 on failure. A FIFO's writer is not waited for unless asked.
int open_for_reading(const std::string &path, bool wait_for_writer = false);
// A descriptor that open_for_reading gave: reads wait as usual from now on.
void wait_on_reads(int fd);
// A named pipe opened without waiting, once its first writer has written
// or gone; false on a failure of the wait.
bool wait_for_first_writer(int fd);
// The null device, open on a new descriptor.
int open_null(bool for_writing);
// Whether `fd` is an open descriptor.
bool is_open(int fd);
// A second descriptor for what `fd` has open, not inherited.
int duplicate(int fd);
// Makes `fd` refer to what `from` has open.
bool duplicate_onto(int from, int fd);
// Reads up to `size` bytes at `offset`, leaving the file position alone.
int64_t read_at(int fd, void *bytes, size_t size, uint64_t offset);
bool is_terminal(int fd);
// Standard input, output and error pass bytes untranslated (Windows'
// runtime turns line ends otherwise).
void untranslated_standard_streams();

// Creates `*path` anew, exclusively, readable and writable by its owner
// alone, and open for writing. With `unique`, `*path` ends in six X, which
// become letters or digits that make the name new. -1 on failure.
int create_new_file(std::string *path, bool unique);
// A file of no name in `directory`, owner only, open for reading and
// writing: nothing of it is left behind. -1 on failure.
int make_unnamed_file(const std::string &directory);
// Flushes what was written on `fd` to the disk.
bool flush_to_disk(int fd);
// Replaces `to` by `from` in one step: a reader sees the old file or the
// new one, never neither. Returns 0 or the error number.
int replace_file(const char *from, const char *to);
// Flushes the directory that holds `path`, so that a replacement in it
// lasts; allocates nothing. Nothing is reported.
void flush_directory_of(const char *path);
// Removes the name `path`; false when it cannot.
bool remove_name(const char *path);

// The characters that end a directory's name in a path: "/", and "\\"
// too on Windows.
extern const char path_separators[];

// The path with every link and "." or ".." resolved, or none (errno).
std::optional<std::string> real_path(const std::string &path);
// What the symbolic link `path` holds, or none when it is no link.
std::optional<std::string> link_target(const std::string &path);
bool is_absolute(const std::string &path);
// Whether this process may create and remove names in `directory`.
bool may_write_directory(const std::string &directory);
// Sets the environment variable `name` for this process and its children.
void set_environment(const char *name, const std::string &value);

// Turns the terminal on `fd` to no echo; the echo comes back with
// echo_on(), and on an interrupt too. False when `fd` is no terminal.
bool echo_off(int fd);
void echo_on();

// Sleeps `seconds` (to the microsecond where the system can), the whole
// time even when a signal arrives.
void sleep_seconds(double seconds);

// Sets the time by which the lock's companion `path` is judged stale (its
// status change time; on Windows, its creation time) to now; a symbolic
// link is not followed. False on failure.
bool refresh_companion_time(const char *path);

// `task(context)` run every `milliseconds` on a thread of its own, until
// stop_periodic; no interrupt is ever handled on that thread. Null (errno)
// when the thread cannot start.
struct periodic;
periodic *start_periodic(void (*task)(void *), void *context, unsigned milliseconds);
// Stops the task and waits for its thread to end. Null does nothing.
void stop_periodic(periodic *running);

// `size` bytes from the system's random generator; false on failure.
bool random_bytes(void *bytes, size_t size);

// Keeps what a crash or a debugger could take of this process's memory
// from others and from dump files, as far as the system lets a process,
// and installs `clean_up` for the interrupts that end kwi (SIGINT, SIGTERM
// and SIGHUP; Ctrl-C, Ctrl-Break and the console's closing): the interrupt
// then ends the process as it would have, after `clean_up` and after the
// terminal's echo came back. `clean_up` uses only calls that are safe then.
void protect_process(void (*clean_up)());

// Holds the interrupts back while the count is above zero; nested.
void hold_interrupts();
void release_interrupts();

// A command given to the system's shell (/bin/sh, or COMSPEC on Windows),
// with standard input from `input` and standard output into a pipe whose
// read end is `*output`. It runs in a process group of its own (a job
// object on Windows) that ends with kwi: on an interrupt, before kwi's own
// clean-up, and when kwi ends for any other reason. Where kwi has the
// terminal in the foreground, the command has it while it runs.
struct child_process {
    intptr_t handle = -1;
};
bool start_shell(const std::string &command, int input, int *output, child_process *child);
// Waits for the child to end: its exit status, 128 + N for signal N. What
// it left running in its group is ended then.
int wait_for(child_process *child);
// Ends the child and its group now, and waits for it.
int end_child(child_process *child);

}  // namespace kwi_tool::os

#endif
