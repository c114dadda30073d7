// SPDX-License-Identifier: MIT
// The authority file name and its path cache.
//
// The cache is the library's only state that outlives a call:
//   at load             buffer null, size 0, not registered
//   holding a path      buffer of exactly `size` bytes, registered
//   allocation failed   buffer null, size 0
//   released at unload  buffer null, size kept, registered
// A held buffer is reused while the path fits and never shrinks.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kwi.h"
#include "platform.h"

namespace {

constexpr const char authority_variable[] = "KWIAUTHORITY";
constexpr const char home_variable[] = "HOME";
constexpr const char user_variable[] = "USERNAME";
constexpr const char user_home_format[] = "/users/%s";
constexpr const char suffix[] = "/.Kwiauthority";
constexpr size_t user_home_bytes = 128;

char *filename_buffer = nullptr;
size_t filename_buffer_size = 0;
int filename_cleanup_registered = 0;

void free_filename_buffer()
{
    free(filename_buffer);
    filename_buffer = nullptr;
}

// Makes `filename_buffer` hold at least `needed` bytes; false when the
// allocation fails.
bool reserve_filename_buffer(size_t needed)
{
    if (filename_buffer != nullptr && needed <= filename_buffer_size)
        return true;
    // The old path goes before the new block is asked for.
    free(filename_buffer);
    filename_buffer = static_cast<char *>(malloc(needed));
    if (filename_buffer == nullptr) {
        filename_buffer_size = 0;
        return false;
    }
    if (!filename_cleanup_registered) {
        kwi::platform::call_at_unload(free_filename_buffer);
        filename_cleanup_registered = 1;
    }
    filename_buffer_size = needed;
    return true;
}

}  // namespace

extern "C" KWI_API const char *KwiFileName(void) noexcept
{
    const char *authority = getenv(authority_variable);
    if (authority != nullptr)
        return authority;

    char dir[user_home_bytes];
    const char *home = getenv(home_variable);
    if (home == nullptr) {
        const char *user = getenv(user_variable);
        if (user == nullptr)
            return nullptr;
        snprintf(dir, sizeof dir, user_home_format, user);  // cut, on purpose
        home = dir;
    }

    // Sized for the whole suffix even when a home of "/" drops its slash.
    const size_t needed = strlen(home) + strlen(suffix + 1) + 2;
    if (!reserve_filename_buffer(needed))
        return nullptr;
    const bool root_home = home[0] == '/' && home[1] == '\0';
    snprintf(filename_buffer, filename_buffer_size, "%s%s", home,
             root_home ? suffix + 1 : suffix);
    return filename_buffer;
}
