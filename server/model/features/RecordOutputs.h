#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"
#include "server/model/features/InputOutputBase.h"

class Input;
class Inputs;
class LoopbackOutput;
class Outputs;
class Router;

// The record outputs: the device's channels towards the host computer, what
// the host records. Each is a router destination fed, per sample-rate band,
// by one column: a hardware input or the loopback signal. Record outputs come
// in stereo pairs; the client picks a column for the left one and the right
// one follows with the partner column. Columns form a permutation: taking a
// column that another record output holds hands that one the column just
// left. The device keeps the routes across power cycles, so at mount the
// columns are read back from its router.
namespace RecordOutputs {

class Collection;

// One column: what feeds the record output that holds it.
struct RecordColumn
{
    // Per band, the route whose destination the column's holder becomes.
    std::array<uint32_t, 3> routeIndex{kNoRoute, kNoRoute, kNoRoute};
    bool loopback = false;
    // An index into the inputs, or for a loopback column into the outputs.
    uint32_t sourceIndex = 0;
    // The source is the left channel of a pair (its index is even).
    bool left = false;
    // Per band, the input the column's route records (none for a record
    // output without a default input); the route plays silence instead while
    // the input has no signal.
    std::array<Input*, 3> inputs{nullptr, nullptr, nullptr};
};

class RecordOutput : public RoutingPin,
                     public ModelFeature,
                     public HardwareUpdateable,
                     public IItemAgent<RouteInputLowControlItem>,
                     public IItemAgent<RouteInputMediumControlItem>,
                     public IItemAgent<RouteInputHighControlItem>
{
public:
    using HardwareInputLowItem = TControlItem<XmlUint, RouteInputLowControlItem, cXmlName_HardwareInput>;
    using HardwareInputMediumItem = TControlItem<XmlUint, RouteInputMediumControlItem, cXmlName_HardwareInputM>;
    using HardwareInputHighItem = TControlItem<XmlUint, RouteInputHighControlItem, cXmlName_HardwareInputH>;

    RecordOutput(Collection* collection, int32_t index, bool defaultIsLoopback);

    const char* ElementName() const override { return "record"; }
    uint32_t Kind() const override { return PinKindOutput; }

    // ModelFeature: pins ("pin", "pin-m", "pin-h") and default inputs
    // ("input", "input-m", "input-h"), each with the per-band cascade.
    // Columns of the medium and high bands move up by 2 once a loopback pair
    // came before this record output.
    void ReadDeviceXml(XmlNode* node, bool loopbackSeen);
    void ReadDeviceXml(XmlNode* node) override { ReadDeviceXml(node, false); }
    // "hardware-input", then "-m" and "-h" where the band has a pin; only
    // left (even-indexed) record outputs carry live items.
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;

    void WriteAttributes(std::ostream& stream) const override;
    bool WriteChildren(std::ostream& stream) const override;

    // HardwareUpdateable: clears the flags of the three items and its own;
    // the routes themselves go through the router.
    void WriteToHardware(HardwareDevice& device) override;
    // Reports the items whose flags were set.
    void Update(std::ostream& stream, HardwareDevice& device) override;

    // A snapshot's element of this record output. The collection loads a
    // snapshot whole, taking each band's columns as a client's choices
    // (Collection::TakeColumns), so that a column named twice goes once.
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document);
    // The columns a snapshot's element names for this record output, per
    // band: none for a right record output, a band it does not exist in, or
    // an attribute that is absent; 0 for a text that does not read.
    std::array<std::optional<uint32_t>, 3> SnapshotColumns(const tinyxml2::XMLElement* element) const;

    // The current column of the band becomes c; a left record output's item
    // of the band follows and, when marked, the record output is marked.
    // A band above 2 raises "Unrecognised sample rate range".
    void SetColumn(uint32_t column, uint32_t band);
    // Takes column c of the band: its route gets this record output (or,
    // for a loopback column, the loopback output) as destination. With
    // swap, the record output holding c takes the column left here.
    void AssignColumn(uint32_t column, uint32_t band, bool swap);

    // IItemAgent: a client chose a column.
    void ItemChanged(RouteInputLowControlItem&) override;
    void ItemChanged(RouteInputMediumControlItem&) override;
    void ItemChanged(RouteInputHighControlItem&) override;

    // Sets the flag and marks the ancestors when it was clear.
    void MarkRecordOutputDirty();

