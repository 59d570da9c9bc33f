#pragma once

// A device model built from a description text over an in-memory device
// whose router, meters and clock the tests control: for the inputs and the
// router, which need a model around them (clocking, App Storage, the update
// pass) but not the platform adapter.

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/model/AppStorageBlock.h"
#include "server/model/DeviceFamilies.h"
#include "tests/model/FakeHardwareDevice.h"
#include "tests/model/ModelFixture.h"
#include "tests/model/ModelTestSupport.h"

namespace modeltest {

// The device side of a model under test: records router writes, answers
// meter reads with set levels and reports a chosen sample rate.
class RoutingDevice : public FakeHardwareDevice
{
public:
    struct RouterWrite
    {
        uint32_t table;
        uint32_t first;
        std::vector<uint32_t> words;
    };

    using FakeHardwareDevice::FakeHardwareDevice;

    bool SupportsRouting() override { return routing; }
    uint32_t RouterSize(uint32_t table) override { return routerSizes.at(table); }
    void SetRouter(uint32_t table, uint32_t first, const std::vector<uint32_t>& words) override
    {
        if (failRouter)
            throw std::runtime_error("router refused");
        routerWrites.push_back({table, first, words});
    }
    bool ReadMeters(std::vector<float>& levels) override
    {
        ++meterReads;
        if (!metersAnswer)
            return false;
        for (size_t i = 0; i < levels.size(); ++i)
            levels[i] = i < meterLevels.size() ? meterLevels[i] : -128.0f;
        return true;
    }
    uint32_t SampleRate() override { return rate; }

    bool routing = true;
    std::vector<uint32_t> routerSizes{64, 64, 32};
    bool failRouter = false;
    std::vector<RouterWrite> routerWrites;
    bool metersAnswer = true;
    std::vector<float> meterLevels;
    int meterReads = 0;
    uint32_t rate = 48000;
};

constexpr uint32_t kFixtureAppOfs = 1024;

// The sections every test model has; `sections` adds the feature's own.
inline std::string deviceDescription(const std::string& sections, bool withRouting = true)
{
    return std::string(
               "<device>"
               "<appspace appspace-size=\"8192\" app-ofs=\"1024\" appstorage-size=\"6532\" flash-command=\"7\"/>"
               "<nickname offset-bytes=\"16\" bytes=\"8\" command=\"3\"/>"
               "<clocking supports-locked-status=\"false\">"
               "<clock-source><enum value=\"Internal\" option=\"0\"/></clock-source>"
               "<sample-rate><enum value=\"48000\"/><enum value=\"96000\"/><enum value=\"192000\"/></sample-rate>"
               "</clocking>") +
           (withRouting ? "<routing num=\"8\" num-h=\"4\"/>" : "") + sections + "</device>";
}

// A device model over a fake device of type `Device`, driven as the device
// thread drives it: description, App Storage block, client batches, passes.
template <typename Device>
struct BasicTestModel
{
    explicit BasicTestModel(const std::string& className) : model(createDeviceModel(className, device)) {}

    // Reads the description; the error text, empty when it loaded.
    std::string Load(const std::string& description)
    {
        text = description;
        ParsedXml xml(text);
        ErrorCapture quiet;
        return errorOf([&] { model->ReadDeviceXml(xml.root(), items); });
    }
    // A valid App Storage block on the device, so the mount keeps it; tests
    // that change its bytes call FixChecksum afterwards.
    void SeedValidAppStorage()
    {
        resetAppStorageBlock(Block());
        FixChecksum();
    }
    void FixChecksum() { fixAppStorageChecksum(Block()); }
    std::span<uint8_t> Block() { return {storage(), kAppStorageBlockSize}; }
    uint8_t* storage() { return device.memory.data() + kFixtureAppOfs; }

    // A client batch and its update pass, then the answers to the sets the
    // batch refused, as the device object gives them.
    std::string Set(const std::vector<std::pair<uint32_t, std::string>>& sets)
    {
        std::vector<const BasicControlItem*> refused;
        for (const auto& [id, value] : sets)
            setItemValue(items, id, value.c_str(), &refused);
        std::ostringstream answers;
        for (const BasicControlItem* item : refused)
            item->WriteHeldValue(answers);
        return Pass(true) + answers.str();
    }
    std::string Pass(bool fromClient = false)
    {
        std::ostringstream stream;
        model->Update(stream, fromClient);
        return stream.str();
    }
    std::string Poll()
    {
        std::ostringstream stream;
        model->Poll(stream);
        return stream.str();
    }
    std::string Values()
    {
        std::ostringstream stream;
        model->WriteAllValues(stream);
        return stream.str();
    }

    Device device{8192};
    std::unique_ptr<Dice3::DeviceModel> model;
    ItemList items;
    std::string text;
};

struct TestModel : BasicTestModel<RoutingDevice>
{
    explicit TestModel(const std::string& className = "Moravel") : BasicTestModel(className) {}

    // The first read, then the passes that report what the mount left
    // marked (seal-broken, the clock), so tests of later passes start clean.
    std::string Mount()
    {
        std::ostringstream stream;
        model->Initialise(stream);
        std::ostringstream settle;
        for (int pass = 0; pass < 2; ++pass)
        {
            model->MarkChanged();
            model->ClockingFeature().MarkChanged();
            model->Update(settle, false);
        }
        device.writes.clear();
        device.routerWrites.clear();
        return stream.str();
    }
    Inputs& inputs() { return model->InputsFeature(); }
    Router& router() { return model->RouterFeature(); }
};

} // namespace modeltest
