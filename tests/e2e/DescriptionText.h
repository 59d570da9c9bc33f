#pragma once

// Readers of a model's description file, of the server's messages and of the
// emulator's router listings, as text: the end-to-end flows check routes and
// reports against them.

#include <array>
#include <cstdint>
#include <optional>
#include <regex>
#include <sstream>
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

// The part of a text from `<name>` or `<name ` to its end tag; empty if it
// has none.
inline std::string section(const std::string& text, const std::string& name)
{
    size_t from = text.find("<" + name + ">");
    if (from == std::string::npos)
        from = text.find("<" + name + " ");
    const size_t to = text.find("</" + name + ">", from);
    return from == std::string::npos || to == std::string::npos ? std::string() : text.substr(from, to - from);
}

// The values of attribute `name` of one tag in each band (base, 96 and
// 192 kHz); 0 where none holds. Each of `name`, `name-m` and `name-h` holds
// from its band up.
inline std::array<uint32_t, 3> perBand(const std::string& tag, const std::string& name)
{
    std::array<uint32_t, 3> values{0, 0, 0};
    const std::regex attribute(" (" + name + "|" + name + "-m|" + name + "-h)=\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(tag.begin(), tag.end(), attribute); it != std::sregex_iterator(); ++it)
    {
        const auto value = uint32_t(std::stoul((*it)[2].str(), nullptr, 0));
        const std::string which = (*it)[1].str();
        for (size_t b = which == name ? 0 : which == name + "-m" ? 1 : 2; b < 3; ++b)
            values[b] = value;
    }
    return values;
}

// The pin in `band` (0, 1, 2: base, 96 and 192 kHz) of the element named
// `name` in the section of the description file `file` that starts with
// `<sectionName`; 0 for none.
inline uint32_t descriptionPin(const std::string& file, const std::string& sectionName, const std::string& name,
                               int band)
{
    const size_t from = file.find("<" + sectionName);
    const size_t to = file.find("</" + sectionName + ">", from);
    const size_t at = file.find(" name=\"" + name + "\"", from);
    if (from == std::string::npos || at == std::string::npos || at > to)
        return 0;
    const size_t open = file.rfind('<', at);
    return perBand(file.substr(open, file.find('>', at) - open), "pin")[band];
}

// The words of an emulated router table as the emulator lists it ("routes"):
// one entry a line, the source pin above the low 12 bits of the destination.
inline std::vector<uint32_t> routerWords(const std::string& listing)
{
    std::istringstream lines(listing);
    std::vector<uint32_t> words;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0x", 0) == 0)
            words.push_back(static_cast<uint32_t>(std::stoul(line, nullptr, 16)));
    return words;
}

// The source pin a router table gives a destination pin; none when no entry
// names the destination.
inline std::optional<uint32_t> sourceIn(const std::vector<uint32_t>& words, uint32_t destination)
{
    for (const uint32_t word : words)
        if ((word & 0xFFF) == destination)
            return word >> 12;
    return std::nullopt;
}

} // namespace servertest
