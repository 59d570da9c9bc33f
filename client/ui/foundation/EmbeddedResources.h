#pragma once

// The images compiled into the program (drawn at build time by
// client/artwork/DrawArtwork.cpp), looked up by name. A name is the
// artwork's file name with the dot before the extension written as an
// underscore, e.g. "Kestrovan_Logo_White_png".

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <string>

namespace EmbeddedResources {

// One entry of the table the artwork program generates.
struct Entry
{
    const char* name;
    std::uint32_t nameHash;
    const unsigned char* data;
    int size;
};

// The 32-bit hash of a name: h = 31 * h + character, from 0, wrapping.
constexpr std::uint32_t hashName(const char* name)
{
    std::uint32_t h = 0;
    for (; *name != 0; ++name)
        h = 31u * h + static_cast<unsigned char>(*name);
    return h;
}

// The embedded bytes of `name` and their length in `size`; null and 0 for
// a null, empty or unknown name. Only the entry of exactly that name is
// returned, never another whose name shares the hash.
const char* find(const char* name, int& size);

// Every entry, for tests and tools.
const Entry* entries();
int entryCount();

// The image of `name` decoded through JUCE's image cache; an invalid image
// when the name is unknown or its bytes do not decode.
juce::Image image(const char* name);

} // namespace EmbeddedResources

// The resource name of an output tab's icon: its base name for the type,
// "_light" or "_dark", then "2x_png". Types other than 1 to 9 throw
// std::runtime_error("Unknown icon type").
std::string iconResourceName(int iconType, bool light);
