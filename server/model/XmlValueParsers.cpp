/*
 * Converts text to bools, 32-bit integers and floats in two layers: the read functions report
 * failure by their return value, and the number parsers wrap them, throwing on failure and
 * otherwise telling whether the stored value changed. Both integer readers share one scanner,
 * which yields sign, magnitude and stopping point, and then apply their own range. Floats go
 * through the C library under a fixed locale.
 */
#include "server/model/XmlValueParsers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "common/Logging.h"

namespace {

bool isCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // Above every base used here, so any other character, the terminating zero included, ends the
    // digit loop.
    return 99;
}

struct IntegerScan
{
    uint64_t magnitude = 0;
    bool negative = false;
    bool overflow = false;
    const char* end = nullptr; // first character not taken; the text itself when nothing was converted
};

// Scans like the C runtime's strtol/strtoul: white space, sign, base prefix
// (base 0 only), digits. The magnitude saturates once it passes `limit`.
IntegerScan scanInteger(const char* text, int base, uint64_t limit)
{
    IntegerScan scan;
    scan.end = text;
    const char* p = text;
    while (isCSpace(*p))
        ++p;
    if (*p == '+' || *p == '-')
    {
        scan.negative = (*p == '-');
        ++p;
    }
    if (base == 0)
    {
        // A prefix without a hexadecimal digit after it is not taken: "0x" scans as octal 0 and
        // stops at the x, which the readers reject.
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2]) < 16)
        {
            base = 16;
            p += 2;
        }
        else if (p[0] == '0')
            base = 8;
        else
            base = 10;
    }
    const char* digitsStart = p;
    while (digitValue(*p) < base)
    {
        // Digits are still consumed after an overflow so that the end is right; stopping the sum
        // at the limit keeps the 64-bit product from wrapping.
        if (!scan.overflow)
        {
            scan.magnitude = scan.magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digitValue(*p));
            if (scan.magnitude > limit)
                scan.overflow = true;
        }
        ++p;
    }
    // With no digits the end stays at the start: "-" or a lone blank fails the readers' end test,
    // while an empty text passes as 0.
    if (p != digitsStart)
        scan.end = p;
    return scan;
}

locale_t classicLocale()
{
    static const locale_t kLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return kLocale;
}

const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

bool readXmlUint(const char* text, uint32_t& result)
{
    text = orEmpty(text);
    const IntegerScan scan = scanInteger(text, 0, 0xFFFFFFFFull);
    if (*scan.end != '\0' || scan.overflow)
        return false;
    const auto magnitude = static_cast<uint32_t>(scan.magnitude);
    // "-1" gives 4294967295.
    result = scan.negative ? static_cast<uint32_t>(0u - magnitude) : magnitude;
    return true;
}

bool readXmlInt(const char* text, int32_t& result)
{
    text = orEmpty(text);
    // The limit is one above the largest positive value so that "-2147483648" passes; the check
    // below refuses that magnitude without a minus.
    const IntegerScan scan = scanInteger(text, 10, 0x80000000ull);
    if (*scan.end != '\0' || scan.overflow)
        return false;
    if (!scan.negative && scan.magnitude > 0x7FFFFFFFull)
        return false;
    result = scan.negative ? static_cast<int32_t>(-static_cast<int64_t>(scan.magnitude))
                           : static_cast<int32_t>(scan.magnitude);
    return true;
}

bool readXmlFloat(const char* text, float& result)
{
    text = orEmpty(text);
    char* end = nullptr;
    // The library sets errno only on failure, so an older ERANGE would reject a good number.
    errno = 0;
    const float parsed = strtof_l(text, &end, classicLocale());
    if (errno == ERANGE || end == nullptr || *end != '\0')
        return false;
    result = parsed;
    return true;
}

bool parseXmlBool(bool& value, const char* text)
{
    text = orEmpty(text);
    bool parsed = false;
    // Matched exactly: "True", " 1" and an empty text all throw.
    if (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0)
        parsed = true;
    else if (std::strcmp(text, "false") == 0 || std::strcmp(text, "0") == 0)
        parsed = false;
    else
        ThrowError(BeginError() << "XML boolean parsing error: " << text);
    const bool changed = parsed != value;
    value = parsed;
    return changed;
}

bool parseXmlUint(uint32_t& value, const char* text)
{
    uint32_t parsed = 0;
    if (!readXmlUint(text, parsed))
        ThrowError(BeginError() << "XML unsigned integer parsing error: " << orEmpty(text));
    const bool changed = parsed != value;
    value = parsed;
    return changed;
}

bool parseXmlInt(int32_t& value, const char* text)
{
    int32_t parsed = 0;
    if (!readXmlInt(text, parsed))
        ThrowError(BeginError() << "XML integer parsing error: " << orEmpty(text));
    const bool changed = parsed != value;
    value = parsed;
    return changed;
}

bool parseXmlFloat(float& value, const char* text)
{
    float parsed = 0.0f;
    if (!readXmlFloat(text, parsed))
        ThrowError(BeginError() << "XML floating point parsing error: " << orEmpty(text));
    // NaN always counts as a change, even over NaN; 0 over -0 does not, though it is stored.
    const bool changed = std::isnan(value) || std::isnan(parsed) || parsed != value;
    value = parsed;
    return changed;
}
