#pragma once

// What the emulator knows about one model of interface: the part taken from
// the model's device description file (application-space sizes, notification
// groups, router and mixer sizes, where firmware versions are reported) and
// the part the description does not hold, from a small profile file next to
// the emulator (product id or Thunderbolt identity, serial number, memory
// segments and their firmware versions, meters, clock state).
//
// Profile file "<model name>.profile": one "key = value" per line, '#'
// starts a comment. Keys:
//   product-id = 0x8210            USB product id; 2 for Thunderbolt models
//   identity = 1 2                 Thunderbolt identity: range and id
//   interface-class = 1            which of the driver's three interface classes (0-2)
//   serial = ABC123                serial text stored in the "App_Env" segment
//   factory-serial = 123456        the serial number in the system information
//   system-info-word = 0x0123      system information word (offset 8)
//   system-info-long = 0           system information long (offset 48)
//   meters = 40                    number of peak meters
//   meter-bits = 24                significant bits of a meter value
//   mixes / mixer-inputs / gain-shift / mixer-third / mixer-flags
//                                  mixer capabilities (mixes and inputs default
//                                  to the description's "mixer" section)
//   sample-rate = 48000, clock-source = 1, locked = 1
//   sample-rates = 44100 48000 ...  rates the driver accepts
//   buffer-size = 256, min-buffer-size = 32, max-buffer-size = 2048
//   segment = <name> <size> [version=<n>] [encrypted=<0|1>]
//                                  one memory segment, in order
//   erase-ms = 300                 how long an erase takes
//   hardware-type = 3              value of the firmware "type" field
//   appspace = <offset> <hex bytes> initial application-space bytes
//   temperature = <offset> <hex bytes> initial temperature-image bytes
//   dante = <offset> <hex bytes>   initial bytes of the Dante card's image

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

// A bit field of the application space.
struct FieldLocation
{
    uint32_t offset = 0;
    uint32_t bitOffset = 0;
    uint32_t bits = 0;
};

struct NotificationGroup
{
    std::string name;
    uint32_t mask = 0;
};

// One set of front-panel monitor controls ("monitoring" section, a
// "hardware-controls" group): the knob's field and the switches' bits.
struct MonitorControlGroup
{
    FieldLocation gain;
    FieldLocation dim;
    FieldLocation mute;
    std::optional<FieldLocation> altEnable;
    std::optional<FieldLocation> alt;
    // The knob's field holds a signed 16-bit level in dB ("velk"), else an
    // attenuation in dB.
    bool signedLevel = false;
};

struct SegmentDefinition
{
    std::string name;
    uint32_t size = 0;
    uint32_t version = 0;         // installed firmware version
    uint32_t expectedVersion = 0; // the version of the file the description lists
    bool encrypted = false;
    std::optional<FieldLocation> versionField;
    std::optional<FieldLocation> encryptedField;
};

struct ModelDefinition
{
    std::string modelName;

    // From the device description file.
    uint32_t appSpaceSize = 0;
    uint32_t appStorageOffset = 0;
    uint32_t appStorageSize = 0;
    uint32_t flashCommand = 0;
    uint32_t danteSize = 0;
    uint32_t temperatureSize = 0;
    std::array<uint32_t, 3> routerSizes{0, 0, 0};
    // The router a new device leaves the factory with, per band: every record
    // channel fed from its default input, then the loopback channels fed from
    // the first playback channels (from the "inputs" and "record-outputs"
    // sections). Shorter than the band's table; the rest is 0.
    std::array<std::vector<uint32_t>, 3> factoryRoutes;
    std::vector<NotificationGroup> groups;
    std::optional<FieldLocation> hardwareTypeField;
    std::vector<MonitorControlGroup> monitorGroups;
    std::optional<FieldLocation> talkbackSwitch;

    // From the profile (or derived).
    uint32_t productId = 2;
    uint32_t identityRange = 0;
    uint32_t identityId = 0;
    uint32_t interfaceClass = 0;
    std::string serial;
    uint32_t factorySerial = 0;
    uint16_t systemInfoWord = 0;
    uint32_t systemInfoLong = 0;
    uint16_t meterCount = 0;
    uint8_t meterBits = 24;
    uint8_t mixes = 0;
    uint8_t mixerInputs = 0;
    uint8_t mixerThird = 0;
    uint8_t gainShift = 14;
    uint32_t mixerFlags = 0;
    uint32_t sampleRate = 48000;
    uint32_t clockSource = 0;
    bool locked = true;
    std::vector<uint32_t> sampleRates{44100, 48000, 88200, 96000, 176400, 192000};
    uint32_t bufferSize = 256;
    uint32_t minBufferSize = 32;
    uint32_t maxBufferSize = 2048;
    std::vector<SegmentDefinition> segments;
    uint32_t eraseMillis = 300;
    uint32_t hardwareType = 0;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> initialAppSpace;
    // What the temperature image holds at power-up ("temperature" lines).
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> initialTemperature;
    // What the Dante card's image holds at power-up ("dante" lines).
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> initialDante;
    // The heartbeat notifications of the pairable devices (description).
    std::vector<uint32_t> heartbeatNotifications;

    bool thunderbolt() const { return productId == 2; }
    const NotificationGroup* findGroup(const std::string& name) const;
};

// The front panel's knob of a group: the field value of a level in dB, and
// the notification group in which the unit reports a turn (empty when the
// description has none).
uint32_t knobFieldValue(const MonitorControlGroup& group, double decibels);
std::string knobNotificationGroup(const ModelDefinition& model);

// Reads "<model>.xml" from `descriptionsFolder` and "<model>.profile" from
// `profilesFolder`. Throws std::runtime_error naming the file and the fault.
ModelDefinition loadModelDefinition(const std::string& modelName, const std::filesystem::path& descriptionsFolder,
                                    const std::filesystem::path& profilesFolder);

// The same from texts (for tests and fixtures).
ModelDefinition parseModelDefinition(const std::string& modelName, const std::string& descriptionXml,
                                     const std::string& profileText);

} // namespace emulator
