// SPDX-License-Identifier: MIT
// A line's words, found eight bytes at a time, are those a byte-by-byte
// split finds: at every length and every place of the blanks.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_form.h"

namespace {

std::vector<std::string> split_byte_by_byte(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    for (const char c : line) {
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

std::vector<std::string> split_by_line_words(const std::string &line)
{
    const kwi_tool::line_words words(line);
    std::vector<std::string> kept;
    for (size_t i = 0; i < words.size() && i < kwi_tool::line_words::most; ++i)
        kept.emplace_back(words[i]);
    return kept;
}

TEST(LineWords, AreTheWordsAByteByByteSplitFinds)
{
    // Blanks, bytes that differ from a blank by one bit or by the high bit,
    // and a NUL, which is part of a word.
    const std::string alphabet = std::string(" \t\t  a!\xa0\x89", 10) + std::string(1, '\0');
    std::mt19937 random(5);
    for (int round = 0; round < 20000; ++round) {
        std::string line(std::uniform_int_distribution<size_t>(0, 40)(random), ' ');
        for (char &c : line)
            c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
        const std::vector<std::string> expected = split_byte_by_byte(line);
        const std::vector<std::string> found = split_by_line_words(line);
        ASSERT_EQ(kwi_tool::line_words(line).size(), expected.size()) << '"' << line << '"';
        const size_t kept = std::min(expected.size(), kwi_tool::line_words::most);
        ASSERT_EQ(found, std::vector<std::string>(expected.begin(), expected.begin() + static_cast<long>(kept)))
            << '"' << line << '"';
    }
}

}  // namespace