    bool IsLeft() const { return Index() % 2 == 0; }
    bool ExistsIn(uint32_t band) const { return band == 0 || Pin(band) != 0; }
    RecordOutput* StereoPartner() const { return m_stereoPartner; }
    void SetStereoPartner(RecordOutput* partner) { m_stereoPartner = partner; }
    bool DefaultIsLoopback() const { return m_defaultIsLoopback; }
    bool HasDefaultInput() const { return m_hasDefaultInput; }
    uint32_t DefaultInput(uint32_t band) const { return m_defaultInputs.at(band); }
    uint32_t DefaultColumn(uint32_t band) const { return m_defaultColumns.at(band); }
    uint32_t CurrentColumn(uint32_t band) const { return m_currentColumns.at(band); }
    // The place of the record output's own default column in the band's
    // list: the column it holds by default.
    uint32_t HomeColumn(uint32_t band) const { return m_homeColumns.at(band); }
    // Set once the band's column list is built; the record output holds it,
    // and the description's "default-source-l/-m/-h" names that place.
    void SetHomeColumn(uint32_t column, uint32_t band);
    // What the band's item reports: the current column, or, while that
    // column records nothing, the band's number of columns (no column).
    uint32_t ReportedColumn(uint32_t band) const;
    // The band's item takes the reported column; marks the record output
    // when it changed.
    void ReportColumn(uint32_t band);
    // The column kept for the band: the current one where the record output
    // exists (also while it records nothing), else the item's value.
    uint32_t ChosenColumn(uint32_t band) const;
    // The item of the band (0 "hardware-input", 1 "-m", 2 "-h").
    ControlItem<XmlUint>& HardwareInput(uint32_t band);
    const ControlItem<XmlUint>& HardwareInput(uint32_t band) const;
    // Bits 8 to 11 of the low pin are all 0.
    bool IsDummyDestination() const { return (Pin(0) & 0xF00u) == 0; }

private:
    // A client's column for the band: routed with swapping, or refused and
    // the item back at the current column.
    void ChooseColumn(ControlItem<XmlUint>& item, uint32_t band);

    Collection* m_collection;
    std::array<uint32_t, 3> m_defaultInputs{0, 0, 0};
    bool m_hasDefaultInput = false;
    RecordOutput* m_stereoPartner = nullptr;
    HardwareInputLowItem m_hardwareInput;
    HardwareInputMediumItem m_hardwareInputM;
    HardwareInputHighItem m_hardwareInputH;
    std::array<uint32_t, 3> m_currentColumns;
    std::array<uint32_t, 3> m_defaultColumns;
    std::array<uint32_t, 3> m_homeColumns;
    bool m_defaultIsLoopback;
    std::string m_defaultIsLoopbackText;
    std::array<std::string, 3> m_defaultSourceTexts; // "default-source-l", "-m", "-h"
    std::string m_dummyDestination;
};

