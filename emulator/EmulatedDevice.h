#pragma once

// One emulated audio interface: its application space (with the Dante and
// temperature images), router tables per sample-rate band, mixer gains, peak
// meters, non-volatile memory segments and clock lock, and the device
// commands that reach it. Flash contents and router tables are kept in files
// of the device's state folder, so they survive re-plugging and a restart of
// the emulator; everything else starts afresh at power-up, with the
// application space reloaded from the device's flash copy. The commands'
// bytes are decoded and encoded by DeviceCommandServer; this class holds
// what they read and change.
//
// Not thread-safe: the emulator calls it under its own mutex.

#include "emulator/DeviceCommandServer.h"
#include "emulator/ModelDefinition.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

// The clock state of the root driver a device sits behind.
struct ClockContext
{
    uint32_t sampleRate = 48000;
    uint32_t clockSource = 0;
};

// Faults the emulator injects into a device's own behaviour.
struct DeviceFaults
{
    bool eraseNeverCompletes = false;
    bool crcMismatch = false;
};

class EmulatedDevice : private DeviceCommandServer
{
public:
    EmulatedDevice(ModelDefinition definition, std::filesystem::path stateFolder);

    const ModelDefinition& model() const { return m_model; }
    const std::filesystem::path& stateFolder() const { return m_stateFolder; }

    // A twin of this device as it stands (application space, router, mixer,
    // flash) that keeps what is written to it in `stateFolder`: a second
    // reader can take in what the device holds without changing it.
    EmulatedDevice twin(std::filesystem::path stateFolder) const;

    // One device command. `answerCapacity` is the largest answer the caller
    // takes; longer answers are cut to it.
    CommandResult command(uint16_t category, uint16_t command, const uint8_t* request, size_t size,
                          size_t answerCapacity, const ClockContext& clock, const DeviceFaults& faults);

    // Power-up: the application space from the flash copy (or defaults), the
    // installed firmware versions, meters and mixer cleared.
    void powerUp();

    // Front panel and test access.
    const std::vector<uint8_t>& appSpace() const { return m_appSpace; }
    // Writes `bits` bits at (offset, bitOffset); false when outside the image.
    bool writeField(const FieldLocation& field, uint32_t value);
    bool writeAppSpace(uint32_t offset, const std::vector<uint8_t>& bytes);
    // The temperature image (read with application command 11); false when
    // the bytes do not lie inside it.
    bool writeTemperature(uint32_t offset, const std::vector<uint8_t>& bytes);
    // The Dante card's image (application commands 7 and 8); false when
    // outside it.
    bool writeDante(uint32_t offset, const std::vector<uint8_t>& bytes);
    void setMeter(size_t index, uint32_t value);
    void setAllMeters(uint32_t value);
    bool locked() const { return m_locked; }
    void setLocked(bool locked) { m_locked = locked; }
    const std::vector<uint32_t>& routes(int band) const { return m_routes.at(size_t(band)); }
    const std::vector<uint8_t>& segment(size_t index) const { return m_segments.at(index); }
    int16_t gain(size_t mix, size_t input) const;
    uint32_t installedVersion(size_t segment) const { return m_versions.at(segment); }
    // Makes every segment the description lists run an older firmware:
    // `version`, or one below the description's version when not given.
    void installOutdatedFirmware(std::optional<uint32_t> version);

    // The version a programmed image carries, by this emulator's convention:
    // an image that starts with "KESTROVAN-FIRMWARE " and holds " version=N"
    // on that first line runs version N after the next reset.
    static std::optional<uint32_t> imageVersion(const std::vector<uint8_t>& image);

    // The application space's copy in flash: written by the flash command.
    void storeFlashCopy();

private:
    // The device's side of the commands (DeviceCommandServer).
    bool supportsCategory(uint16_t category) const override;
    SystemInformation systemInformation() const override;
    MeterCapabilities meterCapabilities() const override;
    std::optional<std::vector<uint32_t>> readPeaks(size_t first, size_t count, bool clear) override;
    MixerCapabilities mixerCapabilities() const override;
    std::optional<std::vector<int16_t>> readGains(size_t start, size_t count) override;
    bool writeGains(size_t start, const std::vector<int16_t>& gains) override;
    RouterCapabilities routerCapabilities() const override;
    std::optional<std::vector<uint32_t>> readRoutes(uint8_t band, size_t first, size_t count) override;
    bool writeRoutes(uint8_t band, size_t first, const std::vector<uint32_t>& routes) override;
    uint32_t nvmSize() const override;
    uint32_t segmentCount() const override;
    SegmentInformation segmentInformation(uint32_t index) const override;
    void eraseSegment(uint32_t index) override;
    uint8_t eraseProgress(uint32_t index) override;
    uint32_t programSegment(uint32_t index, uint32_t offset, const uint8_t* data, size_t size) override;
    std::optional<std::vector<uint8_t>> readSegment(uint32_t index, uint32_t offset, uint32_t length) override;
    std::optional<SegmentCrc> segmentCrc(uint32_t index, uint32_t offset, uint32_t crcSoFar,
                                         uint32_t remaining) override;
    ClockStatus clockStatus() const override;
    std::vector<uint8_t>* image(Image which) override;
    std::optional<uint32_t> notification(uint32_t value) override;
    std::optional<std::pair<uint32_t, uint32_t>> identity() const override;

    void loadState();
    void saveSegment(size_t index, size_t offset, size_t length);
    void saveRoutes(int band);
    void saveVersions();
    int findSegment(const std::string& name) const;
    void applyReportedFields();

    ModelDefinition m_model;
    std::filesystem::path m_stateFolder;

    std::vector<uint8_t> m_appSpace;
    std::vector<uint8_t> m_dante;
    std::vector<uint8_t> m_temperature;
    std::array<std::vector<uint32_t>, 3> m_routes;
    std::vector<int16_t> m_gains;      // mix-major: mix * inputs + input
    std::vector<uint32_t> m_meters;    // current levels
    std::vector<uint32_t> m_heldPeaks; // highest level since the last clear
    std::vector<std::vector<uint8_t>> m_segments;
    std::vector<uint32_t> m_versions; // installed firmware per segment
    std::vector<bool> m_programmed;   // written since its last erase
    std::vector<std::chrono::steady_clock::time_point> m_eraseStarted;
    std::vector<bool> m_erasing;
    bool m_locked = true;
    // The root driver's clock and the injected faults of the command being
    // served.
    ClockContext m_commandClock;
    DeviceFaults m_commandFaults;
};

} // namespace emulator
