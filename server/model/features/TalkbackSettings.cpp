/*
 * Manages the talkback source, its attenuation and an availability flag. A source is held by input
 * name; a choice from a client or a snapshot must pass the same test before it is marked, and the
 * next Update then routes it and writes the attenuation to the image. In the other direction,
 * ReadFromAppSpace recovers the source from the device's router tables and falls back to the
 * default input. The inputs must already be described when the device XML is read, because the
 * default input is looked up there.
 */
#include "server/model/features/TalkbackSettings.h"

#include <tinyxml2.h>

#include "common/Logging.h"
#include "server/model/features/Inputs.h"
#include "server/model/features/Mixer.h"
#include "server/model/features/Router.h"

// The inputs, image, router and mixer inputs are kept by reference and must outlive this object.
TalkbackSettings::TalkbackSettings(XmlElement* parent, Inputs& inputs, PalAppSpace& appSpace, Router& router,
                                   MixerInputs& mixerInputs)
    : XmlElement(parent)
    , m_inputSource(this)
    , m_sourceAttenuation(this, 0)
    , m_available(false)
    , m_inputs(inputs)
    , m_appSpace(appSpace)
    , m_router(router)
    , m_mixerInputs(mixerInputs)
{
}

// ---- Description ----

void TalkbackSettings::ReadDeviceXml(XmlNode* node)
{
    forEachAttribute(node, [this](XmlAttribute* attribute) {
        if (attributeNameIs(attribute, "mix-attenuation"))
        {
            // "-12" is accepted, while "0x10" is refused for its "x". Text such as "1-2" passes
            // the character test and is left to readXmlInt to judge.
            const std::string text = attributeValue(attribute);
            int32_t value = 0;
            // Decimal only; an empty text reads 0.
            if (!text.empty() &&
                (text.find_first_not_of("+-0123456789") != std::string::npos || !readXmlInt(text.c_str(), value)))
                LogAndThrow(BeginError() << "XML integer parsing error: " << text);
            m_mixAttenuation = value;
        }
        else if (attributeNameIs(attribute, "default-input"))
            m_defaultInput = m_inputs.FindInputByName(attributeValue(attribute));
    });
    forEachChild(node, [this](XmlNode* child) {
        if (nodeNameIs(child, "enable"))
            m_enableField = readAppSpaceField(child);
        else if (nodeNameIs(child, "mix-attenuation"))
            m_mixAttenuationField = readAppSpaceField(child);
        else if (nodeNameIs(child, "source-attenuation"))
        {
            // The maximum set from this field is also the limit LoadSnapshot compares with. A
            // field without a bit count leaves the item's own maximum in place.
            m_sourceAttenuationField = readAppSpaceField(child);
            // A value the field cannot hold is refused, not cut.
            if (m_sourceAttenuationField.bitCount != 0)
                m_sourceAttenuation.SetMaximum(fieldMaximum(m_sourceAttenuationField));
        }
    });
}

void TalkbackSettings::CheckFields(size_t imageSize) const
{
    // These fields are plain members with no absent state, so all three are checked whether or not
    // the description named them.
    checkFieldInImage(m_enableField, imageSize, "talkback enable");
    checkFieldInImage(m_mixAttenuationField, imageSize, "talkback mix-attenuation");
    checkFieldInImage(m_sourceAttenuationField, imageSize, "talkback source-attenuation");
}

bool TalkbackSettings::WriteChildren(std::ostream& stream) const
{
    m_inputSource.WriteDescription(stream);
    m_sourceAttenuation.WriteDescription(stream);
    m_available.WriteDescription(stream);
    return true;
}

void TalkbackSettings::RegisterItems(ItemList& items)
{
    m_inputSource.RegisterItem(items);
    m_sourceAttenuation.RegisterItem(items);
    m_available.RegisterItem(items);
}

void TalkbackSettings::WriteValues(std::ostream& stream)
{
    m_inputSource.WriteValue(stream);
    m_sourceAttenuation.WriteValue(stream);
    m_available.WriteValue(stream);
}

void TalkbackSettings::SetAvailable(bool available)
{
    // Setting the same value again marks nothing. The flag has no device field: Update only writes
    // its line to the stream.
    if (m_available.SetAndMark(available))
        MarkOnce();
}

bool TalkbackSettings::TakesSource(const std::string& name) const
{
    // A restart reads the default input in place of any input that does not
    // support talkback, so only the default input or one that supports it,
    // routed into a talkback mixer input, is one the unit holds.
    const Input* input = m_inputs.FindInputByName(name);
    // The null test comes first because the lookup can fail and the next test dereferences the
    // result. It also means that a missing default input can never match.
    return input != nullptr && (input->SupportsTalkback() || input == m_defaultInput) &&
           m_mixerInputs.TalkbackMixerInput() != nullptr;
}

void TalkbackSettings::LogRefusedSource(const std::string& name) const
{
    // The item's present value is printed as the one that stays, so a refused value must be out of
    // the item before this is called.
    LogError("Talkback input source \"", name, "\" is no input that talkback can take; it stays \"",
             m_inputSource.Value(), "\"");
}

void TalkbackSettings::ItemChanged(TalkbackSourceIdControlItem&)
{
    if (!TakesSource(m_inputSource.Value()))
    {
        // The item already holds the client's text at this point. It is copied before RefuseSet,
        // as the log line needs both the refused name and the one that remains.
        const std::string refused = m_inputSource.Value();
        m_inputSource.RefuseSet();
        LogRefusedSource(refused);
        return;
    }
    // Nothing is routed yet; the marked item is picked up by Update.
    MarkOnce();
}

