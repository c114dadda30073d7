// SPDX-License-Identifier: MIT
// The kwi command's system services on Windows: os.h, and the rules of
// identity.h and file_attributes.h, over the C runtime's descriptors and
// the system's own calls. Rights are a file's security descriptor; there
// are no signals, no users to switch to and no symbolic links to judge.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "file_attributes.h"
#include "file_path.h"
#include "identity.h"
#include "os.h"
#include "status.h"

namespace kwi_tool {

namespace os {

namespace {

}  // namespace

const char path_separators[] = "/\\";

namespace {

constexpr int64_t ticks_per_second = 10000000;  // of 100 ns
constexpr int64_t ticks_from_1601_to_epoch = 116444736000000000;
// What a process that Ctrl-C ends exits with.
constexpr UINT interrupted_exit = 0xC000013A;
constexpr DWORD no_heap_in_reports = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP

// errno for the system's error codes kwi meets; others read as EIO.
int error_number(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

bool failed_with_last_error()
{
    errno = error_number(GetLastError());
    return false;
}

int64_t seconds_of(const FILETIME &time, int64_t *nanoseconds)
{
    const int64_t ticks = static_cast<int64_t>(
        (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    const int64_t since_epoch = ticks - ticks_from_1601_to_epoch;
    int64_t seconds = since_epoch / ticks_per_second;
    int64_t rest = since_epoch % ticks_per_second;
    if (rest < 0) {
        seconds -= 1;
        rest += ticks_per_second;
    }
    if (nanoseconds != nullptr)
        *nanoseconds = rest * 100;
    return seconds;
}

// The security identifier of the user this process runs as.
std::vector<unsigned char> my_sid()
{
    std::vector<unsigned char> sid;
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const PSID user = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
        sid.assign(static_cast<unsigned char *>(user),
                   static_cast<unsigned char *>(user) + GetLengthSid(user));
    }
    CloseHandle(token);
    return sid;
}

// A user's number: the last part of their identifier, unique among the
// users of one machine or domain.
user_id number_of(PSID sid)
{
    if (sid == nullptr || !IsValidSid(sid) || *GetSidSubAuthorityCount(sid) == 0)
        return 0;
    return *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    return IsWellKnownSid(sid, type) != 0;
}

// What a security descriptor grants anyone but the owner, the system and
// the administrators, in the bits of a POSIX mode.
uint32_t others_rights(PSID owner, PACL dacl, bool has_dacl)
{
    constexpr uint32_t read_bits = 0044;
    constexpr uint32_t write_bits = 0022;
    if (!has_dacl || dacl == nullptr)  // no list: everyone may do anything
        return read_bits | write_bits;
    uint32_t mode = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            continue;
        const auto *header = static_cast<ACE_HEADER *>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        const auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        if ((owner != nullptr && EqualSid(sid, owner)) || is_well_known(sid, WinLocalSystemSid)
            || is_well_known(sid, WinBuiltinAdministratorsSid) || is_well_known(sid, WinCreatorOwnerSid))
            continue;
        const ACCESS_MASK mask = allowed->Mask;
        if ((mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0)
            mode |= read_bits;
        if ((mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0)
            mode |= write_bits;
    }
    return mode;
}

bool describe(HANDLE handle, file_status *status)
{
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) {
        *status = file_status();
        status->kind = type == FILE_TYPE_PIPE ? file_kind::fifo : file_kind::device;
        status->mode = 0600;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return failed_with_last_error();
    status->kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? file_kind::link
        : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0             ? file_kind::directory
                                                                              : file_kind::regular;
    status->device = info.dwVolumeSerialNumber;
    status->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    status->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status->links = info.nNumberOfLinks;
    status->change_seconds = seconds_of(info.ftCreationTime, nullptr);
    status->modify_seconds = seconds_of(info.ftLastWriteTime, &status->modify_nanoseconds);
    status->group = 0;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    status->mode = 0600;
    status->owner = 0;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &descriptor)
        == ERROR_SUCCESS) {
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
        status->mode |= others_rights(owner, dacl, present != 0);
        status->owner = number_of(owner);
        LocalFree(descriptor);
    }
    return true;
}

// A handle for looking at a name, sharing everything. Its rights are asked
// for too; where they may not be read, the rest still can.
HANDLE open_name(const std::string &path, bool follow)
{
    const auto open = [&](DWORD access) {
        return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    };
    const HANDLE handle = open(READ_CONTROL | FILE_READ_ATTRIBUTES);
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
        return handle;
    return open(FILE_READ_ATTRIBUTES);
}

bool examine_named(const std::string &path, file_status *status, bool follow)
{
    const HANDLE handle = open_name(path, follow);
    if (handle == INVALID_HANDLE_VALUE)
        return failed_with_last_error();
    const bool known = describe(handle, status);
    const int error = errno;
    CloseHandle(handle);
    errno = error;
    return known;
}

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

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The interrupts: a console control event runs its handler on a thread of
// its own, so "held back" is a lock that the handler takes before it
// stops the main thread.
struct interrupt_state {
    interrupt_state() { InitializeCriticalSection(&held); }
    CRITICAL_SECTION held;
    void (*clean_up)() = nullptr;
    HANDLE main_thread = nullptr;
    DWORD saved_console_mode = 0;
    volatile LONG console_quiet = 0;
};
interrupt_state interrupts;

void restore_echo()
{
    if (interrupts.console_quiet)
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), interrupts.saved_console_mode);
    interrupts.console_quiet = 0;
}

BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    // As a signal stops the program where it is: nothing the main thread
    // does after the files are removed can make them again.
    EnterCriticalSection(&interrupts.held);
    if (interrupts.main_thread != nullptr)
        SuspendThread(interrupts.main_thread);
    if (interrupts.clean_up != nullptr)
        interrupts.clean_up();
    restore_echo();
    TerminateProcess(GetCurrentProcess(), interrupted_exit);
    return TRUE;
}

// A handle of the calling process that a child inherits.
HANDLE inheritable(HANDLE handle)
{
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE
        || !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                            DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

}  // namespace

bool examine(int fd, file_status *status, bool)
{
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    return describe(handle, status);
}

bool examine_name(const std::string &path, file_status *status)
{
    return examine_named(path, status, false);
}

bool examine_path(const std::string &path, file_status *status)
{
    return examine_named(path, status, true);
}

user_id current_user()
{
    std::vector<unsigned char> sid = my_sid();
    return sid.empty() ? 0 : number_of(sid.data());
}

int read_char_unlocked(FILE *stream) { return getc(stream); }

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

bool is_terminal(int fd) { return _isatty(fd) != 0; }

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
    const HANDLE handle = open_name(path, true);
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

void set_environment(const char *name, const std::string &value) { _putenv_s(name, value.c_str()); }

bool echo_off(int fd)
{
    const HANDLE console = handle_of(fd);
    DWORD mode = 0;
    if (!GetConsoleMode(console, &mode)) {
        errno = ENOTTY;
        return false;
    }
    hold_interrupts();
    interrupts.saved_console_mode = mode;
    interrupts.console_quiet = 1;
    SetConsoleMode(console, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    release_interrupts();
    return true;
}

void echo_on()
{
    hold_interrupts();
    restore_echo();
    release_interrupts();
}

void sleep_seconds(double seconds)
{
    if (seconds <= 0)
        return;
    const double milliseconds = seconds * 1000.0;
    Sleep(milliseconds >= 0xFFFFFFFE ? 0xFFFFFFFEu : static_cast<DWORD>(milliseconds + 0.999));
}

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

struct periodic {
    void (*task)(void *);
    void *context;
    unsigned milliseconds;
    HANDLE stop;
    HANDLE thread;
};

namespace {

DWORD WINAPI run_periodic(void *argument)
{
    auto *running = static_cast<periodic *>(argument);
    while (WaitForSingleObject(running->stop, running->milliseconds) == WAIT_TIMEOUT)
        running->task(running->context);
    return 0;
}

}  // namespace

periodic *start_periodic(void (*task)(void *), void *context, unsigned milliseconds)
{
    auto *running = new periodic{task, context, milliseconds, CreateEventA(nullptr, TRUE, FALSE, nullptr),
                                 nullptr};
    if (running->stop != nullptr)
        running->thread = CreateThread(nullptr, 0, run_periodic, running, 0, nullptr);
    if (running->thread == nullptr) {
        if (running->stop != nullptr)
            CloseHandle(running->stop);
        delete running;
        errno = EAGAIN;
        return nullptr;
    }
    return running;
}

void stop_periodic(periodic *running)
{
    if (running == nullptr)
        return;
    SetEvent(running->stop);
    WaitForSingleObject(running->thread, INFINITE);
    CloseHandle(running->thread);
    CloseHandle(running->stop);
    delete running;
}

bool random_bytes(void *bytes, size_t size)
{
    auto *at = static_cast<unsigned char *>(bytes);
    while (size > 0) {
        const ULONG chunk = size > 0x10000000u ? 0x10000000u : static_cast<ULONG>(size);
        if (BCryptGenRandom(nullptr, at, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
            errno = EIO;
            return false;
        }
        at += chunk;
        size -= chunk;
    }
    return true;
}

void protect_process(void (*clean_up)())
{
    // No dialog waits on a crash with the secrets in memory, and a report
    // of one leaves the heap, where they are, out. A debugger or a dump
    // taken by another process of the same user or by an administrator
    // cannot be kept out by the process itself.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Looked up, not linked: the system's header for it does not compile.
    using set_flags = HRESULT(WINAPI *)(DWORD);
    if (const auto set = reinterpret_cast<set_flags>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "WerSetFlags"))))
        set(no_heap_in_reports);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                    &interrupts.main_thread, THREAD_SUSPEND_RESUME, FALSE, 0);
    interrupts.clean_up = clean_up;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void hold_interrupts() { EnterCriticalSection(&interrupts.held); }

