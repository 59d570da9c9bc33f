#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "server/model/DeviceModel.h"
#include "server/model/Dice3Device.h"
#include "tests/model/FakeHardwareDevice.h"

namespace modeltest {

// A device object built from a description text over an in-memory device
// (`Hardware`, a FakeHardwareDevice or a kind of it), with the device
// manager's operations as one call each.
template <typename Hardware = FakeHardwareDevice>
struct TextDevice
{
    TextDevice(const std::string& text, const std::string& className, const std::string& modelName = "Test Model",
               size_t appSpaceSize = 0x2000)
        : device(className, nullptr, hardware)
    {
        hardware.memory.assign(appSpaceSize, 0);
        loaded = device.LoadFromText(text, modelName);
    }

    std::string Initialise()
    {
        std::ostringstream stream;
        device.Initialise(stream);
        return stream.str();
    }
    // A client batch: every (id, text) set, then the update pass.
    std::string Set(const std::vector<std::pair<uint32_t, std::string>>& sets)
    {
        device.BeginSet();
        for (const auto& [id, text] : sets)
            device.SetItemValue(id, text);
        std::ostringstream stream;
        device.ApplyChanges(stream);
        return stream.str();
    }
    std::string Values()
    {
        std::ostringstream stream;
        device.WriteValues(stream);
        return stream.str();
    }
    std::string Description()
    {
        std::ostringstream stream;
        device.WriteDescription(stream);
        return stream.str();
    }
    Dice3::DeviceModel& model() { return device.Model(); }

    Hardware hardware;
    Dice3DeviceImpl device;
    bool loaded = false;
};

} // namespace modeltest
