#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "server/model/AppSpace.h"
#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/Observable.h"
#include "server/model/XmlElement.h"
#include "server/model/features/Clocking.h"
#include "server/model/features/DelayCompensation.h"
#include "server/model/features/HardwareMeters.h"
#include "server/model/features/SpdifMode.h"
#include "server/model/features/TalkbackSettings.h"

class Inputs;
class Outputs;
class Router;
class MixerInputs;
namespace RecordOutputs {
class Collection;
}

// Device-wide settings: the buffer size offered to clients, the meter source
// (with the hardware meter selections it brings), the host mode, phantom
// power persistence, linked line references and the "standalone" flag; and
// the S/PDIF mode, delay compensation and talkback settings beneath it. A
// setting exists for clients only when the description gives it a field;
// the buffer size always exists and never reaches the device.
class Settings : public XmlElement,
                 public Snapshotable,
                 public Presetable,
                 public HardwareUpdateable,
                 public ModelFeature,
                 public IItemAgent<BufferSizeControlItem>,
                 public IItemAgent<MeterSourceControlItem>,
                 public IItemAgent<HostModeControlItem>,
                 public IItemAgent<PhantomPersistenceControlItem>,
                 public IItemAgent<LineRefLinkedControlItem>,
                 public IObserver<Clocking>
{
public:
    using BufferSizeItem = TControlItem<XmlUint, BufferSizeControlItem, cXmlName_BufferSize>;
    using MeterSourceItem = TControlItem<XmlString, MeterSourceControlItem, cXmlName_MeterSource>;
    using HostModeItem = TControlItem<XmlString, HostModeControlItem, cXmlName_HostMode>;
    using PhantomPersistenceItem = TControlItem<XmlBool, PhantomPersistenceControlItem, cXmlName_PhantomPersistence>;
    using LineRefLinkedItem = TControlItem<XmlBool, LineRefLinkedControlItem, cXmlName_LineRefLinked>;

    static constexpr const char* kProToolsHostMode = "Pro Tools";
    static constexpr const char* kDefaultMeterSource = "Analogue";

    Settings(XmlElement* parent, PalAppSpace& appSpace, Inputs& inputs, Outputs& outputs,
             RecordOutputs::Collection& recordOutputs, Router& router, MixerInputs& mixerInputs, Clocking& clocking);
    ~Settings() override;
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    const char* ElementName() const override { return "settings"; }
    bool WriteChildren(std::ostream& stream) const override;

    // ModelFeature
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;

    // Refuses a description whose settings fields do not lie inside the
    // application space (main image of `imageSize` bytes).
    void CheckFields(size_t imageSize) const;

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice& device) override;
    void RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags) override;
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;
    void StoreDefaults(PalAppSpace& appSpace) override;

    // Snapshotable
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    // Presetable
    void ApplyPreset(const std::string& className, const std::string& modelName,
                     const std::string& presetName) override;

    // IObserver<Clocking>: a new sample-rate band reaches the S/PDIF mode
    // and the talkback availability.
    void Notify(uint32_t eventCode, Clocking* clocking) override;

    // IItemAgent
    void ItemChanged(BufferSizeControlItem&) override { MarkOnce(); }
    void ItemChanged(MeterSourceControlItem&) override { MarkOnce(); }
    void ItemChanged(HostModeControlItem&) override { MarkOnce(); }
    void ItemChanged(PhantomPersistenceControlItem&) override { MarkOnce(); }
    void ItemChanged(LineRefLinkedControlItem&) override { MarkOnce(); }

    BufferSizeItem& BufferSize() { return m_bufferSize; }
    MeterSourceItem& MeterSource() { return m_meterSource; }
    HostModeItem& HostMode() { return m_hostMode; }
    PhantomPersistenceItem& PhantomPersistence() { return m_phantomPersistence; }
    LineRefLinkedItem& LineRefLinked() { return m_lineRefLinked; }
    SpdifMode& SpdifModeFeature() { return m_spdifMode; }
    HardwareMeters& HardwareMetersFeature() { return m_hardwareMeters; }
    DelayCompensation& DelayCompensationFeature() { return m_delayCompensation; }
    TalkbackSettings* Talkback() { return m_talkback.get(); }
    const EnumList& MeterSources() const { return m_meterSources; }
    const EnumList& HostModes() const { return m_hostModes; }
    const EnumList& BufferSizes() const { return m_bufferSizes; }

private:
    void MarkOnce()
    {
        if (!IsDirty())
            MarkChanged();
    }
    // 0x600-0x67F pins become 0x480-0x4FF in every band of every channel.
    void RemapProToolsPins();
    // Re-reads a field's bytes from the device and answers its value.
    uint32_t RereadField(HardwareDevice& device, const AppSpaceField& field);
    // A text item read back from the device through its enumeration.
    void RefreshTextItem(std::ostream& stream, HardwareDevice& device, const AppSpaceField& field, const EnumList& list,
                         ControlItem<XmlString>& item);
    void RefreshBoolItem(std::ostream& stream, HardwareDevice& device, const AppSpaceField& field,
                         ControlItem<XmlBool>& item);

    PalAppSpace& m_appSpace;
    Inputs& m_inputs;
    Outputs& m_outputs;
    RecordOutputs::Collection& m_recordOutputs;
    Router& m_router;
    MixerInputs& m_mixerInputs;
    Clocking& m_clocking;
    bool m_observing = false;

    std::optional<AppSpaceField> m_meterSourceField;
    std::optional<AppSpaceField> m_hostModeField;
    std::optional<AppSpaceField> m_phantomPersistenceField;
    std::optional<AppSpaceField> m_lineRefLinkedField;
    AppSpaceField m_standaloneField;

    EnumList m_bufferSizes;
    EnumList m_meterSources;
    EnumList m_hostModes;

    BufferSizeItem m_bufferSize;
    MeterSourceItem m_meterSource;
    HostModeItem m_hostMode;
    PhantomPersistenceItem m_phantomPersistence;
    LineRefLinkedItem m_lineRefLinked;

    SpdifMode m_spdifMode;
    HardwareMeters m_hardwareMeters;
    DelayCompensation m_delayCompensation;
    std::unique_ptr<TalkbackSettings> m_talkback;
};
