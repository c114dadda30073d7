// SPDX-License-Identifier: MIT
// entry_point.cpp - the arguments as Windows keeps them, wide. The narrow
// arguments the runtime would give main are converted with best-fit
// letters: a fullwidth "ｐ" arrives as "p", a fullwidth reverse solidus as
// a real one, so a name would change its meaning on the way in. Each is
// converted exactly here, or kwi refuses to run.
#include <stdio.h>

#include <string>
#include <vector>

#include "entry_point.h"
#include "status.h"
#include "win32_support.h"

int wmain(int argc, wchar_t **argv)
{
    using namespace kwi_tool;
    std::vector<std::string> words;
    std::vector<char *> pointers;
    try {
        // The program's own name is never read for its meaning.
        words.emplace_back("kwi");
        for (int i = 1; i < argc; ++i) {
            std::optional<std::string> word = os::windows::in_code_page_exactly(argv[i]);
            if (!word) {
                fprintf(stderr, "kwi: argument %d has a character that code page %u cannot hold, "
                                "so kwi would read another text in its place (see kwi(1), WINDOWS)\n",
                        i, GetACP());
                return status_usage;
            }
            words.push_back(std::move(*word));
        }
        for (std::string &word : words)
            pointers.push_back(word.data());
        pointers.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        fputs("kwi: out of memory\n", stderr);
        return status_file;
    }
    return kwi_main(argc, pointers.data());
}
