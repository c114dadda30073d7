// SPDX-License-Identifier: MIT
// The library boundary: none of the eight functions writes to standard
// output or standard error, and errno after each result is what kwi.h
// promises: left alone after a success and after a failure that no system
// call reported, and the failing call's own error otherwise.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "alloc_watch.h"
#include "fake_system.h"
#include "fixtures.h"
#include "kwi.h"

namespace {

using kwi_test::scoped_env;

// A value no Kwi call has reason to leave: it shows that errno was not touched.
constexpr int untouched = EDOM;

// Points standard output and standard error at a scratch file for the scope.
class captured_output {
public:
    // Redirects at the descriptor level, so text is caught whether it comes through stdio or
    // straight from a write to descriptor 1 or 2.
    explicit captured_output(const std::string &path)
    {
        // Text already waiting in stdio buffers goes to the real output first; left there, it
        // would be flushed into the scratch file later and count as output of the call under test.
        fflush(nullptr);
        // Truncated on each opening, because the cases of one test reuse the same path and each
        // must start from an empty file.
        sink_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved_out_ = dup(STDOUT_FILENO);
        saved_err_ = dup(STDERR_FILENO);
        dup2(sink_, STDOUT_FILENO);
        dup2(sink_, STDERR_FILENO);
    }
    ~captured_output()
    {
        // What the call left in stdio's buffers must reach the scratch file before the descriptors
        // are put back, or a buffered message would go unnoticed. This flush can change errno, so
        // a caller reads errno before the guard goes out of scope.
        fflush(nullptr);
        dup2(saved_out_, STDOUT_FILENO);
        dup2(saved_err_, STDERR_FILENO);
        close(saved_out_);
        close(saved_err_);
        close(sink_);
    }
    // A copy would restore and close the same three descriptors a second time.
    captured_output(const captured_output &) = delete;
    captured_output &operator=(const captured_output &) = delete;

private:
    int sink_, saved_out_, saved_err_;
};

struct errno_case {
    const char *what;
    std::function<void()> call;
    std::optional<int> expected;  // nullopt: errno is left as it was
};

// The length is given because the bytes include zeros: read as a C string, the address would end
// after its first byte, 0x0a.
const std::string addr4("\x0a\x00\x00\x01", 4);

// Asks with the wildcard family and nothing else to match on. The caller owns the result, which
// KwiDisposeAuth accepts even when it is null.
KwiAuth *lookup_any()
{
    return KwiGetAuthByAddr(KWI_FAMILY_WILD, 0, nullptr, 0, nullptr, 0, nullptr);
}

KwiAuth *best_any()
{
    return KwiGetBestAuthByAddr(KWI_FAMILY_WILD, 0, nullptr, 0, nullptr, 0, nullptr, nullptr);
}

// Builds a table of calls and runs it in order against shared streams. The order matters: the
// authority file holds one entry, so the first read from `readable` takes it and the next one
// meets the end of the file.
TEST(Boundary, PrintsNothingAndLeavesErrnoAsPromised)
{
    kwi_test::temp_dir dir;
    const std::string authority = dir.file("authority");
    const std::string output = dir.file("output");
    const kwi_test::entry_spec entry = {258, addr4, "0", "AUTH-ALPHA", "\xd1\xd2\xd3"};
    kwi_test::write_file(authority, kwi_test::encode(entry));
    // Family 0x0102 (258), then an address length of 0x0004 with one byte behind it instead of
    // four: the entry is cut inside its address.
    kwi_test::write_file(dir.file("damaged"), kwi_test::hex("01 02 00 04 0a"));
    const KwiAuth view = kwi_test::view(entry);
    const std::string too_long(1023, 'p');
    const std::string missing_dir = dir.file("no-such-directory/authority");
    scoped_env set_authority("KWIAUTHORITY", authority);

    // The file is opened while the table is built, not when the case runs, so whatever fopen does
    // to errno is over before the call under test.
    auto read_from = [](const std::string &path, const char *mode) {
        FILE *file = fopen(path.c_str(), mode);
        return [file] {
            KwiDisposeAuth(KwiReadAuth(file));
        };
    };
    // Path and call are captured by value, since the returned function runs after these parameters
    // are gone. errno is set again once the variable is in place, so that changing the environment
    // cannot pass for an effect of the call.
    auto with_authority = [](std::string path, std::function<void()> call) {
        return [path, call] {
            scoped_env env("KWIAUTHORITY", path);
            errno = untouched;
            call();
        };
    };
    FILE *readable = fopen(authority.c_str(), "rb");
    FILE *write_only = fopen(output.c_str(), "wb");
    // A stream of its own, so that the failing write does not disturb the position or error state
    // of `readable`.
    FILE *read_only = fopen(authority.c_str(), "rb");
    // On Linux each write to this device fails with ENOSPC.
    FILE *full = fopen("/dev/full", "wb");
    ASSERT_TRUE(readable && write_only && read_only && full);
    // Without a buffer the write reaches the device inside KwiWriteAuth; buffered, the small entry
    // would be taken and the error would appear at a later flush.
    setvbuf(full, nullptr, _IONBF, 0);

    std::vector<errno_case> cases = {
        {"KwiFileName, found", [] { KwiFileName(); }, std::nullopt},
        {"KwiFileName, nothing set",
         [] {
             scoped_env a("KWIAUTHORITY", std::nullopt), h("HOME", std::nullopt),
                 u("USERNAME", std::nullopt);
             errno = untouched;
             KwiFileName();
         },
         std::nullopt},
        {"KwiReadAuth, an entry", [readable] { KwiDisposeAuth(KwiReadAuth(readable)); }, std::nullopt},
        {"KwiReadAuth, the end", [readable] { (void)KwiReadAuth(readable); }, std::nullopt},
        {"KwiReadAuth, a cut entry", read_from(dir.file("damaged"), "rb"), std::nullopt},
        {"KwiReadAuth, a stream that cannot read", [write_only] { (void)KwiReadAuth(write_only); }, EBADF},
        {"KwiWriteAuth, taken", [write_only, &view] { (void)KwiWriteAuth(write_only, &view); }, std::nullopt},
        {"KwiWriteAuth, a stream that cannot write", [read_only, &view] { (void)KwiWriteAuth(read_only, &view); }, EBADF},
        {"KwiWriteAuth, a full device", [full, &view] { (void)KwiWriteAuth(full, &view); }, ENOSPC},
        {"KwiDisposeAuth", [] { KwiDisposeAuth(nullptr); }, std::nullopt},
        {"KwiGetAuthByAddr, a match", [] { KwiDisposeAuth(lookup_any()); }, std::nullopt},
        {"KwiGetBestAuthByAddr, a match", [] { KwiDisposeAuth(best_any()); }, std::nullopt},
        {"KwiGetAuthByAddr, no match",
         [] { (void)KwiGetAuthByAddr(259, 0, nullptr, 0, nullptr, 0, nullptr); }, std::nullopt},
        {"KwiGetAuthByAddr, a damaged file", with_authority(dir.file("damaged"), lookup_any), std::nullopt},
        {"KwiGetAuthByAddr, a missing file", with_authority(dir.file("missing"), lookup_any), ENOENT},
        {"KwiGetBestAuthByAddr, a missing file", with_authority(dir.file("missing"), best_any), ENOENT},
        {"KwiGetAuthByAddr, an unreadable file",
         [] {
             kwi_test::access_refused refused(EACCES);
             errno = untouched;
             lookup_any();
         },
         EACCES},
        {"KwiLockAuth, a path too long", [&] { (void)KwiLockAuth(too_long.c_str(), 1, 0, 300); }, std::nullopt},
        {"KwiLockAuth, a null path", [] { (void)KwiLockAuth(nullptr, 1, 0, 300); }, std::nullopt},
        {"KwiLockAuth, a missing directory", [&] { (void)KwiLockAuth(missing_dir.c_str(), 1, 0, 300); }, ENOENT},
        {"KwiLockAuth, no descriptor for the claim",
         [&] {
             kwi_test::claim_refused refused(EMFILE);
             errno = untouched;
             (void)KwiLockAuth(authority.c_str(), 1, 0, 300);
         },
         EMFILE},
        {"KwiLockAuth, a move refused",
         [&] {
             kwi_test::no_replace_refused refused(EPERM);
             errno = untouched;
             (void)KwiLockAuth(authority.c_str(), 1, 0, 300);
             // The unlink clears the claim's name away for the test and may set errno itself, so
             // the lock's own error is held across it.
             const int error = errno;
             unlink((authority + "-c").c_str());
             errno = error;
         },
         EPERM},
        {"KwiUnlockAuth, a path too long", [&] { KwiUnlockAuth(too_long.c_str()); }, std::nullopt},
    };
    if (kwi_test::alloc_watch::can_fail_allocations()) {
        cases.push_back({"KwiFileName, out of memory",
                         [] {
                             // HOME alone makes KwiFileName form a path, which needs a block:
                             // "/home/u" and "/.Kwiauthority" with the final zero take 7 + 14 + 1
                             // = 22 bytes. With KWIAUTHORITY set there would be no allocation to
                             // fail.
                             scoped_env a("KWIAUTHORITY", std::nullopt), h("HOME", "/home/u");
                             kwi_test::alloc_watch watch(0);
                             errno = untouched;
                             watch.call(KwiFileName);
                         },
                         ENOMEM});
        cases.push_back({"KwiReadAuth, out of memory",
                         [&authority] {
                             // Opened before the watch starts, so that the failed allocation is
                             // KwiReadAuth's and not one made by fopen.
                             FILE *file = fopen(authority.c_str(), "rb");
                             KwiAuth *auth;
                             {
                                 kwi_test::alloc_watch watch(0);
                                 errno = untouched;
                                 auth = watch.call(KwiReadAuth, file);
                             }
                             // Disposing and closing come after the result and may change errno,
                             // so the value is kept and put back for the loop to read.
                             const int error = errno;
                             KwiDisposeAuth(auth);
                             fclose(file);
                             errno = error;
                         },
                         ENOMEM});
    }

    for (const errno_case &c : cases) {
        SCOPED_TRACE(c.what);
        int after;
        {
            // The guard comes before errno is set and `after` is read before it ends, because its
            // own system calls may change errno on either side.
            captured_output capture(output + ".captured");
            errno = untouched;
            c.call();
            after = errno;
        }
        // A case without an expected error must still show EDOM, the value set just before the
        // call.
        EXPECT_EQ(after, c.expected.value_or(untouched))
            << "errno is " << strerror(after);
        FILE *captured = fopen((output + ".captured").c_str(), "rb");
        ASSERT_NE(captured, nullptr);
        EXPECT_EQ(fgetc(captured), EOF) << "something was printed";
        fclose(captured);
    }
    for (FILE *file : {readable, write_only, read_only, full})
        fclose(file);
}

// The lock's successes and its timeout make file tests that fail on purpose
// (errno is not promised there), and print nothing either.
TEST(Boundary, TheLockPrintsNothing)
{
    kwi_test::temp_dir dir;
    const std::string authority = dir.file("authority");
    const std::string output = dir.file("output");
    {
        kwi_test::fake_clock clock(1000000);
        captured_output capture(output);
        (void)KwiLockAuth(authority.c_str(), 10, 1, 300);
        (void)KwiLockAuth(authority.c_str(), 10, 1, 300);  // held: a timeout
        // Releases the lock the first call took; the second timed out and holds nothing.
        KwiUnlockAuth(authority.c_str());
    }
    FILE *captured = fopen(output.c_str(), "rb");
    ASSERT_NE(captured, nullptr);
    EXPECT_EQ(fgetc(captured), EOF);
    fclose(captured);
}

// Every function runs on the smallest stack a thread may have: a caller's
// small worker threads need no stack size of Kwi's own.
TEST(Boundary, EachFunctionRunsOnTheSmallestStack)
{
    kwi_test::temp_dir dir;
    const std::string authority = dir.file("authority");
    // 300 bytes of data make the length 0x012c, which uses both bytes of the count.
    const kwi_test::entry_spec entry = {258, addr4, "0", "AUTH-ALPHA", std::string(300, '\xd1')};
    kwi_test::write_file(authority, kwi_test::encode({entry, entry}));
    scoped_env set_authority("KWIAUTHORITY", authority);
    const KwiAuth view = kwi_test::view(entry);
    // The file's entries carry the second name, so the search has to look past the first one in
    // the list.
    const char *names[] = {"AUTH-BETA", "AUTH-ALPHA"};
    const uint32_t lengths[] = {9, 10};
    const struct {
        const char *what;
        std::function<void()> call;
    } cases[] = {
        {"KwiFileName", [] { KwiFileName(); }},
        {"KwiGetAuthByAddr", [] { KwiDisposeAuth(KwiGetAuthByAddr(259, 0, nullptr, 0, nullptr, 0, nullptr)); }},
        {"KwiGetBestAuthByAddr",
         [&] { KwiDisposeAuth(KwiGetBestAuthByAddr(258, 4, addr4.data(), 1, "0", 2, names, lengths)); }},
        {"KwiReadAuth and KwiDisposeAuth",
         [&] {
             FILE *file = fopen(authority.c_str(), "rb");
             KwiDisposeAuth(KwiReadAuth(file));
             fclose(file);
         }},
        {"KwiWriteAuth",
         [&] {
             FILE *file = fopen(dir.file("written").c_str(), "wb");
             (void)KwiWriteAuth(file, &view);
             fclose(file);
         }},
        {"KwiLockAuth and KwiUnlockAuth",
         [&] {
             (void)KwiLockAuth(authority.c_str(), 1, 0, 300);
             KwiUnlockAuth(authority.c_str());
         }},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(kwi_test::completes_on_smallest_stack(c.call)) << c.what << " overran the stack";
}

}  // namespace

namespace {

// The header's version is the project's, whose major number is the soname's.
TEST(Boundary, TheHeaderCarriesTheProjectsVersion)
{
    EXPECT_EQ(KWI_VERSION_MAJOR, KWI_PROJECT_VERSION_MAJOR);
    EXPECT_EQ(KWI_VERSION_MINOR, KWI_PROJECT_VERSION_MINOR);
    EXPECT_EQ(KWI_VERSION_PATCH, KWI_PROJECT_VERSION_PATCH);
}

}  // namespace
