#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/model/AppSpaceFields.h"

// One firmware image of a device: which non-volatile memory segment it goes
// to, the file that holds it and where the device reports what it runs.
// The firmware feature knows it as Firmware::Segment.
struct FirmwareSegment
{
    std::string name;     // the device's NVM segment name
    std::string nickname; // shown in messages
    std::wstring file;    // file name inside the firmware folder
    uint32_t installed = 0;
    uint32_t expected = 0;
    bool deviceEncrypted = false;
    bool encrypted = false;
    std::optional<AppSpaceField> versionField;
    std::optional<AppSpaceField> encryptedField;
};
