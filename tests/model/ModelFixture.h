#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "server/model/Dice3Device.h"
#include "server/model/Pal2DeviceDelegate.h"
#include "tests/model/FakePalDevice.h"
#include "tests/support/TempDir.h"

namespace modeltest {

// Description files of the model tests, from the source tree (not from
// __FILE__: with ccache's base folder it is relative to where the compiler
// ran, which is not where the test runs).
inline std::filesystem::path fixtureFolder()
{
    return testsupport::sourceDir() / "tests" / "model" / "fixtures";
}

// A mounted device object over the adapter over an in-memory library device.
struct MountedDevice
{
    explicit MountedDevice(const std::string& className = "Moravel", uint32_t product = 0x8200)
        : pal(std::make_shared<FakePalDevice>(product, 8192))
        , delegate(std::make_unique<Pal2::DeviceDelegate>(pal))
    {
        delegate->mount();
        device = std::make_unique<Dice3DeviceImpl>(className, *delegate, fixtureFolder());
        device->Model().SetClock([this] { return now; });
    }

    bool Load() { return device->Load(); }
    std::string Initialise()
    {
        std::ostringstream stream;
        device->Initialise(stream);
        return stream.str();
    }
    // A client batch: every (id, text) set, then the update pass.
    std::string Set(const std::vector<std::pair<uint32_t, std::string>>& sets)
    {
        device->BeginSet();
        for (const auto& [id, text] : sets)
            device->SetItemValue(id, text);
        std::ostringstream stream;
        device->ApplyChanges(stream);
        return stream.str();
    }
    std::string Poll()
    {
        std::ostringstream stream;
        device->Poll(stream);
        return stream.str();
    }
    std::string Event(uint32_t code)
    {
        std::ostringstream stream;
        device->HandleDeviceEvent(stream, code);
        return stream.str();
    }
    std::string Description()
    {
        std::ostringstream stream;
        device->WriteDescription(stream);
        return stream.str();
    }
    std::string Values()
    {
        std::ostringstream stream;
        device->WriteValues(stream);
        return stream.str();
    }
    Dice3::DeviceModel& model() { return device->Model(); }

    std::shared_ptr<FakePalDevice> pal;
    std::unique_ptr<Pal2::DeviceDelegate> delegate;
    std::unique_ptr<Dice3DeviceImpl> device;
    std::time_t now = 1000000;
};

inline std::string item(uint32_t id, const std::string& value)
{
    return "<item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>";
}

} // namespace modeltest