// ---- Device ----

Input* TalkbackSettings::FindRoutedSource(const MixerInput& talkbackInput, HardwareDevice& device) const
{
    // Bands are tried in order and the first match wins. A band that cannot be read is logged and
    // skipped, so the others can still give the answer.
    for (uint32_t band = 0; band < 3; ++band)
    {
        std::vector<uint32_t> words;
        try
        {
            words = device.GetRouter(band, 0, device.RouterSize(band));
        }
        catch (const std::exception& error)
        {
            LogError("Error reading the talkback route from the device: ", error.what());
            continue;
        }
        const uint32_t destination = talkbackInput.Pin(band);
        for (const uint32_t word : words)
        {
            // A word carries the destination pin in its low 12 bits and the source pin in the next
            // 12: 0x00602400 is source 0x602 into destination 0x400. Source 0 counts as no route.
            const uint32_t sourcePin = (word >> 12) & 0xFFFu;
            if ((word & 0xFFFu) != destination || sourcePin == 0)
                continue;
            // A pin that belongs to no input does not end the search; the next word, and then the
            // next band, is tried.
            for (const auto& input : m_inputs.All())
                if (input->Pin(band) == sourcePin)
                    return input.get();
        }
    }
    return nullptr;
}

void TalkbackSettings::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    m_sourceAttenuation.Assign(appSpace.ReadFieldAsUint32(m_sourceAttenuationField));
    // The value came from the device, so its mark is cleared to keep Update from writing it
    // straight back.
    m_sourceAttenuation.ClearDirty();
    MixerInput* talkbackInput = m_mixerInputs.TalkbackMixerInput();
    // Without a talkback mixer input there is no route to look up: the source item stays as it is,
    // though the attenuation has been read.
    if (talkbackInput == nullptr)
        return;
    Input* source = FindRoutedSource(*talkbackInput, device);
    if (source == nullptr || !source->SupportsTalkback())
        source = m_defaultInput;
    // The mixer input is set directly, not through the router as in Update, because the route is
    // being read here and not changed. The item then takes the same input's name, or an empty one
    // when there is not even a default.
    talkbackInput->SetSource(source);
    m_inputSource.Assign(source != nullptr ? source->Name() : std::string());
    m_inputSource.ClearDirty();
}

void TalkbackSettings::WriteToHardware(HardwareDevice&)
{
    // The cast keeps the two's-complement bits of a negative value: -12 becomes 0xFFFFFFF4. The
    // source and its attenuation are not written here but in Update.
    m_appSpace.WriteUint32ToField(static_cast<uint32_t>(m_mixAttenuation), m_mixAttenuationField);
    m_appSpace.WriteUint32ToField(1, m_enableField);
    ClearDirty();
}

void TalkbackSettings::Update(std::ostream& stream, HardwareDevice&)
{
    // Each item has its own mark, tested and cleared separately, so one pass writes just the lines
    // of the items that changed.
    if (m_inputSource.TestAndClearDirty())
    {
        if (MixerInput* talkbackInput = m_mixerInputs.TalkbackMixerInput())
        {
            // The router's tables go out later in this same pass.
            m_router.SetSource(talkbackInput, m_inputs.FindInputByName(m_inputSource.Value()));
        }
        // The line is written even when there is no talkback mixer input to route.
        m_inputSource.WriteValue(stream);
    }
    if (m_sourceAttenuation.TestAndClearDirty())
    {
        m_appSpace.WriteUint32ToField(m_sourceAttenuation.Value(), m_sourceAttenuationField);
        m_sourceAttenuation.WriteValue(stream);
    }
    if (m_available.TestAndClearDirty())
        m_available.WriteValue(stream);
}

// ---- Snapshots ----

void TalkbackSettings::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    // The document owns the new element; inserting it only links it under the parent. Availability
    // and mix attenuation are not saved.
    tinyxml2::XMLElement* element = document.NewElement("talkback");
    element->SetAttribute(cXmlName_TalkbackInputSource, m_inputSource.Value().c_str());
    element->SetAttribute(cXmlName_SourceAttenuation, m_sourceAttenuation.Value());
    parent->InsertEndChild(element);
}

void TalkbackSettings::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    forEachSnapshotAttribute(element, [this](const tinyxml2::XMLAttribute* attribute) {
        const std::string_view name = attribute->Name();
        bool marked = false;
        if (name == cXmlName_TalkbackInputSource)
        {
            const char* text = attribute->Value() != nullptr ? attribute->Value() : "";
            // This compares the characters, not pointers. An unchanged name is passed over before
            // the test below, so it is never logged as refused.
            if (text == m_inputSource.Value())
                return;
            if (!TakesSource(text))
            {
                LogRefusedSource(text);
                return;
            }
            marked = m_inputSource.SetAndMark(text);
        }
        else if (name == cXmlName_SourceAttenuation)
        {
            unsigned value = 0;
            // Text that is no number counts as 0, which is then applied like any other value:
            // "abc" sets the attenuation to 0.
            if (attribute->QueryUnsignedValue(&value) != tinyxml2::XML_SUCCESS)
                value = 0;
            // A snapshot value the field cannot hold is kept out like a client's.
            if (value > m_sourceAttenuation.Maximum())
                LogError("Snapshot talkback source-attenuation ", value, " does not fit its field; ignored");
            else
                marked = m_sourceAttenuation.SetAndMark(value);
        }
        // As after a client's change, marking is enough: the restored values reach the router and
        // the image in the next Update.
        if (marked)
            MarkOnce();
    });
}
