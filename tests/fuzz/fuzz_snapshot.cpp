// The device snapshot loader: one input set as a client sets the "snapshot"
// item of a freshly mounted model of a reference device (over an in-memory
// device), once as the snapshot text itself and once as the document
// (Base64-encoded first, with its terminating zero). A load that a feature
// refuses is undone from the backup; either way the update pass reports the
// item once and leaves it empty. Snapshots the model saves from whatever
// state the input left load back without an error and reach a fixed point.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility> // std::exchange, used by the fake device
#include <vector>

#include "common/Base64.h"
#include "common/FileLoader.h"
#include "server/model/DeviceDescription.h"
#include "server/model/DeviceFamilies.h"
#include "server/model/XmlElement.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/model/FakeHardwareDevice.h"
#include "tests/support/ReferenceModels.h"

#ifndef SONAVIR_DEVICES_FOLDER
#error "SONAVIR_DEVICES_FOLDER names resources/Devices"
#endif

namespace {

using testsupport::kReferenceModels;
using testsupport::ReferenceModel;

// The description files, read once.
const std::vector<std::string>& descriptionTexts()
{
    static const std::vector<std::string> kTexts = [] {
        std::vector<std::string> loaded;
        for (const auto& device : kReferenceModels)
        {
            const auto path = std::filesystem::path(SONAVIR_DEVICES_FOLDER) / (std::string(device.name) + ".xml");
            const std::vector<char> bytes = LoadFileBytes(path, false);
            std::string text(bytes.begin(), bytes.end());
            // Without the firmware section: the in-memory device reports no
            // installed firmware, which would hold the model in its
            // restricted form and keep snapshots out.
            const size_t begin = text.find("<firmware");
            const size_t end = text.find("</firmware>", begin);
            if (begin != std::string::npos && end != std::string::npos)
                text.erase(begin, end + std::string("</firmware>").size() - begin);
            loaded.push_back(std::move(text));
        }
        return loaded;
    }();
    return kTexts;
}

// A mounted model: built from the description, first read done.
struct MountedModel
{
    MountedModel(const ReferenceModel& device, const std::string& description)
        : model(createDeviceModel(device.className, hardware))
    {
        model->SetClock([] { return std::time_t(1700000000); });
        // The in-memory device's router never holds the record outputs'
        // routes: read it back without pausing between the attempts.
        model->RecordOutputsFeature().SetRouterReadPause([] {});
        model->SetModelName(device.name);
        model->SetClassName(device.className);
        DeviceDescriptionFile file;
        file.Parse(description);
        model->ReadDeviceXml(file.Root(), items);
        std::ostringstream discarded;
        model->Initialise(discarded);
        Pass();
    }

    std::string Pass()
    {
        std::ostringstream stream;
        model->Update(stream, true);
        return stream.str();
    }

    // A client's set of the "snapshot" item and the update pass after it.
    void LoadAsClient(const std::string& input)
    {
        // A value reaches the item as a C string: up to the first zero byte.
        const std::string text = input.c_str();
        const uint32_t id = model->Snapshot().Id();
        const std::string line = "<item id=\"" + std::to_string(id) + "\"";
        // A text XML cannot carry is refused as it comes, and the snapshot
        // item, which holds nothing, echoes nothing.
        if (!isXmlText(text))
        {
            FUZZ_CHECK(!setItemValue(items, id, text.c_str()));
            FUZZ_CHECK(Pass().find(line) == std::string::npos);
            return;
        }
        FUZZ_CHECK(setItemValue(items, id, text.c_str()));
        const std::string echo = Pass();
        const size_t first = echo.find(line);
        if (!text.empty())
            FUZZ_CHECK(first != std::string::npos);
        if (first != std::string::npos)
            FUZZ_CHECK(echo.find(line, first + 1) == std::string::npos);
        FUZZ_CHECK(model->Snapshot().Value().empty());
        FUZZ_CHECK(Pass().find(line) == std::string::npos);
    }

    FakeHardwareDevice hardware{0x2000}; // the largest application space of the three
    std::unique_ptr<Dice3::DeviceModel> model;
    ItemList items;
};

// Loads a snapshot the model saved; that must never fail.
void loadSaved(MountedModel& mounted, const std::string& saved)
{
    try
    {
        mounted.model->LoadSnapshot(saved);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "a saved snapshot failed to load: %s\n", error.what());
        FUZZ_CHECK(false);
    }
    mounted.Pass();
}

// Whatever state the input left, saving and loading reach a fixed point.
// The first reload may still change the text: the right half of a stereo
// mixer input saves its source's name, but loading leaves its "source" item
// at none (the left half's assignment routes it).
void checkRoundTrip(MountedModel& mounted)
{
    loadSaved(mounted, mounted.model->SaveSnapshot());
    const std::string saved = mounted.model->SaveSnapshot();
    loadSaved(mounted, saved);
    FUZZ_CHECK(mounted.model->SaveSnapshot() == saved);
}

} // namespace

// Every input builds and drops a whole device model: thousands of small
// allocations. AddressSanitizer's default quarantine (256 MB of freed memory
// kept unusable) turns that into fresh pages and page faults on every run and
// costs more than half the time; a smaller one still catches the use of
// memory freed within a run. Recording two frames per allocation instead of
// thirty, and not filling fresh blocks, save another fifth; a finding is
// reproduced with full reports by running its input with ASAN_OPTIONS, which
// take precedence over these.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16:malloc_context_size=2:max_malloc_fill_size=0";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(bytes), size);
    const std::string asDocument = Base64Encode(input.c_str(), input.size() + 1);
    // One reference device per input (by its length): mounting is the
    // larger part of a run.
    const size_t device = size % kReferenceModels.size();
    MountedModel mounted(kReferenceModels[device], descriptionTexts()[device]);
    mounted.LoadAsClient(input);
    mounted.LoadAsClient(asDocument);
    checkRoundTrip(mounted);
    return 0;
}
