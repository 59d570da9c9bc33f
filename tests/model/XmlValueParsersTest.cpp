/*
 * Runs tables of input text through the four XML value parsers. A parser writes through its
 * reference argument, returns whether the stored value changed, and throws a runtime error that
 * quotes the text when it is not acceptable. The tests preset the target to a known value before
 * the call, so that they can tell a written result from an untouched one. errorOf turns the thrown
 * error into a string for comparison.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "server/model/XmlValueParsers.h"

namespace {

// Hands back the message of a std::runtime_error, or an empty string when the call returns
// normally, so a parse that wrongly succeeds fails the text comparison. Other exception types pass
// through and fail the test.
std::string errorOf(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const std::runtime_error& error)
    {
        return error.what();
    }
    return {};
}

struct UintCase
{
    const char* text;
    bool ok;
    uint32_t value;
};

// The number rules are those of a runtime whose long is 32 bits wide.
const UintCase kUintCases[] = {
    {"", true, 0},
    {"0", true, 0},
    {"16", true, 16},
    {"0x10", true, 16},
    {"0X1f", true, 31},
    {"010", true, 8},
    {"  7", true, 7},
    {"\t+7", true, 7},
    {"-1", true, 0xFFFFFFFFu},
    {"-5", true, 0xFFFFFFFBu},
    {"-4294967295", true, 1},
    {"4294967295", true, 0xFFFFFFFFu},
    {"0xFFFFFFFF", true, 0xFFFFFFFFu},
    {"4294967296", false, 0},
    {"-4294967296", false, 0},
    {"0x100000000", false, 0},
    {"99999999999999999999", false, 0},
    {"12 ", false, 0},
    {" ", false, 0},
    {"+", false, 0},
    {"-", false, 0},
    {"0x", false, 0},
    {"08", false, 0},
    {"12abc", false, 0},
    {"1.5", false, 0},
};

// A minus sign negates modulo 2^32 after the digits were read: 4294967296 - 4294967295 leaves 1,
// while a magnitude of 4294967296 no longer fits and is refused. A leading 0 selects octal, so 08
// fails on its second digit.
TEST(XmlValueParsers, UnsignedFollowsThirtyTwoBitRuntimeRules)
{
    for (const auto& c : kUintCases)
    {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        uint32_t value = 12345;
        if (c.ok)
        {
            parseXmlUint(value, c.text);
            EXPECT_EQ(value, c.value);
        }
        else
        {
            EXPECT_EQ(errorOf([&] { parseXmlUint(value, c.text); }),
                      std::string("XML unsigned integer parsing error: ") + c.text);
            EXPECT_EQ(value, 12345u) << "a failed parse leaves the value";
        }
    }
}

struct IntCase
{
    const char* text;
    bool ok;
    int32_t value;
};

const IntCase kIntCases[] = {
    {"", true, 0},
    {"-5", true, -5},
    {"+12", true, 12},
    {" 42", true, 42},
    {"010", true, 10}, // always decimal
    {"2147483647", true, 2147483647},
    {"-2147483648", true, std::numeric_limits<int32_t>::min()},
    {"2147483648", false, 0},
    {"-2147483649", false, 0},
    {"4294967296", false, 0},
    {"0x10", false, 0},
    {"12abc", false, 0},
    {"5 ", false, 0},
};

// Unlike the unsigned parser this one knows no hex or octal prefix: 010 is ten and 0x10 stops at
// the x. 4294967296 is in the table because its low 32 bits are 0, which a plain narrowing of a
// wider result would let through.
TEST(XmlValueParsers, SignedIsDecimalAndThirtyTwoBit)
{
    for (const auto& c : kIntCases)
    {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        int32_t value = 77;
        if (c.ok)
        {
            parseXmlInt(value, c.text);
            EXPECT_EQ(value, c.value);
        }
        else
        {
            EXPECT_EQ(errorOf([&] { parseXmlInt(value, c.text); }),
                      std::string("XML integer parsing error: ") + c.text);
            EXPECT_EQ(value, 77);
        }
    }
}

TEST(XmlValueParsers, FloatAcceptsRuntimeFormsAndRejectsOverflow)
{
    struct FloatCase
    {
        const char* text;
        bool ok;
        float value;
    };
    const FloatCase cases[] = {
        {"", true, 0.0f},
        {"-6.5", true, -6.5f},
        {" 1e3", true, 1000.0f},
        {"0x1.8p1", true, 3.0f},
        {"inf", true, std::numeric_limits<float>::infinity()},
        {"-Infinity", true, -std::numeric_limits<float>::infinity()},
        {"3.4e38", true, 3.4e38f},
        {"1e39", false, 0},
        {"-1e39", false, 0},
        {"1.0 ", false, 0},
        {"abc", false, 0},
        {"1,5", false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        float value = 2.0f;
        if (c.ok)
        {
            parseXmlFloat(value, c.text);
            EXPECT_EQ(value, c.value);
        }
        else
        {
            EXPECT_EQ(errorOf([&] { parseXmlFloat(value, c.text); }),
                      std::string("XML floating point parsing error: ") + c.text);
            EXPECT_EQ(value, 2.0f);
        }
    }
    // NaN compares unequal to itself, so it can't go through the EXPECT_EQ of the table.
    float value = 0.0f;
    parseXmlFloat(value, "nan");
    EXPECT_TRUE(std::isnan(value));
}

// The result comes from comparing numbers, not texts: 0x10 equals a stored 16, and -6.50 equals
// -6.5.
TEST(XmlValueParsers, ChangedResultReflectsStoredValue)
{
    uint32_t u = 16;
    EXPECT_FALSE(parseXmlUint(u, "0x10"));
    EXPECT_TRUE(parseXmlUint(u, "17"));

    int32_t i = -5;
    EXPECT_FALSE(parseXmlInt(i, "-5"));
    EXPECT_TRUE(parseXmlInt(i, "5"));

    float f = -6.5f;
    EXPECT_FALSE(parseXmlFloat(f, "-6.50"));
    EXPECT_TRUE(parseXmlFloat(f, "1"));

    // Not-a-number is always a change, also from nan to nan.
    f = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(parseXmlFloat(f, "nan"));
    EXPECT_TRUE(parseXmlFloat(f, "1"));
    EXPECT_FALSE(parseXmlFloat(f, "1"));
}

TEST(XmlValueParsers, BoolIsExact)
{
    bool value = false;
    EXPECT_TRUE(parseXmlBool(value, "true"));
    EXPECT_TRUE(value);
    EXPECT_FALSE(parseXmlBool(value, "1"));
    EXPECT_TRUE(parseXmlBool(value, "0"));
    EXPECT_FALSE(value);
    EXPECT_FALSE(parseXmlBool(value, "false"));

    for (const char* bad : {"True", "yes", " true", "true ", "", "2"})
    {
        // Set again for each text, so that a failed parse that stored false would show.
        value = true;
        EXPECT_EQ(errorOf([&] { parseXmlBool(value, bad); }), std::string("XML boolean parsing error: ") + bad);
        EXPECT_TRUE(value);
    }
}

} // namespace
