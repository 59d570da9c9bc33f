#include "server/model/features/RecordOutputs.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <string_view>
#include <thread>

#include <tinyxml2.h>

#include "common/Logging.h"
#include "server/model/HardwareDevice.h"
#include "server/model/features/Inputs.h"
#include "server/model/features/Outputs.h"
#include "server/model/features/Router.h"

namespace RecordOutputs {

namespace {

constexpr std::array<const char*, 3> kDefaultSourceNames = {"default-source-l", "default-source-m", "default-source-h"};

// The input a route's source is; none for another pin.
Input* asInput(RoutingPin* pin)
{
    return pin != nullptr && pin->Kind() == PinKindInput ? dynamic_cast<Input*>(pin) : nullptr;
}

const char* hardwareInputName(uint32_t band)
{
    switch (band)
    {
    case 0:
        return cXmlName_HardwareInput;
    case 1:
        return cXmlName_HardwareInputM;
    default:
        return cXmlName_HardwareInputH;
    }
}

} // namespace

// ---- Record output ----

RecordOutput::RecordOutput(Collection* collection, int32_t index, bool defaultIsLoopback)
    : RoutingPin(collection, index)
    , m_collection(collection)
    , m_hardwareInput(this, static_cast<uint32_t>(index))
    , m_hardwareInputM(this)
    , m_hardwareInputH(this)
    , m_currentColumns{static_cast<uint32_t>(index), static_cast<uint32_t>(index), static_cast<uint32_t>(index)}
    , m_defaultColumns{static_cast<uint32_t>(index), static_cast<uint32_t>(index), static_cast<uint32_t>(index)}
    , m_homeColumns{static_cast<uint32_t>(index), static_cast<uint32_t>(index), static_cast<uint32_t>(index)}
    , m_defaultIsLoopback(defaultIsLoopback)
    , m_defaultIsLoopbackText(defaultIsLoopback ? "True" : "False")
{
    m_defaultSourceTexts[0] = std::to_string(index);
}

void RecordOutput::ReadDeviceXml(XmlNode* node, bool loopbackSeen)
{
    bool hasPin = false;
    forEachAttribute(node, [&](XmlAttribute* attribute) {
        if (ReadPinAttribute(attribute, hasPin))
            return;
        if (attributeNameIs(attribute, "input"))
        {
            const uint32_t input = attributeAsUint(attribute);
            m_defaultInputs = {input, input, input};
            m_hasDefaultInput = true;
        }
        else if (attributeNameIs(attribute, "input-m"))
        {
            const uint32_t input = attributeAsUint(attribute);
            m_defaultInputs[1] = input;
            m_defaultInputs[2] = input;
        }
        else if (attributeNameIs(attribute, "input-h"))
            m_defaultInputs[2] = attributeAsUint(attribute);
    });
    if (!hasPin)
        LogAndThrow(BeginError() << "Missing pin='xx' attribute");

    // The low band's default column is always the index.
    for (uint32_t band = 1; band < 3; ++band)
    {
        uint32_t column = static_cast<uint32_t>(Index());
        if (m_hasDefaultInput)
        {
            if (Pin(band) == 0)
                continue;
            // A loopback pair ahead of this record output takes columns 0 and 1.
            column = m_defaultInputs[band] + (loopbackSeen ? 2 : 0);
        }
        m_defaultColumns[band] = column;
        m_defaultSourceTexts[band] = std::to_string(column);
        HardwareInput(band).Assign(column);
    }
    m_dummyDestination = (Pin(0) & 0xF00u) != 0 ? "false" : "true";
}

ControlItem<XmlUint>& RecordOutput::HardwareInput(uint32_t band)
{
    switch (band)
    {
    case 0:
        return m_hardwareInput;
    case 1:
        return m_hardwareInputM;
    case 2:
        return m_hardwareInputH;
    default:
        LogAndThrow(BeginError() << "Unrecognised sample rate range");
    }
}

const ControlItem<XmlUint>& RecordOutput::HardwareInput(uint32_t band) const
{
    return const_cast<RecordOutput*>(this)->HardwareInput(band);
}

void RecordOutput::RegisterItems(ItemList& items)
{
    if (!IsLeft())
        return;
    m_hardwareInput.RegisterItem(items);
    if (Pin(1) != 0)
        m_hardwareInputM.RegisterItem(items);
    if (Pin(2) != 0)
        m_hardwareInputH.RegisterItem(items);
}

void RecordOutput::WriteValues(std::ostream& stream)
{
    if (!IsLeft())
        return;
    m_hardwareInput.WriteValue(stream);
    if (Pin(1) != 0)
        m_hardwareInputM.WriteValue(stream);
    if (Pin(2) != 0)
        m_hardwareInputH.WriteValue(stream);
}

void RecordOutput::WriteAttributes(std::ostream& stream) const
{
    if (IsDummyDestination())
        writeXmlAttribute(stream, "dummy-destination", "true");
    if (m_defaultIsLoopback)
        writeXmlAttribute(stream, "default-is-loopback", m_defaultIsLoopbackText);
    writeXmlAttribute(stream, kDefaultSourceNames[0], m_defaultSourceTexts[0]);
    if (Pin(1) != 0)
        writeXmlAttribute(stream, kDefaultSourceNames[1], m_defaultSourceTexts[1]);
    if (Pin(2) != 0)
        writeXmlAttribute(stream, kDefaultSourceNames[2], m_defaultSourceTexts[2]);
}

bool RecordOutput::WriteChildren(std::ostream& stream) const
{
    // The right record output of a pair is driven through the left one.
    if (!IsLeft())
        return false;
    m_hardwareInput.WriteDescription(stream);
    if (Pin(1) != 0)
        m_hardwareInputM.WriteDescription(stream);
    if (Pin(2) != 0)
        m_hardwareInputH.WriteDescription(stream);
    return true;
}

void RecordOutput::WriteToHardware(HardwareDevice&)
{
    m_hardwareInput.ClearDirty();
    m_hardwareInputM.ClearDirty();
    m_hardwareInputH.ClearDirty();
    ClearDirty();
}

void RecordOutput::Update(std::ostream& stream, HardwareDevice&)
{
    // Only registered items have an id: those of a left record output of a
    // mutable collection, in the bands it exists in. Changes of the others are
    // kept but never reported.
    for (uint32_t band = 0; band < 3; ++band)
    {
        auto& item = HardwareInput(band);
        const bool registered = m_collection->IsMutable() && IsLeft() && ExistsIn(band);
        if (item.TestAndClearDirty() && registered)
            item.WriteValue(stream);
    }
    // The record output's meter is not shown to clients; clearing its mark
    // keeps the level current for the next reading.
    Meter().ClearDirty();
}

void RecordOutput::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement(ElementName());
    if (IsLeft())
    {
        // The columns chosen, also one that records nothing for now: the
        // snapshot keeps what the user chose.
        for (uint32_t band = 0; band < 3; ++band)
            element->SetAttribute(hardwareInputName(band), ChosenColumn(band));
    }
    parent->InsertEndChild(element);
}

