// SPDX-License-Identifier: MIT
// The path cache is released when the library is unloaded. This executable
// is not linked with the library, so that dlclose really unloads it.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "alloc_watch.h"
#include "fixtures.h"

#ifndef KWI_LIBRARY_PATH
#error "KWI_LIBRARY_PATH names the built library"
#endif

namespace {

TEST(FileNameUnload, DlcloseReleasesThePathCache)
{
    EXPECT_EQ(kwi_test::run_in_child([] {
                  kwi_test::scoped_env authority("KWIAUTHORITY", std::nullopt);
                  kwi_test::scoped_env home("HOME", "/home/u");
                  void *library = dlopen(KWI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
                  ASSERT_NE(library, nullptr) << dlerror();
                  auto file_name =
                      reinterpret_cast<const char *(*)()>(dlsym(library, "KwiFileName"));
                  ASSERT_NE(file_name, nullptr);

                  kwi_test::alloc_watch watch;
                  const char *path = watch.call(file_name);
                  ASSERT_STREQ(path, "/home/u/.Kwiauthority");
                  EXPECT_EQ(watch.call(dlclose, library), 0);
                  EXPECT_NE(watch.freed(path), nullptr);
                  EXPECT_EQ(watch.live(), 0u);
              }),
              0);
}

}  // namespace