void release_interrupts() { LeaveCriticalSection(&interrupts.held); }

namespace {

// The filter's job: every process it starts is in it, and the system ends
// them all when kwi's handle closes, however kwi ends. Made once; null
// where no job can be made, and the command then runs as any other.
HANDLE filter_job()
{
    static HANDLE job = [] {
        HANDLE made = CreateJobObjectA(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (made != nullptr
            && !SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(made);
            made = nullptr;
        }
        return made;
    }();
    return job;
}

}  // namespace

bool start_shell(const std::string &command, int input, int *output, child_process *child)
{
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherited, 0))
        return failed_with_last_error();
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    const HANDLE child_input = inheritable(handle_of(input));
    const HANDLE child_error = inheritable(GetStdHandle(STD_ERROR_HANDLE));
    const char *shell = getenv("COMSPEC");
    std::string line = std::string("\"") + (shell != nullptr && *shell != '\0' ? shell : "cmd.exe")
        + "\" /d /s /c \"" + command + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_input;
    startup.hStdOutput = write_end;
    startup.hStdError = child_error;
    PROCESS_INFORMATION process = {};
    // Suspended until it is in the job, so that nothing it starts escapes.
    const bool started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                                        nullptr, nullptr, &startup, &process)
        != 0;
    const DWORD code = GetLastError();
    CloseHandle(write_end);
    if (child_input != nullptr)
        CloseHandle(child_input);
    if (child_error != nullptr)
        CloseHandle(child_error);
    if (!started) {
        CloseHandle(read_end);
        errno = error_number(code);
        return false;
    }
    if (filter_job() != nullptr)
        AssignProcessToJobObject(filter_job(), process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    *output = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
    if (*output < 0) {
        CloseHandle(read_end);
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hProcess);
        return false;
    }
    child->handle = reinterpret_cast<intptr_t>(process.hProcess);
    return true;
}

