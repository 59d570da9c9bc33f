// The firmware element inside a device model over an in-memory device:
// status from the version, type and encryption fields, the update worker and
// how its end reaches the device thread, the restricted paths of a device
// that needs an update, and the factory restore.

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "server/model/DeviceDescription.h"
#include "server/model/DeviceFamilies.h"
#include "server/model/DeviceModel.h"
#include "tests/model/FakeHardwareDevice.h"
#include "tests/model/ModelTestSupport.h"

using modeltest::ErrorCapture;

namespace {

using namespace std::chrono_literals;

// A device whose firmware interface records what it is asked and can hold an
// update until the test lets it go.
class FirmwareDevice : public FakeHardwareDevice
{
public:
    FirmwareDevice() : FakeHardwareDevice(0x100) {}

    uint32_t ProgressPercent() override { return progress.load(); }
    void UpdateFirmware(const std::vector<std::shared_ptr<FirmwareSegment>>& segments) override
    {
        {
            std::lock_guard lock(mutex);
            std::string names;
            for (const auto& segment : segments)
                names += (names.empty() ? "" : ",") + segment->name;
            calls.push_back("update " + names);
        }
        if (hold)
            gate.get_future().wait();
        if (!updateError.empty())
            throw std::runtime_error(updateError);
        progress = 100;
    }
    void RestoreFactoryDefaults() override
    {
        Record("restore");
        if (!restoreError.empty())
            throw std::runtime_error(restoreError);
    }
    void SetSampleRate(uint32_t rate) override { Record("rate " + std::to_string(rate)); }
    void SetClockSource(uint32_t source) override { Record("source " + std::to_string(source)); }
    void SendNotification(uint32_t value) override
    {
        Record("notify " + std::to_string(value));
        FakeHardwareDevice::SendNotification(value);
    }

