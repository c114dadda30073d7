/* SPDX-License-Identifier: MIT */
/*
 * kwi.h - read, write, find and lock entries of a user's authority file.
 *
 * An authority file is a plain concatenation of entries. Each entry binds an
 * address (a 16-bit family, the address bytes and a selector) and the name of
 * an authorisation method to a block of secret data. On disk every entry is
 *
 *     family (2) | count (2) address | count (2) selector |
 *     count (2) name | count (2) data
 *
 * with every 16-bit value most significant byte first, and no header, no
 * separator and no trailer.
 *
 * Memory: every KwiAuth the library hands out is the caller's, released with
 * KwiDisposeAuth, which zeroes the secret data before freeing it. Streams stay
 * the caller's: the library never opens, seeks, flushes or closes one it was
 * given, and holds the stream's own lock while it reads or writes an entry.
 * Caller and library share one allocator and one standard I/O library: the
 * streams the caller hands in are its runtime's FILEs, and the blocks of a
 * record are its runtime's malloc blocks. On Windows this means one C
 * runtime for the program and Kwi-6.dll: the DLL built for the Universal C
 * Runtime (ucrtbase.dll) serves programs that use it (Visual Studio 2015
 * and later with /MD, MSYS2's UCRT64), the DLL built for msvcrt.dll serves
 * programs of the older MinGW environments. A FILE or a block of the other
 * runtime is not one of this runtime's: a call across runtimes hangs or
 * corrupts memory. A program linked with a static runtime (/MT) has one of
 * its own and cannot share streams with any DLL.
 *
 * Paths on Windows go through the C runtime's narrow functions, in the
 * process's ANSI code page: a letter of KWIAUTHORITY or the home directory
 * that the code page does not hold arrives as a substitute character, and
 * no such file is found.
 *
 * Failures are reported by results only: nothing is printed, nothing aborts,
 * and the library never sets errno of its own.
 *
 * Error handling. A success leaves errno as it was, except for KwiLockAuth
 * and KwiUnlockAuth, whose file tests fail on purpose as part of their work
 * (errno is not promised after them). After a failure result errno holds:
 *
 *     KwiFileName null           ENOMEM when memory ran out; else as it was
 *                                (none of the variables is set)
 *     KwiReadAuth null           the read's error when the stream failed,
 *                                ENOMEM when memory ran out; as it was at
 *                                the end of the stream or inside a cut entry
 *     KwiWriteAuth 0             the write's error
 *     KwiGetAuthByAddr and       the permission test's error (ENOENT, EACCES)
 *     KwiGetBestAuthByAddr null  when the file cannot be read; otherwise
 *                                what KwiReadAuth left (above)
 *     KwiLockAuth KWI_LOCK_ERROR the failing create's or move's error; as it
 *                                was for a null or too long path
 *     KwiLockAuth timeout        not promised
 *     KwiUnlockAuth 0            as it was
 *
 * Calling sequence. To change an authority file safely:
 *
 *     1. KwiLockAuth(path, ...) beside the path that names the file; on
 *        anything but KWI_LOCK_SUCCESS stop, changing nothing.
 *     2. Open the file anew, after the lock is taken (never a stream opened
 *        before it), and read every entry with KwiReadAuth (a missing file
 *        has none); a null result with ferror() set, or with bytes left that
 *        do not form an entry, means the file is damaged: stop, unlock. On
 *        shared storage whose clients cache names and sizes, first list the
 *        file's directory and, on Linux, revalidate the open file with
 *        statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, ...), so that a
 *        rewrite made by another machine is read whole.
 *     3. Write the new contents to a fresh temporary file in the same
 *        directory, owner read and write only, with KwiWriteAuth.
 *     4. fflush, then fsync the temporary file; on any failure remove it,
 *        unlock and stop: the old file is untouched.
 *     5. rename the temporary file over the authority file, then fsync the
 *        directory, so the new name survives a crash.
 *     6. KwiUnlockAuth(path), on every way out after a successful step 1.
 *     KwiDisposeAuth every entry read; the lock is advisory, so every writer
 *     of the file must follow the same sequence.
 *
 * Threads: KwiReadAuth, KwiWriteAuth, KwiDisposeAuth, KwiLockAuth and
 * KwiUnlockAuth keep no state and may run concurrently on different streams,
 * records and paths (threads sharing a stream read and write whole
 * entries). The lookups form the file's path for themselves and may run in
 * many threads at once while the environment does not change. KwiFileName
 * keeps one cached path: two threads must not call it at once.
 *
 * Every function runs on the smallest thread stack (PTHREAD_STACK_MIN). None
 * is async-signal-safe. The lock belongs to no process: after fork, only
 * the process that goes on writing may unlock it.
 */
#ifndef KWI_H
#define KWI_H

#include <stdint.h>
#include <stdio.h>

/* A program and Kwi-6.dll share one C runtime, or their streams and heap
 * blocks mean nothing to each other: the zip of the other runtime is the
 * one to use. <stdio.h> has told which runtime this program is built for:
 * MinGW-w64 defines _UCRT for the Universal C Runtime; Visual Studio 2015
 * and later, and clang-cl, use it always. */
