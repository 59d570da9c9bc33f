#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "server/model/AppSpaceFields.h"
#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"
#include "server/model/features/HardwareControls.h"

class AppStorage;
class Output;
class Outputs;
class PalAppSpace;

// Which hardware-control group controls which output: entry i is the group
// of output i (its position in the output list), a negative entry or an
// output past the end means none.
using OutputMapping = std::vector<int16_t>;

class MonitorGroupPairs;

// One selectable pair of analogue outputs under flexible monitoring: when
// selected, both follow hardware-control group 0.
class MonitorGroupPair : public XmlElement, public ModelFeature, public IItemAgent<MonitorGroupControlItem>
{
public:
    using SelectedItem = TControlItem<XmlBool, MonitorGroupControlItem, cXmlName_Selected>;

    MonitorGroupPair(MonitorGroupPairs& owner, uint32_t number);

    const char* ElementName() const override { return "monitor-group-pair"; }
    bool WriteChildren(std::ostream& stream) const override;
    void RegisterItems(ItemList& items) override { m_selected.RegisterItem(items); }
    void WriteValues(std::ostream& stream) override { m_selected.WriteValue(stream); }

    // The item's flag goes with the element's.
    bool TestAndClearDirty() override;

    void ItemChanged(MonitorGroupControlItem&) override;

    SelectedItem& Selected() { return m_selected; }
    const SelectedItem& Selected() const { return m_selected; }
    uint32_t Number() const { return m_number; }

private:
    MonitorGroupPairs& m_owner;
    uint32_t m_number;
    SelectedItem m_selected;
};

// The monitor group pairs of flexible monitoring: one per eligible even
// analogue output (not a headphone or monitor output). The selection is a
// bit mask, bit k for pair k, kept in the App Storage monitor word.
class MonitorGroupPairs : public XmlElement, public ModelFeature, public HardwareUpdateable, public Snapshotable
{
public:
    using SelectionCallback = std::function<void(const OutputMapping&, bool applyMute)>;

    MonitorGroupPairs(XmlElement* parent, Outputs& outputs, AppStorage& storage, SelectionCallback callback);
    ~MonitorGroupPairs() override;

    const char* ElementName() const override { return "monitor-group-pairs"; }
    bool WriteChildren(std::ostream& stream) const override;

    // Creates the pairs over the outputs read so far.
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;

    void WriteToHardware(HardwareDevice&) override { ClearDirty(); }
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;

    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    // The mapping of a selection: outputs 0-5 to groups 0, 0, 1, 1, 2, 2,
    // the outputs of each selected pair to group 0.
    OutputMapping MappingOf(uint16_t mask) const;
    // Shows the selection in the items (without marking them) and applies
    // its mapping.
    void ApplySelection(uint16_t mask);
    // A client's choice for pair k; answers whether the selection changed.
    bool SelectPair(uint32_t pair, bool selected);
    uint16_t SelectionMask() const;

    size_t Count() const { return m_pairs.size(); }
    MonitorGroupPair* Pair(size_t index) const { return index < m_pairs.size() ? m_pairs[index].get() : nullptr; }

private:
    std::vector<std::unique_ptr<MonitorGroupPair>> m_pairs;
    Outputs& m_outputs;
    AppStorage& m_storage;
    SelectionCallback m_selectionCallback;
};