    void Record(const std::string& call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    void WriteU16(size_t offset, uint16_t value)
    {
        memory.at(offset) = uint8_t(value);
        memory.at(offset + 1) = uint8_t(value >> 8);
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<uint32_t> progress{0};
    bool hold = false;
    std::promise<void> gate;
    std::string updateError;
    std::string restoreError;
};

// Versions at 0x10 and 0x12, the hardware type at 0x20, encryption at 0x30.
std::string description(const std::string& segments, const std::string& clockSources)
{
    return "<device><appspace appspace-size=\"0x100\" app-ofs=\"0\" appstorage-size=\"0\" flash-command=\"6\"/>"
           "<clocking><clock-source>" +
           clockSources +
           "</clock-source><sample-rate><enum value=\"48000\"/></sample-rate></clocking>"
           "<firmware start-notification=\"8\" stop-notification=\"9\">" +
           segments + "</firmware></device>";
}

const std::string kTwoSegments =
    "<segment name=\"App_Main\" nickname=\"Main\" version=\"1300\" file=\"main-1300.bin\">"
    "<version offset-bytes=\"0x10\" offset-bits=\"0\" bits=\"16\"/></segment>"
    "<segment name=\"App_Fpga\" nickname=\"FPGA\" version=\"50\" file=\"fpga_fp001054.bin\">"
    "<version offset-bytes=\"0x12\" offset-bits=\"0\" bits=\"16\"/></segment>";
const std::string kClockSources = "<enum value=\"S/PDIF\" option=\"2\"/><enum value=\"Internal\" option=\"7\"/>";

struct FirmwareModel
{
    explicit FirmwareModel(const std::string& segments = kTwoSegments, const std::string& sources = kClockSources)
    {
        file.Parse(description(segments, sources));
        model = createDeviceModel("Quindel", device);
        model->SetClassName("Quindel");
        model->ReadDeviceXml(file.Root(), items);
        firmware().SetWorkerEndNotifier([this] {
            std::lock_guard lock(endMutex);
            ++ends;
            endSignal.notify_all();
        });
    }

    Firmware& firmware() { return model->FirmwareFeature(); }
    std::string ReadStatus()
    {
        std::ostringstream stream;
        firmware().ReadStatus(stream, device);
        return stream.str();
    }
    std::string Set(const char* name, const char* value = "true")
    {
        const uint32_t id =
            name == std::string("update-firmware") ? firmware().Version().Id() + 3 : firmware().Version().Id() + 4;
        setItemValue(items, id, value);
        std::ostringstream stream;
        model->Update(stream, true);
        return stream.str();
    }
    // Waits for the worker's end signal, then lets the device thread take the
    // end through the firmware-progress event.
    std::string FinishUpdate(int endsBefore = 0)
    {
        std::unique_lock lock(endMutex);
        EXPECT_TRUE(endSignal.wait_for(lock, 10s, [&] { return ends > endsBefore; })) << "the worker never ended";
        lock.unlock();
        std::ostringstream stream;
        model->HandleEvent(stream, 7);
        return stream.str();
    }
    std::string Line(const ControlItem<XmlUint>& item, uint32_t value)
    {
        return "<item id=\"" + std::to_string(item.Id()) + "\" value=\"" + std::to_string(value) + "\"/>";
    }

    FirmwareDevice device;
    DeviceDescriptionFile file;
    std::unique_ptr<Dice3::DeviceModel> model;
    ItemList items;
    std::mutex endMutex;
    std::condition_variable endSignal;
    int ends = 0;
};

std::string line(uint32_t id, const std::string& value)
{
    return "<item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>";
}

} // namespace

TEST(FirmwareStatus, HardwareTypeVersionsAndEncryption)
{
    const std::string typed =
        "<segment name=\"App_Main\" version=\"1300\" file=\"main.bin\">"
        "<version offset-bytes=\"0x10\" bits=\"16\"/><type offset-bytes=\"0x20\" bits=\"8\"/></segment>"
        "<segment name=\"App_Fpga\" version=\"50\" file=\"fpga_fp001054.bin\"><version offset-bytes=\"0x12\" "
        "bits=\"16\"/></segment>"
        "<segment name=\"App_Velk\" version=\"60\" file=\"VelkFPGA.bin\"><version offset-bytes=\"0x14\" "
        "bits=\"16\"/></segment>";
    const struct
    {
        const char* name;
        std::string segments;
        uint8_t hardwareType;
        const char* version;
    } cases[] = {
        {"type 3 drops the fp001054 build", typed, 3, "1200/45"},
        {"type 4 drops the fp001054 build", typed, 4, "1200/45"},
        {"type 5 drops the VelkFPGA build", typed, 5, "1200/564"},
        {"no type field drops nothing", kTwoSegments + "<segment name=\"V\" file=\"VelkFPGA.bin\"/>", 3, "1200/564/0"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FirmwareModel m(c.segments);
        m.device.WriteU16(0x10, 1200);
        m.device.WriteU16(0x12, 0x1234); // only the low 12 bits count: 564
        m.device.WriteU16(0x14, 45);
        m.device.memory[0x20] = c.hardwareType;
        // Listed in segment order, a slash between, none at the end.
        EXPECT_NE(m.ReadStatus().find(line(m.firmware().Version().Id(), c.version)), std::string::npos);
        EXPECT_EQ(m.firmware().Version().Value(), c.version);
    }
}

TEST(FirmwareStatus, OutdatedOnlyForTheBuildTheDeviceRunsAndOnceTrueStaysTrue)
{
    const std::string encrypted = "<segment name=\"App_Main\" version=\"1300\" file=\"main.bin\" encrypted=\"true\">"
                                  "<version offset-bytes=\"0x10\" bits=\"16\"/>"
                                  "<encrypted offset-bytes=\"0x30\" bits=\"1\"/></segment>";
    {
        // The device runs the plain build: the encrypted file is not for it.
        FirmwareModel m(encrypted);
        m.device.WriteU16(0x10, 1);
        m.ReadStatus();
        EXPECT_FALSE(m.firmware().NeedsUpdate());
        m.device.memory[0x30] = 1;
        const uint32_t needsUpdate = m.firmware().NeedsUpdateValue().Id();
        EXPECT_EQ(m.ReadStatus(), line(needsUpdate, "true"));
        EXPECT_TRUE(m.firmware().NeedsUpdate());
        EXPECT_TRUE(m.model->FirmwareUpdatePendingOrBusy());
        // Current firmware later does not clear it for this model.
        m.device.WriteU16(0x10, 1300);
        EXPECT_EQ(m.ReadStatus(), line(m.firmware().Version().Id(), "1300"));
        EXPECT_TRUE(m.firmware().NeedsUpdate());
    }
    {
        // Without version fields the fallback (Moravel's system word) counts.
        FirmwareModel m("<segment name=\"App_Main\" version=\"2417\" file=\"main.bin\"/>");
        m.firmware().SetFallbackInstalledVersion(2417);
        m.ReadStatus();
        EXPECT_EQ(m.firmware().Version().Value(), "2417");
        EXPECT_FALSE(m.firmware().NeedsUpdate());
    }
}

TEST(FirmwareStatus, FieldsTheDeviceDoesNotAnswerForMakeNothingOutdated)
{
    FirmwareModel m;
    m.device.failRead = true;
    ErrorCapture errors;
    m.ReadStatus();
    EXPECT_NE(errors.Take().find("Error reading AppSpace region: "), std::string::npos);
    EXPECT_FALSE(m.firmware().NeedsUpdate());
    // Read later, the outdated segment counts.
    m.device.failRead = false;
    m.device.WriteU16(0x10, 1200);
    m.ReadStatus();
    EXPECT_TRUE(m.firmware().NeedsUpdate());
}

// At the mount, reads that fail for a moment (the device still starting)
// leave the versions unread: served, the device would show "0/0" until its
// next firmware event. The mount fails instead, to be tried again, whichever
// reads failed: a version, both, or the image after them.
TEST(FirmwareStatus, AMountWhoseReadsFailServesNothing)
{
    for (const int failing : {1, 2, 3})
    {
        SCOPED_TRACE(std::to_string(failing) + " reads failing");
        FirmwareModel m;
        m.device.WriteU16(0x10, 1300);
        m.device.WriteU16(0x12, 50);
        m.device.failReads = failing;
        ErrorCapture errors;
        std::ostringstream first;
        EXPECT_THROW(m.model->Initialise(first), std::exception);
        EXPECT_TRUE(m.device.writes.empty());

        // The next attempt, once the device answers, serves what it holds.
        FirmwareModel again;
        again.device.memory = m.device.memory;
        std::ostringstream lines;
        again.model->Initialise(lines);
        EXPECT_NE(lines.str().find(line(again.firmware().Version().Id(), "1300/50")), std::string::npos) << lines.str();
    }
}

TEST(FirmwareStatus, AnOutdatedDeviceIsServedRestricted)
{
    FirmwareModel m;
    m.device.WriteU16(0x10, 1200);
    m.device.WriteU16(0x12, 50);
    std::ostringstream first;
    m.model->Initialise(first);
    // Nothing was written to the device and its poll does nothing.
    EXPECT_TRUE(m.device.writes.empty());
    std::ostringstream bundle;
    m.model->WriteAllValues(bundle);
    // After quick start, which comes first in every bundle.
    EXPECT_EQ(bundle.str().find(line(m.model->QuickStartFeature().MsdMode().Id(), "false") +
                                line(m.firmware().Version().Id(), "1200/50")),
              0u)
        << bundle.str();
    EXPECT_NE(bundle.str().find(line(m.firmware().NeedsUpdateValue().Id(), "true")), std::string::npos);
    // Only firmware, state, clocking (and the Dante card) values.
    EXPECT_EQ(bundle.str().find("nickname"), std::string::npos);
    std::ostringstream poll;
    m.model->Poll(poll);
    EXPECT_EQ(poll.str(), "");
    EXPECT_TRUE(m.device.reads.size() <= 2u) << "only the firmware fields are read";
}

TEST(FirmwareUpdate, RequestedTwiceRunsOnceInOrderAndTheEndIsJoinedByTheDeviceThread)
{
    FirmwareModel m;
    m.device.WriteU16(0x10, 1200); // App_Main outdated, App_Fpga current
    m.device.WriteU16(0x12, 50);
    m.ReadStatus();
    m.device.hold = true;

    const uint32_t updateId = m.firmware().Version().Id() + 3;
    setItemValue(m.items, updateId, "true");
    setItemValue(m.items, updateId, "false"); // any value requests it
    std::ostringstream pass;
    m.model->Update(pass, true);
    EXPECT_TRUE(m.firmware().Busy());
    EXPECT_TRUE(m.model->FirmwareUpdatePendingOrBusy());
    // A request while busy is ignored.
    EXPECT_EQ(m.Set("update-firmware"), "");

    // Progress while busy: reported when it changes.
    m.device.progress = 40;
    std::ostringstream progress;
    m.model->HandleEvent(progress, 7);
    EXPECT_EQ(progress.str().find(m.Line(m.firmware().Progress(), 40)), 0u) << progress.str();

    m.device.gate.set_value();
    const std::string end = m.FinishUpdate();
    EXPECT_EQ(end.find(m.Line(m.firmware().Progress(), 100)), 0u) << end;
    EXPECT_FALSE(m.firmware().Busy());
    EXPECT_FALSE(m.firmware().HasWorker());
    // Start notification and the flash store first; one update of the
    // outdated segment only. The update ended with the device's reset, so
    // no stop notification follows it.
    EXPECT_EQ(m.device.Calls(), (std::vector<std::string>{"notify 8", "notify 6", "update App_Main"}));
    EXPECT_EQ(m.ends, 1);
}

TEST(FirmwareUpdate, AFailedUpdateReportsZeroKeepsNeedsUpdateAndASecondRequestRuns)
{
    FirmwareModel m;
    m.device.WriteU16(0x10, 1200);
    m.device.WriteU16(0x12, 50);
    m.ReadStatus();
    m.device.progress = 37; // where the update is when it fails
    m.device.updateError = "Error updating App_Main segment: Device returned an error: 1";
    m.device.hold = true;

    ErrorCapture errors;
    m.Set("update-firmware");
    std::ostringstream busy;
    m.model->HandleEvent(busy, 7);
    EXPECT_EQ(busy.str().find(m.Line(m.firmware().Progress(), 37)), 0u) << busy.str();
    m.device.gate.set_value();
    const std::string end = m.FinishUpdate();
    EXPECT_NE(
        errors.Take().find("Error updating firmware: Error updating App_Main segment: Device returned an error: 1"),
        std::string::npos);
    EXPECT_EQ(end.find(m.Line(m.firmware().Progress(), 0)), 0u) << end;
    EXPECT_TRUE(m.firmware().NeedsUpdate());
    EXPECT_FALSE(m.firmware().Busy());
    // The device was not reset: the stop notification takes it out of its
    // update mode.
    EXPECT_EQ(m.device.Calls(), (std::vector<std::string>{"notify 8", "notify 6", "update App_Main", "notify 9"}));

    // The next request starts a new worker.
    m.device.updateError.clear();
    m.device.hold = false;
    m.Set("update-firmware");
    EXPECT_TRUE(m.firmware().HasWorker());
    m.FinishUpdate(1);
    EXPECT_EQ(m.firmware().Progress().Value(), 100u);
    const auto calls = m.device.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "update App_Main"), 2);
}

TEST(FirmwareUpdate, AWorkerWhoseEndWasNotYetTakenIsJoinedBeforeTheNext)
{
    FirmwareModel m;
    m.device.WriteU16(0x10, 1200);
    m.ReadStatus();
    m.device.updateError = "erase failed";
    ErrorCapture quiet;
    m.Set("update-firmware");
    {
        std::unique_lock lock(m.endMutex);
        ASSERT_TRUE(m.endSignal.wait_for(lock, 10s, [&] { return m.ends == 1; }));
    }
    // No event was handled in between: the finished worker still exists.
    EXPECT_TRUE(m.firmware().HasWorker());
    m.device.updateError.clear();
    m.Set("update-firmware");
    m.FinishUpdate(1);
    EXPECT_FALSE(m.firmware().HasWorker());
}

TEST(FirmwareUpdate, DestructionJoinsARunningWorker)
{
    auto m = std::make_unique<FirmwareModel>();
    m->device.WriteU16(0x10, 1200);
    m->ReadStatus();
    m->device.hold = true;
    m->Set("update-firmware");
    ASSERT_TRUE(m->firmware().Busy());
    auto release = std::async(std::launch::async, [&] {
        // Let the worker go once the model is being torn down.
        std::this_thread::yield();
        m->device.gate.set_value();
    });
    m->model.reset(); // joins
    release.wait();
    EXPECT_EQ(m->ends, 1);
}

TEST(FactoryRestore, SetsRateAndInternalClockThenRestores)
{
    const struct
    {
        const char* name;
        std::string sources;
        std::string restoreError;
        std::vector<std::string> calls;
        std::string error;
    } cases[] = {
        {"the Internal entry's number", kClockSources, "", {"rate 48000", "source 7", "restore"}, ""},
        {"no Internal entry: source 0",
         "<enum value=\"S/PDIF\" option=\"2\"/>",
         "",
         {"rate 48000", "source 0", "restore"},
         ""},
        {"a failure is logged",
         kClockSources,
         "Couldn't find App_Settings segment",
         {"rate 48000", "source 7", "restore"},
         "Error restoring factory defaults: Couldn't find App_Settings segment"},
        {"an Internal entry that is not a number",
         "<enum value=\"Internal\" option=\"int\"/>",
         "",
         {"rate 48000"},
         "Error restoring factory defaults: Enum does not evaluate to uint"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FirmwareModel m(kTwoSegments, c.sources);
        m.device.WriteU16(0x10, 1300);
        m.device.WriteU16(0x12, 50);
        m.ReadStatus();
        m.device.restoreError = c.restoreError;
        ErrorCapture errors;
        m.Set("restore-factory", "false");
        EXPECT_EQ(m.device.Calls(), c.calls);
        const std::string logged = errors.Take();
        if (c.error.empty())
            EXPECT_EQ(logged, "");
        else
            EXPECT_NE(logged.find(c.error), std::string::npos) << logged;
        EXPECT_FALSE(m.firmware().Busy());
    }
}

TEST(FactoryRestore, IgnoredWhileAnUpdateRuns)
{
    FirmwareModel m;
    m.device.WriteU16(0x10, 1200);
    m.ReadStatus();
    m.device.hold = true;
    m.Set("update-firmware");
    m.Set("restore-factory");
    m.device.gate.set_value();
    m.FinishUpdate();
    const auto calls = m.device.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "restore"), 0);
    // Nor was it kept for later.
    std::ostringstream pass;
    m.model->Update(pass, false);
    const auto later = m.device.Calls();
    EXPECT_EQ(std::count(later.begin(), later.end(), "restore"), 0);
}
