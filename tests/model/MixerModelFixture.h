/*
 * Builds a whole device model around a fake device, so that mixer tests can send commands and
 * check both the stored bytes and the coefficients sent. The section builders assemble the XML
 * description, Load parses it, and Mount does the first read and then empties the records, so a
 * test calls them in that order. After that, the effect of a command shows in the model, in
 * storage() and in the device's vectors and routerWrites. Forget empties those records between the
 * steps of a test.
 */
#pragma once

// A device model with inputs and a mixer over an in-memory device that
// records the coefficient vectors it is sent: for the mixes and the mixer
// inputs, which need the whole model around them (inputs, router, App
// Storage, the update pass).

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/model/AppStorageBlock.h"
#include "server/model/DeviceModel.h"
#include "server/model/features/Mixer.h"
#include "tests/model/InputsModelFixture.h"

namespace modeltest {

// A later send for a mix replaces the earlier vector, so repeated sends show only in mixerCalls.
class MixerDevice : public RoutingDevice
{
public:
    using RoutingDevice::RoutingDevice;

    void SetMixerCoefficients(uint8_t mix, uint8_t firstInput, const float* coefficients, uint32_t count) override
    {
        // Thrown before anything is counted or stored, so a refused send leaves the records as
        // they were.
        if (failMixer)
            throw std::runtime_error("mixer refused");
        ++mixerCalls;
        // Vectors are expected to start at input 0, which lets tests use a mixer input's index as
        // its position in the vector.
        ASSERT_EQ(firstInput, 0);
        vectors[mix] = std::vector<float>(coefficients, coefficients + count);
    }

    bool failMixer = false;
    int mixerCalls = 0;
    std::map<uint32_t, std::vector<float>> vectors; // last vector per mix
};

// Inputs in list order: Analogue 1-2, S/PDIF L/R, Playback 1-4 (ids are
// their item ids); `extraInputs` go after them.
inline std::string mixerInputsSection(const std::string& extraInputs = {})
{
    return "<inputs>"
           "<analogue name=\"Analogue 1\" stereo-name=\"Analogue 1-2\" pin=\"0x100\"/>"
           "<analogue name=\"Analogue 2\" stereo-name=\"Analogue 1-2\" pin=\"0x101\"/>"
           "<spdif-rca name=\"S/PDIF L\" stereo-name=\"S/PDIF\" pin=\"0x200\"/>"
           "<spdif-rca name=\"S/PDIF R\" stereo-name=\"S/PDIF\" pin=\"0x201\"/>"
           "<playback name=\"Playback 1\" stereo-name=\"Playback 1-2\" pin=\"0x400\"/>"
           "<playback name=\"Playback 2\" stereo-name=\"Playback 1-2\" pin=\"0x401\"/>"
           "<playback name=\"Playback 3\" stereo-name=\"Playback 3-4\" pin=\"0x402\"/>"
           "<playback name=\"Playback 4\" stereo-name=\"Playback 3-4\" pin=\"0x403\"/>" +
           extraInputs + "</inputs>";
}

// 6 mixer inputs (no mixer above 96 kHz) with the talkback mixer input,
// 4 mixes with talkback flags.
inline std::string mixerSection(uint32_t mixerInputs = 6, uint32_t mixes = 4)
{
    // Counts are written in decimal and pins in hex. Destination pins run up from pin0: with six
    // inputs, mixer input 5 is 0x605 and the talkback input behind it is 0x606.
    return "<mixer high=\"false\"><inputs num=\"" + std::to_string(mixerInputs) +
           "\" pin0=\"0x600\"><talkback-input offset-bytes=\"0x100\" bits=\"8\" command=\"4\"/></inputs>"
           "<mixes num=\"" +
           std::to_string(mixes) +
           "\" pin0=\"0x500\"><talkback-map offset-bytes=\"0x104\" bits=\"1\" command=\"4\"/></mixes></mixer>";
}

inline std::string mixerDescription(const std::string& inputs = mixerInputsSection(),
                                    const std::string& mixer = mixerSection())
{
    // 192000 is listed so that a test can switch to a band where high="false" takes the mixer
    // away.
    return std::string(
               "<device>"
               "<appspace appspace-size=\"8192\" app-ofs=\"1024\" appstorage-size=\"6532\" flash-command=\"7\"/>"
               "<nickname offset-bytes=\"16\" bytes=\"8\" command=\"3\"/>"
               "<clocking supports-locked-status=\"false\">"
               "<clock-source><enum value=\"Internal\" option=\"0\"/></clock-source>"
               "<sample-rate><enum value=\"48000\"/><enum value=\"96000\"/><enum value=\"192000\"/></sample-rate>"
               "</clocking>"
               "<routing num=\"32\"/>") +
           inputs + mixer + "</device>";
}

struct MixerModel : BasicTestModel<MixerDevice>
{
    explicit MixerModel(const std::string& className = "Moravel") : BasicTestModel(className)
    {
        model->SetClassName(className);
    }

    // Hides the base class's Load so that the description with a mixer becomes the default.
    std::string Load(const std::string& description = mixerDescription()) { return BasicTestModel::Load(description); }
    float StoredFloat(uint32_t offset)
    {
        // Copied bytewise, since a byte offset into the storage need not be aligned for a float.
        float value = 0;
        std::memcpy(&value, storage() + offset, sizeof value);
        return value;
    }
    uint32_t StoredWord(uint32_t offset)
    {
        uint32_t value = 0;
        std::memcpy(&value, storage() + offset, sizeof value);
        return value;
    }

    // The first read and one settling pass; the records start empty.
    std::string Mount()
    {
        std::ostringstream stream;
        {
            // Errors logged while mounting are captured here, so a test that checks them calls
            // Initialise itself.
            ErrorCapture quiet;
            model->Initialise(stream);
            std::ostringstream settle;
            model->Update(settle, false);
        }
        Forget();
        return stream.str();
    }
    // Clears the records but not failMixer or the device memory, so stored settings survive and a
    // refusal stays switched on.
    void Forget()
    {
        device.writes.clear();
        device.routerWrites.clear();
        device.vectors.clear();
        device.mixerCalls = 0;
    }

    Mixer& mixer() { return model->MixerFeature(); }
    MixerInputs& mixerInputs() { return mixer().MixerInputsFeature(); }
    Mixes& mixes() { return mixer().MixesFeature(); }
    Mix& mix(uint32_t index) { return *mixes().Find(index); }
    MixInput& input(uint32_t mixIndex, uint32_t mixerInput) { return mix(mixIndex).Input(mixerInput); }
    MixerInput& mixerInput(uint32_t index) { return *mixerInputs().Find(index); }
    Input& deviceInput(size_t index) { return *model->InputsFeature().At(index); }
    // The item id by which add and remove commands name a device input; it is not the input's
    // index.
    uint32_t sourceId(size_t index) { return deviceInput(index).SourceId(); }
    uint32_t sourceOf(uint32_t mixerInputIndex) { return mixerInput(mixerInputIndex).SourceValue().Value(); }
};

} // namespace modeltest
