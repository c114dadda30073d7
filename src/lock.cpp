// SPDX-License-Identifier: MIT
// KwiLockAuth and KwiUnlockAuth: the lock protocol of lock_protocol.h with
// a bounded number of attempts and a wait of whole seconds after each busy
// one.
#include "kwi.h"
#include "lock_protocol.h"
#include "platform.h"

namespace {

constexpr uint64_t milliseconds_per_second = 1000;

uint64_t wait_ms(int32_t wait_seconds)
{
    if (wait_seconds <= 0)
        return 0;
    return static_cast<uint64_t>(wait_seconds) * milliseconds_per_second;
}

}  // namespace

extern "C" KWI_API int KwiLockAuth(const char *file_name, int32_t retries,
                                   int32_t wait_seconds,
                                   int32_t stale_seconds) noexcept
{
    kwi::lock::companion_names names;
    if (!kwi::lock::name_companions(file_name, &names))
        return KWI_LOCK_ERROR;
    kwi::lock::remove_if_stale(names, stale_seconds);

    kwi::lock::claim mine;
    while (retries > 0) {
        int error;
        switch (kwi::lock::attempt(names, &mine, &error)) {
        case kwi::lock::outcome::taken:
            return KWI_LOCK_SUCCESS;
        case kwi::lock::outcome::failed:
        case kwi::lock::outcome::unmovable:
            return KWI_LOCK_ERROR;
        case kwi::lock::outcome::claim_again:
            continue;  // at once, without using up an attempt
        case kwi::lock::outcome::busy:
            break;
        }
        kwi::platform::sleep_ms(wait_ms(wait_seconds));
        --retries;
    }
    // On a timeout the creation file stays: it is this caller's claim, and it
    // goes stale like any other.
    return KWI_LOCK_TIMEOUT;
}

extern "C" KWI_API int KwiUnlockAuth(const char *file_name) noexcept
{
    kwi::lock::companion_names names;
    if (!kwi::lock::name_companions(file_name, &names))
        return 0;
    kwi::lock::release(names);
    return 1;
}
