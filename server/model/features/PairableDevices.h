#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include <juce_core/juce_core.h>

#include "server/model/AppSpace.h"
#include "server/model/AppSpaceFields.h"
#include "server/model/ClientControlValue.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"

// The heartbeat of a paired device: a thread that sends the device its
// heartbeat notification once per interval, the interval being what the
// device publishes in its application space (whole seconds).
//
// Threads: the device thread starts and stops it; the thread reads only the
// interval field (under the image's lock) and sends the notification. A stop
// request ends the running wait at once; the thread is joined before a
// restart and when the heartbeat goes.
class Heartbeat : public XmlElement, public juce::Thread, public ModelFeature
{
public:
    // An interval below this (a field that reads 0) would send back to back.
    static constexpr uint32_t kMinimumIntervalSeconds = 1;

    Heartbeat(XmlElement* parent, PalAppSpace& appSpace, DeviceNotifications& notifications);
    // Stops the thread and joins it.
    ~Heartbeat() override;

    const char* ElementName() const override { return "heartbeat"; }

    // "notification" and the child "interval-seconds".
    void ReadDeviceXml(XmlNode* node) override;
    void CheckFields(size_t imageSize) const;

    // Starts the thread; nothing when it runs. A thread still ending after
    // a stop request is joined first, so a running heartbeat results.
    void Start();
    // Asks the thread to end, without waiting for it.
    void RequestStop();
    bool IsBeating() const { return isThreadRunning() && !threadShouldExit(); }

    // The interval the thread waits, in milliseconds, for a field value.
    static int64_t IntervalMilliseconds(uint32_t fieldSeconds);

    uint32_t Notification() const { return m_notification; }
    const AppSpaceField& IntervalField() const { return m_intervalField; }

private:
    void run() override;
    // Waits `milliseconds` unless a stop request comes first; answers
    // whether the thread should go on.
    bool WaitInterval(int64_t milliseconds);

    PalAppSpace& m_appSpace;
    DeviceNotifications& m_notifications;
    uint32_t m_notification = 0;
    AppSpaceField m_intervalField;
};

// One "pairable-device": the paired state that clients see and set, written
// into the device's application space, and its heartbeat, which runs while
// the state is "Paired".
class PairableDevice : public XmlElement, public ClientControlValue::Listener
{
public:
    static constexpr const char* kPaired = "Paired";

    PairableDevice(XmlElement* parent, PalAppSpace& appSpace, DeviceNotifications& notifications);
    ~PairableDevice() override;

    const char* ElementName() const override { return "pairable-device"; }
    bool WriteChildren(std::ostream& stream) const override;

    void ReadDeviceXml(XmlNode* node);
    void CheckFields(size_t imageSize) const;
    // The value takes the next id, which the state list carries.
    void RegisterItems(ItemList& items);

    // Re-reads the state from the device; a changed state reaches the
    // listeners (the device object reports it, this starts or stops the
    // heartbeat).
    void RefreshPairedState(HardwareDevice& device);

    // ClientControlValue::Listener: writes the state's number and starts or
    // stops the heartbeat.
    void ValueChanged(ClientControlValue& value) override;

    ClientControlValueOfType<std::string>& PairedState() { return m_pairedState; }
    const EnumList& States() const { return m_states; }
    Heartbeat& HeartbeatThread() { return m_heartbeat; }

private:
    PalAppSpace& m_appSpace;
    EnumList m_states;
    ClientControlValueOfType<std::string> m_pairedState;
    Heartbeat m_heartbeat;
    AppSpaceField m_field;
};

// The element "pairable-devices": the devices the interface pairs with.
class PairableDevices : public XmlElement, public ModelFeature
{
public:
    PairableDevices(XmlElement* parent, PalAppSpace& appSpace, DeviceNotifications& notifications);

    const char* ElementName() const override { return "pairable-devices"; }
    // Always with an end tag.
    void Write(std::ostream& stream, bool withChildren) const override;

    // ModelFeature: a pairable device for every "pairable-device" child.
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    void CheckFields(size_t imageSize) const;

    // Every pairable device re-reads its state.
    void RefreshPairedStates(HardwareDevice& device);

    size_t Count() const { return m_devices.size(); }
    PairableDevice& At(size_t index) { return *m_devices.at(index); }

private:
    PalAppSpace& m_appSpace;
    DeviceNotifications& m_notifications;
    std::vector<std::unique_ptr<PairableDevice>> m_devices;
};