std::array<std::optional<uint32_t>, 3> RecordOutput::SnapshotColumns(const tinyxml2::XMLElement* element) const
{
    // Snapshots carry the columns of the left record outputs only; the right
    // ones follow their partners.
    std::array<std::optional<uint32_t>, 3> columns;
    if (!IsLeft())
        return columns;
    for (uint32_t band = 0; band < 3; ++band)
    {
        // A model without this record output in the band wrote a column it
        // never held there (0): not a choice for this one.
        if (!ExistsIn(band))
            continue;
        if (const tinyxml2::XMLAttribute* found = lastSnapshotAttribute(element, hardwareInputName(band)))
            columns[band] = snapshotUint(found).value_or(0); // a text that does not read is column 0
    }
    return columns;
}

void RecordOutput::SetColumn(uint32_t column, uint32_t band)
{
    if (band > 2)
        LogAndThrow(BeginError() << "Unrecognised sample rate range");
    m_currentColumns[band] = column;
    ReportColumn(band);
}

uint32_t RecordOutput::ReportedColumn(uint32_t band) const
{
    const uint32_t column = m_currentColumns.at(band);
    if (!m_collection->RecordsNothing(column, band))
        return column;
    return static_cast<uint32_t>(m_collection->ColumnList(band).size());
}

