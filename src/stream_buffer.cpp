// SPDX-License-Identifier: MIT
// One zeroed buffer is kept between lookups, so that a lookup makes no
// system call for it; a lookup that finds it taken, or the library's lock
// held by another thread, maps pages of its own rather than wait. So a
// child forked while another thread held the lock never waits either. The
// kept buffer goes when the library is unloaded.
#include "platform.h"
#include "stream_buffer.h"

namespace {

char *kept_buffer = nullptr;        // under the library's lock
bool release_registered = false;    // under the library's lock

void release_kept_buffer()
{
    if (!kwi::platform::try_take_library_lock())
        return;
    char *buffer = kept_buffer;
    kept_buffer = nullptr;
    kwi::platform::release_library_lock();
    if (buffer != nullptr)
        kwi::platform::unmap_pages(buffer, kwi::detail::stream_buffer_bytes);
}

}  // namespace

char *kwi::detail::take_stream_buffer()
{
    char *buffer = nullptr;
    if (platform::try_take_library_lock()) {
        buffer = kept_buffer;
        kept_buffer = nullptr;
        platform::release_library_lock();
    }
    if (buffer != nullptr)
        return buffer;
    return static_cast<char *>(platform::map_pages(stream_buffer_bytes));
}

void kwi::detail::return_stream_buffer(char *buffer)
{
    platform::secure_zero(buffer, stream_buffer_bytes);
    if (platform::try_take_library_lock()) {
        const bool kept = kept_buffer == nullptr;
        // Only a kept buffer needs its release at unload: registered once.
        const bool register_release = kept && !release_registered;
        if (kept) {
            kept_buffer = buffer;
            release_registered = true;
        }
        platform::release_library_lock();
        if (register_release)
            platform::call_at_unload(release_kept_buffer);
        if (kept)
            return;
    }
    platform::unmap_pages(buffer, stream_buffer_bytes);
}
