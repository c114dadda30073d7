// SPDX-License-Identifier: MIT
// A path with letters outside ASCII in KWIAUTHORITY. The DLL uses the C
// runtime's narrow functions, which speak the process's ANSI code page: a
// letter that the code page holds reaches the file; one it does not hold
// arrives as a substitute, and no such file is found.
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kwi.h"

namespace {

// Reads the bytes in the process's ANSI code page. The buffer has one UTF-16 unit for each input
// byte and is then cut to the count the call returns; a count of 0, from empty input or a failure,
// gives an empty string.
std::wstring wide(const std::string &narrow)
{
    std::wstring out(narrow.size(), L'\0');
    const int length = MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()),
                                           out.data(), static_cast<int>(out.size()));
    out.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return out;
}

bool code_page_holds(const std::wstring &text)
{
    BOOL substituted = FALSE;
    const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0, nullptr,
                                           &substituted);
    return length > 0 && !substituted;
}

struct named_case {
    // Becomes the end of the test's name, so it may hold only characters that GoogleTest accepts
    // there.
    const char *what;
    const wchar_t *directory;
};

class NonAsciiPath : public testing::TestWithParam<named_case> {};

TEST_P(NonAsciiPath, ReachesTheFileExactlyWhenTheAnsiCodePageHoldsIt)
{
    const kwi_test::entry_spec entry = {258, "lab-7", "0", "AUTH-ALPHA", "\xd1\xd2"};
    kwi_test::temp_dir dir;
    const std::wstring directory = wide(dir.path()) + L"/" + GetParam().directory;
    const std::wstring path = directory + L"/authority";
    ASSERT_EQ(_wmkdir(directory.c_str()), 0);
    FILE *out = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(out, nullptr);
    const kwi_test::bytes encoded = kwi_test::encode({entry});
    fwrite(encoded.data(), 1, encoded.size(), out);
    fclose(out);
    // The wide setter takes the letters unconverted, so any substitution comes from the narrow
    // view of the environment.
    ASSERT_EQ(_wputenv_s(L"KWIAUTHORITY", path.c_str()), 0);

    // Judges the whole path, since a letter in the temporary directory's own name can be out of
    // reach as well.
    const bool reachable = code_page_holds(path);
    KwiAuth *found = KwiGetAuthByAddr(258, 5, "lab-7", 1, "0", 0, nullptr);
    EXPECT_EQ(kwi_test::describe(found),
              reachable ? kwi_test::describe(entry) : kwi_test::describe(nullptr))
        << "ANSI code page " << GetACP();
    KwiDisposeAuth(found);

    const char *name = KwiFileName();
    ASSERT_NE(name, nullptr);
    if (reachable) {
        EXPECT_EQ(KwiLockAuth(name, 1, 0, 60), KWI_LOCK_SUCCESS);
        EXPECT_NE(GetFileAttributesW((path + L"-l").c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(KwiUnlockAuth(name), 1);
        EXPECT_EQ(GetFileAttributesW((path + L"-l").c_str()), INVALID_FILE_ATTRIBUTES);
    } else {
        // An error and not a timeout: the path with substitutes names a directory that does not
        // exist, so no lock file can be made in it.
        EXPECT_EQ(KwiLockAuth(name, 1, 0, 60), KWI_LOCK_ERROR);
    }
    // An empty value removes the variable. The files go before the directory, because _wrmdir
    // removes only an empty one.
    _wputenv_s(L"KWIAUTHORITY", L"");
    _wremove((path + L"-c").c_str());
    _wremove(path.c_str());
    _wrmdir(directory.c_str());
}

INSTANTIATE_TEST_SUITE_P(Letters, NonAsciiPath,
                         testing::Values(named_case{"Latin", L"caf\u00e9"},
                                         named_case{"Cyrillic", L"\u0436\u0443\u043a"}),
                         [](const testing::TestParamInfo<named_case> &info) {
                             return std::string(info.param.what);
                         });

}  // namespace
