/*
 * Keeps three lists of routes, one per band, and turns each into device words made of a source and
 * a destination pin. Destinations are added first, which fixes their route index; source changes
 * then run along links between routes of one table and mark the tables they altered. Update sends
 * the marked tables, while WriteToHardware sends all three and resets the marks. Capacities have
 * to be read before the first destination is added. Meter levels come back in route order.
 */
#include "server/model/features/Router.h"

#include <exception>

#include "common/Logging.h"
#include "server/model/DeviceDescription.h"
#include "server/model/DeviceModel.h"
#include "server/model/features/Inputs.h"

namespace {

uint32_t pinOf(const RoutingPin* pin, uint32_t band)
{
    return pin != nullptr ? pin->Pin(band) : 0;
}

} // namespace

// ---- Routing table ----

uint32_t Router::RoutingTable::Add(RoutingPin* destination)
{
    // The capacity is 0 until ReadDeviceXml sets it, so an earlier Add throws even on an empty
    // table. With a capacity of 2, the third Add throws and the table keeps its two routes.
    if (m_routes.size() >= m_capacity)
        LogAndThrow(BeginError() << "Too many entries in the routing table");
    m_routes.push_back(Route{nullptr, destination, kNoLink});
    m_levels.push_back(kMeterFloor);
    return static_cast<uint32_t>(m_routes.size() - 1);
}

Router::Route* Router::RoutingTable::FindRoute(const RoutingPin* destination)
{
    // Placeholder routes have a null destination; without this check a search for null would
    // return the first of them.
    if (destination == nullptr)
        return nullptr;
    for (auto& route : m_routes)
        if (route.destination == destination)
            return &route;
    return nullptr;
}

const Router::Route* Router::RoutingTable::FindRoute(const RoutingPin* destination) const
{
    return const_cast<RoutingTable*>(this)->FindRoute(destination);
}

bool Router::RoutingTable::SetDestination(uint32_t index, RoutingPin* destination)
{
    if (index >= m_routes.size() || m_routes[index].destination == destination)
        return false;
    m_routes[index].destination = destination;
    return true;
}

bool Router::RoutingTable::SetRouteSource(uint32_t index, RoutingPin* source)
{
    if (index >= m_routes.size() || m_routes[index].source == source)
        return false;
    m_routes[index].source = source;
    return true;
}

// Walks the links from the given route and gives each route it meets the same source. With links 0
// to 1, 1 to 2 and 2 to 1, a start at 0 sets routes 0, 1 and 2 and stops on seeing 1 again. An
// unlinked route ends the walk because kNoLink lies beyond the table.
bool Router::RoutingTable::SetChainSource(uint32_t index, RoutingPin* source)
{
    bool changed = false;
    // A chain that comes back on itself ends at the first route seen again.
    std::vector<bool> visited(m_routes.size(), false);
    while (index < m_routes.size() && !visited[index])
    {
        visited[index] = true;
        Route& route = m_routes[index];
        if (route.source != source)
        {
            route.source = source;
            changed = true;
        }
        index = route.link;
    }
    return changed;
}

// Takes each route that links this one and walks on from the index until it meets that linker, a
// visited route or the end. If only 0 links 1, the walk from 1 ends without meeting 0, so 1
// follows. If 0 and 1 link each other, the walk from 1 arrives at 0, so neither follows.
bool Router::RoutingTable::FollowsAnother(uint32_t index) const
{
    for (size_t linker = 0; linker < m_routes.size(); ++linker)
    {
        if (m_routes[linker].link != index)
            continue;
        // In a ring of links every route is linked and none leads: a route
        // whose own chain comes back to its linker is one of a ring.
        std::vector<bool> visited(m_routes.size(), false);
        uint32_t next = index;
        while (next < m_routes.size() && !visited[next] && next != linker)
        {
            visited[next] = true;
            next = m_routes[next].link;
        }
        if (next != linker)
            return true;
    }
    return false;
}

bool Router::RoutingTable::SetSource(const RoutingPin* destination, RoutingPin* source)
{
    Route* route = FindRoute(destination);
    if (route == nullptr)
        return false;
    const auto index = static_cast<uint32_t>(route - m_routes.data());
    // A linked route plays the source of the route that links it for as long
    // as the link holds: its own output's routing (a preset, a snapshot, a
    // change of hardware control) must not take it back.
    if (FollowsAnother(index))
        return false;
    return SetChainSource(index, source);
}

void Router::RoutingTable::Link(const RoutingPin* a, const RoutingPin* b)
{
    Route* route = FindRoute(a);
    if (route == nullptr)
        return;
    if (b == nullptr)
    {
        route->link = kNoLink;
        return;
    }
    Route* linked = FindRoute(b);
    if (linked == nullptr || linked == route)
    {
        route->link = kNoLink;
        return;
    }
    route->link = static_cast<uint32_t>(linked - m_routes.data());
    // The linked route takes over the source at once, even a null one. Removing the link later
    // leaves that source in place.
    SetChainSource(route->link, route->source);
}