void RecordOutput::ReportColumn(uint32_t band)
{
    if (!IsLeft())
        return;
    auto& item = HardwareInput(band);
    item.SetAndMark(ReportedColumn(band));
    if (item.IsDirty())
        MarkRecordOutputDirty();
}

void RecordOutput::SetHomeColumn(uint32_t column, uint32_t band)
{
    m_homeColumns.at(band) = column;
    // The default a client is shown is a place in the band's list, as the
    // items report it (ADAT 9-12 after the channels a band lacks).
    m_defaultSourceTexts.at(band) = std::to_string(column);
    m_currentColumns.at(band) = column;
    if (IsLeft())
        HardwareInput(band).Assign(column);
}

uint32_t RecordOutput::ChosenColumn(uint32_t band) const
{
    return ExistsIn(band) ? m_currentColumns.at(band) : HardwareInput(band).Value();
}

void RecordOutput::AssignColumn(uint32_t column, uint32_t band, bool swap)
{
    auto& list = m_collection->m_columnLists.at(band);
    auto& holders = m_collection->m_holders.at(band);
    if (column >= list.size())
        return;
    const RecordColumn& taken = *list[column];
    m_collection->SetRouteDestination(band, taken.routeIndex[band],
                                      taken.loopback ? static_cast<RoutingPin*>(m_collection->LoopbackOutputOf(taken))
                                                     : this);
    if (swap)
    {
        const uint32_t old = m_currentColumns[band];
        RecordOutput* holder = column < holders.size() ? m_collection->At(holders[column]) : nullptr;
        if (old < list.size() && holder != nullptr)
        {
            const RecordColumn& left = *list[old];
            m_collection->SetRouteDestination(
                band, left.routeIndex[band],
                left.loopback ? static_cast<RoutingPin*>(m_collection->LoopbackOutputOf(left)) : holder);
            holders[old] = static_cast<uint32_t>(holder->Index());
            holder->SetColumn(old, band);
            if (left.loopback)
                m_collection->SetLoopbackPin(left, band, *holder);
        }
    }
    holders[column] = static_cast<uint32_t>(Index());
    SetColumn(column, band);
    if (taken.loopback)
        m_collection->SetLoopbackPin(taken, band, *this);
}

void RecordOutput::ChooseColumn(ControlItem<XmlUint>& item, uint32_t band)
{
    if (m_collection->RouteInput(*this, item.Value(), band, true))
        return;
    // Refused: the item goes back to what it reported, reported again at
    // the record output's next update.
    item.Assign(ReportedColumn(band));
    item.SetDirty();
    MarkRecordOutputDirty();
}

void RecordOutput::ItemChanged(RouteInputLowControlItem&)
{
    ChooseColumn(m_hardwareInput, 0);
}
void RecordOutput::ItemChanged(RouteInputMediumControlItem&)
{
    ChooseColumn(m_hardwareInputM, 1);
}
void RecordOutput::ItemChanged(RouteInputHighControlItem&)
{
    ChooseColumn(m_hardwareInputH, 2);
}

void RecordOutput::MarkRecordOutputDirty()
{
    SetDirty();
    XmlElement::MarkDirtyUpward(Parent());
}

// ---- Collection ----

Collection::Collection(XmlElement* parent, Inputs* inputs, Outputs* outputs, Router* router)
    : XmlElement(parent)
    , m_inputs(inputs)
    , m_outputs(outputs)
    , m_router(router)
    , m_restoreLow(this)
    , m_restoreMedium(this)
    , m_restoreHigh(this)
    , m_routerReadPause([] { std::this_thread::sleep_for(kRouterReadPause); })
{
}