// Decides which analogue outputs follow the front-panel monitor controls:
// either by named monitor presets (the preset number is kept in App
// Storage), or by flexible monitoring, where the user selects pairs of
// outputs to join the main monitor group. Owns the hardware-control groups.
class Monitoring : public XmlElement,
                   public Snapshotable,
                   public Presetable,
                   public HardwareUpdateable,
                   public ModelFeature,
                   public IItemAgent<MonitorPresetControlItem>
{
public:
    using PresetItem = TControlItem<XmlString, MonitorPresetControlItem, cXmlName_MonitorPreset>;

    static constexpr uint16_t kDefaultPresetNumber = 2;
    static constexpr uint32_t kFixedOutputs = 6; // outputs 0-5 under flexible monitoring

    // The monitor presets: an enumeration whose entries carry an output
    // mapping each.
    class PresetList : public EnumList
    {
    public:
        explicit PresetList(XmlElement* parent) : EnumList(parent, "preset") {}
        // Reads the mappings, then the entries. A mapping token holding "x"
        // is no group; any other must be a decimal number.
        void ReadDeviceXml(XmlNode* node);
        OutputMapping GetMapping(const std::string& name) const;

    private:
        std::map<std::string, OutputMapping> m_mappings;
    };

    // How a mapping puts the analogue outputs under hardware control; the
    // hardware family decides.
    class PresetGainStrategy
    {
    public:
        virtual ~PresetGainStrategy() = default;
        virtual void ApplyPresetGains(bool applyMute, bool mute, const OutputMapping& mapping, Outputs& outputs) = 0;
    };
    class QuindelPresetGainStrategy : public PresetGainStrategy
    {
    public:
        void ApplyPresetGains(bool applyMute, bool mute, const OutputMapping& mapping, Outputs& outputs) override;
    };
    // Outputs newly brought under group 0 start at the lowest level among
    // those it maps.
    class VelkPresetGainStrategy : public PresetGainStrategy
    {
    public:
        void ApplyPresetGains(bool applyMute, bool mute, const OutputMapping& mapping, Outputs& outputs) override;
    };

    Monitoring(XmlElement* parent, Outputs& outputs, AppStorage& storage);
    ~Monitoring() override;
    Monitoring(const Monitoring&) = delete;
    Monitoring& operator=(const Monitoring&) = delete;

    const char* ElementName() const override { return "monitoring"; }
    bool WriteChildren(std::ostream& stream) const override;

    // Snapshotable
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    // Presetable: a named device preset selects the first monitor preset.
    void ApplyPreset(const std::string& className, const std::string& modelName,
                     const std::string& presetName) override;

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice& device) override;
    void RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags) override;
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;
    void StoreDefaults(PalAppSpace& appSpace) override;

    // ModelFeature: the "monitoring" section, after "outputs". Throws when
    // presets, pairs or a talkback switch come without a hardware-control
    // group, or a mapping token does not read.
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;

    // A client's preset: applied when the device offers it; otherwise
    // refused with an error line, and the preset held is reported again.
    void ItemChanged(MonitorPresetControlItem&) override;

    void ApplyMonitorPreset(const std::string& text, bool applyMute);
    // The group that controls an output, or none.
    HardwareControlGroup* GetHardwareControlGroup(const Output& output) const;
    void ApplyPairMapping(const OutputMapping& mapping, bool applyMute);

    // Installed by the hardware-control groups as they are read.
    void SetPresetStrategy(std::unique_ptr<PresetGainStrategy> strategy) { m_presetStrategy = std::move(strategy); }

    bool HasHardwareControls() const { return m_hardwareControls.HasContent(); }
    bool HasPresets() const { return m_presets.Size() != 0; }
    bool IsFlexible() const { return m_flexibleMonitoring; }

    HardwareControls& Controls() { return m_hardwareControls; }
    const PresetList& Presets() const { return m_presets; }
    PresetItem& Preset() { return m_preset; }
    MonitorGroupPairs& Pairs() { return m_monitorGroupPairs; }
    const OutputMapping& CurrentMapping() const { return m_currentMapping; }
    Outputs& OutputList() const { return m_outputs; }
    AppStorage& Storage() const { return m_storage; }

private:
    HardwareControlGroup* GroupZero() const { return m_hardwareControls.Group(0); }
    // Whether `text` names one of the device's presets; logs the refusal
    // when it does not.
    bool Offers(const std::string& text) const;
    // Stores the number of the preset named `text` in the monitor word.
    void StorePresetNumber(const std::string& text);
    // Reads the output routes at output 2 back from the device's router.
    void RefreshMonitorRoutes(HardwareDevice& device);

    PresetList m_presets;
    OutputMapping m_currentMapping;
    std::unique_ptr<PresetGainStrategy> m_presetStrategy;
    HardwareControls m_hardwareControls;
    PresetItem m_preset;
    AppSpaceByteField m_monitoringRegion;
    bool m_flexibleMonitoring = false;
    Outputs& m_outputs;
    AppStorage& m_storage;
    MonitorGroupPairs m_monitorGroupPairs;
    bool m_lastAltEnable = false;
};
