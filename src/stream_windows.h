// Stream requests on Windows: the runtime's stream lock is recursive, so
// holding it for the entry makes each item's own locking cheap.
#ifndef KWI_SRC_STREAM_WINDOWS_H
#define KWI_SRC_STREAM_WINDOWS_H

#include <stdio.h>

namespace kwi::platform {

// Holds a stream's own lock for the life of the guard, so that one entry's
// items stay together against other threads.
class stream_lock {
public:
    explicit stream_lock(FILE *file) : file_(file) { _lock_file(file_); }
    ~stream_lock() { _unlock_file(file_); }
    stream_lock(const stream_lock &) = delete;
    stream_lock &operator=(const stream_lock &) = delete;

private:
    FILE *file_;
};

inline size_t read_items(void *buffer, size_t size, size_t count, FILE *file)
{
    return fread(buffer, size, count, file);
}

inline size_t write_items(const void *buffer, size_t size, size_t count, FILE *file)
{
    return fwrite(buffer, size, count, file);
}

}  // namespace kwi::platform

#endif
