/*
 * Gives the machine's identifier as text, taking the registry value first and the machine id file
 * when that value is absent or holds no text.
 */
#include "platform/MachineId.h"

#include "platform/Registry.h"

#include <cctype>
#include <fstream>

namespace platform {

namespace {
constexpr std::size_t kMaxValueBytes = 1024;
}

std::string machineIdFromFile(const std::filesystem::path& machineIdFile)
{
    std::ifstream in(machineIdFile);
    std::string id;
    if (!in || !std::getline(in, id))
        return {};
    // Checked before the cuts below, so every substr offset is in range.
    if (id.size() != 32)
        return {};
    for (char& c : id)
    {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Groups of 8-4-4-4-12 digits: "0123456789abcdef0123456789abcdef" becomes
    // "01234567-89ab-cdef-0123-456789abcdef".
    return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
           id.substr(20);
}

std::string readMachineGuid(const std::filesystem::path& machineIdFile)
{
    auto value = registry::getValue(registry::Hive::LocalMachine, kCryptographyKey, kMachineGuidValue);
    if (!value)
        return machineIdFromFile(machineIdFile);
    // An oversized value gives an empty result without trying the file.
    if (value->data.size() > kMaxValueBytes)
        return {};
    // The value's bytes without its terminating zero and any further
    // trailing zeros.
    std::string text(value->data.begin(), value->data.end());
    if (!text.empty())
        text.pop_back();
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    if (text.empty())
        return machineIdFromFile(machineIdFile); // set but empty counts as not set
    return text;
}

} // namespace platform
