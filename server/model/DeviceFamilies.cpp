#include "server/model/DeviceFamilies.h"

#include <stdexcept>

#include "server/model/DeviceDescription.h"

// ---- Shared answers ----

void FamilyDeviceModel::HandleDeviceEvent(std::ostream& stream, uint32_t eventCode)
{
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
bool FamilyDeviceModel::PresetAppliesToSettings(const std::string&)
{
    return false;
}

// ---- Notifications per family ----

void Quindel::DeviceModel::GroupNotified(std::ostream& stream, const std::string& group)
{
    if (group == cNotifyDimMute || group == cNotifyMonitor)
        RefreshMonitoring(stream, 0);
}

void QuindelUSB::DeviceModel::GroupNotified(std::ostream& stream, const std::string& group)
{
    if (group == cNotifyDimMute)
    {
        RefreshMonitoring(stream, 0);
        PollPowerMode(stream);
    }
    else if (group == cNotifyMonitor)
        RefreshMonitoring(stream, 0);
}

void Moravel::DeviceModel::GroupNotified(std::ostream& stream, const std::string& group)
{
    if (group == cNotifyDimMute || group == cNotifyMonitor || group == cNotifyMonitorOther)
    {
        RefreshMonitoring(stream, 0);
        RefreshOutputs(stream, 0);
    }
    else if (group == cNotifyInputOther)
        RefreshInputs(stream, cMoravelInputOtherRefresh);
}

void Velk::DeviceModel::GroupNotified(std::ostream& stream, const std::string& group)
{
    if (group == cNotifyInputGain)
        RefreshInputs(stream, cVelkInputGainRefresh);
    else if (group == cNotifyInputOther)
        RefreshInputs(stream, cVelkInputOtherRefresh);
    else if (group == cNotifyOutput)
    {
        RefreshMonitoring(stream, 0);
        RefreshOutputs(stream, 0);
    }
    else if (group == cNotifyGlobal)
    {
        RefreshSettings(stream, 0);
        RefreshInputs(stream, cVelkGlobalInputRefresh);
        RefreshOutputs(stream, 0);
        RereadPairableDevices();
    }
    else if (group == cNotifyDantePersist)
        RefreshDantePreferredMaster(stream);
    else if (group == cNotifyDanteVolatile)
        RefreshDanteCard(stream, 0);
    else if (group == cNotifyTemperature)
        PollPowerMode(stream);
}

// ---- Presets per family ----

bool Moravel::DeviceModel::PresetAppliesToSettings(const std::string& presetName)
{
    return presetName == "Dual ADAT";
}

std::unique_ptr<Dice3::DeviceModel> createDeviceModel(const std::string& className, HardwareDevice& device)
{
    const auto family = deviceFamilyForClass(className);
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
    throw std::runtime_error("Unrecognised class name " + className);
}
