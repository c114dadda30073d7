// SPDX-License-Identifier: MIT
// Files and their names on Windows: handles made into C runtime
// descriptors, owner-only security descriptors for new files, and a
// replacement that waits out a reader that does not share deletion.
#include "system_headers.h"

#include <sddl.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "files.h"
#include "random.h"
#include "win32_support.h"

namespace kwi_tool::os {

using namespace windows;

const char path_separators[] = "/\\";

namespace {

// A security descriptor that lets this process's user, and nobody else, do
// anything with the file: the Windows form of mode 0600.
struct owner_only {
    owner_only()
    {
        std::vector<unsigned char> sid = my_sid();
        char *text = nullptr;
        if (sid.empty() || !ConvertSidToStringSidA(sid.data(), &text))
            return;
        const std::string form = std::string("D:P(A;;FA;;;") + text + ")";
        LocalFree(text);
        ConvertStringSecurityDescriptorToSecurityDescriptorA(form.c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr);
    }
    ~owner_only()
    {
        if (descriptor != nullptr)
            LocalFree(descriptor);
    }
    owner_only(const owner_only &) = delete;
    owner_only &operator=(const owner_only &) = delete;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
};

// A new file, owner only and not inherited, as a descriptor; -1 on failure.
int create_owner_only(const std::string &path, DWORD access, DWORD share, DWORD flags)
{
    owner_only rights;
    if (rights.descriptor == nullptr) {
        errno = EACCES;
        return -1;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, rights.descriptor, FALSE};
    const HANDLE handle = CreateFileA(path.c_str(), access, share, &attributes, CREATE_NEW, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failed_with_last_error();
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0)
        CloseHandle(handle);
    return fd;
}

// Six letters or digits in place of the X at the end of `*path`.
bool fill_unique(std::string *path)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr size_t count = 6;
    unsigned char random[count];
    if (path->size() < count || !random_bytes(random, sizeof random))
        return false;
    for (size_t i = 0; i < count; ++i)
        (*path)[path->size() - count + i] = alphabet[random[i] % (sizeof alphabet - 1)];
    return true;
}

}  // namespace

int read_char_unlocked(FILE *stream) { return getc(stream); }

size_t write_unlocked(const void *bytes, size_t size, FILE *stream) { return fwrite(bytes, 1, size, stream); }

void lock_stream(FILE *stream) { _lock_file(stream); }

void unlock_stream(FILE *stream) { _unlock_file(stream); }

int open_for_reading(const std::string &path, bool)
{
    // Shared for deletion too: the file may be replaced while it is read,
    // as on POSIX systems, and the reader goes on with the old one.
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failed_with_last_error();
        // A directory cannot be opened so: say what it is.
        const DWORD attributes = GetFileAttributesA(path.c_str());
        if (errno == EACCES && attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            errno = EISDIR;
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0)
        CloseHandle(handle);
    return fd;
}

void wait_on_reads(int) {}

bool wait_for_first_writer(int) { return true; }

int open_null(bool for_writing)
{
    return _open("NUL", (for_writing ? _O_WRONLY : _O_RDONLY) | _O_BINARY | _O_NOINHERIT);
}

bool is_open(int fd) { return _get_osfhandle(fd) != -1; }

int duplicate(int fd)
{
    HANDLE copy = nullptr;
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE
        || !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
        errno = EBADF;
        return -1;
    }
    const int duplicated = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_BINARY);
    if (duplicated < 0)
        CloseHandle(copy);
    return duplicated;
}

bool duplicate_onto(int from, int fd) { return _dup2(from, fd) == 0; }

int64_t read_some(int fd, void *bytes, size_t size)
{
    const unsigned int chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(size);
    return _read(fd, bytes, chunk);
}

int64_t read_at(int fd, void *bytes, size_t size, uint64_t offset)
{
    // The position is put back: a descriptor duplicated from this one
    // shares it.
    const int64_t position = _lseeki64(fd, 0, SEEK_CUR);
    if (position < 0 || _lseeki64(fd, static_cast<int64_t>(offset), SEEK_SET) < 0)
        return -1;
    const unsigned int chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(size);
    const int got = _read(fd, bytes, chunk);
    const int error = errno;
    _lseeki64(fd, position, SEEK_SET);
    errno = error;
    return got;
}


