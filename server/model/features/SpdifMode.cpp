#include "server/model/features/SpdifMode.h"

#include "common/Logging.h"
#include "server/model/features/Clocking.h"
#include "server/model/features/Inputs.h"
#include "server/model/features/Outputs.h"
#include "server/model/features/RecordOutputs.h"

const std::string SpdifMode::kRca = "RCA";
const std::string SpdifMode::kOptical = "Optical";
const std::string SpdifMode::kSpdifRca = "S/PDIF RCA";
const std::string SpdifMode::kSpdifOptical = "S/PDIF Optical";
const std::string SpdifMode::kDualAdat = "Dual ADAT";

SpdifMode::SpdifMode(XmlElement* parent, PalAppSpace& appSpace, Inputs& inputs, Outputs& outputs,
                     RecordOutputs::Collection& recordOutputs)
    : XmlElement(parent)
    , m_appSpace(appSpace)
    , m_inputs(inputs)
    , m_outputs(outputs)
    , m_recordOutputs(recordOutputs)
    , m_modes(this, cXmlName_Mode)
    , m_mode(this)
{
}

// ---- Description ----

void SpdifMode::ReadDeviceXml(XmlNode* node)
{
    forEachAttribute(node, [this](XmlAttribute* attribute) {
        if (attributeNameIs(attribute, "name"))
            m_name = attributeValue(attribute);
        else if (attributeNameIs(attribute, "num"))
        {
            // Decimal only: "0x1" is no port number.
            const std::string text = attributeValue(attribute);
            uint32_t number = 0;
            const bool decimal = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            if (!decimal || !readXmlUint(text.c_str(), number))
                LogAndThrow(BeginError() << "XML unsigned integer parsing error: " << text);
            m_opticalInterface = number;
        }
        else if (attributeNameIs(attribute, "default"))
            m_defaultMode = attributeValue(attribute);
    });
    if (m_opticalInterface >= 2)
        LogAndThrow(BeginError() << "Invalid optical interface number");
    forEachChild(node, [this](XmlNode* child) {
        if (nodeNameIs(child, "mode"))
            m_modes.ReadDeviceXml(child);
        else if (nodeNameIs(child, "input"))
            m_inputField = readAppSpaceField(child);
        else if (nodeNameIs(child, "output"))
            m_outputField = readAppSpaceField(child);
    });
    // Every mode is a device code: a bad one is refused now, not when a
    // client first picks it.
    m_modes.CheckNumbers();
}

void SpdifMode::RegisterItems(ItemList& items)
{
    if (!IsActive())
        return;
    m_modes.SetId(static_cast<uint32_t>(items.size()));
    m_mode.RegisterItem(items);
}

void SpdifMode::WriteValues(std::ostream& stream)
{
    if (IsActive())
        m_mode.WriteValue(stream);
}

void SpdifMode::WriteAttributes(std::ostream& stream) const
{
    writeXmlAttribute(stream, "name", m_name);
}

bool SpdifMode::WriteChildren(std::ostream& stream) const
{
    m_modes.Write(stream, true);
    return true;
}

// ---- Mode logic ----

bool SpdifMode::AdatEnabled(const std::string& mode, bool dualOffered) const
{
    if (mode == kOptical || mode == kSpdifOptical)
        return false;
    if (dualOffered)
        return mode == kDualAdat || m_rateBand == 0;
    return true;
}

