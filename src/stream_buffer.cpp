// SPDX-License-Identifier: MIT
// One zeroed buffer is kept between lookups, so that a lookup makes no
// system call for it; a lookup that finds it taken, by another thread's,
// maps pages of its own. The kept buffer goes when the library is unloaded.
#include <atomic>

#include "platform.h"
#include "stream_buffer.h"

namespace {

std::atomic<char *> kept_buffer{nullptr};
std::atomic<bool> release_registered{false};

void release_kept_buffer()
{
    char *buffer = kept_buffer.exchange(nullptr, std::memory_order_acquire);
    if (buffer != nullptr)
        kwi::platform::unmap_pages(buffer, kwi::detail::stream_buffer_bytes);
}

}  // namespace

char *kwi::detail::take_stream_buffer()
{
    char *buffer = kept_buffer.exchange(nullptr, std::memory_order_acquire);
    if (buffer != nullptr)
        return buffer;
    if (!release_registered.exchange(true, std::memory_order_relaxed))
        platform::call_at_unload(release_kept_buffer);
    return static_cast<char *>(platform::map_pages(stream_buffer_bytes));
}

void kwi::detail::return_stream_buffer(char *buffer)
{
    platform::secure_zero(buffer, stream_buffer_bytes);
    char *none = nullptr;
    if (!kept_buffer.compare_exchange_strong(none, buffer, std::memory_order_release,
                                             std::memory_order_relaxed))
        platform::unmap_pages(buffer, stream_buffer_bytes);
}
