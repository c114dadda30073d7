// SPDX-License-Identifier: MIT
// owned_stream.h - a stdio stream on a descriptor kwi hands over, with a
// buffer of kwi's own that is wiped when the stream goes: what passes
// through it may be secret.
#ifndef KWI_TOOLS_KWI_OWNED_STREAM_H
#define KWI_TOOLS_KWI_OWNED_STREAM_H

#include <stdio.h>

#include <string>

#include "secret.h"

namespace kwi_tool {

class owned_stream {
public:
    // Takes over `fd` (closed on failure too). Throws status 3, naming `name`.
    owned_stream(int fd, const char *mode, const std::string &name);
    owned_stream(const owned_stream &) = delete;
    owned_stream &operator=(const owned_stream &) = delete;
    ~owned_stream();
    FILE *file() const { return file_; }
    // Flushes and closes; throws status 3 when a write failed.
    void close();

private:
    std::string name_;
    FILE *file_ = nullptr;
    stdio_buffer buffer_;
};

}  // namespace kwi_tool

#endif
