#pragma once

// Readers of a model's description file, and of the server's messages, as
// text: the end-to-end flows check routes and reports against them.

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace servertest {

// The first group of every match of `pattern` in `text`, in order.
inline std::vector<std::string> allMatches(const std::string& text, const std::string& pattern)
{
    std::vector<std::string> found;
    const std::regex expression(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1].str());
    return found;
}

// The pin in `band` (0, 1, 2: base, 96 and 192 kHz) of the element named
// `name` in the section of the description file `file` that starts with
// `<sectionName`; 0 for none. Each of "pin", "pin-m" and "pin-h" holds
// from its band up.
inline uint32_t descriptionPin(const std::string& file, const std::string& sectionName, const std::string& name,
                               int band)
{
    const size_t from = file.find("<" + sectionName);
    const size_t to = file.find("</" + sectionName + ">", from);
    const size_t at = file.find(" name=\"" + name + "\"", from);
    if (from == std::string::npos || at == std::string::npos || at > to)
        return 0;
    const size_t open = file.rfind('<', at);
    const std::string tag = file.substr(open, file.find('>', at) - open);
    uint32_t pins[3] = {0, 0, 0};
    const std::regex attribute(" (pin|pin-m|pin-h)=\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(tag.begin(), tag.end(), attribute); it != std::sregex_iterator(); ++it)
    {
        const auto pin = uint32_t(std::stoul((*it)[2].str(), nullptr, 0));
        const std::string which = (*it)[1].str();
        for (int b = which == "pin" ? 0 : which == "pin-m" ? 1 : 2; b < 3; ++b)
            pins[b] = pin;
    }
    return pins[band];
}

} // namespace servertest
