#pragma once

// The interfaces that the shipped description files and the emulator's
// profiles describe: what the server names them, the device class it gives
// them and the ids its model detection reads. The three reference models
// have hand-made descriptions that many tests lean on.

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

struct ReferenceModel
{
    const char* name;         // model name, also the description file's name
    const char* className;    // device class of the server's model
    std::uint32_t productId;  // 2: Thunderbolt
    std::uint32_t identityId; // Thunderbolt identity id in range 1; 0 for USB
    int interfaceClass;       // root driver: 0 Thunderbolt, 1 USB
};

inline void PrintTo(const ReferenceModel& model, std::ostream* stream)
{
    *stream << model.name;
}

inline constexpr ReferenceModel kQuindelQB{"Quindel QB", "Quindel", 2, 3, 0};
inline constexpr ReferenceModel kQuindelQAUsb{"Quindel QA USB", "Quindel USB", 0x8206, 0, 1};
inline constexpr ReferenceModel kMoravelMD3{"Moravel MD (3rd Gen)", "Moravel", 0x8212, 0, 1};

inline constexpr std::array<ReferenceModel, 3> kReferenceModels{kQuindelQB, kQuindelQAUsb, kMoravelMD3};

// Every model the server's detection names and the device pack describes
// (resources/Devices, emulator/profiles), the reference models first.
inline constexpr std::array<ReferenceModel, 22> kShippedModels{
    kQuindelQB,
    kQuindelQAUsb,
    kMoravelMD3,
    ReferenceModel{"Quindel QC", "Quindel", 2, 1, 0},
    ReferenceModel{"Quindel QD", "Quindel", 2, 2, 0},
    ReferenceModel{"Quindel QA", "Quindel", 2, 4, 0},
    ReferenceModel{"Quindel QB USB", "Quindel USB", 0x8207, 0, 1},
    ReferenceModel{"Quindel QC USB", "Quindel USB", 0x8208, 0, 1},
    ReferenceModel{"Quindel+ QA", "Quindel USB", 0x820A, 0, 1},
    ReferenceModel{"Quindel+ QB", "Quindel USB", 0x820B, 0, 1},
    ReferenceModel{"Quindel+ QC", "Quindel USB", 0x820C, 0, 1},
    ReferenceModel{"Moravel MC (2nd Gen)", "Moravel", 0x8200, 0, 1},
    ReferenceModel{"Moravel MH (2nd Gen)", "Moravel", 0x8201, 0, 1},
    ReferenceModel{"Moravel MB (2nd Gen)", "Moravel", 0x8202, 0, 1},
    ReferenceModel{"Moravel ME (2nd Gen)", "Moravel", 0x8203, 0, 1},
    ReferenceModel{"Moravel MG (2nd Gen)", "Moravel", 0x8204, 0, 1},
    ReferenceModel{"Moravel MA (2nd Gen)", "Moravel", 0x8205, 0, 1},
    ReferenceModel{"Moravel MB (3rd Gen)", "Moravel", 0x8210, 0, 1},
    ReferenceModel{"Moravel MA (3rd Gen)", "Moravel", 0x8211, 0, 1},
    ReferenceModel{"Moravel MF (3rd Gen)", "Moravel", 0x8213, 0, 1},
    ReferenceModel{"Moravel MG (3rd Gen)", "Moravel", 0x8214, 0, 1},
    ReferenceModel{"Moravel MH (3rd Gen)", "Moravel", 0x8215, 0, 1},
};

// A test name made of the model name's letters and digits.
inline std::string modelTestName(const char* name)
{
    std::string text;
    for (const char* c = name; *c != 0; ++c)
        if ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9'))
            text += *c;
        else if (*c == '+')
            text += "Plus";
    return text;
}

// The model names alone, in table order.
inline std::vector<std::string> referenceModelNames()
{
    std::vector<std::string> names;
    for (const auto& model : kReferenceModels)
        names.emplace_back(model.name);
    return names;
}

} // namespace testsupport
