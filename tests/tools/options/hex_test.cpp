// SPDX-License-Identifier: MIT
// Hex and families as the text form and the command line give them: every
// digit in either case at every place, and what is not a digit refused
// wherever it stands.
#include <string>

#include <gtest/gtest.h>

#include "arguments.h"
#include "status.h"

namespace {

std::string hex_of(const std::string &bytes, const char *digits)
{
    std::string hex;
    for (const char c : bytes) {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

std::string message_of_hex(const std::string &text)
{
    try {
        kwi_tool::parse_hex(text, "DATA");
    } catch (const kwi_tool::command_error &e) {
        EXPECT_EQ(e.status, 2);
        return e.message;
    }
    return "";
}

TEST(Hex, EveryByteInEitherCaseAtEveryPlace)
{
    std::string every;
    for (int b = 0; b < 256; ++b)
        every += static_cast<char>(b);
    // Shifted by one byte each time, so that each byte stands at every
    // place of a step of sixteen or eight digits; and every length up to
    // three steps, so that each kind of step meets the end.
    for (size_t shift = 0; shift < 8; ++shift) {
        const std::string shifted = every.substr(shift) + every.substr(0, shift);
        for (size_t length = 0; length <= 24; ++length) {
            const std::string bytes = shifted.substr(0, length == 24 ? shifted.size() : length);
            for (const char *digits : {"0123456789abcdef", "0123456789ABCDEF"}) {
                const kwi_tool::secret_bytes decoded = kwi_tool::parse_hex(hex_of(bytes, digits), "DATA");
                ASSERT_EQ(std::string(decoded.begin(), decoded.end()), bytes) << digits << " " << shift;
            }
        }
    }
}

TEST(Hex, RefusesWhatIsNotADigitWhereverItStands)
{
    // The neighbours of each range of digits, and bytes past ASCII.
    for (const char bad : {'/', ':', '@', 'G', '`', 'g', '\x80', '\xb0', '\xe1', '\xff', '\0', '\x10'}) {
        for (size_t at = 0; at < 26; ++at) {
            std::string text = "0123456789abcdefABCDEF0123";
            text[at] = bad;
            EXPECT_NE(message_of_hex(text).find("DATA holds a character that is not a hex digit"),
                      std::string::npos)
                << static_cast<int>(bad) << " at " << at;
        }
    }
    // White space is skipped, so the digits must still pair up.
    EXPECT_EQ(kwi_tool::parse_hex("0a 0B\t0c\n", "DATA"), kwi_tool::parse_hex("0a0b0c", "DATA"));
    EXPECT_NE(message_of_hex("0a0b0c0 d1").find("odd number of hex digits"), std::string::npos);
}

TEST(Family, IsItsDigitsOrWild)
{
    const struct {
        std::string text;
        int family;  // -1: refused
    } cases[] = {
        {"0", 0},       {"258", 258},  {"00258", 258}, {"65535", 65535}, {"wild", 65535},
        {"65536", -1},  {"", -1},      {"2a", -1},     {"+1", -1},       {"99999999999999999999", -1},
        {"Wild", -1},   {std::string("258\0", 4), -1}, {" 258", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.family >= 0) {
            EXPECT_EQ(kwi_tool::parse_family(c.text), c.family);
            continue;
        }
        try {
            kwi_tool::parse_family(c.text);
            ADD_FAILURE() << "taken";
        } catch (const kwi_tool::command_error &e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_NE(e.message.find("FAMILY must be 0-65535 or \"wild\""), std::string::npos);
        }
    }
}

}  // namespace
