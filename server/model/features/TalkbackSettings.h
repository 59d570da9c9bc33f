#pragma once

#include <cstdint>
#include <ostream>

#include "server/model/AppSpace.h"
#include "server/model/BoundedControlItem.h"
#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"

class Input;
class Inputs;
class MixerInput;
class MixerInputs;
class Router;

// Which input feeds the device's talkback mixer input, its attenuation, and
// whether talkback is available at the current sample rate. Also writes the
// talkback enable field and the description's fixed mix attenuation once
// the device is taken over.
class TalkbackSettings : public XmlElement,
                         public ModelFeature,
                         public HardwareUpdateable,
                         public IItemAgent<TalkbackSourceIdControlItem>,
                         public IItemAgent<TalkbackSourceAttenuationControlItem>,
                         public Snapshotable
{
public:
    using InputSourceItem = TControlItem<XmlString, TalkbackSourceIdControlItem, cXmlName_TalkbackInputSource>;
    using SourceAttenuationItem = TBoundedUintItem<TalkbackSourceAttenuationControlItem, cXmlName_SourceAttenuation>;
    using AvailableItem = TReadOnlyControlItem<XmlBool, cXmlName_TalkbackAvailable>;

    TalkbackSettings(XmlElement* parent, Inputs& inputs, PalAppSpace& appSpace, Router& router,
                     MixerInputs& mixerInputs);

    const char* ElementName() const override { return "talkback"; }
    bool WriteChildren(std::ostream& stream) const override;

    // ModelFeature
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice& device) override;
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;

    // Snapshotable
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    // IItemAgent
    void ItemChanged(TalkbackSourceIdControlItem&) override;
    void ItemChanged(TalkbackSourceAttenuationControlItem&) override { MarkOnce(); }

    // The input the device routes into the talkback mixer input, searched in
    // the router of each band in turn; none when no band routes one.
    Input* FindRoutedSource(const MixerInput& talkbackInput, HardwareDevice& device) const;
    // Talkback exists below the high sample-rate band only.
    void SetAvailable(bool available);

    void CheckFields(size_t imageSize) const;

    InputSourceItem& InputSource() { return m_inputSource; }
    SourceAttenuationItem& SourceAttenuation() { return m_sourceAttenuation; }
    AvailableItem& Available() { return m_available; }
    int32_t MixAttenuation() const { return m_mixAttenuation; }
    Input* DefaultInput() const { return m_defaultInput; }

private:
    // Whether the unit can hold that input as the talkback source.
    bool TakesSource(const std::string& name) const;
    void LogRefusedSource(const std::string& name) const;
    void MarkOnce()
    {
        if (!IsDirty())
            MarkChanged();
    }

    InputSourceItem m_inputSource;
    SourceAttenuationItem m_sourceAttenuation;
    AvailableItem m_available;
    AppSpaceField m_enableField;
    AppSpaceField m_mixAttenuationField;
    AppSpaceField m_sourceAttenuationField;
    Inputs& m_inputs;
    PalAppSpace& m_appSpace;
    Router& m_router;
    MixerInputs& m_mixerInputs;
    int32_t m_mixAttenuation = 0;
    Input* m_defaultInput = nullptr;
};