void Router::RoutingTable::SetSourceFromWord(const RoutingPin* destination, const std::vector<uint32_t>& words,
                                             size_t index)
{
    Route* route = FindRoute(destination);
    if (route == nullptr || index >= words.size())
        return;
    // The source pin sits above the 12 destination bits: word 0x12034 holds source pin 0x12 and
    // destination pin 0x34.
    const uint32_t sourcePin = words[index] >> 12;
    // Pin 0 is an endpoint absent in this band, never a source.
    if (sourcePin == 0)
        return;

    RoutingPin* source = nullptr;
    Dice3::DeviceModel* model = m_owner != nullptr ? m_owner->Model() : nullptr;
    if (model != nullptr)
    {
        for (const auto& input : model->InputsFeature().All())
            if (input->Pin(m_band) == sourcePin)
            {
                source = input.get();
                break;
            }
        if (source == nullptr)
            source = model->MixerFeature().MixesFeature().FindByPin(m_band, sourcePin);
    }
    // Unlike SetSource, this does not ask FollowsAnother, so a word from the device also sets a
    // route that another one links.
    if (source != nullptr)
        SetChainSource(static_cast<uint32_t>(route - m_routes.data()), source);
}

std::vector<uint32_t> Router::RoutingTable::Words() const
{
    std::vector<uint32_t> words;
    words.reserve(m_routes.size());
    for (const auto& route : m_routes)
        words.push_back(RouterWord(pinOf(route.source, m_band), pinOf(route.destination, m_band)));
    return words;
}

void Router::RoutingTable::Write(DeviceRouter& device)
{
    std::vector<uint32_t> words = Words();
    try
    {
        const uint32_t size = device.RouterSize(m_band);
        if (words.size() > size)
        {
            LogError("Too many routes prepared for device. Device supports: ", size, ", prepared: ", words.size(),
                     ". Range = ", m_band);
            return;
        }
        // The padding overwrites device entries past the last route: 3 routes for a table of 8
        // send 3 words and 5 zeros.
        words.resize(size, 0);
        device.SetRouter(m_band, 0, words);
    }
    catch (const std::exception& error)
    {
        LogError("Error setting the router. Num entries = ", words.size(), ". Range = ", m_band, ": ", error.what());
    }
}

void Router::RoutingTable::ReadMeters(DeviceMeters& device)
{
    try
    {
        if (!device.ReadMeters(m_levels))
            return;
        // The smaller size bounds the loop, so neither vector is indexed past its end if the read
        // changes the number of levels.
        const size_t count = std::min(m_levels.size(), m_routes.size());
        for (size_t i = 0; i < count; ++i)
        {
            const Route& route = m_routes[i];
            // pinOf gives 0 for a null endpoint too, so this one test also guards the pointer used
            // below.
            if (pinOf(route.source, m_band) != 0)
                route.source->SetMeter(m_levels[i]);
            if (pinOf(route.destination, m_band) != 0)
                route.destination->SetMeter(m_levels[i]);
        }
    }
    catch (const std::exception& error)
    {
        LogError("Error reading meters: ", error.what());
    }
}

// ---- Router ----

Router::Router(Dice3::DeviceModel* model)
    : m_tables{RoutingTable(this, SampleRateBandLow), RoutingTable(this, SampleRateBandMedium),
               RoutingTable(this, SampleRateBandHigh)}
    , m_model(model)
{
}

void Router::ReadDeviceXml(XmlNode* node)
{
    RoutingTableSizes sizes;
    sizes.ReadDeviceXml(node);
    for (uint32_t band = 0; band < kBands; ++band)
        m_tables[band].SetCapacity(sizes.sizes[band]);
}

void Router::AddDestination(RoutingPin* destination)
{
    // A destination that has pins only in bands 0 and 1 gets two routes, and its index may differ
    // between them, since each table counts its own.
    for (uint32_t band = 0; band < kBands; ++band)
    {
        if (destination == nullptr)
            m_tables[band].Add(nullptr);
        else if (destination->Pin(band) != 0)
            destination->SetRouteIndex(band, m_tables[band].Add(destination));
    }
}

bool Router::SetSource(const RoutingPin* destination, RoutingPin* source)
{
    bool changed = false;
    for (auto& table : m_tables)
    {
        if (table.SetSource(destination, source))
        {
            table.SetDirty();
            changed = true;
        }
    }
    if (changed)
        SetDirty();
    return changed;
}

void Router::LinkRoutes(const RoutingPin* a, const RoutingPin* b)
{
    for (auto& table : m_tables)
        table.Link(a, b);
}

void Router::Notify(uint32_t eventCode, Clocking* clocking)
{
    if (eventCode == ClockingChangeSampleRate && clocking != nullptr)
        m_currentBand = clocking->SampleRateBand() < kBands ? clocking->SampleRateBand() : SampleRateBandLow;
}

void Router::WriteToHardware(HardwareDevice& device)
{
    // Stays false when the query throws, so nothing is sent and the dirty marks remain for a later
    // pass.
    bool supported = false;
    try
    {
        supported = device.SupportsRouting();
    }
    catch (const std::exception& error)
    {
        LogError("Error setting the router: ", error.what());
    }
    if (!supported)
        return;
    for (auto& table : m_tables)
    {
        table.Write(device);
        table.ClearDirty();
    }
    ClearDirty();
}

void Router::Update(std::ostream&, HardwareDevice& device)
{
    for (auto& table : m_tables)
        if (table.TestAndClearDirty())
            table.Write(device);
    ClearDirty();
}
