// SPDX-License-Identifier: MIT
// Watches the process allocator while armed: counts allocations and their
// sizes, makes a chosen allocation fail, and keeps a copy of every block's
// bytes taken at the very moment the block is passed to free.
//
// The test executable defines malloc, calloc, realloc and free itself and
// forwards them to the C library. Under AddressSanitizer the sanitizer's
// own hooks are used instead; those can watch but cannot make an allocation
// fail, so tests that need failures call KWI_REQUIRE_ALLOCATION_FAILURES().
#ifndef KWI_TESTS_SUPPORT_ALLOC_WATCH_H
#define KWI_TESTS_SUPPORT_ALLOC_WATCH_H

#include <stddef.h>

#include <optional>
#include <vector>

namespace kwi_test {

struct allocation {
    const void *pointer;  // null for a failed allocation
    size_t size;
};

struct freed_block {
    const void *pointer;
    size_t size;
    std::vector<unsigned char> bytes;  // the contents when free was called
    // What a malloc'd block held when it was handed out (whatever an earlier
    // owner left there); empty for calloc and realloc.
    std::vector<unsigned char> at_allocation;
    bool all_zero() const;
    // True when `secret` is in the block at its release and was not already
    // there when the block was handed out: the code under test put it there.
    bool holds_new(const std::vector<unsigned char> &secret) const;
};

// Records what happens inside call() only, so the test's own work between
// calls goes unseen. One watch at a time.
class alloc_watch {
public:
    // `fail_at` (counted from 0 over all calls) is the allocation that
    // returns null.
    explicit alloc_watch(std::optional<size_t> fail_at = std::nullopt);
    ~alloc_watch();
    alloc_watch(const alloc_watch &) = delete;
    alloc_watch &operator=(const alloc_watch &) = delete;

    // Runs `f(args...)` with the watch armed and returns its result.
    template <typename F, typename... Args> auto call(F &&f, Args &&...args)
    {
        struct armed_scope {
            armed_scope() { arm(true); }
            ~armed_scope() { arm(false); }
        } armed;
        return f(static_cast<Args &&>(args)...);
    }

    // Every allocation attempted in the scope, failed ones included.
    const std::vector<allocation> &allocations() const;
    size_t allocation_count() const { return allocations().size(); }
    // Every release of a block that was allocated in the scope.
    const std::vector<freed_block> &frees() const;
    // The release of `pointer`, or null if it was not released.
    const freed_block *freed(const void *pointer) const;
    // Blocks allocated in the scope and not yet released.
    size_t live() const;
    // Releases of blocks not allocated in the scope, or released twice.
    size_t foreign_frees() const;

    static bool can_fail_allocations();
    // True while a call() runs: whatever happens then is the code under test.
    static bool in_watched_call();

private:
    static void arm(bool on);
};

// While one exists, the harness's own bookkeeping allocates unwatched.
class allocator_pause {
public:
    allocator_pause();
    ~allocator_pause();
    allocator_pause(const allocator_pause &) = delete;
    allocator_pause &operator=(const allocator_pause &) = delete;

private:
    bool was_paused_;
};

// The C library's own definition of a function the test executable
// interposes, looked up without the lookup's allocations being watched.
void *next_definition(const char *name);
template <typename F> F next_symbol(const char *name)
{
    return reinterpret_cast<F>(next_definition(name));
}

// A copy of memory as it is now. What nobody wrote into it is part of what
// a test looks at (an earlier owner's bytes, a stack's leftovers), so
// valgrind's memcheck takes the copy as defined.
std::vector<unsigned char> snapshot(const void *memory, size_t size);

// Whether this process runs under valgrind.
bool under_valgrind();

// True in a build under AddressSanitizer.
bool address_sanitized();

// True when this program runs in an emulator of another machine (qemu-user
// through binfmt_misc): the emulator reports its machine, the kernel's own
// record of its architecture says otherwise.
bool runs_emulated();

// True where every program runs many times slower than on its machine:
// under valgrind or in an emulator.
bool slow_execution();

// How many times slower than a plain build this one runs the same work:
// under memcheck and under AddressSanitizer a command takes longer, and a
// test's time limits and waits grow with it.
int build_slowdown();

// Lets memcheck take `memory` as readable and defined: the stack of a thread
// that has ended, which a test reads for what the thread left there.
void mark_readable(const void *memory, size_t size);

}  // namespace kwi_test

#define KWI_REQUIRE_ALLOCATION_FAILURES()                                     \
    do {                                                                      \
        if (!::kwi_test::alloc_watch::can_fail_allocations())                 \
            GTEST_SKIP() << "allocation failures cannot be injected under "   \
                            "AddressSanitizer; the plain build runs this";    \
    } while (0)

#endif
