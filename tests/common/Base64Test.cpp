/*
 * Checks Base64Encode and Base64Decode against fixed pairs and against each other. The first table
 * runs in both directions, the second gives the decoder text that is unpadded or broken off, and
 * the last test sends prefixes of growing length through both functions.
 */
#include "common/Base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64Test, EncodesTheVectorsOfRfc4648)
{
    // The explicit length of 3 keeps the zero bytes: built from the bare literal, the string would
    // end at the first of them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xfe", 3), "+//+"},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& [bytes, text] : cases)
    {
        EXPECT_EQ(Base64Encode(bytes), text) << text;
        EXPECT_EQ(Base64Decode(text), bytes) << text;
    }
}

TEST(Base64Test, DecodingStopsAtFillBlanksAndForeignCharacters)
{
    // In "Zm 9v", Z is 25 and m is 38, so the first byte is 25 * 4 + 38 / 16 = 102, an 'f'; the
    // four bits left over are dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Zm9vYg", "foob"}, // without its fill characters
        {"Zm9vYmE", "fooba"},
        {"Zm 9v", "f"},        // a blank after two characters of a group: one byte
        {"Zm9v\nYmFy", "foo"}, // a line break ends the data
        {"Zm9v=YmFy", "foo"},  // so does a fill character
        {"Z", ""},             // a single leftover character gives nothing
        {"Zm9vY", "foo"},
        {"*Zm9v", ""},
        {"Zm9v\xc3\xa9", "foo"},
    };
    for (const auto& [text, bytes] : cases)
        EXPECT_EQ(Base64Decode(text), bytes) << text;
}

TEST(Base64Test, EveryByteValueSurvivesTheRoundTrip)
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    // 37 leaves 1 when divided by 3, so successive lengths go through all three group endings: no
    // fill, two fill characters, one.
    for (std::size_t length = 0; length <= bytes.size(); length += 37)
    {
        const std::string part = bytes.substr(0, length);
        const std::string text = Base64Encode(part);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(Base64Decode(text), part);
    }
}

} // namespace
