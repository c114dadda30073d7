// SPDX-License-Identifier: MIT
#include "owned_stream.h"

#include <errno.h>
#include <unistd.h>

#include "status.h"

namespace kwi_tool {

namespace {

// Buffers a descriptor's stdio stream in 64 KiB; close() throws when a write failed, while the
// destructor closes a stream still open and reports nothing.
constexpr size_t stream_buffer_bytes = size_t{64} * 1024;

}  // namespace

owned_stream::owned_stream(int fd, const char *mode, const std::string &name)
    : name_(name), buffer_(stream_buffer_bytes)
{
    file_ = fd < 0 ? nullptr : fdopen(fd, mode);
    if (file_ == nullptr) {
        const int error = errno;
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here.
        if (fd >= 0)
            ::close(fd);
        fail(status_file, name_ + ": " + cause(error));
    }
    setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
}

owned_stream::~owned_stream()
{
    // The buffer, a member, outlives this body, so fclose can still flush from it.
    if (file_ != nullptr)
        fclose(file_);
}

void owned_stream::close()
{
    const bool written = fflush(file_) == 0 && !ferror(file_);
    const int error = errno;
    fclose(file_);
    // Cleared before the throw, lest the destructor close the stream again.
    file_ = nullptr;
    if (!written)
        fail(status_file, name_ + ": write failed: " + cause(error));
}

}  // namespace kwi_tool
