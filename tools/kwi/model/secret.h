// SPDX-License-Identifier: MIT
// Containers for secret bytes: every block they release, including the old
// block of a reallocation as they grow, is zeroed first.
#ifndef KWI_TOOLS_KWI_SECRET_H
#define KWI_TOOLS_KWI_SECRET_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "secure_zero.h"

namespace kwi_tool {

// Zeroes `size` bytes by a store the optimiser keeps: the library's own.
inline void wipe(void *bytes, size_t size)
{
    if (size != 0)
        kwi::platform::secure_zero(bytes, size);
}

// Zeroes `size` bytes a page at a time where they hold anything: a page
// that reads as zeros holds no secret and is left as it is. A buffer that
// a short output only began to fill then costs no pages it never needed:
// the system supplies a page at the first store to it, and dearly.
inline void wipe_written(void *bytes, size_t size)
{
    constexpr uintptr_t page = 4096;
    auto *block = static_cast<unsigned char *>(bytes);
    // By the pages the block lies on: a piece across two would touch both.
    for (size_t at = 0; at < size;) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(block + at);
        const size_t to_page_end = static_cast<size_t>(page - address % page);
        const size_t length = size - at < to_page_end ? size - at : to_page_end;
        size_t zeros = 0;
        while (zeros < length && block[at + zeros] == 0)
            ++zeros;
        if (zeros < length)
            wipe(block + at, length);
        at += length;
    }
}

template <typename T> struct secure_allocator {
    using value_type = T;
    secure_allocator() noexcept = default;
    template <typename U> secure_allocator(const secure_allocator<U> &) noexcept {}
    T *allocate(size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T *block, size_t count) noexcept
    {
        wipe(block, count * sizeof(T));
        std::allocator<T>().deallocate(block, count);
    }
    template <typename U> bool operator==(const secure_allocator<U> &) const noexcept { return true; }
    template <typename U> bool operator!=(const secure_allocator<U> &) const noexcept { return false; }
};

using secret_bytes = std::vector<char, secure_allocator<char>>;

// A string that is wiped when it goes, short ones included: the inline
// buffer of a short string is not the allocator's, so it is wiped here.
class secret_string {
public:
    secret_string() = default;
    secret_string(const secret_string &) = delete;
    secret_string &operator=(const secret_string &) = delete;
    ~secret_string() { wipe(text_.data(), text_.capacity()); }
    void reserve(size_t size) { text_.reserve(size); }
    void push_back(char c) { text_.push_back(c); }
    // Empty again; the bytes stay in the block until it is wiped.
    void clear() { text_.clear(); }
    void pop_back() { text_.pop_back(); }
    // The first `count` bytes gone; the rest move up within the block.
    void erase_front(size_t count) { text_.erase(0, count); }
    void append(const char *bytes, size_t size) { text_.append(bytes, size); }
    const char *data() const { return text_.data(); }
    size_t size() const { return text_.size(); }

private:
    std::basic_string<char, std::char_traits<char>, secure_allocator<char>> text_;
};

// A block of bytes about to be read or written into, so not cleared when
// it is made (clearing a large block costs as much as filling it), and
// wiped when it goes.
class secret_block {
public:
    secret_block() = default;
    explicit secret_block(size_t size) : bytes_(new char[size]), size_(size) {}
    ~secret_block() { wipe(bytes_.get(), size_); }
    secret_block(secret_block &&other) noexcept : bytes_(std::move(other.bytes_)), size_(other.size_)
    {
        other.size_ = 0;
    }
    secret_block &operator=(secret_block &&) = delete;
    secret_block(const secret_block &) = delete;
    secret_block &operator=(const secret_block &) = delete;
    friend void swap(secret_block &one, secret_block &other) noexcept
    {
        std::swap(one.bytes_, other.bytes_);
        std::swap(one.size_, other.size_);
    }

    char *data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Wipes the first `used` bytes and frees the block, for a caller that
    // put nothing beyond them: wiping all of a large block that a small
    // file only began to fill would cost more than reading the file.
    void release(size_t used)
    {
        wipe(bytes_.get(), used < size_ ? used : size_);
        bytes_.reset();
        size_ = 0;
    }
    // Grows to `size` bytes, the first `keep` kept; the old block is wiped.
    void grow(size_t size, size_t keep)
    {
        secret_block larger(size);
        if (keep != 0)
            memcpy(larger.data(), data(), keep);
        std::swap(bytes_, larger.bytes_);
        std::swap(size_, larger.size_);
    }

private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
};

// The buffer of a stdio stream kwi owns, wiped where it was written when it
// goes, or when clear() is called once the stream is closed. It reads as
// zeros from the start (calloc), which costs nothing for pages the system
// supplies fresh: they are not touched until the stream writes to them.
class stdio_buffer {
public:
    explicit stdio_buffer(size_t size) : bytes_(static_cast<char *>(calloc(size, 1))), size_(size)
    {
        if (!bytes_)
            throw std::bad_alloc();
    }
    ~stdio_buffer() { clear(); }
    stdio_buffer(const stdio_buffer &) = delete;
    stdio_buffer &operator=(const stdio_buffer &) = delete;

    char *data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    void clear() { wipe_written(bytes_.get(), size_); }

private:
    struct freeing {
        void operator()(char *bytes) const { free(bytes); }
    };
    std::unique_ptr<char, freeing> bytes_;
    size_t size_ = 0;
};

// Bytes at the start of a block, wiped as far as they reach when it goes:
// the block is not cleared when made, nor wiped past them.
struct filled_block {
    secret_block block;
    size_t used = 0;

    filled_block() = default;
    filled_block(const filled_block &) = delete;
    filled_block &operator=(const filled_block &) = delete;
    ~filled_block() { block.release(used); }
    // Room for `more` bytes after those used.
    char *room_for(size_t more)
    {
        if (block.size() - used < more)
            block.grow(2 * block.size() > used + more ? 2 * block.size() : used + more, used);
        return block.data() + used;
    }
    void append(const char *bytes, size_t size)
    {
        if (size == 0)
            return;
        memcpy(room_for(size), bytes, size);
        used += size;
    }
    // Keeps the first `size` bytes used, the rest wiped.
    void shrink_to(size_t size)
    {
        if (used != size)
            wipe(block.data() + size, used - size);
        used = size;
    }
};

}  // namespace kwi_tool

#endif
