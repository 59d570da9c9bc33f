/*
 * Loads the class list into memory and writes it back as XML. Parse checks the nesting, lets
 * rapidxml build a tree inside the caller's buffer and passes the root to ReadClasses, which
 * copies the strings out, so the entries outlive both tree and buffer. Errors from either step end
 * in the one catch block.
 */
#include "server/model/XmlDeviceClasses.h"
#include "common/XmlNesting.h"

#include <rapidxml/rapidxml.hpp>

#include "common/Settings.h"

std::filesystem::path devicesFolder()
{
    return GetCurrentProcessDirectory() / "Resources" / "Devices";
}

void XmlDeviceClasses::DeviceClass::WriteAttributes(std::ostream& stream) const
{
    writeXmlAttribute(stream, "name", m_name);
}

bool XmlDeviceClasses::DeviceClass::WriteChildren(std::ostream& stream) const
{
    writeXmlEscaped(m_model, stream);
    return true;
}

bool XmlDeviceClasses::WriteChildren(std::ostream& stream) const
{
    for (const auto& deviceClass : m_classes)
        deviceClass.Write(stream, true);
    return !m_classes.empty();
}

const char* XmlDeviceClasses::Parse(char* text)
{
    m_errorText.clear();
    try
    {
        rapidxml::xml_document<char> document;
        // rapidxml calls itself for nested elements, so the depth is bounded before parsing;
        // otherwise deep input could exhaust the stack.
        if (NestsDeeperThan(text, kMaxXmlElementDepth))
            throw rapidxml::parse_error("elements nested too deeply", text);
        document.parse<rapidxml::parse_validate_closing_tags>(text);
        XmlNode* root = document.first_node();
        if (root != nullptr && nodeNameIs(root, "classes"))
            ReadClasses(root);
        return nullptr;
    }
    catch (const rapidxml::parse_error& error)
    {
        m_errorText = error.what();
        const char* where = error.where<char>();
        // Null means success to the caller, so an error without a position is reported at the
        // start of the text.
        return where != nullptr ? where : text;
    }
}

void XmlDeviceClasses::ReadClasses(XmlNode* root)
{
    for (XmlNode* node = root->first_node(); node != nullptr; node = node->next_sibling())
    {
        if (!nodeNameIs(node, "class"))
            continue;
        std::string name;
        std::string model;
        // Only the first attribute is looked at: a class with another attribute before its name
        // counts as nameless and fails below.
        if (XmlAttribute* first = node->first_attribute(); first != nullptr && attributeNameIs(first, "name"))
            name = attributeValue(first);
        if (XmlNode* child = node->first_node(); child != nullptr && child->type() == rapidxml::node_data)
            model.assign(child->value(), child->value_size());
        if (name.empty() || model.empty())
        {
            // The whole list becomes unusable: nothing read so far is kept.
            m_classes.clear();
            throw rapidxml::parse_error("Invalid element", node->name());
        }
        m_classes.emplace_back(this, std::move(name), std::move(model));
    }
}
