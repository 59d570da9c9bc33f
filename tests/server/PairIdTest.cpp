#include <gtest/gtest.h>

#include <limits>

#include "common/PairId.h"

namespace {

struct HashCase
{
    const char* text;
    std::size_t size;
    std::uint64_t expected;
};

// The published FNV-1a-64 vectors, plus a byte above 127 (which must be taken
// unsigned) and UTF-8 text.
TEST(PairIdTest, Fnv1a64MatchesKnownVectors)
{
    const HashCase cases[] = {
        {"", 0, 0xcbf29ce484222325ull},
        {"a", 1, 0xaf63dc4c8601ec8cull},
        {"foobar", 6, 0x85944171f73967e8ull},
        {"\xff", 1, 0xaf64724c8602eb6eull},
        {"M\xc3\xbcller", 7, 0x83e06783f7b17fdcull},
    };
    for (const HashCase& c : cases)
        EXPECT_EQ(Fnv1a64(std::string_view(c.text, c.size)), c.expected) << "text: " << c.text;
}

TEST(PairIdTest, IsHostHashXorKeyHash)
{
    EXPECT_EQ(MakePairId("", ""), 0u);
    EXPECT_EQ(MakePairId("abc", ""), 3237312965667681390ull);
    EXPECT_EQ(MakePairId("host-1", "4c1a8d3e-0b7f-4a27-9c55-2f3d8e6b1a90"), 10256385149124144567ull);
    // Embedded zero bytes are part of the text.
    EXPECT_NE(MakePairId(std::string_view("a\0b", 3), ""), MakePairId("a", ""));
}

TEST(PairIdTest, IsWrittenInUnsignedDecimal)
{
    EXPECT_EQ(PairIdText(0), "0");
    EXPECT_EQ(PairIdText(3237312965667681390ull), "3237312965667681390");
    EXPECT_EQ(PairIdText(std::numeric_limits<PairId>::max()), "18446744073709551615");
}

} // namespace
