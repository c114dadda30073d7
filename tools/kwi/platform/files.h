// SPDX-License-Identifier: MIT
// files.h - files and their names: opening, creating, replacing and
// removing them, and the syntax of paths.
//
// Files are C runtime descriptors on every system. Calls that fail leave
// the error number in errno, as the C library's own do.
#ifndef KWI_TOOLS_KWI_PLATFORM_FILES_H
#define KWI_TOOLS_KWI_PLATFORM_FILES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <string>

#include "file_status.h"

namespace kwi_tool::os {

// A stream's next character, without taking its lock where the C library
// can: kwi reads each stream from one thread.
int read_char_unlocked(FILE *stream);
// Writes `size` bytes to `stream` the same way; the count written.
size_t write_unlocked(const void *bytes, size_t size, FILE *stream);
// Takes and gives back a stream's lock, for a run of unlocked calls.
void lock_stream(FILE *stream);
void unlock_stream(FILE *stream);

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
// Reads up to `size` bytes at the file's position: what a pipe or terminal
// has, without waiting for more; 0 at the end, -1 on failure.
int64_t read_some(int fd, void *bytes, size_t size);
// Reads up to `size` bytes at `offset`, leaving the file position alone.
int64_t read_at(int fd, void *bytes, size_t size, uint64_t offset);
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
// Has the system start writing what was written on `fd` to the disk, and
// returns at once: a flush_to_disk after it waits for less. A hint, which
// nothing reports on; where the system has no such call, nothing.
void start_writing_back(int fd);
// Replaces `to` by `from` in one step: a reader sees the old file or the
// new one, never neither. Returns 0 or the error number.
int replace_file(const char *from, const char *to);
// Moves `from` to `to` where no file has that name: EEXIST when one has.
// Where the file system can neither move without replacing nor make a
// hard link, a plain move is all there is. Returns 0 or the error number.
int place_new_file(const char *from, const char *to);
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
// The directory part of `path` ("." for none; the root and a drive keep
// their separator), and its last part.
std::string directory_of(const std::string &path);
std::string base_name(const std::string &path);
// `name` in `directory`, joined by the separator the directory already uses
// ("/" where it has none), so that a path shows one kind of separator.
std::string join_path(const std::string &directory, const std::string &name);
// Whether this process may create and remove names in `directory`.
bool may_write_directory(const std::string &directory);

// Sets the time by which the lock's companion `path` is judged stale (its
// status change time; on Windows, its creation time) to now; a symbolic
// link is not followed. False on failure.
bool refresh_companion_time(const char *path);

}  // namespace kwi_tool::os

#endif