Collection::~Collection() = default;

void Collection::ReadDeviceXml(XmlNode* node)
{
    forEachAttribute(node, [this](XmlAttribute* attribute) {
        if (attributeNameIs(attribute, "mutable"))
            m_mutable = true;
    });

    int32_t index = 0;
    bool loopbackSeen = false;
    forEachChild(node, [&](XmlNode* child) {
        if (nodeNameIs(child, "record"))
        {
            auto recordOutput = std::make_unique<RecordOutput>(this, index, false);
            recordOutput->ReadDeviceXml(child, loopbackSeen);
            m_recordOutputs.push_back(std::move(recordOutput));
            ++index;
        }
        else if (nodeNameIs(child, "loopback"))
        {
            // The loopback signal is an output of its own, at the end of the
            // outputs; the record output reads the same element.
            if (m_outputs == nullptr)
                LogAndThrow(BeginError() << "A loopback record output needs outputs");
            m_outputs->AddLoopbackOutput(child);
            auto recordOutput = std::make_unique<RecordOutput>(this, index, true);
            recordOutput->ReadDeviceXml(child, false);
            m_recordOutputs.push_back(std::move(recordOutput));
            loopbackSeen = true;
            ++index;
        }
    });

    if (m_recordOutputs.size() % 2 != 0)
        LogAndThrow(BeginError() << "The number of record outputs must be even");
    for (size_t i = 0; i + 1 < m_recordOutputs.size(); i += 2)
        m_recordOutputs[i]->SetStereoPartner(m_recordOutputs[i + 1].get());
}

void Collection::RegisterItems(ItemList& items)
{
    if (!m_mutable)
        return;
    for (const auto& recordOutput : m_recordOutputs)
        recordOutput->RegisterItems(items);
    m_restoreLow.RegisterItem(items);
    m_restoreMedium.RegisterItem(items);
    m_restoreHigh.RegisterItem(items);
}

bool Collection::WriteChildren(std::ostream& stream) const
{
    if (!m_mutable)
        return false;
    for (const auto& recordOutput : m_recordOutputs)
        recordOutput->Write(stream, true);
    m_restoreLow.WriteDescription(stream);
    m_restoreMedium.WriteDescription(stream);
    m_restoreHigh.WriteDescription(stream);
    return true;
}

void Collection::WriteValues(std::ostream& stream)
{
    if (!m_mutable)
        return;
    for (const auto& recordOutput : m_recordOutputs)
        recordOutput->WriteValues(stream);
}

// ---- Routing matrix ----