void untranslated_standard_streams()
{
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
}

namespace {

// create_owner_only at `*path`, or, with `unique`, at a name made new by
// the six X at its end, tried again while the name is taken.
int create_owner_only_at(std::string *path, bool unique, DWORD access, DWORD share, DWORD flags)
{
    constexpr int attempts = 100;
    for (int attempt = 0; attempt < (unique ? attempts : 1); ++attempt) {
        if (unique && !fill_unique(path)) {
            errno = EIO;
            return -1;
        }
        const int fd = create_owner_only(*path, access, share, flags);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

}  // namespace

int create_new_file(std::string *path, bool unique)
{
    // Shared for deletion: an interrupt removes the file while it is open.
    return create_owner_only_at(path, unique, GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_ATTRIBUTE_NORMAL);
}

int make_unnamed_file(const std::string &directory)
{
    // Windows has no file without a name: this one goes when its last
    // handle closes, whatever ends the process.
    std::string name = directory + "\\.kwi-import-XXXXXX";
    return create_owner_only_at(&name, true, GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
}

bool flush_to_disk(int fd)
{
    if (FlushFileBuffers(handle_of(fd)))
        return true;
    return failed_with_last_error();
}

// The system writes back on its own; FlushFileBuffers alone waits.
void start_writing_back(int) {}

namespace {

// Why a replacement failed: a program that holds the file open without
// sharing its deletion makes it busy, which "access denied" does not say.
int replacement_error(const char *to, DWORD code)
{
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
        const HANDLE file = CreateFileA(to, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        else if (GetLastError() == ERROR_SHARING_VIOLATION)
            return EBUSY;
    }
    return error_number(code);
}

}  // namespace

int replace_file(const char *from, const char *to)
{
    // One rename that replaces, written through before it returns. A reader
    // that opened the file without sharing its deletion (the C runtime's
    // fopen does so) holds the replacement back for as long as it reads:
    // kwi tries again for a second.
    constexpr int attempts = 50;
    constexpr DWORD pause_ms = 20;
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 0;
        const DWORD code = GetLastError();
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt + 1 >= attempts)
            return replacement_error(to, code);
        Sleep(pause_ms);
    }
}

int place_new_file(const char *from, const char *to)
{
    // Without MOVEFILE_REPLACE_EXISTING an existing `to` is refused.
    if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH))
        return 0;
    const DWORD code = GetLastError();
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? EEXIST : error_number(code);
}

// The move above is written through; NTFS journals the directory itself.
void flush_directory_of(const char *) {}

bool remove_name(const char *path)
{
    if (DeleteFileA(path))
        return true;
    return failed_with_last_error();
}

std::optional<std::string> real_path(const std::string &path)
{
    const HANDLE handle = open_name(path.c_str(), true);
    if (handle == INVALID_HANDLE_VALUE) {
        failed_with_last_error();
        return std::nullopt;
    }
    char resolved[MAX_PATH * 4];
    const DWORD length = GetFinalPathNameByHandleA(handle, resolved, sizeof resolved, VOLUME_NAME_DOS);
    CloseHandle(handle);
    if (length == 0 || length >= sizeof resolved) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    std::string result(resolved, length);
    if (result.rfind("\\\\?\\UNC\\", 0) == 0)
        return "\\\\" + result.substr(8);
    if (result.rfind("\\\\?\\", 0) == 0)
        return result.substr(4);
    return result;
}

std::optional<std::string> link_target(const std::string &) { return std::nullopt; }

bool is_absolute(const std::string &path)
{
    if (!path.empty() && (path[0] == '/' || path[0] == '\\'))
        return true;
    return path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

bool may_write_directory(const std::string &directory) { return _access(directory.c_str(), 2) == 0; }

bool refresh_companion_time(const char *path)
{
    const HANDLE file = CreateFileA(path, FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const bool set = SetFileTime(file, &now, nullptr, nullptr) != 0;
    CloseHandle(file);
    return set;
}

}  // namespace kwi_tool::os
