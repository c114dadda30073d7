// SPDX-License-Identifier: MIT
// lock_backoff.h - how long a waiter for the lock sleeps between attempts.
#ifndef KWI_TOOLS_KWI_FILE_LOCK_BACKOFF_H
#define KWI_TOOLS_KWI_FILE_LOCK_BACKOFF_H

#include <stdint.h>
#include <unistd.h>

#include <chrono>

namespace kwi_tool {

inline double monotonic_seconds()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

// Randomised waits between attempts: about 1 ms at first, doubling up to
// `longest`, each drawn from the upper half of its range so that waiters
// spread out.
class backoff {
public:
    explicit backoff(double longest)
        : longest_(longest), state_(static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull
                                    ^ static_cast<uint64_t>(monotonic_seconds() * 1e9))
    {
    }
    double next_seconds()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        const double fraction = 0.5 + static_cast<double>(state_ % 1000) / 2000.0;
        const double wait = ceiling_ * fraction;
        ceiling_ = ceiling_ * 2 > longest_ ? longest_ : ceiling_ * 2;
        return wait;
    }

private:
    double longest_;
    double ceiling_ = 0.001;
    uint64_t state_;
};

// Waiters without a claim back off to about 100 ms. The one waiter that
// holds the claim is next in line, and nobody else can take the lock before
// it: it looks again every few milliseconds, so the lock is not left idle.
constexpr double longest_wait = 0.100;
constexpr double longest_claimant_wait = 0.004;

// Newcomers look about every millisecond at first, so a waiter that kept
// backing off would lose every race for the claim to them. A wait's age
// shortens its sleeps instead: up to 100 ms while it is young, a quarter of
// that after 0.2 s, and a newcomer's millisecond once it has waited a
// second, so those who waited longest look as often as anyone.
inline double longest_wait_at(double waited)
{
    const double ratio = waited / 0.1;
    const double limit = longest_wait / (1 + ratio * ratio);
    return limit > 0.001 ? limit : 0.001;
}

}  // namespace kwi_tool

#endif
