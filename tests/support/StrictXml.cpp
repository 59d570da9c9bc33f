/*
 * Parses a document with expat in one call marked as final, so a text that stops short is an error
 * and not a wait for more input. Each public function makes a parser of its own, so calls share
 * nothing; strictElements also hands expat a search object on its stack, which the start handler
 * fills.
 */
#include "tests/support/StrictXml.h"

#include <memory>
#include <type_traits>

#include <expat.h>

namespace testsupport {

namespace {

struct ParserDeleter
{
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using Parser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

// The document's own encoding is UTF-8, whatever a declaration says.
Parser makeParser()
{
    return Parser(XML_ParserCreate("UTF-8"));
}

bool parse(XML_Parser parser, std::string_view text)
{
    return XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
}

struct ElementSearch
{
    std::string_view element;
    std::vector<XmlAttributes> found;
};

void XMLCALL onStart(void* data, const XML_Char* element, const XML_Char** attributes)
{
    auto& search = *static_cast<ElementSearch*>(data);
    if (search.element != element)
        return;
    XmlAttributes& found = search.found.emplace_back();
    // Expat passes names and values by turns in one array ended by a null, hence the step of two.
    // An element without attributes still leaves its empty map in the result.
    for (const XML_Char** attribute = attributes; *attribute != nullptr; attribute += 2)
        found.emplace(attribute[0], attribute[1]);
}

} // namespace

std::string strictXmlError(std::string_view text)
{
    const Parser parser = makeParser();
    if (parse(parser.get(), text))
        return {};
    return std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at byte " +
           std::to_string(XML_GetCurrentByteIndex(parser.get())) + " of: " + std::string(text);
}

std::vector<XmlAttributes> strictElements(std::string_view text, std::string_view element)
{
    const Parser parser = makeParser();
    ElementSearch search{element, {}};
    XML_SetUserData(parser.get(), &search);
    XML_SetStartElementHandler(parser.get(), onStart);
    // Handlers run while the parse is under way, so matches found before an error are dropped
    // here.
    if (!parse(parser.get(), text))
        return {};
    return std::move(search.found);
}

} // namespace testsupport
