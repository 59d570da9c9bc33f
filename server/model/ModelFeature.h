#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "server/model/XmlElement.h"

class BasicControlItem;
class HardwareDevice;
class PalAppSpace;

// A device's item list: index = item id; empty entries for read-only items
// and reserved ids. Does not own the items.
using ItemList = std::vector<BasicControlItem*>;

// Configuration, items and value bundle of a feature element.
class ModelFeature
{
public:
    virtual ~ModelFeature() = default;
    // Configures the feature from its section of the device description file.
    virtual void ReadDeviceXml(XmlNode*) {}
    // Gives the feature's control items their ids.
    virtual void RegisterItems(ItemList&) {}
    // Writes one value line per item (the full value bundle).
    virtual void WriteValues(std::ostream&) {}
};

// A feature that talks to the hardware.
class HardwareUpdateable
{
public:
    virtual ~HardwareUpdateable() = default;
    // Writes the whole state once after mounting and clears the flags.
    virtual void WriteToHardware(HardwareDevice&) {}
    // Re-reads state after a device event; writes value lines for what changed.
    virtual void RefreshFromHardware(std::ostream&, HardwareDevice&, uint32_t /*flags*/) {}
    // Loads the item values from the application-space image.
    virtual void ReadFromAppSpace(PalAppSpace&, HardwareDevice&) {}
    // Writes changed values to the device and writes their value lines.
    virtual void Update(std::ostream&, HardwareDevice&) {}
    // Writes the feature's defaults into a freshly built App Storage block.
    virtual void StoreDefaults(PalAppSpace&) {}
};

// A feature that takes part in device snapshots.
class Snapshotable
{
public:
    virtual ~Snapshotable() = default;
    virtual void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) = 0;
    virtual void LoadSnapshot(const tinyxml2::XMLElement* element) = 0;
};

// A feature that named presets can change.
class Presetable
{
public:
    virtual ~Presetable() = default;
    virtual void ApplyPreset(const std::string& className, const std::string& modelName,
                             const std::string& presetName) = 0;
};

// The owner of a control item whose tag class is Item; called after a client
// set the item. Every item derives from its (empty) tag class, so the
// argument identifies the item and one owner can implement one agent per tag.
template <typename Item>
class IItemAgent
{
public:
    virtual void ItemChanged(Item&) {}
    // Whether a client's set that repeats the item's value still reaches
    // ItemChanged (a none over a source held for another band, which the
    // item reports as none, drops the held one).
    virtual bool HearsRepeatedSet(const Item&) const { return false; }

protected:
    ~IItemAgent() = default;
};
