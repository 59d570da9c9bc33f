#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "server/model/DeviceModel.h"

class HardwareDevice;

// The four device families; the class name of Classes.xml chooses one. They
// differ only in which presets reach which feature and in what their device
// notifications refresh.

// Notification group names of the device description files' "notifications"
// section that the families act on.
inline constexpr const char* kNotifyDimMute = "dim-mute";
inline constexpr const char* kNotifyMonitor = "monitor";
inline constexpr const char* kNotifyMonitorOther = "monitor-other";
inline constexpr const char* kNotifyInputGain = "input-gain";
inline constexpr const char* kNotifyInputOther = "input-other";
inline constexpr const char* kNotifyOutput = "output";
inline constexpr const char* kNotifyGlobal = "global";
inline constexpr const char* kNotifyDantePersist = "dante-persist";
inline constexpr const char* kNotifyDanteVolatile = "dante-volatile";
inline constexpr const char* kNotifyTemperature = "temperature";

// What the inputs re-read on a notification.
// Moravel: the mode and the switches whose rows say so.
inline constexpr uint32_t kMoravelInputOtherRefresh =
    InputRefreshMode | inputSwitchFlags(&InputSwitchRow::moravelInputOther);
inline constexpr uint32_t kVelkInputGainRefresh = InputRefreshGain;
// Every input setting but the gain (and the bit above the line-input
// reference, which no input reads).
inline constexpr uint32_t kVelkInputOtherRefresh = 0x3FEu;
inline constexpr uint32_t kVelkGlobalInputRefresh = InputRefreshLineInputRef;
static_assert(kMoravelInputOtherRefresh == 196 && kVelkInputOtherRefresh == 1022 && kVelkGlobalInputRefresh == 256);

// The answers the families share: presets reach the mixer and the outputs
// only, and no notification does anything.
class FamilyDeviceModel : public Dice3::DeviceModel
{
public:
    using Dice3::DeviceModel::DeviceModel;
    // Event 8: the family's action for each notified group.
    void HandleDeviceEvent(std::ostream& stream, uint32_t eventCode) final;
    bool PresetAppliesToMixer(const std::string& presetName) override;
    bool PresetAppliesToInputs(const std::string& presetName) override;
    bool PresetAppliesToOutputs(const std::string& presetName) override;
    bool PresetAppliesToMonitoring(const std::string& presetName) override;
    bool PresetAppliesToSettings(const std::string& presetName) override;

protected:
    virtual void GroupNotified(std::ostream& stream, const std::string& group) = 0;
};

namespace Quindel {
class DeviceModel : public FamilyDeviceModel
{
public:
    using FamilyDeviceModel::FamilyDeviceModel;

protected:
    void GroupNotified(std::ostream& stream, const std::string& group) override;
};
} // namespace Quindel

namespace QuindelUSB {
class DeviceModel : public FamilyDeviceModel
{
public:
    using FamilyDeviceModel::FamilyDeviceModel;

protected:
    void GroupNotified(std::ostream& stream, const std::string& group) override;
};
} // namespace QuindelUSB

namespace Velk {
class DeviceModel : public FamilyDeviceModel
{
public:
    using FamilyDeviceModel::FamilyDeviceModel;

protected:
    void GroupNotified(std::ostream& stream, const std::string& group) override;
};
} // namespace Velk

namespace Moravel {
class DeviceModel : public FamilyDeviceModel
{
public:
    using FamilyDeviceModel::FamilyDeviceModel;
    // The settings take part only in "Dual ADAT" (their S/PDIF mode).
    bool PresetAppliesToSettings(const std::string& presetName) override;

protected:
    void GroupNotified(std::ostream& stream, const std::string& group) override;
};
} // namespace Moravel

// The family model of a class name; throws "Unrecognised class name " + name.
std::unique_ptr<Dice3::DeviceModel> createDeviceModel(const std::string& className, HardwareDevice& device);
