#pragma once

#include <cstdint>
#include <string>

namespace Pal {

// The 16-bit category of a device command.
enum class CommandCategory : uint16_t
{
    System = 0,
    Peak = 1,
    Mixer = 2,
    Router = 3,
    NVM = 4,
    DD2Name = 5,
    DD2Clock = 6,
    DD2Audio = 7,
    DD2MIDI = 8,
    Root = 1024,
    Application = 2048,
};

constexpr uint16_t toU16(CommandCategory category)
{
    return static_cast<uint16_t>(category);
}

std::string categoryName(uint16_t category);

} // namespace Pal