void SpdifMode::ApplyMode()
{
    const std::string& mode = m_mode.Value();
    if (mode.empty())
        return;
    const bool dualOffered = DualOffered();

    // The mode decides which hardware inputs (those before the first
    // playback input) carry a signal...
    for (const auto& input : m_inputs.All())
    {
        if (input->InterfaceType() == InterfaceTypeHostPlayback)
            break;
        if (auto* adat = dynamic_cast<AdatInput*>(input.get()))
        {
            if (adat->InterfaceNumber() == m_opticalInterface)
                adat->SetEnabled(AdatEnabled(mode, dualOffered));
        }
        else if (auto* optical = dynamic_cast<SpdifInputOptical*>(input.get());
                 optical != nullptr && optical->InterfaceNumber() == m_opticalInterface)
        {
            // The port carries S/PDIF only in the optical modes; otherwise
            // it carries ADAT and its S/PDIF pair has no signal.
            optical->SetEnabled(mode == kOptical || mode == kSpdifOptical);
        }
        else if (input->InterfaceType() == InterfaceTypeSpdifCoaxial ||
                 input->InterfaceType() == InterfaceTypeSpdifOptical)
            input->SetEnabled(mode != kDualAdat);
    }
    // ...and, where "Dual ADAT" moves channels between the ports, the record
    // channels follow through their columns: a column whose input has no
    // signal records silence and its channel reports no column, while the
    // user's columns are kept for when the input comes back.
    const bool routed = dualOffered && m_recordOutputs.FollowInputAvailability(m_rateBand);

    for (const auto& output : m_outputs.List())
    {
        if (auto* adat = dynamic_cast<AdatOutput*>(output.get()))
        {
            if (adat->Port() == m_opticalInterface)
                adat->SetEnabled(AdatEnabled(mode, dualOffered));
        }
    }
    // Changed routes reach the device in the next update pass.
    if (routed)
        MarkChanged();
}

bool SpdifMode::Offers(const std::string& mode) const
{
    return m_modes.Find(mode) != nullptr;
}

void SpdifMode::TakeMode(const std::string& mode)
{
    // A preset or a snapshot names a mode by its text: one the device does
    // not list would switch channels for a mode the hardware never runs.
    if (!Offers(mode))
        return;
    if (m_mode.SetAndMark(mode))
    {
        ApplyMode();
        MarkChanged();
    }
}

void SpdifMode::ItemChanged(OpticalControlItem&)
{
    // The client shows what it sent until told otherwise: it is answered
    // with the mode the device holds.
    if (!m_modes.TakeOffered(m_mode, "S/PDIF mode"))
        return;
    ApplyMode();
    MarkChanged();
}

void SpdifMode::SetRateBand(uint32_t band)
{
    m_rateBand = band;
    if (IsActive() && band == 2)
        TakeMode(m_defaultMode);
    ApplyMode();
}

// ---- Application space ----

void SpdifMode::Update(std::ostream& stream, HardwareDevice&)
{
    if (!m_mode.TestAndClearDirty())
        return;
    if (const XmlEnumElement* entry = m_modes.Find(m_mode.Value()))
    {
        if (m_inputField)
            m_appSpace.WriteUint32ToField(enumEntryNumber(*entry), *m_inputField);
        if (m_outputField)
        {
            if (m_mode.Value() == kOptical)
                m_appSpace.WriteUint32ToField(1u << m_opticalInterface, *m_outputField);
            else if (m_mode.Value() == kRca)
                m_appSpace.WriteUint32ToField(0, *m_outputField);
        }
    }
    m_mode.WriteValue(stream);
}

void SpdifMode::StoreDefaults(PalAppSpace& appSpace)
{
    if (!IsActive())
        return;
    if (const XmlEnumElement* entry = m_modes.Find(m_defaultMode))
    {
        appSpace.WriteUint32ToField(enumEntryNumber(*entry), *m_inputField);
        if (m_outputField)
            appSpace.WriteUint32ToField(0, *m_outputField);
    }
}

void SpdifMode::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice&)
{
    if (m_inputField)
    {
        if (const XmlEnumElement* entry = m_modes.FindByNumber(appSpace.ReadFieldAsUint32(*m_inputField)))
        {
            if (m_mode.SetAndMark(entry->Value()))
                MarkChanged();
        }
    }
    ApplyMode();
}

void SpdifMode::ApplyPreset(const std::string&, const std::string&, const std::string& presetName)
{
    if (presetName == kDualAdat)
        TakeMode(kDualAdat);
}
