#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include <filesystem>

#include "server/model/ClientControlValue.h"
#include "server/model/DeviceModel.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlDeviceClasses.h"

namespace Pal2 {
class DeviceDelegate;
}

// A device object as the device manager sees it.
class GenericDevice
{
public:
    GenericDevice();
    virtual ~GenericDevice() = default;
    GenericDevice(const GenericDevice&) = delete;
    GenericDevice& operator=(const GenericDevice&) = delete;

    // Before a batch of client sets.
    virtual void BeginSet() {}
    // A client's set of one item; false only when the item refused the value.
    virtual bool SetItemValue(uint32_t itemId, const std::string& text) = 0;
    // The update pass after a batch of sets; writes the changed items' lines.
    virtual void ApplyChanges(std::ostream& stream) = 0;
    // What a client's set of the item costs the device thread, in sets of a
    // plain item; the device manager's budget per pass counts it.
    virtual std::size_t ItemCost(uint32_t itemId) const
    {
        (void)itemId;
        return 1;
    }
    virtual void Poll(std::ostream& stream) = 0;
    virtual void WriteDescription(std::ostream& stream) = 0;
    // The full value bundle <set devid="N">...</set>.
    virtual void WriteValues(std::ostream& stream) = 0;
    virtual void Initialise(std::ostream& stream) = 0;

    uint32_t DeviceId() const { return m_deviceId; }

private:
    uint32_t m_deviceId;
};

// A device object over the platform library's device.
class Dice3Device : public GenericDevice
{
public:
    // Loads the device description file and builds the model; false (with
    // the error logged) when the file cannot be loaded or is invalid. A file
    // the process could not open for want of descriptors or memory throws
    // (FileLoadError), so that the mount is tried again.
    virtual bool Load() = 0;
    virtual bool IsDevice(const Pal2::DeviceDelegate* delegate) const = 0;
    virtual void HandleDeviceEvent(std::ostream& stream, uint32_t eventCode) = 0;
    virtual Pal2::DeviceDelegate* DeviceDelegate() const = 0;
    // Stores a pending flash store when it is due, or at once when `force`
    // (the server is stopping); answers whether a store still waits.
    virtual bool StoreStateIfDue(bool force) = 0;
    // Tries again the writes the device refused once their pause is over;
    // answers whether writes still wait.
    virtual bool RetryRefusedWrites(std::ostream& stream) = 0;
};

class Dice3DeviceImpl final : public Dice3Device, public ClientControlValue::Listener
{
public:
    // Throws "Unrecognised class name " + name for a class the server does
    // not know. `hardware` is the delegate's hardware view; tests give their own.
    // The description file is "<model name>.xml" in `folder`.
    Dice3DeviceImpl(const std::string& className, Pal2::DeviceDelegate* delegate, HardwareDevice& hardware,
                    std::filesystem::path folder = devicesFolder());
    Dice3DeviceImpl(const std::string& className, Pal2::DeviceDelegate& delegate,
                    std::filesystem::path folder = devicesFolder());
    ~Dice3DeviceImpl() override;

    void BeginSet() override;
    bool SetItemValue(uint32_t itemId, const std::string& text) override;
    void ApplyChanges(std::ostream& stream) override;
    std::size_t ItemCost(uint32_t itemId) const override { return m_model->ItemCost(itemId); }
    void Poll(std::ostream& stream) override;
    void WriteDescription(std::ostream& stream) override;
    void WriteValues(std::ostream& stream) override;
    void Initialise(std::ostream& stream) override;

    bool Load() override;
    // Builds the model from a description already in memory (tests, tools).
    bool LoadFromText(const std::string& text, const std::string& modelName);
    bool IsDevice(const Pal2::DeviceDelegate* delegate) const override { return delegate == m_delegate; }
    void HandleDeviceEvent(std::ostream& stream, uint32_t eventCode) override;
    Pal2::DeviceDelegate* DeviceDelegate() const override { return m_delegate; }
    bool StoreStateIfDue(bool force) override;
    bool RetryRefusedWrites(std::ostream& stream) override;

    // ClientControlValue::Listener
    void ValueChanged(ClientControlValue& value) override;

    Dice3::DeviceModel& Model() { return *m_model; }
    const ItemList& Items() const { return m_items; }

private:
    void Build(XmlNode* root, const std::string& modelName);
    void TakePendingReport(std::ostream& stream);

    Pal2::DeviceDelegate* m_delegate; // owned by the device manager
    HardwareDevice& m_hardware;
    std::unique_ptr<Dice3::DeviceModel> m_model;
    ItemList m_items;
    std::ostringstream m_pendingReport;
    // Items whose client set the batch refused, answered after its pass.
    std::vector<const BasicControlItem*> m_refusedItems;
    std::string m_className;
    std::filesystem::path m_folder;
};

// Creates the device object for a class, or nothing (with the error logged
// as "Error creating device: " + reason).
std::unique_ptr<Dice3Device> createDevice(const std::string& className, Pal2::DeviceDelegate& delegate,
                                          const std::filesystem::path& folder = devicesFolder());