void Collection::BuildRoutingMatrix()
{
    const size_t count = m_recordOutputs.size();
    m_columns.assign(count, RecordColumn{});
    m_columnLists[0].assign(count, nullptr);
    m_holders[0].assign(count, 0);

    for (size_t i = 0; i < count; ++i)
    {
        RecordOutput& recordOutput = *m_recordOutputs[i];
        RecordColumn& column = m_columns[i];
        if (recordOutput.DefaultIsLoopback())
        {
            // Filled from the loopback outputs once they have their routes.
            column.loopback = true;
        }
        else
        {
            Router::RoutingTable& low = m_router->Table(0);
            const auto before = static_cast<uint32_t>(low.Routes().size());
            recordOutput.SetRouteIndex(0, low.Add(&recordOutput));
            for (uint32_t band = 1; band < 3; ++band)
            {
                if (recordOutput.Pin(band) != 0)
                    recordOutput.SetRouteIndex(band, m_router->Table(band).Add(&recordOutput));
            }
            if (recordOutput.HasDefaultInput())
            {
                for (uint32_t band = 0; band < 3; ++band)
                {
                    if (!recordOutput.ExistsIn(band))
                        continue;
                    Router::RoutingTable& table = m_router->Table(band);
                    Input* input = m_inputs != nullptr ? m_inputs->At(recordOutput.DefaultInput(band)) : nullptr;
                    if (table.SetSource(&recordOutput, input))
                    {
                        table.SetDirty();
                        m_router->SetDirty();
                    }
                }
            }
            column.routeIndex[0] = before;
            column.inputs[0] = asInput(low.Routes()[before].source);
            column.loopback = false;
            column.sourceIndex = recordOutput.DefaultInput(0);
            column.left = column.sourceIndex % 2 == 0;
        }
        m_holders[0][i] = static_cast<uint32_t>(i);
        m_columnLists[0][i] = &column;
        recordOutput.SetHomeColumn(static_cast<uint32_t>(i), 0);
    }

    for (uint32_t band = 1; band < 3; ++band)
    {
        m_columnLists[band].clear();
        m_holders[band].clear();
        for (size_t i = 0; i < count; ++i)
        {
            RecordOutput& recordOutput = *m_recordOutputs[i];
            const auto position = static_cast<uint32_t>(m_columnLists[band].size());
            if (recordOutput.DefaultIsLoopback())
            {
                m_columnLists[band].push_back(&m_columns[i]);
                m_holders[band].push_back(static_cast<uint32_t>(i));
                recordOutput.SetHomeColumn(position, band);
            }
            else if (recordOutput.Pin(band) != 0)
            {
                const uint32_t defaultColumn = recordOutput.DefaultColumn(band);
                if (defaultColumn >= count)
                    LogAndThrow(BeginError() << "Record output " << i << " has no column " << defaultColumn
                                             << " in sample rate range " << band);
                RecordColumn& column = m_columns[defaultColumn];
                // The band's routes were added in record-output order, so this
                // is the number of columns appended to the band before.
                column.routeIndex[band] = recordOutput.RouteIndex(band);
                column.inputs[band] = asInput(m_router->Table(band).Routes().at(recordOutput.RouteIndex(band)).source);
                m_columnLists[band].push_back(&column);
                m_holders[band].push_back(static_cast<uint32_t>(i));
                // A band without some channels (ADAT 5-8 at 96 kHz) numbers
                // the columns after them from a lower place.
                recordOutput.SetHomeColumn(position, band);
            }
        }
    }
}

void Collection::BindLoopbackColumns()
{
    if (m_outputs == nullptr)
        return;
    std::vector<LoopbackOutput*> loopbackOutputs;
    for (const auto& output : m_outputs->List())
    {
        if (auto* loopback = dynamic_cast<LoopbackOutput*>(output.get()))
            loopbackOutputs.push_back(loopback);
    }
    size_t next = 0;
    for (auto& column : m_columns)
    {
        if (!column.loopback || next >= loopbackOutputs.size())
            continue;
        const LoopbackOutput& output = *loopbackOutputs[next++];
        for (uint32_t band = 0; band < 3; ++band)
            column.routeIndex[band] = output.RouteIndex(band);
        column.sourceIndex = static_cast<uint32_t>(output.Index());
        column.left = output.Index() % 2 == 0;
    }
}

LoopbackOutput* Collection::LoopbackOutputOf(const RecordColumn& column) const
{
    if (!column.loopback || m_outputs == nullptr || column.sourceIndex >= m_outputs->Count())
        return nullptr;
    return dynamic_cast<LoopbackOutput*>(&m_outputs->At(column.sourceIndex));
}

void Collection::SetRouteDestination(uint32_t band, uint32_t routeIndex, RoutingPin* destination)
{
    Router::RoutingTable& table = m_router->Table(band);
    if (!table.SetDestination(routeIndex, destination))
        return;
    table.SetDirty();
    m_router->SetDirty();
}

void Collection::SetLoopbackPin(const RecordColumn& column, uint32_t band, const RecordOutput& recordOutput)
{
    LoopbackOutput* output = LoopbackOutputOf(column);
    if (output == nullptr || output->Pin(band) == recordOutput.Pin(band))
        return;
    output->SetPin(band, recordOutput.Pin(band));
    // The pin is part of the loopback route's word: the table must go out.
    m_router->Table(band).SetDirty();
    m_router->SetDirty();
}

