// SPDX-License-Identifier: MIT
// The two lookups on a real file, on every platform.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "kwi.h"

namespace {

using kwi_test::entry_spec;

TEST(PortableLookup, FindsTheFirstAndTheBestEntry)
{
    // beta and alpha differ only in name and data, so the name alone decides between them.
    const entry_spec beta = {258, "lab-7", "0", "AUTH-BETA", "\xd1\xd1"};
    const entry_spec alpha = {258, "lab-7", "0", "AUTH-ALPHA", "\xd2\xd2"};
    const entry_spec wild = {KWI_FAMILY_WILD, "", "", "AUTH-GAMMA", "\xd3"};
    kwi_test::temp_dir dir;
    const std::string path = dir.file("authority");
    kwi_test::write_file(path, kwi_test::encode({beta, alpha, wild}));
    kwi_test::scoped_env authority("KWIAUTHORITY", path);

    // A name length of 0 accepts any name, so file order decides and beta, written first, is
    // returned.
    KwiAuth *first = KwiGetAuthByAddr(258, 5, "lab-7", 1, "0", 0, nullptr);
    EXPECT_EQ(kwi_test::describe(first), kwi_test::describe(beta));
    KwiDisposeAuth(first);

    const char *names[] = {"AUTH-ALPHA", "AUTH-BETA"};
    const uint32_t lengths[] = {10, 9};
    // Here the order of names decides: AUTH-ALPHA is listed first, so alpha wins although beta
    // comes earlier in the file.
    KwiAuth *best = KwiGetBestAuthByAddr(258, 5, "lab-7", 1, "0", 2, names, lengths);
    EXPECT_EQ(kwi_test::describe(best), kwi_test::describe(alpha));
    KwiDisposeAuth(best);

    // Neither family 9 nor "far" matches the first two entries; only the wildcard family does.
    KwiAuth *any = KwiGetAuthByAddr(9, 3, "far", 0, nullptr, 10, "AUTH-GAMMA");
    EXPECT_EQ(kwi_test::describe(any), kwi_test::describe(wild));
    KwiDisposeAuth(any);
    // The wildcard covers the address but not the name, and alpha has the name but another
    // address.
    EXPECT_EQ(KwiGetAuthByAddr(9, 3, "far", 0, nullptr, 10, "AUTH-ALPHA"), nullptr);

    kwi_test::scoped_env missing("KWIAUTHORITY", dir.file("missing"));
    EXPECT_EQ(KwiGetBestAuthByAddr(258, 5, "lab-7", 1, "0", 0, nullptr, nullptr), nullptr);
}

}  // namespace