#if defined(_WIN32)
#  include "kwi_windows_runtime.h"
#  if defined(__MINGW32__) && !defined(_UCRT)
#    define KWI_PROGRAM_USES_UCRT 0
#  else
#    define KWI_PROGRAM_USES_UCRT 1
#  endif
#  if KWI_DLL_USES_UCRT && !KWI_PROGRAM_USES_UCRT
#    error "This Kwi-6.dll uses the Universal C Runtime (ucrtbase.dll) and this program msvcrt.dll: use Kwi-6.0.0-windows-x86_64-msvcrt.zip, or build the program for the UCRT"
#  elif !KWI_DLL_USES_UCRT && KWI_PROGRAM_USES_UCRT
#    error "This Kwi-6.dll uses msvcrt.dll and this program the Universal C Runtime (ucrtbase.dll): use Kwi-6.0.0-windows-x86_64-ucrt.zip, or build the program for msvcrt"
#  endif
#endif

#if defined(_WIN32)
#  if defined(KWI_BUILDING_LIBRARY)
#    define KWI_API __declspec(dllexport)
#  elif defined(KWI_STATIC)
#    define KWI_API
#  else
#    define KWI_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define KWI_API __attribute__((visibility("default")))
#else
#  define KWI_API
#endif

/* C++ callers learn that no function throws. */
#if defined(__cplusplus)
#  define KWI_NOEXCEPT noexcept
#else
#  define KWI_NOEXCEPT
#endif

/* What the compiler can check at a call. KWI_MUST_USE: ignoring the result
 * loses an entry (and leaves its secret unzeroed) or the lock; cast it to
 * void where that is meant (C++, C23; GCC's C before C23 warns still).
 * KWI_NONNULL: those arguments must not be null. Compilers without the
 * attributes ignore them; the library itself is built without KWI_NONNULL,
 * so that no test of its own is optimised away. */
#if defined(__cplusplus) && __cplusplus >= 201703L
#  define KWI_MUST_USE [[nodiscard]]
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ > 201710L && defined(__has_c_attribute)
#  if __has_c_attribute(nodiscard)
#    define KWI_MUST_USE [[nodiscard]]
#  endif
#endif
#if !defined(KWI_MUST_USE) && defined(__GNUC__)
#  define KWI_MUST_USE __attribute__((warn_unused_result))
#endif
#if !defined(KWI_MUST_USE)
#  define KWI_MUST_USE
#endif
#if defined(__GNUC__) && !defined(KWI_BUILDING_LIBRARY)
#  define KWI_NONNULL(...) __attribute__((nonnull(__VA_ARGS__)))
#else
#  define KWI_NONNULL(...)
#endif

/* The version of this header, which is the library's version. The major
 * number is that of the library's soname (libKwi.so.6, Kwi-6.dll). */
#define KWI_VERSION_MAJOR 6
#define KWI_VERSION_MINOR 0
#define KWI_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* The family that matches any family and any address in a lookup. It is
 * stored, written and read like any other family. */
#define KWI_FAMILY_WILD 65535

/* Results of KwiLockAuth. */
#define KWI_LOCK_SUCCESS 0 /* the lock is taken */
#define KWI_LOCK_ERROR 1   /* a step failed for a reason that is not "busy" */
#define KWI_LOCK_TIMEOUT 2 /* every attempt found the lock busy */

/* One entry. Each byte string is counted and never terminated. In a record
 * the library hands out, a pointer is null exactly when its length is 0, and
 * a non-null pointer addresses a separate malloc block of exactly that many
 * bytes. A record given to KwiWriteAuth only needs a pointer to at least
 * `length` readable bytes wherever a length is above 0. */
typedef struct KwiAuth {
    uint16_t family;
    uint16_t address_length;
    char *address;
    uint16_t selector_length;
    char *selector;
    uint16_t name_length;
    char *name;
    uint16_t data_length;
    char *data; /* the secret */
} KwiAuth;

/* The path of the user's authority file: the value of KWIAUTHORITY if it is
 * set (even when empty), else $HOME/.Kwiauthority, else
 * /users/$USERNAME/.Kwiauthority (the user name cut to its first 120
 * characters). Null when none of the three is set or memory runs out.
 * The caller never frees or changes the result. A path from KWIAUTHORITY
 * stays valid until the environment changes; any other stays valid until the
 * next call of KwiFileName, or until the library is unloaded: copy it to
 * keep it longer. The lookups form the same path in storage of their own. */
KWI_API const char *KwiFileName(void) KWI_NOEXCEPT;

