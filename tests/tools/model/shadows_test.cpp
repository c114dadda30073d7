// SPDX-License-Identifier: MIT
// The rule itself, in process: add and check meet an entry of another
// method only where hashes collide, so only here is that case sure to be
// asked.
#include <gtest/gtest.h>

#include <string>

#include "entry_model.h"
#include "shadow.h"

namespace {

TEST(Shadows, OnlyAnEntryOfTheSameMethodHidesAnother)
{
    const struct {
        const char *earlier_method, *later_method;
        bool hides;
    } cases[] = {
        {"AUTH-ALPHA", "AUTH-ALPHA", true},
        {"AUTH-ALPHA", "AUTH-ALPHB", false},  // the same length, another method
        {"AUTH-ALPHA", "AUTH-ALPH", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.earlier_method) + " before " + c.later_method);
        const KwiAuth earlier = kwi_tool::entry_view(KWI_FAMILY_WILD, "", "", c.earlier_method, "\x01");
        const KwiAuth later = kwi_tool::entry_view(258, "lab-7", "0", c.later_method, "\x02");
        EXPECT_EQ(kwi_tool::shadows(earlier, later), c.hides);
    }
}

}  // namespace