int wait_for(child_process *child)
{
    const HANDLE process = reinterpret_cast<HANDLE>(child->handle);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    child->handle = -1;
    // What the command left running goes with it.
    if (filter_job() != nullptr)
        TerminateJobObject(filter_job(), 1);
    return code > 255 ? 255 : static_cast<int>(code);
}

int end_child(child_process *child)
{
    // wait_for ends the rest of the job once the shell has gone.
    TerminateProcess(reinterpret_cast<HANDLE>(child->handle), 1);
    return wait_for(child);
}

}  // namespace os

// identity.h: Windows has no switch to another user within a process,
// and no symbolic link of another user that an administrator's kwi would
// follow unasked; rights are judged by the security descriptor.

void become_user(const std::string &)
{
    fail(status_usage, "--user is not available on Windows: run kwi as that user");
}

std::string describe_user(os::user_id uid) { return "the user numbered " + std::to_string(uid); }

bool may_follow(os::user_id, os::user_id) { return true; }

bool home_owner(const std::string &, os::user_id *, os::group_id *) { return false; }

namespace {

std::string account_name(PSID sid)
{
    char name[256];
    char domain[256];
    DWORD name_size = sizeof name;
    DWORD domain_size = sizeof domain;
    SID_NAME_USE use;
    if (LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use))
        return domain_size > 0 ? std::string(domain) + "\\" + name : std::string(name);
    char *text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return "an unknown user";
    std::string result = text;
    LocalFree(text);
    return result;
}

}  // namespace

