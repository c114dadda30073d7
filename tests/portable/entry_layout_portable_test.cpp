// SPDX-License-Identifier: MIT
// Where an entry's items lie: a run of bytes holds a whole entry exactly
// when all of it is there, and nothing past the bytes given is read (each
// prefix sits in a block of its own size, where a sanitizer sees a byte
// too far).
#include <stddef.h>

#include <vector>

#include <gtest/gtest.h>

#include "entry_layout.h"
#include "fixtures.h"

namespace {

TEST(EntryLayout, SeesAWholeEntryOnlyWhenEveryByteIsThere)
{
    for (const kwi_test::entry_spec &entry : kwi_test::entries_of_every_string_size()) {
        SCOPED_TRACE(::testing::PrintToString(entry));
        const kwi_test::bytes encoded = kwi_test::encode(entry);
        for (size_t available = 0; available <= encoded.size(); ++available) {
            // Built from a range, the vector holds exactly these bytes.
            const std::vector<unsigned char> block(encoded.begin(), encoded.begin() + available);
            kwi::detail::entry_view view;
            const bool whole = kwi::detail::view_entry(block.data(), available, &view);
            ASSERT_EQ(whole, available == encoded.size()) << available << " bytes";
            if (!whole)
                continue;
            EXPECT_EQ(view.size, encoded.size());
            EXPECT_EQ(view.family, entry.family);
            const struct {
                const kwi::detail::counted_view &seen;
                const std::string &expected;
            } strings[] = {{view.address, entry.address},
                           {view.selector, entry.selector},
                           {view.name, entry.name},
                           {view.data, entry.data}};
            for (const auto &s : strings)
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(s.seen.bytes), s.seen.length),
                          s.expected);
        }
    }
}

}  // namespace
