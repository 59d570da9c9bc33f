#include "server/model/ControlItem.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "common/Logging.h"

namespace {

// Room for the opening part with any id and an attribute name of up to 60
// characters; and for the longest float text "%.5g" gives (-1.4013e-45).
constexpr std::size_t kValueLineRoom = 96;
constexpr std::size_t kFloatRoom = 32;

// Appends `<item id="N" attribute="` at `out`; nullptr when the name does not
// fit (the caller then writes through the stream).
char* formatValueOpen(char* out, char* end, uint32_t id, const char* attribute)
{
    constexpr std::string_view kItemId = "<item id=\"";
    const std::string_view name(attribute);
    if (std::size_t(end - out) < kItemId.size() + 10 + 2 + name.size() + 2)
        return nullptr;
    out = std::copy(kItemId.begin(), kItemId.end(), out);
    out = std::to_chars(out, end, id).ptr;
    *out++ = '"';
    *out++ = ' ';
    out = std::copy(name.begin(), name.end(), out);
    *out++ = '=';
    *out++ = '"';
    return out;
}

char* formatFloat(char* out, char* end, float value)
{
    // "%.5g" in the C locale, as a stream with precision 5 writes it, without
    // the caller's stream state or locale. Zero is written "0" whatever its
    // sign: a level of 0 dB made by negating an attenuation of 0 is -0.
    const double number = value == 0.0f ? 0.0 : static_cast<double>(value);
    return std::to_chars(out, end, number, std::chars_format::general, 5).ptr;
}

} // namespace

void writeItemFloat(std::ostream& stream, float value)
{
    char text[kFloatRoom];
    stream.write(text, formatFloat(text, text + sizeof text, value) - text);
}

void writeItemValueOpen(std::ostream& stream, uint32_t id, const char* attribute)
{
    char text[kValueLineRoom];
    if (char* end = formatValueOpen(text, text + sizeof text, id, attribute))
        stream.write(text, end - text);
    else
        stream << "<item id=\"" << std::dec << id << "\" " << attribute << "=\"";
}

void writeItemFloatValue(std::ostream& stream, uint32_t id, const char* attribute, float value)
{
    char text[kValueLineRoom + kFloatRoom];
    char* const limit = text + sizeof text;
    char* end = formatValueOpen(text, limit - kFloatRoom - 3, id, attribute);
    if (end == nullptr)
    {
        writeItemValueOpen(stream, id, attribute);
        writeItemFloat(stream, value);
        stream.write("\"/>", 3);
        return;
    }
    end = formatFloat(end, limit - 3, value);
    *end++ = '"';
    *end++ = '/';
    *end++ = '>';
    stream.write(text, end - text);
}

void writeItemDescription(std::ostream& stream, const char* name, uint32_t id)
{
    stream << '<' << name << " id=\"" << std::dec << id << "\"/>";
}

void refuseClientText(std::string_view text)
{
    std::string message = "XML string parsing error: ";
    message += text;
    LogError(message);
    throw RefusedClientText(message);
}

bool setItemValue(const ItemList& items, uint32_t id, const char* text, std::vector<const BasicControlItem*>* refused)
{
    if (id >= items.size() || items[id] == nullptr)
        return true;
    const auto refuse = [&] {
        if (refused != nullptr && std::find(refused->begin(), refused->end(), items[id]) == refused->end())
            refused->push_back(items[id]);
        return false;
    };
    try
    {
        items[id]->SetValue(text);
    }
    catch (const RefusedClientText&)
    {
        return refuse();
    }
    catch (const std::runtime_error&)
    {
        return false;
    }
    // A set the item's owner refused is answered as a refused text is.
    if (items[id]->TakeRefusal())
        return refuse();
    return true;
}
