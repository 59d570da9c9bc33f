#pragma once

#include <filesystem>
#include <string>

namespace platform {

// This machine's identifier, the same text in every program on the machine:
// the string value MachineGuid of HKLM\SOFTWARE\Microsoft\Cryptography in the
// registry store when it is set; otherwise the systemd machine id of
// `machineIdFile` (32 hexadecimal digits) written in GUID form, lower case,
// 8-4-4-4-12 digits. The value's bytes are taken as stored, without the
// terminating zero and any further trailing zero bytes. Empty when neither
// source gives a usable identifier, or when the registry value is longer than
// 1024 bytes.
std::string readMachineGuid(const std::filesystem::path& machineIdFile = "/etc/machine-id");

// The identifier of a systemd machine-id file in GUID form, or empty when the
// file is missing or does not hold 32 hexadecimal digits.
std::string machineIdFromFile(const std::filesystem::path& machineIdFile);

constexpr const char* kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";
constexpr const char* kMachineGuidValue = "MachineGuid";

} // namespace platform
