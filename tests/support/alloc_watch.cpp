// SPDX-License-Identifier: MIT
#include "alloc_watch.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <unordered_map>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define KWI_TEST_MARK_DEFINED(bytes, size) VALGRIND_MAKE_MEM_DEFINED(bytes, size)
#else
#define KWI_TEST_MARK_DEFINED(bytes, size) ((void)(bytes), (void)(size))
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KWI_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang tells of the sanitizer through __has_feature. The test has an #if of its own because a
// preprocessor without that operator could not parse the call.
#define KWI_TEST_ASAN 1
#endif
#endif

namespace kwi_test {
namespace {

// Plain globals, read before anything that could allocate.
bool armed = false;
pthread_t owner;

// What the current watch has seen. A release takes its entry out of `live` and into `frees`, so an
// address the allocator hands out again starts a new entry.
struct watch_state {
    std::optional<size_t> fail_at;
    std::vector<allocation> allocations;
    std::vector<freed_block> frees;
    struct live_block {
        size_t size;
        std::vector<unsigned char> at_allocation;
    };
    std::unordered_map<const void *, live_block> live;
    size_t foreign_frees = 0;
};

watch_state &state()
{
    static watch_state *s = new watch_state;  // never destroyed: hooks outlive main
    return *s;
}

// Set while a hook records, so the recording's own allocations pass through.
thread_local bool in_hook = false;

bool watching()
{
    // in_hook comes first, so nested calls from a recording hook end here at once. Allocations by
    // other threads go unrecorded even while armed.
    return !in_hook && armed && pthread_equal(owner, pthread_self());
}

struct hook_scope {
    hook_scope() : was_(in_hook) { in_hook = true; }
    ~hook_scope() { in_hook = was_; }
    bool was_;
};

// True when this allocation is the one chosen to fail.
[[maybe_unused]] bool next_allocation_fails()
{
    // Failed attempts are recorded too, so the size is the index of the coming allocation. With
    // fail_at 2, the first two succeed, the third returns null, and the fourth finds a size of 3
    // and succeeds.
    watch_state &s = state();
    return s.fail_at && *s.fail_at == s.allocations.size();
}

// `fresh` blocks come from malloc, with whatever an earlier owner left.
void record_allocation(const void *pointer, size_t size, bool fresh = false)
{
    watch_state &s = state();
    s.allocations.push_back({pointer, size});
    if (pointer == nullptr)
        return;
    s.live[pointer] = {size, fresh ? snapshot(pointer, size) : std::vector<unsigned char>()};
}

// Must run before the block goes back to the allocator, because the snapshot reads its bytes. A
// pointer with no live entry, such as one allocated before the watch, only raises foreign_frees.
void record_free(const void *pointer)
{
    watch_state &s = state();
    auto found = s.live.find(pointer);
    if (found == s.live.end()) {
        ++s.foreign_frees;
        return;
    }
    const size_t size = found->second.size;
    s.frees.push_back({pointer, size, snapshot(pointer, size), std::move(found->second.at_allocation)});
    s.live.erase(found);
}

}  // namespace

namespace {

bool contains(const std::vector<unsigned char> &block, const std::vector<unsigned char> &part)
{
    // std::search finds an empty part at the start of a block, so without the first test an empty
    // secret would count as present.
    return !part.empty()
        && std::search(block.begin(), block.end(), part.begin(), part.end()) != block.end();
}

}  // namespace

std::vector<unsigned char> snapshot(const void *pointer, size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(pointer);
    std::vector<unsigned char> copy(bytes, bytes + size);
    KWI_TEST_MARK_DEFINED(copy.data(), copy.size());
    return copy;
}

bool under_valgrind()
{
#if __has_include(<valgrind/memcheck.h>)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

bool address_sanitized()
{
#if defined(KWI_TEST_ASAN)
    return true;
#else
    return false;
#endif
}

// Compares once and keeps the answer for the life of the process. A kernel file holding x86_64
// with a uname machine of aarch64 gives true; a file that cannot be opened or is empty gives
// false.
bool runs_emulated()
{
#if defined(__linux__)
    // Read without a stream: nothing allocated, whatever is being watched.
    static const bool emulated = [] {
        char kernel[64] = "";
        const int fd = open("/proc/sys/kernel/arch", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const ssize_t got = read(fd, kernel, sizeof kernel - 1);
        close(fd);
        if (got <= 0)
            return false;
        kernel[strcspn(kernel, "\n")] = '\0';
        struct utsname self;
        return uname(&self) == 0 && strcmp(self.machine, kernel) != 0;
    }();
    return emulated;
#else
    return false;
#endif
}

bool slow_execution() { return under_valgrind() || runs_emulated(); }

int build_slowdown()
{
    // The factors are not multiplied: valgrind gives 30 even in an emulator, and a sanitized build
    // in an emulator gives 10, not 40.
    if (slow_execution())
        return under_valgrind() ? 30 : 10;
    return address_sanitized() ? 4 : 1;
}

void mark_readable(const void *memory, size_t size) { KWI_TEST_MARK_DEFINED(memory, size); }

bool freed_block::holds_new(const std::vector<unsigned char> &secret) const
{
    // A secret already present at allocation does not count, even if the code wrote it again. With
    // an empty at_allocation, as after calloc, finding it in the final bytes is enough.
    return contains(bytes, secret) && !contains(at_allocation, secret);
}

bool freed_block::all_zero() const
{
    return std::all_of(bytes.begin(), bytes.end(),
                       [](unsigned char b) { return b == 0; });
}

// The records are shared and are cleared here, not in the destructor, so a new watch wipes what an
// earlier one saw.
alloc_watch::alloc_watch(std::optional<size_t> fail_at)
{
    hook_scope scope;
    watch_state &s = state();
    s.allocations.clear();
    s.frees.clear();
    s.live.clear();
    s.foreign_frees = 0;
    s.fail_at = fail_at;
}

alloc_watch::~alloc_watch() { armed = false; }

bool alloc_watch::in_watched_call() { return armed; }

// Makes the calling thread the watched one. Records stay between calls, so fail_at counts on from
// one call() to the next.
void alloc_watch::arm(bool on)
{
    owner = pthread_self();
    armed = on;
}

void *next_definition(const char *name)
{
    allocator_pause pause;
    return dlsym(RTLD_NEXT, name);
}

allocator_pause::allocator_pause() : was_paused_(in_hook) { in_hook = true; }
allocator_pause::~allocator_pause() { in_hook = was_paused_; }

const std::vector<allocation> &alloc_watch::allocations() const
{
    return state().allocations;
}

const std::vector<freed_block> &alloc_watch::frees() const
{
    return state().frees;
}

// Returns the first match, so an address released again after reuse gives the earlier release. The
// pointer refers into the vector and may dangle once a further release is recorded.
const freed_block *alloc_watch::freed(const void *pointer) const
{
    for (const freed_block &block : state().frees)
        if (block.pointer == pointer)
            return &block;
    return nullptr;
}

size_t alloc_watch::live() const { return state().live.size(); }

size_t alloc_watch::foreign_frees() const { return state().foreign_frees; }

#ifdef KWI_TEST_ASAN
bool alloc_watch::can_fail_allocations() { return false; }
#else
bool alloc_watch::can_fail_allocations() { return true; }
#endif

}  // namespace kwi_test

#ifdef KWI_TEST_ASAN

#include <sanitizer/allocator_interface.h>

namespace {

void on_malloc(const volatile void *pointer, size_t size)
{
    if (!kwi_test::watching())
        return;
    kwi_test::hook_scope scope;
    kwi_test::record_allocation(const_cast<const void *>(pointer), size, true);
}

void on_free(const volatile void *pointer)
{
    if (pointer == nullptr || !kwi_test::watching())
        return;
    kwi_test::hook_scope scope;
    kwi_test::record_free(const_cast<const void *>(pointer));
}

const int hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

}  // namespace

#else  // the executable's own allocator entry points

extern "C" {
// The C library's own entry points, linked by name. Looking them up with dlsym would not do, since
// dlsym may itself allocate and come back into these functions.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

// The scope opens before anything is recorded: the vectors grow through operator new and so
// through this malloc, which then finds watching() false and goes straight to the C library.
void *malloc(size_t size)
{
    if (!kwi_test::watching())
        return __libc_malloc(size);
    kwi_test::hook_scope scope;
    void *pointer = nullptr;
    if (kwi_test::next_allocation_fails())
        errno = ENOMEM;  // as the C library's own failure would
    else
        pointer = __libc_malloc(size);
    kwi_test::record_allocation(pointer, size, true);
    return pointer;
}

void *calloc(size_t count, size_t size)
{
    if (!kwi_test::watching())
        return __libc_calloc(count, size);
    kwi_test::hook_scope scope;
    void *pointer = nullptr;
    if (kwi_test::next_allocation_fails())
        errno = ENOMEM;
    else
        pointer = __libc_calloc(count, size);
    // Not fresh: calloc returns zeroed memory, so there are no earlier bytes to keep.
    kwi_test::record_allocation(pointer, count * size);
    return pointer;
}

void *realloc(void *old, size_t size)
{
    if (!kwi_test::watching())
        return __libc_realloc(old, size);
    kwi_test::hook_scope scope;
    // A chosen failure leaves the old block untouched and live, as a failed realloc does, so no
    // release is recorded.
    if (kwi_test::next_allocation_fails()) {
        errno = ENOMEM;
        kwi_test::record_allocation(nullptr, size);
        return nullptr;
    }
    // Recorded before the real call, which may move the contents and release the old block. A
    // successful realloc of a block thus appears as one release and one allocation, even when the
    // address stays the same.
    if (old != nullptr)
        kwi_test::record_free(old);
    void *pointer = __libc_realloc(old, size);
    kwi_test::record_allocation(pointer, size);
    return pointer;
}

void free(void *pointer)
{
    if (pointer != nullptr && kwi_test::watching()) {
        kwi_test::hook_scope scope;
        kwi_test::record_free(pointer);
    }
    __libc_free(pointer);
}
}

// The C++ runtime's new and delete take their blocks from malloc and give
// them back to free, so the watch sees them through the entry points
// above. Under valgrind it would not: memcheck puts its own new and delete
// in the runtime's place. Defined here, in the executable, they are this
// program's own, which memcheck leaves alone (--soname-synonyms=somalloc=
// nouserintercepts), and the secrets of C++ containers are watched there too.
namespace {

// Asks for one byte where none is wanted: malloc(0) may return null, which would be taken for a
// failure here.
void *allocate(size_t size)
{
    void *block = malloc(size != 0 ? size : 1);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

}  // namespace

void *operator new(size_t size) { return allocate(size); }
void *operator new[](size_t size) { return allocate(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return malloc(size != 0 ? size : 1); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return malloc(size != 0 ? size : 1); }
void operator delete(void *block) noexcept { free(block); }
void operator delete[](void *block) noexcept { free(block); }
void operator delete(void *block, size_t) noexcept { free(block); }
void operator delete[](void *block, size_t) noexcept { free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { free(block); }

#endif
