#pragma once

// A copy of one mix's settings, taken by Copy Mix and applied by Paste Mix.

#include <vector>

// A mix's settings as Copy Mix keeps them.
struct MixSettings
{
    struct Entry
    {
        int sourceId = -1;
        bool stereo = false;
        float gain = -128.0f;
        int pan = 0;
        bool mute = false;
        bool solo = false;
        bool operator==(const Entry&) const = default;
    };
    bool talkback = false;
    std::vector<Entry> entries;
};
