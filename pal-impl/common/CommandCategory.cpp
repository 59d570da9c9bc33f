/*
 * Turns a raw category number into display text with a switch over the known enumerators, and
 * falls back to the number itself for the rest, so a caller gets a printable name for any 16-bit
 * value.
 */
#include "pal-impl/common/CommandCategory.h"

namespace Pal {

std::string categoryName(uint16_t category)
{
    switch (static_cast<CommandCategory>(category))
    {
    case CommandCategory::System:
        return "System";
    case CommandCategory::Peak:
        return "Peak";
    case CommandCategory::Mixer:
        return "Mixer";
    case CommandCategory::Router:
        return "Router";
    case CommandCategory::NVM:
        return "NVM";
    case CommandCategory::DD2Name:
        return "DD2 Name";
    case CommandCategory::DD2Clock:
        return "DD2 Clock";
    case CommandCategory::DD2Audio:
        return "DD2 Audio";
    case CommandCategory::DD2MIDI:
        return "DD2 MIDI";
    case CommandCategory::Root:
        return "Root";
    case CommandCategory::Application:
        return "Application";
    }
    // Reached when no case matched, since the cast above does not check the value; the number is
    // printed in decimal.
    return "Category " + std::to_string(category);
}

} // namespace Pal
