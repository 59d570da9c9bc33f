#pragma once

// The three reference interfaces that the shipped description files and the
// emulator's profiles describe in full: what the server names them, the
// device class it gives them and the ids its model detection reads.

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

// The model names alone, in table order.
inline std::vector<std::string> referenceModelNames()
{
    std::vector<std::string> names;
    for (const auto& model : kReferenceModels)
        names.emplace_back(model.name);
    return names;
}

} // namespace testsupport
