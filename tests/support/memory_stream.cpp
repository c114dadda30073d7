// SPDX-License-Identifier: MIT
#include "memory_stream.h"

#include "alloc_watch.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace kwi_test {

// Gives tests a FILE whose bytes live in memory and stop or fail at a chosen limit, and logs the
// item requests made on it. reader() and writer() fill a heap state, and open_cookie ties it to a
// FILE and registers it. The C library then calls cookie_read or cookie_write when its buffer
// needs serving, while the fread and fwrite definitions at the end forward each call and let
// note() log it. `io` guards content, position and meetings, and registry_mutex guards the
// registry and the appending of requests; the two are never held together.
struct memory_stream::state {
    bytes content;
    size_t limit;
    at_limit how;
    // How far the cookie functions have got, not the caller: buffering puts it ahead of a reader
    // and behind a writer.
    size_t position = 0;
    std::vector<stream_request> requests;
    // Lent to setvbuf, so it must keep its size and outlive `file`. Empty means unbuffered.
    std::vector<char> buffer;
    bool writing = false;
    FILE *file = nullptr;

    // Two threads may share the stream: its content and position change
    // under this mutex, and meetings wait on it.
    std::mutex io;
    std::condition_variable arrived;
    // Only grows, so a waiter that remembers the old value can tell a real arrival from a spurious
    // wake.
    uint64_t arrivals = 0;
    size_t entry_size = 0;
    int meetings = 0;
    int met = 0;
    std::chrono::milliseconds patience{0};
};

namespace {

std::mutex registry_mutex;
std::unordered_map<FILE *, memory_stream::state *> &registry()
{
    // Never destroyed, so an fread or fwrite made while the process exits still finds a valid map.
    static auto *streams = new std::unordered_map<FILE *, memory_stream::state *>;
    return *streams;
}

// Called once a request has been served from `start`: waits inside the
// entry for another thread's request, when a meeting is due there.
void meet(memory_stream::state *s, std::unique_lock<std::mutex> &lock, size_t start)
{
    // A meeting is due only for a request that began on an entry boundary: with entries of 40
    // bytes, at 0, 40 or 80 but not at 42. The zero test also protects the modulo.
    if (s->meetings == 0 || s->entry_size == 0 || start % s->entry_size != 0)
        return;
    // Used up before the wait releases the lock, so the arriving thread sees one fewer. A timeout
    // spends the meeting without adding to `met`.
    --s->meetings;
    const uint64_t seen = s->arrivals;
    if (s->arrived.wait_for(lock, s->patience, [s, seen] { return s->arrivals != seen; }))
        ++s->met;
}

// Returns with the lock held, so that counting the arrival and serving the request are one step to
// other threads.
std::unique_lock<std::mutex> arrive(memory_stream::state *s)
{
    std::unique_lock<std::mutex> lock(s->io);
    ++s->arrivals;
    s->arrived.notify_all();
    return lock;
}

ssize_t read_content(memory_stream::state *s, char *buffer, size_t size)
{
    // With 100 bytes and a limit of 60, reads serve 60 and then give -1 for at_limit::error or 0
    // otherwise. A limit at or past the content's size gives a plain end of file.
    const size_t end = std::min(s->content.size(), s->limit);
    if (s->position >= end) {
        if (s->how == at_limit::error && s->position < s->content.size())
            return -1;
        return 0;
    }
    const size_t n = std::min(size, end - s->position);
    memcpy(buffer, s->content.data() + s->position, n);
    s->position += n;
    return static_cast<ssize_t>(n);
}

ssize_t cookie_read(void *cookie, char *buffer, size_t size)
{
    auto *s = static_cast<memory_stream::state *>(cookie);
    std::unique_lock<std::mutex> lock = arrive(s);
    // Taken before read_content moves the position, since meet() judges where the request began.
    const size_t start = s->position;
    const ssize_t n = read_content(s, buffer, size);
    if (n > 0)
        meet(s, lock, start);
    return n;
}

ssize_t cookie_write(void *cookie, const char *buffer, size_t size)
{
    auto *s = static_cast<memory_stream::state *>(cookie);
    allocator_pause pause;
    std::unique_lock<std::mutex> lock = arrive(s);
    const size_t start = s->position;
    // position never passes limit, so the subtraction cannot wrap. With limit 10 and position 8, a
    // request for 5 bytes stores 2 and later ones store none.
    const size_t n = std::min(size, s->limit - s->position);
    s->content.insert(s->content.end(), buffer, buffer + n);
    s->position += n;
    if (n > 0)
        meet(s, lock, start);
    return static_cast<ssize_t>(n);  // a short count sets the error indicator
}

FILE *open_cookie(memory_stream::state *s, const char *mode)
{
    // Seek and close stay null: closing the FILE leaves the state alone, and memory_stream frees
    // it.
    cookie_io_functions_t io = {};
    io.read = cookie_read;
    io.write = cookie_write;
    FILE *file = fopencookie(s, mode, io);
    // setvbuf has to come before the first read or write on the stream.
    if (s->buffer.empty())
        setvbuf(file, nullptr, _IONBF, 0);  // every request reaches the cookie
    else
        setvbuf(file, s->buffer.data(), _IOFBF, s->buffer.size());
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry()[file] = s;
    return file;
}

void note(FILE *file, stream_request::kind_t kind, size_t size, size_t count,
          size_t result)
{
    allocator_pause pause;
    std::lock_guard<std::mutex> lock(registry_mutex);
    // The wrappers see calls on other files too; find() passes those by, where operator[] would
    // add a null state for each.
    auto found = registry().find(file);
    if (found != registry().end())
        found->second->requests.push_back({kind, size, count, result});
}

}  // namespace

