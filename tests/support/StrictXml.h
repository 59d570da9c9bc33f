#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Parses `text` as one XML 1.0 document with a conforming parser, which,
// unlike the lenient parsers the programs use, refuses control characters,
// bytes that are not UTF-8 and references to characters XML does not allow.
// Empty when the text is well-formed; else the parser's error, its position
// and the text.
std::string strictXmlError(std::string_view text);

// The attributes of every element named `element` in a strictly parsed
// document, in document order, as the parser reports them (entities and
// references resolved); none when the text is not well-formed.
using XmlAttributes = std::map<std::string, std::string>;
std::vector<XmlAttributes> strictElements(std::string_view text, std::string_view element);

} // namespace testsupport
