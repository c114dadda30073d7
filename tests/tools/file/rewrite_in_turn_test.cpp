// SPDX-License-Identifier: MIT
// A rewrite's writes in turn, made on its own thread: a write handed over
// after them waits for them, however late they are ready.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "fixtures.h"
#include "rewrite.h"

namespace {

TEST(RewriteInTurn, ALaterWriteWaitsForTheWritesInTurn)
{
    const kwi_test::temp_dir dir;
    const kwi_test::bytes first = kwi_test::encode({258, "lab-1", "0", "AUTH-ALPHA", "a"});
    const kwi_test::bytes second = kwi_test::encode({258, "lab-2", "0", "AUTH-ALPHA", "b"});
    std::promise<void> go;
    const std::shared_future<void> ready = go.get_future().share();
    {
        kwi_tool::rewrite out(kwi_tool::authority_file::resolve(dir.file("target")), nullptr);
        kwi_tool::queued_job written = out.write_in_turn([&] {
            ready.wait();
            return std::make_pair(reinterpret_cast<const char *>(first.data()), first.size());
        });
        // Ready only once the later write has been handed over, most likely.
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            go.set_value();
        });
        out.write_entries(reinterpret_cast<const char *>(second.data()), second.size());
        late.join();
        written.get();
        out.commit();
    }
    kwi_test::bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(kwi_test::read_file(dir.file("target")), both);
}

}  // namespace
