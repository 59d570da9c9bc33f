/*
 * Creates the device model for a class name and decides what each family re-reads when its device
 * reports a change. An event passes from HandleDeviceEvent through the notified groups to the
 * family's GroupNotified, which calls the refresh functions with the caller's stream. The preset
 * answers are shared defaults that a family overrides where it differs.
 */
#include "server/model/DeviceFamilies.h"

#include <stdexcept>

#include "server/model/DeviceDescription.h"

// ---- Shared answers ----

void FamilyDeviceModel::HandleDeviceEvent(std::ostream& stream, uint32_t eventCode)
{
    // Other event codes end here without effect. The function is final, so a family can vary only
    // its reaction to a group.
    if (eventCode != 8)
        return;
    ForEachNotifiedGroup([&](const std::string& group) { GroupNotified(stream, group); });
}

bool FamilyDeviceModel::PresetAppliesToMixer(const std::string&)
{
    return true;
}
bool FamilyDeviceModel::PresetAppliesToInputs(const std::string&)
{
    return false;
}
bool FamilyDeviceModel::PresetAppliesToOutputs(const std::string&)
{
    return true;
}
bool FamilyDeviceModel::PresetAppliesToMonitoring(const std::string&)
{
    return false;
}
// Moravel overrides this answer for one preset.
bool FamilyDeviceModel::PresetAppliesToSettings(const std::string&)
{
    return false;
}

// ---- Notifications per family ----

void Quindel::DeviceModel::GroupNotified(std::ostream& stream, const std::string& group)
{
    if (group == kNotifyDimMute || group == kNotifyMonitor)
        RefreshMonitoring(stream, 0);
}

// Differs from Quindel only in that "dim-mute" also polls the power mode.
void QuindelUSB::DeviceModel::GroupNotified(std::ostream& stream, const std::string& group)
{
    if (group == kNotifyDimMute)
    {
        RefreshMonitoring(stream, 0);
        PollPowerMode(stream);
    }
    else if (group == kNotifyMonitor)
        RefreshMonitoring(stream, 0);
}

void Moravel::DeviceModel::GroupNotified(std::ostream& stream, const std::string& group)
{
    if (group == kNotifyDimMute || group == kNotifyMonitor || group == kNotifyMonitorOther)
    {
        RefreshMonitoring(stream, 0);
        RefreshOutputs(stream, 0);
    }
    else if (group == kNotifyInputOther)
        RefreshInputs(stream, kMoravelInputOtherRefresh);
}

// The input masks overlap: "input-other" passes 1022, bits 1 to 9, which includes the 256 (bit 8)
// that "global" passes. Bit 0 is left to "input-gain". A group that matches no branch is ignored.
void Velk::DeviceModel::GroupNotified(std::ostream& stream, const std::string& group)
{
    if (group == kNotifyInputGain)
        RefreshInputs(stream, kVelkInputGainRefresh);
    else if (group == kNotifyInputOther)
        RefreshInputs(stream, kVelkInputOtherRefresh);
    else if (group == kNotifyOutput)
    {
        RefreshMonitoring(stream, 0);
        RefreshOutputs(stream, 0);
    }
    else if (group == kNotifyGlobal)
    {
        RefreshSettings(stream, 0);
        RefreshInputs(stream, kVelkGlobalInputRefresh);
        RefreshOutputs(stream, 0);
        RereadPairableDevices();
    }
    else if (group == kNotifyDantePersist)
        RefreshDantePreferredMaster(stream);
    else if (group == kNotifyDanteVolatile)
        RefreshDanteCard(stream, 0);
    else if (group == kNotifyTemperature)
        PollPowerMode(stream);
}

// ---- Presets per family ----

bool Moravel::DeviceModel::PresetAppliesToSettings(const std::string& presetName)
{
    // Compared exactly, including case and the space.
    return presetName == "Dual ADAT";
}

std::unique_ptr<Dice3::DeviceModel> createDeviceModel(const std::string& className, HardwareDevice& device)
{
    const auto family = deviceFamilyForClass(className);
    // An unknown name must stop here, since dereferencing an empty optional is undefined.
    if (!family)
        throw std::runtime_error("Unrecognised class name " + className);
    switch (*family)
    {
    case DeviceFamily::Quindel:
        return std::make_unique<Quindel::DeviceModel>(device);
    case DeviceFamily::QuindelUSB:
        return std::make_unique<QuindelUSB::DeviceModel>(device);
    case DeviceFamily::Velk:
        return std::make_unique<Velk::DeviceModel>(device);
    case DeviceFamily::Moravel:
        return std::make_unique<Moravel::DeviceModel>(device);
    }
    // The switch returns for all four families; this line covers a value outside the enumeration
    // and keeps the function from ending without a result.
    throw std::runtime_error("Unrecognised class name " + className);
}