uint32_t Collection::FindColumn(uint32_t band, bool loopback, uint32_t sourceIndex) const
{
    const auto& list = m_columnLists.at(band);
    for (size_t c = 0; c < list.size(); ++c)
    {
        if (list[c]->loopback == loopback && list[c]->sourceIndex == sourceIndex)
            return static_cast<uint32_t>(c);
    }
    return static_cast<uint32_t>(list.size());
}

uint32_t Collection::PartnerColumn(const RecordOutput& recordOutput, uint32_t column, uint32_t band) const
{
    const auto& list = m_columnLists.at(band);
    const auto none = static_cast<uint32_t>(list.size());
    if (column >= list.size() || !list[column]->left || recordOutput.StereoPartner() == nullptr)
        return none;
    const RecordColumn& chosen = *list[column];

    // The partner column carries the right channel of the chosen source.
    const RoutingPin* partnerSource = nullptr;
    if (chosen.loopback)
    {
        if (const LoopbackOutput* output = LoopbackOutputOf(chosen))
            partnerSource = output->RightPartner();
    }
    else if (const Input* input = m_inputs != nullptr ? m_inputs->At(chosen.sourceIndex) : nullptr)
        partnerSource = input->StereoPartner();
    if (partnerSource == nullptr)
        return none;
    return FindColumn(band, chosen.loopback, static_cast<uint32_t>(partnerSource->Index()));
}

bool Collection::RouteInput(RecordOutput& recordOutput, uint32_t column, uint32_t band, bool swap)
{
    if (band > 2)
        return false;
    const uint32_t partnerColumn = PartnerColumn(recordOutput, column, band);
    if (partnerColumn >= m_columnLists[band].size())
        return false;

    recordOutput.AssignColumn(column, band, swap);
    recordOutput.StereoPartner()->AssignColumn(partnerColumn, band, swap);
    recordOutput.MarkRecordOutputDirty();
    return true;
}

void Collection::TakeColumns(uint32_t band, const WantedColumns& wanted)
{
    std::vector<bool> given(m_columnLists.at(band).size(), false);
    for (const auto& recordOutput : m_recordOutputs)
    {
        const auto index = static_cast<size_t>(recordOutput->Index());
        if (!recordOutput->IsLeft() || !recordOutput->ExistsIn(band) || index >= wanted.size() || !wanted[index])
            continue;
        const uint32_t column = *wanted[index];
        // Two record outputs asking for one column (a snapshot of a model
        // that wrote 0 for channels it lacks in the band): the first keeps it.
        if (column < given.size() && given[column])
            continue;
        if (RouteInput(*recordOutput, column, band, true))
            given[column] = true;
    }
}

// ---- First read ----

Collection::RouterReading Collection::ReadDeviceRouter(HardwareDevice& device, uint32_t band)
{
    const auto count = static_cast<uint32_t>(m_router->Table(band).Routes().size());
    size_t expected = 0;
    for (const auto& recordOutput : m_recordOutputs)
    {
        if (recordOutput->ExistsIn(band))
            ++expected;
    }

    bool supported = false;
    try
    {
        supported = device.SupportsRouting();
    }
    catch (const std::exception& error)
    {
        LogError("Error getting the router. Num entries = ", count, ". Range = ", band, ": ", error.what());
    }
    // A device without a router has nothing to read back.
    if (!supported)
        return {{}, false};

    std::vector<uint32_t> words;
    for (uint32_t attempt = 0; attempt < kRouterReadAttempts; ++attempt)
    {
        try
        {
            words = device.GetRouter(band, 0, count);
            if (CountNamed(words, band) == expected)
                return {words, true};
        }
        catch (const std::exception&)
        {
            LogError("Error getting the router. Num entries = ", count, ". Range = ", band);
        }
        if (attempt + 1 < kRouterReadAttempts)
            m_routerReadPause();
    }
    return {words, false};
}