std::optional<std::string> foreign_owner(const std::string &target, const os::file_status &)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(target.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<unsigned char> me = os::my_sid();
    std::optional<std::string> problem;
    if (owner != nullptr && !me.empty() && !EqualSid(owner, me.data()))
        problem = "the file belongs to " + account_name(owner) + ", not to " + account_name(me.data());
    LocalFree(descriptor);
    return problem;
}

std::string why_not_removable(const std::string &path)
{
    const std::string dir = directory_of(path);
    if (!os::may_write_directory(dir))
        return "you may not write to " + dir;
    return {};
}

// file_attributes.h: the rewrite keeps the old file's security descriptor
// as it was; a new file gets one that lets its owner alone in.

uint32_t kept_mode(const os::file_status *) { return 0600; }

namespace {

// A file's owner, group and access list, with whether the list is
// protected from what its directory passes on.
struct security {
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    bool protected_dacl = false;
    PSECURITY_DESCRIPTOR descriptor = nullptr;

    security() = default;
    security(const security &) = delete;
    security &operator=(const security &) = delete;
    ~security()
    {
        if (descriptor != nullptr)
            LocalFree(descriptor);
    }
    bool read(DWORD result)
    {
        if (result != ERROR_SUCCESS)
            return false;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(descriptor, &control, &revision);
        protected_dacl = (control & SE_DACL_PROTECTED) != 0;
        return true;
    }
    bool same_as(const security &other) const
    {
        const auto same_sid = [](PSID a, PSID b) { return a == b || (a != nullptr && b != nullptr && EqualSid(a, b)); };
        const auto same_list = [](PACL a, PACL b) {
            return a == b || (a != nullptr && b != nullptr && a->AclSize == b->AclSize
                              && memcmp(a, b, a->AclSize) == 0);
        };
        return same_sid(owner, other.owner) && same_sid(group, other.group) && same_list(dacl, other.dacl)
            && protected_dacl == other.protected_dacl;
    }
};

constexpr SECURITY_INFORMATION kept_security
    = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

}  // namespace

void keep_attributes(int fd, const std::string &old_path, const os::file_status &old,
                     const std::string &name)
{
    security was;
    if (!was.read(GetNamedSecurityInfoA(old_path.c_str(), SE_FILE_OBJECT, kept_security, &was.owner,
                                        &was.group, &was.dacl, nullptr, &was.descriptor)))
        fail(status_file, name + ": cannot read the file's security descriptor");
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    security fresh;
    // The descriptor is set only where it differs: one written again may
    // come back otherwise where rights are kept in another form.
    if (fresh.read(GetSecurityInfo(handle, SE_FILE_OBJECT, kept_security, &fresh.owner, &fresh.group,
                                   &fresh.dacl, nullptr, &fresh.descriptor))
        && fresh.same_as(was))
        return;
    const SECURITY_INFORMATION protection
        = was.protected_dacl ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
    DWORD result = SetSecurityInfo(handle, SE_FILE_OBJECT, kept_security | protection, was.owner,
                                   was.group, was.dacl, nullptr);
    if (result != ERROR_SUCCESS) {
        fprintf(stderr, "kwi: %s: cannot keep the owner and group (error %lu); the new file is yours\n",
                name.c_str(), static_cast<unsigned long>(result));
        result = SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection, nullptr,
                                 nullptr, was.dacl, nullptr);
    }
    if (result != ERROR_SUCCESS)
        fail(status_file, name + ": cannot give the new file the old one's security descriptor");
    if ((old.mode & 0066) != 0)
        fprintf(stderr, "kwi: %s: its security descriptor lets others at the file, and the new "
                        "file keeps it (kwi check reports it)\n",
                name.c_str());
}

void give_new_file_owner(int, const std::string &) {}

}  // namespace kwi_tool
