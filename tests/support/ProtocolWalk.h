#pragma once

// A seeded random walk over what clients send to one unit: sets of several
// items in random order (both channels of a pair, pairing, gain, mute, dim,
// nicknames, sources, input modes, mixer adds and removes and the levels of
// mixer inputs, items under a front-panel knob), one client's or two
// clients' at once, refused ones among them; presets, snapshots, rates,
// S/PDIF modes, turned knobs, restarts and replugs. After every step, for
// every item, the last value each subscribed client heard, what a client
// connecting now is told and what the device holds (where the unit can tell)
// agree; a restart must tell what the clients heard before it.
//
// The walk speaks to a `WalkedServer`: the server's client side in-process
// over an emulated unit, or the real server and emulator.

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/RecordLayout.h"

namespace testsupport {

// Item id -> value, as a client keeps them.
using ItemValues = std::map<std::string, std::string>;
// The items of one set message, in the order they are sent.
using ItemSet = std::vector<std::pair<std::string, std::string>>;

// Item id -> value of every "item" line in a text.
void takeItemValues(const std::string& text, ItemValues& values);

// One item of a description with item ids.
struct DescribedItem
{
    std::string id;
    std::string name;    // its element's name ("mute", "gain", ...)
    std::string section; // the device element's child it lies in ("outputs", "mixer", ...)
    std::string kind;    // the element that holds it ("analogue", "input", "mix", ...)
    std::string owner;   // the name (or kind) of the nearest named element that holds it
    int channel = -1;    // its channel's place among the section's channels (inputs, outputs)
    int mix = -1;        // in a mix: the mix's place
    std::vector<std::string> enums;
};

// The items of a description with ids (an arrival's device element), in
// order.
std::vector<DescribedItem> describedItems(const std::string& description);

// One unit served to two subscribed clients.
class WalkedServer
{
public:
    virtual ~WalkedServer() = default;
    // The device's description with its item ids.
    virtual std::string Description() = 0;
    // A set from client 0 or 1, applied and answered by the next Settle.
    virtual void Send(size_t client, const ItemSet& items) = 0;
    // Every set sent has been applied and what it changed told; false when
    // that did not happen.
    virtual bool Settle() = 0;
    // The last value of every item a subscribed client heard.
    virtual ItemValues Heard(size_t client) = 0;
    // What a client that connects now is told.
    virtual ItemValues Told() = 0;
    // What the device holds, read back as items by a reader of its own; none
    // where the unit cannot be read that way.
    virtual std::optional<ItemValues> Held() = 0;
    // The server stops and starts again; the clients connect again.
    virtual bool Restart() = 0;
    // The unit is unplugged and plugged in again; the clients subscribe
    // to it again.
    virtual bool Replug() = 0;
    // The front panel's knob of a hardware-control group turned to a level
    // in dB; false when there is no such group.
    virtual bool TurnKnob(size_t group, double decibels) = 0;
    // Items the server's own pacing sets (the walk leaves them alone).
    virtual std::vector<std::string> Reserved() { return {}; }
    // True where the unit reports some changes on its own time (a rate taken
    // once the clock runs at it): views that disagree are read again after
    // another Settle before the walk calls it a failure.
    virtual bool Asynchronous() const { return false; }
};

struct ProtocolWalkReport
{
    size_t steps = 0;
    std::vector<std::string> failures;
    std::string log; // every step, one a line
};

class ProtocolWalk
{
public:
    // `model` names the description file in resources/Devices.
    ProtocolWalk(const std::string& model, WalkedServer& server);

    // `steps` random steps from the seed, each checked; then a restart and
    // a replug, checked too.
    ProtocolWalkReport Run(uint64_t seed, size_t steps);

    // Every view agrees on every item; the differences found, each naming
    // `when`.
    std::vector<std::string> Check(const std::string& when);

private:
    std::vector<std::string> CheckOnce(const std::string& when);
    // One random step; answers what it did.
    std::string Step(std::mt19937_64& random);
    void ReadItems();
    // A random set: the items of a pair's channels, or of anywhere.
    ItemSet PairSet(std::mt19937_64& random, std::string& what);
    ItemSet MixerSet(std::mt19937_64& random, std::string& what);
    ItemSet AnySet(std::mt19937_64& random, std::string& what);
    ItemSet RandomSet(std::mt19937_64& random, std::string& what);
    // A value a client might send an item (sometimes one it refuses); empty
    // when the walk does not set such items.
    std::string ValueFor(const DescribedItem& item, std::mt19937_64& random);
    // Adds the item with a value, when the walk sets it.
    void Add(ItemSet& set, const DescribedItem& item, std::mt19937_64& random);
    // A channel pair of a section (its left channel).
    struct Touched
    {
        std::string section;
        int channel = -1;
        bool operator==(const Touched&) const = default;
    };
    // The pair a pair set goes to instead of one at random: one a set
    // touched lately, or an output pair under a knob; none for a random one.
    std::optional<Touched> PickPair(std::mt19937_64& random) const;
    std::string SnapshotStep(std::mt19937_64& random);
    std::string Survives(bool replug);
    std::string Show(const ItemSet& set) const;
    std::string Label(const std::string& id) const;
    // Whether the views of an item are compared.
    static bool Compared(const DescribedItem& item);

    std::string m_model;
    WalkedServer& m_server;
    RecordLayout m_layout;
    std::vector<DescribedItem> m_items;
    std::map<std::string, size_t> m_byId;
    std::vector<size_t> m_settable;     // items the walk sets, by place in m_items
    std::vector<std::string> m_sources; // what an output or a mixer command takes
    std::vector<std::string> m_inputIds;
    std::vector<std::string> m_savedSnapshots;
    std::vector<std::string> m_failures;           // found by a step (a restart)
    std::map<int, std::string> m_hardwareControls; // output channel -> its "hardware-control"
    static constexpr size_t kTouchedKept = 4;
    std::vector<Touched> m_touched;                // the pairs sets touched last, latest last
    ItemValues m_state;                            // what client 0 heard before the step
    int m_names = 0;
};

} // namespace testsupport
