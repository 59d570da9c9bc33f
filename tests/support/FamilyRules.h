#pragma once

// What each device class (hardware family) carries in its description, and
// the part of the system that relies on it. The device pack check
// (tests/model/DevicePackRulesTest.cpp) holds every shipped description
// file to these rules; the device sweep (tests/e2e/sweep) holds the
// description a served model sends its clients to the same rules.

#include <array>
#include <set>
#include <string>

namespace testsupport {

struct FamilyRules
{
    const char* className;
    // The settable items of an analogue input besides its nickname. A family
    // whose inputs have a gain gets the input page's gain layout, which has
    // no place for a pad; one without gets the layout of the mode selector,
    // ZEPHRA and PAD, and its front panel's changes of exactly those come
    // back through the "input-other" group (refresh flags mode, Zephra, pad).
    std::set<std::string> inputItems;
    bool inputGain;                           // every input with a preamp has a gain
    bool pad;                                 // every analogue input has a pad
    const char* monitorStrategy;              // the gain conversion of its monitor knobs
    bool flexibleMonitoring;                  // encoders with group pairs instead of monitor presets
    bool talkback;                            // talkback settings and the front-panel talkback switch
    bool halos;                               // gain halos around the input knobs
    bool altSpeakers;                         // the monitor knob may switch to alternative speakers
    bool quickStartByGeneration;              // third-generation units start in the quick-start mode
    std::set<std::string> notificationGroups; // the groups the family's device hook acts on
};

inline const std::array<FamilyRules, 3>& familyRulesTable()
{
    static const std::array<FamilyRules, 3> kTable{{
        {"Quindel",
         {"mode", "phantom", "phase", "hpf", "gain", "stereo-link", "line-input-ref"},
         true,
         false,
         "quindel",
         true,
         true,
         false,
         false,
         false,
         {"dim-mute", "monitor"}},
        {"Quindel USB",
         {"mode", "phantom", "gain", "stereo-link"},
         true,
         false,
         "quindel",
         false,
         true,
         true,
         false,
         false,
         {"dim-mute", "monitor"}},
        {"Moravel",
         {"mode", "zephra", "pad"},
         false,
         true,
         "velk",
         false,
         false,
         false,
         true,
         true,
         {"dim-mute", "monitor", "monitor-other", "input-other"}},
    }};
    return kTable;
}

inline const FamilyRules* familyRules(const std::string& className)
{
    for (const auto& rules : familyRulesTable())
        if (className == rules.className)
            return &rules;
    return nullptr;
}

// Whether the model starts in the quick-start mode: the prompt that ends it
// names the Moravel family, whose third generation has it.
inline bool hasQuickStart(const FamilyRules& rules, const std::string& model)
{
    return rules.quickStartByGeneration && model.find("(3rd Gen)") != std::string::npos;
}

} // namespace testsupport