size_t Collection::CountNamed(const std::vector<uint32_t>& words, uint32_t band) const
{
    size_t found = 0;
    for (const auto& recordOutput : m_recordOutputs)
    {
        if (!recordOutput->ExistsIn(band))
            continue;
        const uint32_t pin = recordOutput->Pin(band);
        if (std::any_of(words.begin(), words.end(), [pin](uint32_t word) { return (word & Router::kPinMask) == pin; }))
            ++found;
    }
    return found;
}

void Collection::ForEachColumnOfALeftOutput(const std::function<void(RecordOutput&, uint32_t band)>& action)
{
    for (const auto& recordOutput : m_recordOutputs)
    {
        if (!recordOutput->IsLeft())
            continue;
        for (uint32_t band = 0; band < 3; ++band)
        {
            if (recordOutput->ExistsIn(band))
                action(*recordOutput, band);
        }
    }
}

void Collection::RestoreColumnsToDefault()
{
    for (uint32_t band = 0; band < Router::kBands; ++band)
        RestoreColumnsToDefault(band);
}

void Collection::RestoreColumnsToDefault(uint32_t band)
{
    ForEachColumnOfALeftOutput([band](RecordOutput& recordOutput, uint32_t itsBand) {
        if (itsBand == band)
            recordOutput.SetColumn(recordOutput.HomeColumn(band), band);
    });
}

bool Collection::FollowInputAvailability(uint32_t currentBand)
{
    bool changed = false;
    for (uint32_t band = 0; band < Router::kBands; ++band)
    {
        Router::RoutingTable& table = m_router->Table(band);
        for (const RecordColumn* column : m_columnLists[band])
        {
            if (column->loopback)
                continue;
            Input* input = column->inputs[band];
            // Only the band the device runs in is judged: the columns chosen
            // for the others play when the device runs there, and are judged
            // then.
            const bool silent = band == currentBand && input != nullptr && !input->IsAvailable();
            if (table.SetRouteSource(column->routeIndex[band], silent ? nullptr : input))
            {
                table.SetDirty();
                changed = true;
            }
        }
    }
    if (changed)
        m_router->SetDirty();
    for (const auto& recordOutput : m_recordOutputs)
    {
        for (uint32_t band = 0; band < Router::kBands; ++band)
        {
            if (recordOutput->ExistsIn(band))
                recordOutput->ReportColumn(band);
        }
    }
    return changed;
}

bool Collection::RecordsNothing(uint32_t column, uint32_t band) const
{
    const auto& list = m_columnLists.at(band);
    if (column >= list.size() || list[column]->loopback || list[column]->inputs[band] == nullptr)
        return false;
    const auto& routes = m_router->Table(band).Routes();
    const uint32_t routeIndex = list[column]->routeIndex[band];
    if (routeIndex >= routes.size())
        return false;
    const RoutingPin* source = routes[routeIndex].source;
    return source == nullptr || source->Pin(band) == 0;
}

void Collection::ReadFromAppSpace(PalAppSpace&, HardwareDevice& device)
{
    if (!m_mutable)
    {
        RestoreColumnsToDefault();
        return;
    }
    std::array<std::optional<WantedColumns>, Router::kBands> stated;
    for (uint32_t band = 0; band < Router::kBands; ++band)
    {
        const auto [words, complete] = ReadDeviceRouter(device, band);
        // A band that names none of the record outputs after the wait is a
        // router the device was never given (or cannot give): the other
        // bands, written with it, are not worth a wait of their own.
        if (!complete && CountNamed(words, band) == 0)
            break;
        stated[band] = ColumnsStated(band, words);
    }
    for (uint32_t band = 0; band < Router::kBands; ++band)
    {
        // The mount starts from the defaults: taking the stated columns one
        // after the other as client choices ends on the stated permutation.
        if (stated[band])
            TakeColumns(band, *stated[band]);
        else
            RestoreColumnsToDefault(band);
    }
}

