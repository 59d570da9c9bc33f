#include "server/model/ControlItem.h"

#include <charconv>
#include <stdexcept>

void writeItemFloat(std::ostream& stream, float value)
{
    // "%.5g" in the C locale, as a stream with precision 5 writes it, without
    // the caller's stream state or locale, and without building a stream for
    // every meter value of every poll.
    char text[32];
    const auto result =
        std::to_chars(text, text + sizeof text, static_cast<double>(value), std::chars_format::general, 5);
    stream.write(text, result.ptr - text);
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
