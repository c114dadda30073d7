// The platform layer on Windows, over the C runtime.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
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
// Sleep takes 32 bits and treats all ones as "forever".
constexpr uint64_t longest_sleep_ms = 0xFFFFFFFEu;

}  // namespace

void secure_zero(void *bytes, size_t size)
{
    SecureZeroMemory(bytes, size);
}

bool readable(const char *path)
{
    return _access(path, read_permission) == 0;
}

FILE *open_for_reading(const char *path)
{
    return fopen(path, "rb");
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

bool file_ctime(const char *path, int64_t *seconds)
{
    struct _stat64 status;
    if (_stat64(path, &status) != 0)
        return false;
    *seconds = static_cast<int64_t>(status.st_ctime);
    return true;
}

int64_t current_time()
{
    return static_cast<int64_t>(_time64(nullptr));
}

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
