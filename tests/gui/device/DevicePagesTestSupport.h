#pragma once

// A device for the tests of the mixer, input and output pages: built from a
// description without a network, with the JUCE message loop on the test's
// thread. Item ids are grouped by section (see the description).

#include "tests/client/DescribedDevice.h"
#include "tests/gui/support/HeadlessGui.h"

#include <gtest/gtest.h>

namespace devicepages {

// Inputs, in device order: Analogue 1 and 2 (a Zephra input and a line
// input with gain), Playback 1 and 2, a nameless playback channel, S/PDIF 1
// and Analogue 3 (listed after the others, so the inputs are not grouped by
// type). Mixer: three channels fed by Analogue 1, Playback 1 and S/PDIF 1;
// two mixes. Outputs: Line 1 and Line 2 (a stereo pair, Line 1 fed by Mix 1,
// Line 2 by Mix 2), Line 5 fed by Analogue 2 directly, S/PDIF Out.
inline const char* const kDescription =
    R"(<device id="3" model="Quindel QB" protocol="USB" serial-number="S1" class="Quindel USB">
  <monitoring>
    <hardware-controls>
      <hardware-controls exclusive="true" min-gain="-60" max-gain="-6"><gain id="10"/><dim id="11"/><mute id="12"/></hardware-controls>
      <talkback id="18"/>
    </hardware-controls>
  </monitoring>
  <mixer>
    <inputs>
      <input id="30"><source id="31"/><stereo id="32"/><available id="33"/></input>
      <input id="34"><source id="35"/><stereo id="36"/><available id="37"/></input>
      <input id="38"><source id="39"/><stereo id="40"/><available id="41"/></input>
      <free-inputs id="42"/><add-input id="43"/><add-stereo-input id="44"/><remove-input id="45"/>
    </inputs>
    <mixes>
      <mix id="50" name="Mix 1" stereo-name="Mix 1-2"><input><gain id="51"/><pan id="52"/><mute id="53"/><solo id="54"/></input><input><gain id="55"/><pan id="56"/><mute id="57"/><solo id="58"/></input><input><gain id="59"/><pan id="60"/><mute id="61"/><solo id="62"/></input><meter id="63"/><talkback id="64"/><available id="65"/></mix>
      <mix id="70" name="Mix 2"><input><gain id="71"/><pan id="72"/><mute id="73"/><solo id="74"/></input><input><gain id="75"/><pan id="76"/><mute id="77"/><solo id="78"/></input><input><gain id="79"/><pan id="80"/><mute id="81"/><solo id="82"/></input><meter id="83"/><talkback id="84"/></mix>
    </mixes>
    <available id="69"/>
  </mixer>
  <inputs>
    <analogue id="100" name="Analogue 1" stereo-name="Analogue 1-2"><mode id="101"><enum value="Mic"/><enum value="Line"/><enum value="Inst"/></mode><zephra id="102"/><phantom id="103"/><meter id="104"/><nickname id="105"/><available id="106"/></analogue>
    <analogue id="110" name="Analogue 2" stereo-name="Analogue 1-2"><mode id="111"><enum value="Mic"/><enum value="Line"/><enum value="Inst"/></mode><phantom id="112"/><phase id="113"/><hpf id="114"/><gain id="115"/><meter id="116"/><nickname id="117"/><available id="118"/><line-input-ref id="119"/></analogue>
    <playback id="120" name="Playback 1" stereo-name="Playback 1-2"><meter id="121"/><nickname id="122"/><available id="123"/></playback>
    <playback id="130" name="Playback 2"><meter id="131"/><nickname id="132"/><available id="133"/></playback>
    <playback id="160" name=""><available id="161"/></playback>
    <spdif-rca id="140" name="S/PDIF 1"><meter id="141"/><available id="142"/></spdif-rca>
    <analogue id="150" name="Analogue 3"><gain id="151"/><meter id="152"/><available id="153"/></analogue>
  </inputs>
  <outputs>
    <analogue name="Line 1" stereo-name="Line 1-2"><meter id="200"/><gain id="201"/><mute id="202"/><dim id="203"/><source id="204"/><stereo id="205"/><available id="206"/><nickname id="207"/><hardware-control id="208"/><line-output-ref id="209"/><assign-mix id="210"/><assign-talkback-mix id="211"/></analogue>
    <analogue name="Line 2"><gain id="221"/><mute id="222"/><source id="224"/><stereo id="225"/><available id="226"/><nickname id="227"/><line-output-ref id="229"/></analogue>
    <analogue name="Line 5"><gain id="241"/><mute id="242"/><source id="244"/><stereo id="245"/><available id="246"/></analogue>
    <spdif-rca name="S/PDIF Out"><gain id="261"/><source id="264"/><stereo id="265"/><available id="266"/></spdif-rca>
  </outputs>
</device>)";

// The echo of a full subscription: every channel available, the mixer fed by
// Analogue 1 (mono), Playback 1 (stereo) and S/PDIF 1, Line 1 fed by Mix 1.
inline std::string initialState()
{
    using clienttest::setItem;
    std::string items;
    for (int id : {33, 37, 41, 65, 69, 106, 118, 123, 133, 142, 153, 161, 206, 226, 246, 266})
        items += setItem(id, "true");
    items += setItem(31, "100") + setItem(35, "120") + setItem(36, "true") + setItem(39, "140");
    items += setItem(42, "5");
    items += setItem(204, "50") + setItem(224, "70") + setItem(244, "110") + setItem(264, "120");
    items += setItem(51, "-6") + setItem(55, "0") + setItem(59, "-128");
    items += setItem(201, "-20") + setItem(221, "0") + setItem(241, "0") + setItem(261, "0");
    return items;
}

class DevicePagesTest : public ::testing::Test
{
protected:
    DevicePagesTest() { EXPECT_TRUE(model.applySet(initialState())); }

    // Runs the message loop until the device has sent `count` messages.
    bool waitForSent(std::size_t count)
    {
        return loop.runUntil([&] { return model.sent.messages.size() >= count; }, std::chrono::seconds(10));
    }
    std::string set(int id, const std::string& value) const { return clienttest::oneItemSet(3, id, value); }

    guitest::HeadlessGui loop;
    clienttest::DescribedDevice model{kDescription};
    Device& device = *model.device;
};

} // namespace devicepages