// The one rule of the read-back: a band's entries at its columns' own routes
// name each record output of the band once as destination in every table
// this server writes, whatever their sources (a column recording silence, a
// loopback pair muted or fed from nowhere), and each record output holds the
// column whose route names it; a band whose entries do not (a router never
// written, one laid out otherwise as a new unit's is, one not read whole)
// keeps its defaults.
std::optional<Collection::WantedColumns> Collection::ColumnsStated(uint32_t band,
                                                                   const std::vector<uint32_t>& words) const
{
    const auto& list = m_columnLists.at(band);
    WantedColumns wanted(m_recordOutputs.size());
    std::vector<bool> named(m_recordOutputs.size(), false);
    size_t inBand = 0;
    for (const auto& recordOutput : m_recordOutputs)
        inBand += recordOutput->ExistsIn(band) ? 1 : 0;
    if (list.size() != inBand)
        return std::nullopt;
    for (size_t c = 0; c < list.size(); ++c)
    {
        const uint32_t route = list[c]->routeIndex[band];
        if (route >= words.size())
            return std::nullopt;
        const uint32_t pin = words[route] & Router::kPinMask;
        const auto holder = std::find_if(m_recordOutputs.begin(), m_recordOutputs.end(), [&](const auto& recordOutput) {
            return recordOutput->ExistsIn(band) && recordOutput->Pin(band) == pin;
        });
        if (holder == m_recordOutputs.end())
            return std::nullopt;
        const auto index = static_cast<size_t>((*holder)->Index());
        if (named[index])
            return std::nullopt;
        named[index] = true;
        if ((*holder)->IsLeft())
            wanted[index] = static_cast<uint32_t>(c);
    }
    return wanted;
}

// ---- Hardware ----

void Collection::WriteToHardware(HardwareDevice& device)
{
    for (const auto& recordOutput : m_recordOutputs)
        recordOutput->WriteToHardware(device);
}

void Collection::Update(std::ostream& stream, HardwareDevice& device)
{
    for (const auto& recordOutput : m_recordOutputs)
    {
        if (recordOutput->TestAndClearDirty())
            recordOutput->Update(stream, device);
    }
}

// ---- Restore commands ----

void Collection::RestoreBand(uint32_t band)
{
    for (const auto& recordOutput : m_recordOutputs)
    {
        if (!recordOutput->ExistsIn(band))
            continue;
        const uint32_t home = recordOutput->HomeColumn(band);
        if (!recordOutput->HardwareInput(band).SetAndMark(home))
            continue;
        RouteInput(*recordOutput, home, band, false);
        recordOutput->SetColumn(home, band);
        recordOutput->MarkRecordOutputDirty();
    }
}

// The restore items keep their value and their mark: every later set reaches
// the handler again, and none is ever reported.
void Collection::ItemChanged(RestoreDefaultInputRoutingLow&)
{
    RestoreBand(0);
}
void Collection::ItemChanged(RestoreDefaultInputRoutingMedium&)
{
    RestoreBand(1);
}
void Collection::ItemChanged(RestoreDefaultInputRoutingHigh&)
{
    RestoreBand(2);
}

// ---- Snapshots ----

void Collection::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement(ElementName());
    for (const auto& recordOutput : m_recordOutputs)
        recordOutput->SaveSnapshot(element, document);
    parent->InsertEndChild(element);
}

void Collection::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    // The n-th element names the columns of the n-th record output; each
    // band's columns are taken together, so a column named twice goes to
    // the first that names it.
    std::array<WantedColumns, Router::kBands> wanted;
    for (auto& band : wanted)
        band.resize(m_recordOutputs.size());
    size_t next = 0;
    for (const tinyxml2::XMLElement* child = element->FirstChildElement();
         child != nullptr && next < m_recordOutputs.size(); child = child->NextSiblingElement(), ++next)
    {
        const auto columns = m_recordOutputs[next]->SnapshotColumns(child);
        for (uint32_t band = 0; band < Router::kBands; ++band)
            wanted[band][next] = columns[band];
    }
    for (uint32_t band = 0; band < Router::kBands; ++band)
        TakeColumns(band, wanted[band]);
}

} // namespace RecordOutputs
