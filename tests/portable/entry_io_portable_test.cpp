// SPDX-License-Identifier: MIT
// Reading and writing through real files, with nothing but the public
// interface: these run on every platform, Windows under Wine included.
#include <stdio.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kwi.h"

namespace {

using kwi_test::bytes;
using kwi_test::entry_spec;

bytes read_back(FILE *file)
{
    // The stream was just written, and C requires a positioning call between output and input on
    // an update stream; this one also starts the read at byte 0.
    rewind(file);
    bytes content;
    // An int, not a char, keeps a content byte of 0xff distinct from EOF.
    int c;
    while ((c = fgetc(file)) != EOF)
        content.push_back(static_cast<unsigned char>(c));
    return content;
}

TEST(PortableEntries, WriteThenReadGivesTheSameEntriesInOrder)
{
    const std::vector<entry_spec> entries = kwi_test::sample_entries();
    kwi_test::temp_dir dir;
    FILE *file = fopen(dir.file("authority").c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    for (const entry_spec &e : entries) {
        const KwiAuth auth = kwi_test::view(e);
        ASSERT_EQ(KwiWriteAuth(file, &auth), 1);
    }
    EXPECT_EQ(read_back(file), kwi_test::encode(entries));  // no newline translation
    // read_back left the position at the end of the file with the end indicator set; this resets
    // both.
    rewind(file);
    for (const entry_spec &e : entries) {
        KwiAuth *auth = KwiReadAuth(file);
        EXPECT_EQ(kwi_test::describe(auth), kwi_test::describe(e));
        KwiDisposeAuth(auth);
    }
    EXPECT_EQ(KwiReadAuth(file), nullptr);
    fclose(file);
}

TEST(PortableEntries, AFileCutAnywhereReadsItsWholeEntriesOnly)
{
    const std::vector<entry_spec> entries = kwi_test::sample_entries();
    const bytes whole = kwi_test::encode(entries);
    kwi_test::temp_dir dir;
    const std::string path = dir.file("cut");
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        kwi_test::write_file(path, bytes(whole.begin(), whole.begin() + cut));
        FILE *file = fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        size_t read = 0;
        size_t end = 0;
        while (KwiAuth *auth = KwiReadAuth(file)) {
            // end adds up the encoded sizes of the entries returned so far, so it marks where the
            // last whole one stops.
            end += kwi_test::encode(entries[read]).size();
            ++read;
            KwiDisposeAuth(auth);
        }
        EXPECT_LE(end, cut);
        // With the check above, this pins the count exactly: for entries of 18 and 20 bytes cut at
        // 30, one must be read, as 18 <= 30 but 38 > 30. The first operand keeps entries[read] in
        // range once all are read.
        EXPECT_TRUE(read == entries.size() || end + kwi_test::encode(entries[read]).size() > cut);
        // The failed last read still consumes the bytes of the partial entry.
        EXPECT_EQ(ftell(file), static_cast<long>(cut));
        fclose(file);
    }
}

}  // namespace
