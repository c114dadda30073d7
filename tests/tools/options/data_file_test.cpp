// SPDX-License-Identifier: MIT
// Binary data from a pipe, a file or a FIFO.
#include "scripting_fixture.h"

namespace {

// Binary data from a pipe: standard input, /dev/stdin or a process
// substitution; at most 65535 bytes, all of them kept.
TEST_F(Scripting, TakesBinaryDataFromAPipe)
{
    const std::string binary("\x00\x01\n\xff", 4);
    for (const char *source : {"-", "/dev/stdin"}) {
        SCOPED_TRACE(source);
        const result r = kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "--data-file", source}), binary);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_entries(file_)[0].data, binary);
        unlink(file_.c_str());
    }
    const result too_much = kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "--data-file", "-"}),
                                std::string(65536, 'x'));
    EXPECT_EQ(too_much.status, 3);
    EXPECT_NE(too_much.err.find("standard input: holds more than 65535 bytes"), std::string::npos);
    EXPECT_FALSE(kwi_test::file_exists(file_));
    const result longest = kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "--data-file", "-"}),
                               std::string(65535, 'x'));
    EXPECT_EQ(longest.status, 0) << longest.err;
    EXPECT_EQ(read_entries(file_)[0].data.size(), 65535u);

    // A named pipe whose writer comes later is waited for, not read as empty.
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Only while a reader has it open, and not for ever.
        for (int tries = 0; tries < 500; ++tries) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                (void)!write(fd, binary.data(), binary.size());
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const result late = kwi(on({"add", "258", "lab-8", "0", "AUTH-ALPHA", "--data-file", fifo}));
    writer.join();
    EXPECT_EQ(late.status, 0) << late.err;
    EXPECT_EQ(read_entries(file_).back().data, binary);
}

}  // namespace
