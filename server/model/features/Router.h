#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "server/model/DirtyFlag.h"
#include "server/model/HardwareDevice.h"
#include "server/model/ModelFeature.h"
#include "server/model/Observable.h"
#include "server/model/XmlElement.h"
#include "server/model/features/Clocking.h"
#include "server/model/features/InputOutputBase.h"

namespace Dice3 {
class DeviceModel;
}

// The model's image of the device's router: one routing table per
// sample-rate band (pin numbers differ between bands), each holding one
// route per destination that exists in that band. A route's position is its
// entry in the device's table and its meter index. Features set a
// destination's source here; changed tables go to the device in the update
// pass, all three bands, not only the current one.
class Router : public DirtyFlag, public HardwareUpdateable, public IObserver<Clocking>
{
public:
    static constexpr uint32_t kBands = 3;
    static constexpr uint32_t kPinMask = 0xFFF;
    static constexpr uint32_t kNoLink = std::numeric_limits<uint32_t>::max();

    // One destination's connection. The link names another route of the same
    // table whose source follows this one's (by index: routes are appended,
    // so pointers into the table would not stay valid).
    struct Route
    {
        RoutingPin* source = nullptr;      // none: source pin 0
        RoutingPin* destination = nullptr; // none: a placeholder entry
        uint32_t link = kNoLink;
    };

    // ((source pin & 0xFFF) << 12) + (destination pin & 0xFFF); a missing
    // endpoint counts as pin 0.
    static uint32_t RouterWord(uint32_t sourcePin, uint32_t destinationPin)
    {
        return ((sourcePin & kPinMask) << 12) + (destinationPin & kPinMask);
    }

    class RoutingTable : public DirtyFlag
    {
    public:
        RoutingTable(Router* owner, uint32_t band) : m_band(band), m_owner(owner) {}

        // Appends a route with no source for the destination (none: a
        // placeholder) and answers its index; a full table throws "Too many
        // entries in the routing table".
        uint32_t Add(RoutingPin* destination);
        // Sets the source of the first route to the destination and along its
        // chain of links; answers whether anything changed. Marks nothing. A
        // route that another one links keeps that route's source.
        bool SetSource(const RoutingPin* destination, RoutingPin* source);
        // Whether the route at the index follows another one's source: a
        // route links it and the two are not part of one ring of links.
        bool FollowsAnother(uint32_t index) const;
        // Links the route of destination a to the first route of b (b's chain
        // takes a's source), or unlinks it when b is none. Marks nothing.
        void Link(const RoutingPin* a, const RoutingPin* b);
        // Takes the source of the destination's route from a router word read
        // from the device: the first input, else the first mix, whose pin in
        // this band equals the word's source pin. Unchanged when none matches
        // (also for source pin 0 and an index beyond the words). Marks nothing.
        void SetSourceFromWord(const RoutingPin* destination, const std::vector<uint32_t>& words, size_t index);

        // The router words of this band, one per route in route order.
        std::vector<uint32_t> Words() const;
        // Sends the words, padded with 0 up to the device's table size; a
        // table longer than the device's is not sent. Failures are logged.
        void Write(DeviceRouter& device);
        // Reads one peak level per route and hands it to both pins of the
        // route that exist in this band. Failures are logged.
        void ReadMeters(DeviceMeters& device);

        // The first route to the destination, or none.
        Route* FindRoute(const RoutingPin* destination);
        const Route* FindRoute(const RoutingPin* destination) const;
        const std::vector<Route>& Routes() const { return m_routes; }
        const std::vector<float>& Levels() const { return m_levels; }
        uint32_t Band() const { return m_band; }
        uint32_t Capacity() const { return m_capacity; }
        void SetCapacity(uint32_t capacity) { m_capacity = capacity; }
        Router* Owner() const { return m_owner; }
        // Gives route `index` another destination (the record outputs trade
        // their columns' routes); answers whether it changed. Marks nothing.
        bool SetDestination(uint32_t index, RoutingPin* destination);
        // Gives route `index` another source, its own only (the record
        // outputs' columns record silence while their input has no signal);
        // answers whether it changed. Marks nothing.
        bool SetRouteSource(uint32_t index, RoutingPin* source);

    private:
        // Sets the source along the chain that starts at route `index`.
        bool SetChainSource(uint32_t index, RoutingPin* source);

        std::vector<Route> m_routes;
        std::vector<float> m_levels;
        uint32_t m_band;
        uint32_t m_capacity = 0;
        Router* m_owner;
    };

    explicit Router(Dice3::DeviceModel* model);
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // The "routing" section: "num" sets the capacity of all three tables,
    // "num-m" of the medium and high ones, "num-h" of the high one, in
    // document order. Without "num": "Missing num='xx' attribute in <routing>".
    void ReadDeviceXml(XmlNode* node);

    // Adds the destination to the table of every band in which it has a pin
    // and keeps the route index in the pin; none adds a placeholder route to
    // all three tables.
    void AddDestination(RoutingPin* destination);

    // In each table: the source of the destination's first route and of its
    // chain; a table that changed is marked, and then the router. Answers
    // whether any table changed. The caller marks its own element.
    bool SetSource(const RoutingPin* destination, RoutingPin* source);
    // In each table: links the destination a's route to b's (b none: unlinks).
    void LinkRoutes(const RoutingPin* a, const RoutingPin* b);

    RoutingTable& Table(uint32_t band) { return m_tables.at(band); }
    const RoutingTable& Table(uint32_t band) const { return m_tables.at(band); }
    RoutingTable& CurrentTable() { return Table(m_currentBand); }
    uint32_t CurrentBand() const { return m_currentBand; }
    Dice3::DeviceModel* Model() const { return m_model; }

    // IObserver<Clocking>: a new sample rate selects the current table.
    void Notify(uint32_t eventCode, Clocking* clocking) override;

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;

private:
    std::array<RoutingTable, kBands> m_tables;
    uint32_t m_currentBand = 0;
    Dice3::DeviceModel* m_model;
};
