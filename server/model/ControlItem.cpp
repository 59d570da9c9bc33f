#include "server/model/ControlItem.h"

#include <locale>
#include <sstream>
#include <stdexcept>

void writeItemFloat(std::ostream& stream, float value)
{
    // A side stream keeps the caller's stream state and locale out of it.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(5);
    text << static_cast<double>(value);
    stream << text.str();
}

void writeItemDescription(std::ostream& stream, const char* name, uint32_t id)
{
    stream << '<' << name << " id=\"" << std::dec << id << "\"/>";
}

bool setItemValue(const ItemList& items, uint32_t id, const char* text)
{
    if (id >= items.size() || items[id] == nullptr)
        return true;
    try
    {
        items[id]->SetValue(text);
    }
    catch (const std::runtime_error&)
    {
        return false;
    }
    return true;
}