memory_stream::memory_stream(std::unique_ptr<state> s) : state_(std::move(s)) {}
memory_stream::memory_stream(memory_stream &&) noexcept = default;

memory_stream::~memory_stream()
{
    // A moved-from stream has no state and nothing to close.
    if (!state_)
        return;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        // Erased before fclose, after which another FILE could get the same address and be logged
        // here.
        registry().erase(state_->file);
    }
    // May still flush through cookie_write into the state and its buffer, which live until the
    // destructor's body has ended.
    fclose(state_->file);
}

memory_stream memory_stream::reader(bytes content, size_t limit, at_limit how,
                                    size_t buffer_size)
{
    // On the heap because the FILE and the registry keep its address; moving the memory_stream
    // leaves that address unchanged.
    auto s = std::make_unique<state>();
    s->content = std::move(content);
    s->limit = limit;
    s->how = how;
    s->buffer.resize(buffer_size);
    s->file = open_cookie(s.get(), "rb");
    return memory_stream(std::move(s));
}

memory_stream memory_stream::writer(size_t limit, size_t buffer_size)
{
    auto s = std::make_unique<state>();
    s->limit = limit;
    // Only read_content looks at `how`; a writer meets its limit through the short count in
    // cookie_write.
    s->how = at_limit::error;
    s->buffer.resize(buffer_size);
    s->writing = true;
    s->file = open_cookie(s.get(), "wb");
    return memory_stream(std::move(s));
}

FILE *memory_stream::file() const { return state_->file; }
size_t memory_stream::position() const
{
    // The stream's buffer pointers, as the C library's own getc and putc see
    // them.
    const FILE *f = state_->file;
    // Adds what waits in the buffer: 4096 bytes delivered and 10 pending make 4106.
    if (state_->writing)
        return state_->position + static_cast<size_t>(f->_IO_write_ptr - f->_IO_write_base);
    // Takes off what was read ahead: 64 bytes fetched with 24 unread make 40.
    return state_->position - static_cast<size_t>(f->_IO_read_end - f->_IO_read_ptr);
}
// Bytes still in the stream's buffer are missing until a flush.
const bytes &memory_stream::written() const { return state_->content; }
const std::vector<stream_request> &memory_stream::requests() const
{
    return state_->requests;
}
void memory_stream::forget_requests() { state_->requests.clear(); }

void memory_stream::meet_inside_entries(size_t entry_size, int meetings,
                                        std::chrono::milliseconds patience)
{
    // Set under `io` so that a request in another thread sees all four values change together.
    std::lock_guard<std::mutex> lock(state_->io);
    state_->entry_size = entry_size;
    state_->meetings = meetings;
    state_->met = 0;
    state_->patience = patience;
}

int memory_stream::met() const
{
    std::lock_guard<std::mutex> lock(state_->io);
    return state_->met;
}

}  // namespace kwi_test

using kwi_test::stream_request;

extern "C" {

size_t fread(void *buffer, size_t size, size_t count, FILE *file)
{
    static auto next = kwi_test::next_symbol<size_t (*)(void *, size_t, size_t, FILE *)>("fread");
    const size_t result = next(buffer, size, count, file);
    // Logged after the call, when the result is known and the cookie functions have released `io`.
    // The result counts whole items, not bytes.
    kwi_test::note(file, stream_request::read, size, count, result);
    return result;
}

size_t fread_unlocked(void *buffer, size_t size, size_t count, FILE *file)
{
    static auto next =
        kwi_test::next_symbol<size_t (*)(void *, size_t, size_t, FILE *)>("fread_unlocked");
    const size_t result = next(buffer, size, count, file);
    kwi_test::note(file, stream_request::read, size, count, result);
    return result;
}

size_t fwrite(const void *buffer, size_t size, size_t count, FILE *file)
{
    static auto next =
        kwi_test::next_symbol<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
    const size_t result = next(buffer, size, count, file);
    // On a buffered stream a full count may mean only that the items reached the buffer; the limit
    // can then show at a later flush.
    kwi_test::note(file, stream_request::write, size, count, result);
    return result;
}

size_t fwrite_unlocked(const void *buffer, size_t size, size_t count, FILE *file)
{
    static auto next =
        kwi_test::next_symbol<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite_unlocked");
    const size_t result = next(buffer, size, count, file);
    kwi_test::note(file, stream_request::write, size, count, result);
    return result;
}

// The fortified forms that _FORTIFY_SOURCE calls where the buffer's size is
// known.
size_t __fread_chk(void *buffer, size_t buffer_size, size_t size, size_t count, FILE *file)
{
    static auto next =
        kwi_test::next_symbol<size_t (*)(void *, size_t, size_t, size_t, FILE *)>("__fread_chk");
    const size_t result = next(buffer, buffer_size, size, count, file);
    // The buffer size goes to the C library's check but not into the log, so fortified and plain
    // calls leave the same record.
    kwi_test::note(file, stream_request::read, size, count, result);
    return result;
}

size_t __fread_unlocked_chk(void *buffer, size_t buffer_size, size_t size, size_t count,
                            FILE *file)
{
    static auto next = kwi_test::next_symbol<size_t (*)(void *, size_t, size_t, size_t, FILE *)>(
        "__fread_unlocked_chk");
    const size_t result = next(buffer, buffer_size, size, count, file);
    kwi_test::note(file, stream_request::read, size, count, result);
    return result;
}
}
