// SPDX-License-Identifier: MIT
// The authority file name, its path cache, and the lookups' own copy.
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

#include "file_name.h"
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

// Where the path comes from: KWIAUTHORITY as it stands, or a home (HOME,
// else "/users/" and USERNAME, cut to fit `dir`) and the suffix.
struct path_source {
    const char *authority = nullptr;
    const char *home = nullptr;
    char dir[user_home_bytes];
};

bool find_path_source(path_source *source)
{
    source->authority = getenv(authority_variable);
    if (source->authority != nullptr)
        return true;
    source->home = getenv(home_variable);
    if (source->home != nullptr)
        return true;
    const char *user = getenv(user_variable);
    if (user == nullptr)
        return false;
    snprintf(source->dir, sizeof source->dir, user_home_format, user);  // cut, on purpose
    source->home = source->dir;
    return true;
}

// Sized for the whole suffix even when a home of "/" drops its slash.
size_t home_path_bytes(const char *home) { return strlen(home) + strlen(suffix + 1) + 2; }

void form_home_path(const char *home, char *path, size_t size)
{
    const bool root_home = home[0] == '/' && home[1] == '\0';
    snprintf(path, size, "%s%s", home, root_home ? suffix + 1 : suffix);
}

}  // namespace

extern "C" KWI_API const char *KwiFileName(void) noexcept
{
    path_source source;
    if (!find_path_source(&source))
        return nullptr;
    if (source.authority != nullptr)
        return source.authority;
    if (!reserve_filename_buffer(home_path_bytes(source.home)))
        return nullptr;
    form_home_path(source.home, filename_buffer, filename_buffer_size);
    return filename_buffer;
}

char *kwi::detail::copy_file_name()
{
    path_source source;
    if (!find_path_source(&source))
        return nullptr;
    const size_t size = source.authority != nullptr ? strlen(source.authority) + 1
                                                    : home_path_bytes(source.home);
    char *path = static_cast<char *>(malloc(size));
    if (path == nullptr)
        return nullptr;
    if (source.authority != nullptr)
        memcpy(path, source.authority, size);
    else
        form_home_path(source.home, path, size);
    return path;
}
