#pragma once

// Devices of the panels' tests without a network: a server record with one
// device built from a description, whose set requests are collected as the
// exact texts the client would write on the wire.

#include "client/Device.h"
#include "client/DeviceRegistry.h"
#include "client/EventDispatcher.h"
#include "client/Server.h"
#include "tests/client/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <memory>
#include <string>
#include <vector>

namespace paneltest {

// Collects what a device sends.
class SentLog : public EventDispatcher
{
public:
    void dispatchToServer(const Server&, const std::string& text) override { sent.push_back(text); }
    void dispatchForDevice(const Device&, const std::string& text) override { sent.push_back(text); }
    std::vector<std::string> take()
    {
        auto all = std::move(sent);
        sent.clear();
        return all;
    }
    std::vector<std::string> sent;
};

// The text of a set request with one item, as the client writes it.
inline std::string oneItemSet(int devid, int id, const std::string& value)
{
    return "<set devid=\"" + std::to_string(devid) + "\">\n    <item id=\"" + std::to_string(id) + "\" value=\"" +
           value + "\"/>\n</set>\n";
}

inline std::string item(int id, const std::string& value)
{
    return "<item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>";
}

// One server (connection 7) with the device of `description` (devid 3).
class ModelDevice
{
public:
    explicit ModelDevice(const std::string& description)
    {
        server = std::make_shared<Server>(7, "studio", "", &registry);
        tinyxml2::XMLDocument document;
        document.Parse(("<device-arrival>" + description + "</device-arrival>").c_str());
        server->dispatch(*document.RootElement());
        device = registry.find({7, 3});
    }
    // The server's echo: a bundle of items for the device.
    void echo(const std::string& items)
    {
        tinyxml2::XMLDocument document;
        document.Parse(("<set devid=\"3\">" + items + "</set>").c_str());
        server->dispatch(*document.RootElement());
    }

    SentLog sent;
    DeviceRegistry registry{&sent};
    std::shared_ptr<Server> server;
    std::shared_ptr<Device> device;
};

// Every section the panels read. Item ids as noted in the elements.
inline constexpr const char* kFullDevice =
    R"(<device id="3" model="Quindel QB" protocol="USB" serial-number="S1" class="Quindel">
  <nickname id="1"/>
  <monitoring>
    <hardware-controls>
      <hardware-controls><gain id="10"/><dim id="11"/><mute id="12"/><alt-enable id="13"/><alt id="14"/></hardware-controls>
    </hardware-controls>
    <preset id="19"><enum value="All"/><enum value="1-2"/><enum value="None"/></preset>
  </monitoring>
  <inputs>
    <analogue id="100" name="Analogue 1" supports-talkback="true"><meter id="105"/><available id="107"/></analogue>
    <analogue id="110" name="Analogue 2" supports-talkback="true"><meter id="113"/><available id="114"/></analogue>
    <spdif-rca id="120" name="S/PDIF 1" supports-talkback="true"><meter id="121"/><available id="122"/></spdif-rca>
    <adat id="130" name="ADAT 1" supports-talkback="true"><meter id="131"/><available id="132"/></adat>
    <analogue id="140" name="Analogue 3"><meter id="141"/></analogue>
  </inputs>
  <outputs>
    <analogue name="Out 1"><source id="200"/></analogue>
    <adat name="ADAT out"><source id="210"/></adat>
  </outputs>
  <clocking>
    <sample-rate id="300"><enum value="44100"/><enum value="48000"/><enum value="96000"/></sample-rate>
    <locked id="301"/>
    <clock-source id="302"><enum value="Internal"/><enum value="S/PDIF"/><enum value="ADAT"/></clock-source>
  </clocking>
  <settings>
    <meter-source id="400"><enum value="Input"/><enum value="Output"/></meter-source>
    <spdif-mode name="Digital I/O"><mode id="401"><enum value="RCA"/><enum value="Optical"/></mode></spdif-mode>
    <talkback><talkback-input-source id="402"/><source-attenuation id="403"/><talkback-available id="404"/></talkback>
    <phantom-persistence id="405"/>
  </settings>
  <firmware><needs-update id="600"/><version id="601"/></firmware>
</device>)";

// Only what every device has: no clocking, settings, firmware, monitoring.
inline constexpr const char* kBareDevice =
    R"(<device id="3" model="Velk One" protocol="USB" serial-number="S2" class="Velk">
  <nickname id="1"/>
</device>)";

struct PanelTest : ::testing::Test
{
    clienttest::MessageLoop loop;
};

} // namespace paneltest
