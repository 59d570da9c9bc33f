/*
 * Measures element depth in one forward pass with a cursor and a counter, not recursion, so the
 * check's own stack use stays constant however deep the text nests. Start tags raise the counter,
 * end tags lower it, and other markup is skipped whole. A false result covers both shallow and
 * malformed text, so it does not show that the text is well formed.
 */
#include "common/XmlNesting.h"

#include <cstring>

namespace {

bool IsXmlSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool IsNodeNameChar(char c)
{
    // '<', '=' and quotes count as name characters here, so "<a<b>" is one element named "a<b".
    // Refusing '\0' ends the scanning loops at the end of the text.
    return c != '\0' && !IsXmlSpace(c) && c != '/' && c != '>' && c != '?';
}

bool IsAttributeNameChar(char c)
{
    return c != '\0' && !IsXmlSpace(c) && c != '!' && c != '/' && c != '<' && c != '=' && c != '>' && c != '?';
}

} // namespace

// Whether rapidxml (default flags) would open more than `limit` nested
// elements while parsing `text`. Follows the parser's own reading of tags,
// attribute values, comments, CDATA, processing instructions and DOCTYPE
// sections, so nothing hidden in them can make it count fewer levels than the
// parser opens; it stops where the parser would stop with an error.
bool NestsDeeperThan(const char* text, int limit)
{
    const char* t = text;
    int depth = 0;
    // Leaves the cursor unmoved and answers false when the terminator is missing.
    auto skipPast = [&t](const char* terminator) {
        const char* end = std::strstr(t, terminator);
        if (end == nullptr)
            return false;
        t = end + std::strlen(terminator);
        return true;
    };

    while ((t = std::strchr(t, '<')) != nullptr)
    {
        ++t;
        if (*t == '/')
        {
            // An end tag with nothing open ends the scan, so the depth never drops below zero.
            // Names are not matched: "</b>" closes "<a>".
            if (depth == 0)
                return false;
            ++t;
            while (IsNodeNameChar(*t))
                ++t;
            while (IsXmlSpace(*t))
                ++t;
            if (*t != '>')
                return false;
            ++t;
            --depth;
            continue;
        }
        if (*t == '?')
        {
            if (!skipPast("?>"))
                return false;
            continue;
        }
        if (*t == '!')
        {
            if (t[1] == '-' && t[2] == '-')
            {
                // Steps over "!--" first, so the opening dashes cannot serve as part of the
                // closing "-->".
                t += 3;
                if (!skipPast("-->"))
                    return false;
            }
            else if (std::strncmp(t + 1, "[CDATA[", 7) == 0)
            {
                t += 8;
                if (!skipPast("]]>"))
                    return false;
            }
            else if (std::strncmp(t + 1, "DOCTYPE", 7) == 0 && IsXmlSpace(t[8]))
            {
                t += 9;
                while (*t != '>')
                {
                    if (*t == '\0')
                        return false;
                    // A '>' inside brackets does not end the section; the inner loop runs until
                    // the brackets balance.
                    if (*t++ == '[')
                    {
                        for (int brackets = 1; brackets > 0; ++t)
                        {
                            if (*t == '\0')
                                return false;
                            if (*t == '[')
                                ++brackets;
                            else if (*t == ']')
                                --brackets;
                        }
                    }
                }
                ++t;
            }
            else if (!skipPast(">"))
                return false;
            continue;
        }

        // A start tag: name, attributes with quoted values, then ">" or "/>".
        const char* name = t;
        while (IsNodeNameChar(*t))
            ++t;
        if (t == name)
            return false;
        while (IsXmlSpace(*t))
            ++t;
        while (IsAttributeNameChar(*t))
        {
            while (IsAttributeNameChar(*t))
                ++t;
            while (IsXmlSpace(*t))
                ++t;
            // At the end of the text this steps past the terminator, but returns before reading
            // there.
            if (*t++ != '=')
                return false;
            while (IsXmlSpace(*t))
                ++t;
            const char quote = *t++;
            if (quote != '\'' && quote != '"')
                return false;
            // Only the same quote closes a value, so '<' and '>' inside it are not taken for tags.
            while (*t != '\0' && *t != quote)
                ++t;
            if (*t++ != quote)
                return false;
            while (IsXmlSpace(*t))
                ++t;
        }
        if (*t == '>')
        {
            ++t;
            // With limit 2, "<a><b><c>" reaches 3 and returns at once, whereas "<a><b><c/>" stays
            // at 2.
            if (++depth > limit)
                return true;
        }
        else if (t[0] == '/' && t[1] == '>')
            t += 2;
        else
            return false;
    }
    return false;
}