/* Reads the next entry from `file`. Returns a new record that the caller
 * releases with KwiDisposeAuth, or null at the end of the stream, on a
 * truncated or unreadable entry, or when memory runs out. The result does
 * not tell these apart; the stream tells some: ferror is set after a failed
 * read, neither ferror nor feof when memory ran out, and feof both at the
 * clean end and after a damaged tail. Only a count of the bytes of the
 * whole entries read (10 plus the four lengths of each), compared with the
 * file's size, tells those two apart. After a null result the stream stands
 * after the bytes consumed so far: at most one entry's worth, never
 * restored (after running out of memory, inside an entry: do not read on).
 * Everything read for the failed entry has been freed, its secret data and
 * any partly read string zeroed first. */
KWI_MUST_USE KWI_API KwiAuth *KwiReadAuth(FILE *file) KWI_NOEXCEPT KWI_NONNULL(1);

/* Writes `auth` to `file` as one entry. Returns 1 when the stream took every
 * byte (which may still sit in the stream's buffer: flushing is the caller's),
 * 0 at the first item it did not take in full; what it took stays, so the
 * stream may end inside an entry. `auth` is only read. */
KWI_API int KwiWriteAuth(FILE *file, const KwiAuth *auth) KWI_NOEXCEPT KWI_NONNULL(1, 2);

/* Releases `auth` and its byte strings, zeroing the data first (no further
 * than the data block's end, whatever data_length claims). Null is accepted
 * and does nothing. `auth` must come from this library or be built from
 * blocks of the same malloc. */
KWI_API void KwiDisposeAuth(KwiAuth *auth) KWI_NOEXCEPT;

/* The first entry of the authority file (KwiFileName) that matches the
 * request, or null when none matches or the file is missing, unreadable or
 * damaged before a match (the cases are not told apart).
 * Family: KWI_FAMILY_WILD on either side matches any family and address;
 * otherwise families, address lengths and address bytes must be equal.
 * Selector and name: a length of 0 on either side matches any; otherwise
 * lengths and bytes must be equal. Lengths and family are compared as whole
 * 32-bit values: a length above 65535 equals no stored length. An array is
 * read only where a comparison reaches it. The result is the caller's. */
KWI_MUST_USE KWI_API KwiAuth *KwiGetAuthByAddr(uint32_t family,
                                  uint32_t address_length, const char *address,
                                  uint32_t selector_length, const char *selector,
                                  uint32_t name_length, const char *name) KWI_NOEXCEPT;

/* Among the entries that match family, address and selector (as above), the
 * one whose method name stands earliest in `preferred_names` (compared like
 * strncmp over the entry's name length); the earliest in the file among
 * equals. With `preferred_count` 0 the first matching entry, whatever its
 * name; with a negative count none. An entry of the most preferred name ends
 * the scan; a damaged entry ends it too, returning the best found before.
 * The arrays may be null when `preferred_count` is 0. The result is the
 * caller's. */
KWI_MUST_USE KWI_API KwiAuth *KwiGetBestAuthByAddr(uint32_t family,
                                      uint32_t address_length, const char *address,
                                      uint32_t selector_length, const char *selector,
                                      int32_t preferred_count,
                                      const char *const *preferred_names,
                                      const uint32_t *preferred_lengths) KWI_NOEXCEPT;

/* Takes the advisory lock on the authority file `file_name` through two
 * empty companion files beside it, "<file_name>-c" (a claim) and
 * "<file_name>-l" (the lock). Before its first attempt it removes both when
 * the claim is older than `stale_seconds` (any claim when 0); the claim's
 * age is that of the name itself, so a dangling symbolic link ages too, and
 * a lock file made after that judgement is never removed by it. It makes up
 * to `retries` attempts and waits `wait_seconds` after each busy one.
 *
 * What each step's failure means:
 *
 *     step                      busy: wait, count an attempt   error: stop
 *     path check                -                              null, or over
 *                                                              1022 characters
 *     create the claim "-c"     EEXIST, EACCES                 any other errno
 *     move "-c" to "-l"         EEXIST                         any other errno
 *                               (ENOENT: the claim vanished;
 *                               claim again at once, no wait,
 *                               no attempt used)
 *
 * EACCES on the create counts as busy, not as an error: a directory the
 * caller may not write to therefore ends in KWI_LOCK_TIMEOUT after every
 * wait, not at once.
 *
 * KWI_LOCK_SUCCESS: the lock is held; release it with KwiUnlockAuth.
 * KWI_LOCK_TIMEOUT: every attempt found it busy, or `retries` <= 0.
 * KWI_LOCK_ERROR: a step failed with an error of the right-hand column.
 * On a timeout or an error this call's claim file, if it made one, stays,
 * so that a waiter keeps its turn; it goes stale like any other. An empty
 * path names companions in the current directory. */
KWI_MUST_USE KWI_API int KwiLockAuth(const char *file_name, int32_t retries,
                        int32_t wait_seconds, int32_t stale_seconds) KWI_NOEXCEPT;

/* Removes the lock file of `file_name`, whoever made it. Returns 1 when the
 * removal was attempted (whether or not a lock file existed), 0 when
 * `file_name` is null or longer than 1022 characters (nothing touched). */
KWI_API int KwiUnlockAuth(const char *file_name) KWI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KWI_H */
