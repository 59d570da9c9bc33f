#pragma once

// A scripted client of the end-to-end tests that subscribes to one device
// and keeps what the server told it: the device's arrival, the last value of
// every item and the ids of every value line in the order they came.

#include "tests/support/ProtocolClient.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The first group of `pattern` found in `text` from `from` on; empty when
// there is none.
std::string matchFirst(const std::string& text, const std::string& pattern, std::size_t from = 0);

class SubscribedClient
{
public:
    // Connects and sends the client details of `host`.
    SubscribedClient(std::uint16_t port, const std::string& host);

    // Waits for the next "device-arrival" and keeps it; empty on time-out.
    std::string Arrival(std::chrono::milliseconds timeout = 20s);
    // Subscribes to `devid`; its bundle is taken when it is read later.
    void Subscribe(const std::string& devid);
    // Waits for an arrival, subscribes to its (first) device and takes the
    // bundle; false when either does not come in time.
    bool Connect();
    // Waits for the device to arrive again under a new id, then subscribes
    // and takes the new bundle; the old values are forgotten.
    bool Rearrives();

    void Set(const std::string& id, const std::string& value);
    // One set message carrying every (id, value) in the order given.
    void Set(const std::vector<std::pair<std::string, std::string>>& items);
    // Reads messages until item `id` holds `value` (it may already); an item
    // never sent holds the empty value.
    bool Sees(const std::string& id, const std::string& value, std::chrono::milliseconds timeout = 20s);
    // Keeps the values of a "set" of the subscribed device (other messages
    // are ignored).
    void Take(const std::string& message);

    // Asks the device for a snapshot ("save-snapshot") and answers its text;
    // empty when none comes in time. Messages before it are taken as usual,
    // the one that carries it is not (a regex over it would overflow the
    // stack).
    std::string SaveSnapshot(std::chrono::milliseconds timeout = 20s);

    std::string Value(const std::string& id) const;
    // The last value of every item told.
    const std::map<std::string, std::string>& Values() const { return m_values; }
    bool Has(const std::string& id) const { return m_values.contains(id); }
    // Ids of every value line received, in order.
    const std::vector<std::string>& Echoed() const { return m_echoed; }
    const std::string& arrival() const { return m_arrival; }
    const std::string& devid() const { return m_devid; }
    // The id of item `name` in the arrival, in the element that starts with
    // `anchor`; empty when either is missing.
    std::string IdAfter(const std::string& anchor, const std::string& name) const;
    ProtocolClient& protocol() { return m_client; }

private:
    // Subscribes to `devid` and takes the bundle that answers it.
    bool SubscribeAndTakeBundle(const std::string& devid);

    ProtocolClient m_client;
    std::string m_arrival;
    std::string m_devid;
    std::map<std::string, std::string> m_values;
    std::vector<std::string> m_echoed;
};

} // namespace testsupport
