#pragma once

// What the settings panels' headless tests share: descriptions of a device
// with every section the panels read and of one with none of them, and a
// fixture with the JUCE message loop.

#include "tests/client/ClientTestSupport.h"
#include "tests/gui/panels/PanelModelHarness.h"

#include <gtest/gtest.h>

#include <string>

namespace paneltest {

// Every section the panels read (as the elements of a "Quindel QB"). Item
// ids as noted.
inline constexpr const char* kFullDevice = R"(  <nickname id="1"/>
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
)";

// Only what every device has: no clocking, settings, firmware, monitoring.
inline constexpr const char* kBareDevice = R"(  <nickname id="1"/>
)";

struct PanelTest : ::testing::Test
{
    clienttest::MessageLoop loop;
};

} // namespace paneltest