// The record outputs of a device and the column bookkeeping per band.
class Collection : public XmlElement,
                   public Snapshotable,
                   public HardwareUpdateable,
                   public IItemAgent<RestoreDefaultInputRoutingLow>,
                   public IItemAgent<RestoreDefaultInputRoutingMedium>,
                   public IItemAgent<RestoreDefaultInputRoutingHigh>
{
public:
    using RestoreLowItem = TControlItem<XmlBool, RestoreDefaultInputRoutingLow, cXmlName_RestoreInputRoutingL>;
    using RestoreMediumItem = TControlItem<XmlBool, RestoreDefaultInputRoutingMedium, cXmlName_RestoreInputRoutingM>;
    using RestoreHighItem = TControlItem<XmlBool, RestoreDefaultInputRoutingHigh, cXmlName_RestoreInputRoutingH>;

    // Words read back from one band of the device's router, and whether they
    // name every record output of the band.
    using RouterReading = std::pair<std::vector<uint32_t>, bool>;
    // Per record output (by index), the column it is to take in a band;
    // none for no choice.
    using WantedColumns = std::vector<std::optional<uint32_t>>;

    static constexpr uint32_t kRouterReadAttempts = 100;
    static constexpr std::chrono::milliseconds kRouterReadPause{10};

    Collection(XmlElement* parent, Inputs* inputs, Outputs* outputs, Router* router);
    ~Collection() override;

    const char* ElementName() const override { return "record-outputs"; }
    bool WriteChildren(std::ostream& stream) const override;

    // The "record-outputs" section: "mutable", then "record" and "loopback"
    // children; a "loopback" child also creates a loopback output at the end
    // of the outputs. An odd count raises "The number of record outputs must
    // be even".
    void ReadDeviceXml(XmlNode* node);
    // Only when mutable: every left record output's items, then the three
    // restore items.
    void RegisterItems(ItemList& items);
    // Only when mutable: every left record output's column items.
    void WriteValues(std::ostream& stream);

    // Adds the routes of the record outputs that are not loopback ones and
    // builds the column lists of the three bands. Run once, after item
    // registration and before the outputs add their routes.
    void BuildRoutingMatrix();
    // Fills the loopback columns from the loopback outputs (the n-th loopback
    // column from the n-th loopback output), once the outputs have their
    // routes.
    void BindLoopbackColumns();

    // Routes column c of the band to R and the partner column to R's stereo
    // partner; false for a column out of range, a right column, or a pair
    // without a partner column.
    bool RouteInput(RecordOutput& recordOutput, uint32_t column, uint32_t band, bool swap);
    // Gives the left record outputs of the band the columns wanted for them,
    // one after the other, each as a client's choice (with swapping), so
    // every column stays held by one record output and the loopback column
    // by one pair. A column the band cannot give (RouteInput refuses it) or
    // one given to an earlier record output already is passed over: that
    // record output keeps its column unless a later choice takes it. Given
    // a whole permutation, every record output ends on its wanted column.
    void TakeColumns(uint32_t band, const WantedColumns& wanted);
    // Reads one band of the device's router, retrying while it does not yet
    // name every record output of the band.
    RouterReading ReadDeviceRouter(HardwareDevice& device, uint32_t band);
    // How many record outputs of the band the words name as a destination.
    size_t CountNamed(const std::vector<uint32_t>& words, uint32_t band) const;
    // Calls `action` for every band in which a left record output exists.
    void ForEachColumnOfALeftOutput(const std::function<void(RecordOutput&, uint32_t band)>& action);
    // Columns and items back to the defaults (each record output's home
    // column), in every band or in one; the routes are not touched.
    void RestoreColumnsToDefault();
    void RestoreColumnsToDefault(uint32_t band);
    // The columns of `currentBand` record their inputs only while these have
    // a signal (an input the band or the S/PDIF mode takes away is recorded
    // as silence); the other bands' columns record their inputs, so the
    // columns chosen for a band play again when the device runs in it.
    // Every left record output then reports its columns. Answers whether a
    // routing table changed.
    bool FollowInputAvailability(uint32_t currentBand);
    // Whether column c of the band records nothing: it has an input but its
    // route plays silence.
    bool RecordsNothing(uint32_t column, uint32_t band) const;
    // The columns a band's router words state for its left record outputs:
    // each holds the column whose own route names it as destination. None
    // unless the entries at the columns' routes name each record output of
    // the band once, as every table this server writes does.
    std::optional<WantedColumns> ColumnsStated(uint32_t band, const std::vector<uint32_t>& words) const;

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice& device) override;
    // First read of a mounted device: each band's columns as its router
    // words state them (ColumnsStated), or the band's defaults.
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;

    // Snapshotable
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    // IItemAgent: the restore commands.
    void ItemChanged(RestoreDefaultInputRoutingLow&) override;
    void ItemChanged(RestoreDefaultInputRoutingMedium&) override;
    void ItemChanged(RestoreDefaultInputRoutingHigh&) override;

    bool IsMutable() const { return m_mutable; }
    const std::vector<std::unique_ptr<RecordOutput>>& All() const { return m_recordOutputs; }
    size_t Count() const { return m_recordOutputs.size(); }
    RecordOutput* At(size_t index) const
    {
        return index < m_recordOutputs.size() ? m_recordOutputs[index].get() : nullptr;
    }
    const std::vector<RecordColumn>& Columns() const { return m_columns; }
    // Column c of a band is ColumnList(band)[c].
    const std::vector<RecordColumn*>& ColumnList(uint32_t band) const { return m_columnLists.at(band); }
    // Holders(band)[c]: the index of the record output that holds column c.
    const std::vector<uint32_t>& Holders(uint32_t band) const { return m_holders.at(band); }
    // The loopback output that a loopback column stands for; none otherwise.
    LoopbackOutput* LoopbackOutputOf(const RecordColumn& column) const;
    Router& RouterFeature() const { return *m_router; }
    Inputs& InputsFeature() const { return *m_inputs; }

    // How the router read-back waits between attempts; tests replace it.
    void SetRouterReadPause(std::function<void()> pause) { m_routerReadPause = std::move(pause); }

private:
    friend class RecordOutput;

    // Sets the route's destination in the band's table; marks the table and
    // the router when it changed.
    void SetRouteDestination(uint32_t band, uint32_t routeIndex, RoutingPin* destination);
    // The loopback output's pin of the band becomes the record output's, so
    // the loopback signal reaches that channel; marks the table when it
    // changed.
    void SetLoopbackPin(const RecordColumn& column, uint32_t band, const RecordOutput& recordOutput);
    // The first column of the band with this source; the list's length when
    // none.
    uint32_t FindColumn(uint32_t band, bool loopback, uint32_t sourceIndex) const;
    // The column that carries the right channel of column c's source, for
    // R's stereo partner; the list's length when c is past the list or not
    // a left column, or R or the source has no partner.
    uint32_t PartnerColumn(const RecordOutput& recordOutput, uint32_t column, uint32_t band) const;
    void RestoreBand(uint32_t band);

    Inputs* m_inputs;
    Outputs* m_outputs;
    Router* m_router;
    std::vector<std::unique_ptr<RecordOutput>> m_recordOutputs;
    bool m_mutable = false;
    std::vector<RecordColumn> m_columns;
    std::array<std::vector<RecordColumn*>, 3> m_columnLists;
    std::array<std::vector<uint32_t>, 3> m_holders;
    RestoreLowItem m_restoreLow;
    RestoreMediumItem m_restoreMedium;
    RestoreHighItem m_restoreHigh;
    std::function<void()> m_routerReadPause;
};

} // namespace RecordOutputs
