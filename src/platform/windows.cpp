// SPDX-License-Identifier: MIT
// The platform layer on Windows, over the C runtime and, for a file's
// identity and creation time, the system's file information.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform.h"

namespace kwi::platform {

namespace {

constexpr int read_permission = 4;
// How long a reader waits for a replacement of the file to finish, at most.
constexpr DWORD replacement_wait_ms = 1000;
constexpr DWORD longest_pause_ms = 16;
// Sleep takes 32 bits and treats all ones as "forever".
constexpr uint64_t longest_sleep_ms = 0xFFFFFFFEu;
constexpr int64_t ticks_per_second = 10000000;  // of 100 ns
constexpr int64_t nanoseconds_per_tick = 100;
constexpr int64_t ticks_from_1601_to_epoch = 116444736000000000;

SRWLOCK library_lock = SRWLOCK_INIT;

// For a moment while a file is replaced it cannot be opened: the move holds
// it for deletion (a sharing violation), or the old file is deleted but
// still open elsewhere (delete pending, which older systems report as
// access denied).
bool may_be_replacement(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED
        || error == ERROR_DELETE_PENDING;
}

// Shares deletion too, so that a replacement can go ahead while the old
// file is read.
HANDLE open_shared(const char *path)
{
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE open_waiting_out_replacement(const char *path)
{
    HANDLE file = open_shared(path);
    DWORD waited = 0;
    for (DWORD pause = 1; file == INVALID_HANDLE_VALUE && may_be_replacement(GetLastError())
                          && waited < replacement_wait_ms;
         pause = pause < longest_pause_ms ? pause * 2 : pause) {
        Sleep(pause);
        waited += pause;
        file = open_shared(path);
    }
    return file;
}

}  // namespace

void secure_zero(void *bytes, size_t size)
{
    SecureZeroMemory(bytes, size);
}

bool readable(const char *path)
{
    // A name that exists but cannot be asked about now (a file being
    // replaced, or deleted while open) is left to the open, which waits a
    // replacement out.
    return _access(path, read_permission) == 0 || errno == EACCES;
}

FILE *open_for_reading(const char *path)
{
    HANDLE file = open_waiting_out_replacement(path);
    // The runtime's own open, last, reports the failure in errno.
    if (file == INVALID_HANDLE_VALUE)
        return fopen(path, "rb");
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        return nullptr;
    }
    FILE *stream = _fdopen(fd, "rb");
    if (stream == nullptr)
        _close(fd);
    return stream;
}

bool try_take_library_lock()
{
    return TryAcquireSRWLockExclusive(&library_lock) != 0;
}

void release_library_lock()
{
    ReleaseSRWLockExclusive(&library_lock);
}

size_t block_size(void *block)
{
    return _msize(block);
}

void *map_pages(size_t size)
{
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void unmap_pages(void *pages, size_t)
{
    VirtualFree(pages, 0, MEM_RELEASE);
}

int create_exclusive(const char *path)
{
    const int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return errno;
    _close(fd);
    return 0;
}

int move_no_replace(const char *from, const char *to)
{
    // The runtime's rename never replaces: an existing target is EEXIST.
    return rename(from, to) == 0 ? 0 : errno;
}

bool status_of_name(const char *path, name_status *status)
{
    // Opened for no access, sharing everything, and not through a reparse
    // point: the name itself is described, and nobody else is hindered.
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!known)
        return false;
    // Windows keeps a creation time, which a move leaves as it was: it is
    // the time the file was made, in 100 ns units since 1601.
    const int64_t ticks = static_cast<int64_t>(
        (static_cast<uint64_t>(info.ftCreationTime.dwHighDateTime) << 32)
        | info.ftCreationTime.dwLowDateTime);
    const int64_t since_epoch = ticks - ticks_from_1601_to_epoch;
    status->device = info.dwVolumeSerialNumber;
    status->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    status->change_seconds = since_epoch / ticks_per_second;
    status->change_nanoseconds = (since_epoch % ticks_per_second) * nanoseconds_per_tick;
    if (status->change_nanoseconds < 0) {
        status->change_seconds -= 1;
        status->change_nanoseconds += ticks_per_second * nanoseconds_per_tick;
    }
    return true;
}

int64_t current_time()
{
    return static_cast<int64_t>(_time64(nullptr));
}

int make_link(const char *from, const char *to)
{
    if (CreateHardLinkA(to, from, nullptr))
        return 0;
    switch (GetLastError()) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    default:
        return EPERM;
    }
}

uint64_t process_number()
{
    return GetCurrentProcessId();
}

// The time judged here is the creation time, which a move always leaves
// as it was and which setting the times does not change: nothing to do.
void refresh_times(const char *) {}

void remove_file(const char *path)
{
    remove(path);
}

void sleep_ms(uint64_t milliseconds)
{
    do {
        const uint64_t chunk = milliseconds > longest_sleep_ms ? longest_sleep_ms : milliseconds;
        Sleep(static_cast<DWORD>(chunk));
        milliseconds -= chunk;
    } while (milliseconds > 0);
}

void call_at_unload(void (*handler)())
{
    // In a DLL the runtime keeps a list of the module's own, run when the
    // DLL is unloaded or the process ends.
    atexit(handler);
}

}  // namespace kwi::platform
